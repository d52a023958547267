"""The native stream where it differs in kind from the Python one: the parser feeds it through
its C entry (and through the Python calls once a method is replaced), and its reads are
awaitables of their own that must behave as coroutines do wherever asyncio drives them."""

import asyncio
import gc
import sys

import pytest
from leakcheck import assert_no_leak, requires_block_count

from korvel import _ravelin, brooklet
from korvel.brooklet import _python
from korvel.brooklet import EMPTY_PAYLOAD, StreamReader

CHUNKED = (b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n")
LENGTH = b"POST /l HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello"
GET = b"GET / HTTP/1.1\r\n\r\n"


class Protocol:
    def __init__(self, fail_pause=False):
        self.calls = []
        self.fail_pause = fail_pause

    def pause_reading(self):
        self.calls.append("pause")
        if self.fail_pause:
            raise LookupError("cannot pause")

    def resume_reading(self):
        self.calls.append("resume")


def python_calls(run):
    """The names of the stream methods called from Python while `run` runs (the parser's
    feed_data is "parser")."""
    seen = []

    def profile(frame, event, arg):
        if event == "c_call" and isinstance(getattr(arg, "__self__", None), StreamReader):
            seen.append(arg.__name__)
        elif event == "c_call" and isinstance(getattr(arg, "__self__", None), _ravelin.HttpRequestParser):
            seen.append("parser")

    sys.setprofile(profile)
    try:
        result = run()
    finally:
        sys.setprofile(None)
    return result, seen


def chunks_of(payload):
    async def go():
        return [c async for c in payload.iter_chunks()]
    return asyncio.run(go())


def parse(data, protocol=None, limit=2**16, pieces=1):
    parser = _ravelin.HttpRequestParser(protocol or Protocol(), None, limit)
    step = max(1, len(data) // pieces)
    messages = []
    for at in range(0, len(data), step):
        messages += parser.feed_data(data[at:at + step])[0]
    return messages


def outcome(data, protocol=None, limit=2**16, pieces=1):
    return seen(parse(data, protocol, limit, pieces))


def seen(messages):
    out = []
    for _, payload in messages:
        if payload is EMPTY_PAYLOAD:
            out.append("empty")
        elif payload.exception() is not None:
            out.append(("failed", repr(payload.exception()), payload.total_bytes))
        else:
            chunks = chunks_of(payload)
            out.append((type(payload).__name__, b"".join(data for data, _ in chunks),
                        sum(end for _, end in chunks), payload.at_eof()))
    return out


@pytest.mark.parametrize("pieces", [1, 7])
def test_the_parser_feeds_the_native_stream_without_python_calls(pieces):
    # Only the parser's own feed_data is called from Python: the stream is made and fed natively.
    messages, calls = python_calls(lambda: parse(CHUNKED + LENGTH + GET, pieces=pieces))
    assert set(calls) == {"parser"}
    assert seen(messages) == [("StreamReader", b"abcd", 2, True),
                              ("StreamReader", b"hello", 0, True), "empty"]


def passes_through(cls, name):
    original = getattr(cls, name)

    def replaced(self, *args, **kwargs):
        replaced.calls += 1
        return original(self, *args, **kwargs)
    replaced.calls = 0
    return replaced


CASES = {
    "chunked in pieces": dict(data=CHUNKED + LENGTH, pieces=9),
    "paused at the limit": dict(data=LENGTH + CHUNKED, limit=1),
    "a failing pause fails the stream": dict(data=LENGTH + GET, limit=1, fail_pause=True),
}


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("method", ["feed_data", "feed_eof", "end_http_chunk_receiving", "__init__"])
def test_a_replaced_method_is_called_and_the_outcome_is_the_same(monkeypatch, case, method):
    kwargs = dict(CASES[case])
    fail_pause = kwargs.pop("fail_pause", False)
    direct_protocol = Protocol(fail_pause)
    direct = outcome(protocol=direct_protocol, **kwargs)
    replaced = passes_through(StreamReader, method)
    monkeypatch.setattr(StreamReader, method, replaced)
    python_protocol = Protocol(fail_pause)
    through_python = outcome(protocol=python_protocol, **kwargs)
    # (parsing stops at the failure: no chunk end or end of body follows it)
    assert replaced.calls > 0 or (fail_pause and method not in ("feed_data", "__init__"))
    assert through_python == direct
    assert python_protocol.calls == direct_protocol.calls
    monkeypatch.undo()  # the direct path again
    _, calls = python_calls(lambda: parse(protocol=Protocol(fail_pause), **kwargs))
    assert set(calls) == {"parser"}


def test_a_failing_pause_reaches_the_stream_and_parsing_stops():
    (_, failed), = parse(LENGTH + GET, Protocol(fail_pause=True), limit=1)
    assert isinstance(failed.exception(), LookupError)
    with pytest.raises(LookupError, match="cannot pause"):
        asyncio.run(failed.read())


def test_reads_are_coroutines_to_asyncio():
    s = StreamReader(None, 10)
    reading = s.read()
    assert asyncio.iscoroutine(reading) and asyncio.iscoroutine(EMPTY_PAYLOAD.read())
    reading.close()
    s.feed_data(b"ab")
    s.feed_eof()
    done = s.read(1)
    with pytest.raises(StopIteration) as stop:
        done.send(None)
    assert stop.value.value == b"a"
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        done.send(None)
    unstarted = s.read()
    with pytest.raises(TypeError, match="non-None value"):
        unstarted.send(1)
    unstarted.close()  # as a coroutine's close(), it ends the read that never ran
    chunk = s.readchunk()
    with pytest.raises(StopIteration) as stop:
        chunk.send(None)
    assert stop.value.value == (b"b", False)  # a tuple answer is not taken for arguments


def test_throw_into_a_read_not_started_raises_and_ends_it():
    s = StreamReader(None, 10)
    reading = s.readany()
    with pytest.raises(KeyError):
        reading.throw(KeyError("x"))
    with pytest.raises(RuntimeError, match="cannot reuse"):
        reading.send(None)


class Timer:
    def __init__(self, suppress=False):
        self.log = []
        self.suppress = suppress

    def __enter__(self):
        self.log.append("enter")

    def __exit__(self, *exc):
        self.log.append(exc[0])
        return self.suppress


def test_a_read_closed_or_dropped_while_waiting_leaves_the_stream_usable():
    async def go():
        timer = Timer()
        s = StreamReader(None, 10, timer=timer)
        first = s.readany()
        future = first.send(None)  # waits: yields the loop's future
        assert isinstance(future, asyncio.Future) and future._asyncio_future_blocking
        first.close()  # the wait ends as a closed coroutine's would
        dropped = s.readline()
        dropped.send(None)
        del dropped
        gc.collect()
        s.feed_data(b"x\n")
        return await asyncio.wait_for(s.readline(), 1), timer.log

    line, log = asyncio.run(go())
    assert line == b"x\n" and log == ["enter", GeneratorExit, "enter", GeneratorExit]


def test_a_timer_that_suppresses_the_cancellation_lets_the_read_wait_again():
    async def go():
        timer = Timer(suppress=True)
        s = StreamReader(None, 10, timer=timer)
        task = asyncio.ensure_future(s.readany())
        await asyncio.sleep(0)
        task.cancel()
        await asyncio.sleep(0)
        assert not task.done()  # back waiting
        s.feed_data(b"late")
        return await asyncio.wait_for(task, 1), timer.log

    data, log = asyncio.run(go())
    assert data == b"late" and log == ["enter", asyncio.CancelledError, "enter", None]


def test_iteration_ends_with_its_first_failure():
    async def go():
        s = StreamReader(None, 10)
        it = s.iter_any()
        s.set_exception(ValueError("broken"))
        with pytest.raises(ValueError):
            await it.__anext__()
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()
        return [p async for p in EMPTY_PAYLOAD]

    assert asyncio.run(go()) == []


def test_empty_payload_is_native_and_its_feed_eof_a_function():
    assert type(EMPTY_PAYLOAD).__module__ == "korvel._brooklet"
    assert brooklet.EmptyStreamReader.feed_eof.__code__.co_name == "feed_eof"
    assert brooklet.EmptyStreamReader._feed_eof_does_nothing is True


def awaitables_every_way(loop):
    """Reads answered at once, thrown into, closed and dropped while waiting, iterated, and a
    parser feeding streams natively and through a failing protocol."""
    async def go():
        s = StreamReader(None, 10, timer=Timer(suppress=False))
        s.begin_http_chunk_receiving()
        s.feed_data(b"ab\ncd" * 30)
        s.end_http_chunk_receiving()
        assert await s.readline() == b"ab\n" and (await s.readchunk())[1]
        waiting = s.readany()
        waiting.send(None)
        waiting.close()
        dropped = s.readexactly(3)
        dropped.send(None)
        del dropped
        thrown = s.read()
        thrown.send(None)
        with pytest.raises(KeyError):
            thrown.throw(KeyError)
        s.feed_data(b"tail")
        s.feed_eof()
        assert [p async for p in s] == [b"tail"]
        for _, payload in parse(CHUNKED + LENGTH + GET, pieces=5):
            await payload.read()
        parse(LENGTH, Protocol(fail_pause=True), limit=1)

    loop.run_until_complete(go())


@requires_block_count
def test_no_leak_on_the_native_paths():
    # One loop for every call (a loop made per call would count as growth), closed after.
    loop = asyncio.new_event_loop()
    try:
        awaitables_every_way(loop)
        assert_no_leak(lambda: awaitables_every_way(loop), calls=300)
    finally:
        loop.close()


@pytest.mark.parametrize("impl", ["native", "reference"])
def test_a_subclass_iterates_through_its_own_reads(impl):
    base = StreamReader if impl == "native" else _python.StreamReader

    class Upper(base):
        async def readany(self):
            return (await super().readany()).upper()

        async def readchunk(self):
            data, end = await super().readchunk()
            return data.upper(), end

    async def go(s):
        s.begin_http_chunk_receiving()
        s.feed_data(b"ab")
        s.end_http_chunk_receiving()
        s.feed_data(b"cd")
        chunk = await s.iter_chunks().__anext__()
        s.feed_eof()
        return chunk, [p async for p in s]

    assert asyncio.run(go(Upper(None, 10))) == ((b"AB", True), [b"CD"])


def _drive(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the read waited")


@pytest.mark.parametrize("module", [brooklet, _python], ids=["native", "python"])
def test_reads_take_their_size_by_keyword(module):
    s = module.StreamReader(Protocol(), 2**16)
    s.feed_data(b"hello world")
    s.feed_eof()
    assert _drive(s.read(n=2)) == b"he"
    assert _drive(s.readexactly(n=3)) == b"llo"
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        s.readexactly(size=1).send(None)
    assert _drive(module.EMPTY_PAYLOAD.readexactly(n=0)) == b""


@pytest.mark.parametrize("direct", [True, False], ids=["direct", "through-feed_data"])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_a_piece_of_body_only_is_passed_on_without_a_copy(monkeypatch, direct, kind):
    fed = []
    if not direct:  # a replaced method: the parser calls it from Python
        native_feed = StreamReader.feed_data

        def feed_data(self, data, size=0):
            fed.append(data)
            return native_feed(self, data, size)
        monkeypatch.setattr(StreamReader, "feed_data", feed_data)
    body = bytes(range(256)) * 4
    p = _ravelin.HttpRequestParser(Protocol(), None, 2**16)
    (message, stream), = p.feed_data(b"POST / HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % (2 * len(body)))[0]
    piece = kind(body)
    p.feed_data(piece)
    if kind is bytearray:
        piece[:] = bytes(len(piece))  # the caller may reuse its buffer: the stream holds a copy
    p.feed_data(body + b"GET / HTTP/1.1\r\n\r\n")  # body and the next head: a slice
    first = _drive(stream.readany())
    assert first == body and (first is piece) == (kind is bytes)
    second = _drive(stream.readany())
    assert second == body and second is not body
    assert len(fed) == (0 if direct else 2)


def _fed(module, data=b"abc"):
    s = module.StreamReader(Protocol(), 2**16)
    s.feed_data(data)
    s.feed_eof()
    return s


@pytest.mark.parametrize("module", [brooklet, _python], ids=["native", "python"])
def test_odd_arguments_are_taken_as_the_python_stream_takes_them(module):
    # Sizes past 64 bits read it all; a strided view is fed its bytes.
    assert _drive(_fed(module).read(2**70)) == b"abc"
    assert _drive(_fed(module).read(-2**70)) == b"abc"
    with pytest.raises(asyncio.IncompleteReadError):
        _drive(_fed(module).readexactly(2**70))
    assert _drive(_fed(module, memoryview(b"abcdef")[::2]).read()) == b"ace"
    for call in (lambda e: e.feed_data(), lambda e: e.set_exception(), lambda e: e.feed_data(b"", 0, 1)):
        with pytest.raises(TypeError):
            call(module.EMPTY_PAYLOAD)


@pytest.mark.parametrize("module", [brooklet, _python], ids=["native", "python"])
def test_a_read_never_awaited_is_warned_of(module):
    s = _fed(module)
    with pytest.warns(RuntimeWarning, match="'StreamReader.readany' was never awaited"):
        s.readany()
        gc.collect()
    assert _drive(s.read()) == b"abc"  # the dropped read took nothing


def test_held_counts_are_bounded():
    s = StreamReader(Protocol(), 2**16)
    with pytest.raises(OverflowError):
        s.hold(2**62)
    with pytest.raises(ValueError):
        s.hold(-1)
    s.hold(2**61 - 1)  # the largest count: the sums stay within 64 bits
    assert s.room() == 2**17


LONE_READS = {
    "readany": lambda s: _drive(s.readany()),
    "read": lambda s: _drive(s.read()),
    "read(n)": lambda s: _drive(s.read(1024)),
    "readexactly": lambda s: _drive(s.readexactly(1024)),
    "readchunk": lambda s: _drive(s.readchunk())[0],
    "iter_any": lambda s: _drive(s.iter_any().__anext__()),
    "iter_chunks": lambda s: _drive(s.iter_chunks().__anext__())[0],
}


@pytest.mark.parametrize("read", list(LONE_READS.values()), ids=list(LONE_READS))
def test_a_lone_piece_is_handed_over_not_copied(read):
    # A read that takes all of the one buffered piece returns the object fed.
    piece = bytes(range(256)) * 4
    s = StreamReader(Protocol(), 2**16)
    s.feed_data(piece)
    s.feed_eof()
    assert read(s) is piece
    assert s.at_eof() and s.total_bytes == len(piece)
