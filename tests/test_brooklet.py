import asyncio
import gzip

import pytest

from korvel._ravelin import HttpRequestParser
from korvel.brooklet import EMPTY_PAYLOAD, EmptyStreamReader, StreamReader


class FakeProtocol:
    def __init__(self):
        self.calls = []

    def pause_reading(self):
        self.calls.append("pause")

    def resume_reading(self):
        self.calls.append("resume")


def make(limit=2**16, protocol=None):
    return StreamReader(protocol if protocol is not None else FakeProtocol(), limit, timer=None, loop=None)


def run(coro):
    return asyncio.run(coro)


def test_made_and_fed_outside_a_loop():
    s = StreamReader(object(), limit=10, timer=None, loop=None)
    s.feed_data(b"abc", 3)
    s.feed_eof()
    assert s.is_eof() and not s.at_eof() and s.total_bytes == 3
    assert run(s.read()) == b"abc"
    assert s.at_eof()


@pytest.mark.parametrize("method, args, expected", [
    ("read", (), b"hello world\ntail"),
    ("read", (4,), b"hell"),
    ("read", (100,), b"hello world\ntail"),
    ("readany", (), b"hello"),
    ("readexactly", (7,), b"hello w"),
    ("readline", (), b"hello world\n"),
    ("readchunk", (), (b"hello", False)),
])
def test_reads_over_buffered_pieces(method, args, expected):
    s = make()
    for piece in (b"hello", b" world\n", b"tail"):
        s.feed_data(piece, len(piece))
    s.feed_eof()

    async def go():
        first = await getattr(s, method)(*args)
        return first, await s.read()

    first, rest = run(go())
    assert first == expected
    text = first[0] if isinstance(first, tuple) else first
    assert text + rest == b"hello world\ntail"


def test_reads_at_end():
    s = make()
    s.feed_eof()

    async def go():
        return [await s.read(), await s.read(3), await s.readany(), await s.readline(),
                await s.readchunk(), await s.readexactly(0)]

    assert run(go()) == [b"", b"", b"", b"", (b"", False), b""]


def test_readexactly_short_body():
    s = make()
    s.feed_data(b"abc", 3)
    s.feed_eof()
    with pytest.raises(asyncio.IncompleteReadError) as info:
        run(s.readexactly(5))
    assert info.value.partial == b"abc" and info.value.expected == 5


@pytest.mark.parametrize("pieces", [[b"abc"], [b"a", b"b", b"c"]])
def test_readexactly_waits_for_the_last_byte(pieces):
    async def go():
        s = make()
        task = asyncio.ensure_future(s.readexactly(4))
        for piece in pieces:
            s.feed_data(piece, len(piece))
            await asyncio.sleep(0)
        for _ in range(3):
            await asyncio.sleep(0)
        assert not task.done()
        s.feed_data(b"de", 2)
        s.feed_eof()
        return await asyncio.wait_for(task, 1), await s.read()

    assert run(go()) == (b"abcd", b"e")


def test_readline_over_limit():
    s = make(limit=4)
    s.feed_data(b"abcdefgh", 8)
    with pytest.raises(ValueError, match="Line is too long"):
        run(s.readline())


@pytest.mark.parametrize("method, args", [
    ("read", ()), ("read", (2,)), ("readany", ()), ("readexactly", (6,)),
    ("readline", ()), ("readchunk", ()),
])
def test_waiting_reader_wakes_on_data_then_end(method, args):
    async def go():
        s = make()
        task = asyncio.ensure_future(getattr(s, method)(*args))
        await asyncio.sleep(0)
        assert not task.done()
        s.feed_data(b"abc", 3)
        await asyncio.sleep(0)
        s.feed_data(b"\ndef", 4)
        await asyncio.sleep(0)
        s.feed_eof()
        return await asyncio.wait_for(task, 1)

    result = run(go())
    data = result[0] if isinstance(result, tuple) else result
    assert data and b"abc\ndef".startswith(data)


def test_waiting_reader_wakes_on_end_alone():
    async def go():
        s = make()
        task = asyncio.ensure_future(s.readany())
        await asyncio.sleep(0)
        s.feed_eof()
        return await asyncio.wait_for(task, 1)

    assert run(go()) == b""


@pytest.mark.parametrize("method", ["read", "readany", "readline", "readchunk"])
def test_exception_reaches_waiting_and_later_readers(method):
    err = ValueError("broken body")

    async def go():
        s = make()
        task = asyncio.ensure_future(getattr(s, method)())
        await asyncio.sleep(0)
        s.set_exception(err)
        with pytest.raises(ValueError) as waiting:
            await task
        s.feed_data(b"late", 4)
        with pytest.raises(ValueError) as later:
            await getattr(s, method)()
        return s, waiting.value, later.value

    s, waiting, later = run(go())
    assert waiting is err and later is err and s.exception() is err


def test_two_waiting_readers_are_refused():
    async def go():
        s = make()
        first = asyncio.ensure_future(s.readany())
        await asyncio.sleep(0)
        with pytest.raises(RuntimeError, match="already waiting"):
            await s.readany()
        s.feed_data(b"x", 1)
        return await first

    assert run(go()) == b"x"


def test_cancelled_reader_leaves_stream_usable():
    async def go():
        s = make()
        task = asyncio.ensure_future(s.readany())
        await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        s.feed_data(b"x", 1)
        return await s.readany()

    assert run(go()) == b"x"


def feed_chunked(s, chunks):
    for c in chunks:
        s.begin_http_chunk_receiving()
        s.feed_data(c, len(c))
        s.end_http_chunk_receiving()
    s.begin_http_chunk_receiving()  # the zero-size last chunk
    s.end_http_chunk_receiving()
    s.feed_eof()


def test_readchunk_reports_chunk_ends():
    s = make()
    feed_chunked(s, [b"first", b"second"])

    async def go():
        return [c async for c in s.iter_chunks()]

    assert run(go()) == [(b"first", True), (b"second", True)]


def test_chunk_ends_of_every_size_class():
    """Chunk ends are kept as distances in base-128 digits: one, two, three and more digits,
    at each boundary between them, come back as the same chunks."""
    sizes = [5, 1, 0x7F, 0x80, 0x3FFF, 0x4000, 0x1FFFFF, 0x200000, 3, 0x4001]
    s = make(limit=2**30)
    feed_chunked(s, [b"x" * n for n in sizes])

    async def go():
        return [(len(data), end) async for data, end in s.iter_chunks()]

    assert run(go()) == [(n, True) for n in sizes]


def test_readchunk_partial_chunk_then_its_end():
    async def go():
        s = make()
        s.begin_http_chunk_receiving()
        s.feed_data(b"ab", 2)
        part = await s.readchunk()
        s.feed_data(b"cd", 2)
        s.end_http_chunk_receiving()
        s.begin_http_chunk_receiving()
        s.feed_data(b"ef", 2)
        return part, await s.readchunk(), await s.readchunk()

    assert run(go()) == ((b"ab", False), (b"cd", True), (b"ef", False))


READ_ALL_OF_HELLO = {
    "readchunk": lambda s: s.readchunk(),
    "readany": lambda s: s.readany(),
    "read": lambda s: s.read(5),
    "readexactly": lambda s: s.readexactly(5),
}


def soon(coro):
    """A read that must not wait long."""
    return asyncio.wait_for(coro, 1)


@pytest.mark.parametrize("waiting", [False, True], ids=["then read", "reader waiting"])
@pytest.mark.parametrize("read", list(READ_ALL_OF_HELLO))
def test_a_chunk_end_after_its_bytes_were_read_is_reported(read, waiting):
    """The end of a chunk whose bytes a reader already has (a decoder in front may hand on
    the last bytes before it reaches the chunk's end) is an empty read at a chunk end."""
    async def go():
        s = make()
        s.begin_http_chunk_receiving()
        s.feed_data(b"hello", 5)
        first = await soon(READ_ALL_OF_HELLO[read](s))
        task = asyncio.ensure_future(soon(s.readchunk()))
        if waiting:
            await asyncio.sleep(0)
            assert not task.done()
        s.end_http_chunk_receiving()
        late = await task
        s.begin_http_chunk_receiving()
        s.feed_data(b"next", 4)
        s.end_http_chunk_receiving()
        feed_chunked(s, [])
        return first, late, [await soon(s.readchunk()) for _ in range(2)]

    first, late, rest = run(go())
    assert (first[0] if read == "readchunk" else first) == b"hello"
    assert late == (b"", True)
    assert rest == [(b"next", True), (b"", False)]


def test_a_late_chunk_end_is_passed_by_a_read_beyond_it():
    async def go():
        s = make()
        s.begin_http_chunk_receiving()
        s.feed_data(b"ab", 2)
        first = await soon(s.readchunk())
        s.end_http_chunk_receiving()
        s.begin_http_chunk_receiving()
        s.feed_data(b"cdef", 4)
        s.end_http_chunk_receiving()
        feed_chunked(s, [b"gh"])
        return first, await soon(s.read(1)), [await soon(s.readchunk()) for _ in range(3)]

    assert run(go()) == ((b"ab", False), b"c", [(b"def", True), (b"gh", True), (b"", False)])


@pytest.mark.parametrize("waiting", [False, True], ids=["then read", "reader waiting"])
def test_a_gzip_chunk_ends_after_its_trailer_through_the_parser(waiting):
    """A chunk holding a whole gzip member whose trailer comes in a later read: the reader
    has every plain byte before the chunk's end is known."""
    plain = b"gzip in one chunk\n" * 40
    body = gzip.compress(plain)
    head = (b"POST /up HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    parser = HttpRequestParser(FakeProtocol(), None, 2**16)

    async def go():
        messages, _, _ = parser.feed_data(head + b"%x\r\n" % len(body) + body[:-8])
        ((_, payload),) = messages
        first = await soon(payload.readchunk())
        task = asyncio.ensure_future(soon(payload.readchunk()))
        if waiting:
            await asyncio.sleep(0)
            assert not task.done()
        parser.feed_data(body[-8:] + b"\r\n0\r\n\r\n")
        late = await task
        return first, late, await soon(payload.readchunk()), payload

    first, late, last, payload = run(go())
    assert first == (plain, False) and late == (b"", True)
    assert last == (b"", False) and payload.at_eof()


def test_chunk_end_without_begin_is_an_error():
    with pytest.raises(RuntimeError):
        make().end_http_chunk_receiving()


def test_other_reads_skip_passed_chunk_ends():
    s = make()
    feed_chunked(s, [b"aa", b"bb", b"cc"])

    async def go():
        return await s.read(3), await s.readchunk(), await s.readchunk()

    assert run(go()) == (b"aab", (b"b", True), (b"cc", True))


def test_async_for_yields_pieces():
    s = make()
    for piece in (b"a", b"bc", b"def"):
        s.feed_data(piece, len(piece))
    s.feed_eof()

    async def go():
        return [p async for p in s]

    assert run(go()) == [b"a", b"bc", b"def"]


def test_pause_and_resume_reading():
    proto = FakeProtocol()
    s = make(limit=10, protocol=proto)
    s.feed_data(b"x" * 20, 20)
    assert proto.calls == []
    s.feed_data(b"y", 1)
    s.feed_data(b"z" * 5, 5)
    assert proto.calls == ["pause"]

    async def go():
        await s.read(10)
        assert proto.calls == ["pause"]  # 16 still buffered, not under 10
        await s.read(7)
        return await s.read()

    s.feed_eof()
    assert run(go()) == b"xxxyzzzzz"
    assert proto.calls == ["pause", "resume"]


@pytest.mark.parametrize("read", [
    lambda s, n: s.read(n), lambda s, n: s.readexactly(n), lambda s, n: s.readline(),
], ids=["read", "readexactly", "readline"])
def test_resume_comes_under_the_limit_not_at_it(read):
    proto = FakeProtocol()
    s = make(limit=10, protocol=proto)
    s.feed_data(b"x" * 10 + b"\n" + b"y" * 9 + b"\n", 21)
    assert proto.calls == ["pause"]

    async def go():
        assert await soon(read(s, 11)) == b"x" * 10 + b"\n"
        at_limit = list(proto.calls)  # 10 buffered: the limit itself
        assert await soon(s.read(1)) == b"y"
        return at_limit

    assert run(go()) == ["pause"]
    assert proto.calls == ["pause", "resume"]


class Source:
    """A filter in front of a stream that holds input back and records what it is asked for."""

    def __init__(self):
        self.pulls = []

    def pull(self, room, waiting=False):
        self.pulls.append(room)
        return False

    def discard(self):
        pass


def test_a_source_is_pulled_and_held_bytes_resume_under_the_limit():
    proto = FakeProtocol()
    s = make(limit=10, protocol=proto)
    source = Source()
    s.set_upstream(source)
    s.feed_data(b"z" * 12, 12)
    s.hold(9)  # 21 counted: over the window
    assert proto.calls == ["pause"]
    s.hold(0)
    assert proto.calls == ["pause"]  # 12 buffered

    async def go():
        await soon(s.read(2))
        at_limit = (list(proto.calls), list(source.pulls))  # 10 buffered
        await soon(s.read(1))
        return at_limit

    assert run(go()) == (["pause"], [])
    assert proto.calls == ["pause", "resume"] and source.pulls == [11]
    # Bytes the source holds count as buffered: they keep the stream paused up to the limit.
    s.hold(12)
    assert proto.calls[-1] == "pause"
    s.hold(1)  # 9 buffered, 1 held: the limit itself
    assert proto.calls[-1] == "pause"
    s.hold(0)
    assert proto.calls[-1] == "resume"


def test_flow_control_needs_no_protocol_methods():
    s = make(limit=1, protocol=object())
    s.feed_data(b"abcdef", 6)
    s.feed_eof()
    assert run(s.read()) == b"abcdef"


def test_timer_is_entered_around_waits():
    entered = []

    class Timer:
        def __enter__(self):
            entered.append("in")

        def __exit__(self, *exc):
            entered.append("out")

    async def go():
        s = StreamReader(FakeProtocol(), 10, timer=Timer(), loop=asyncio.get_running_loop())
        task = asyncio.ensure_future(s.readany())
        await asyncio.sleep(0)
        s.feed_data(b"x", 1)
        return await task

    assert run(go()) == b"x" and entered == ["in", "out"]


class TestEmptyPayload:
    def test_single_shared_object(self):
        assert EmptyStreamReader() is EMPTY_PAYLOAD

    def test_feeding_keeps_no_state(self):
        EMPTY_PAYLOAD.feed_data(b"dropped", 7)
        EMPTY_PAYLOAD.begin_http_chunk_receiving()
        EMPTY_PAYLOAD.end_http_chunk_receiving()
        EMPTY_PAYLOAD.set_exception(ValueError("ignored"))
        EMPTY_PAYLOAD.feed_eof()
        assert EMPTY_PAYLOAD.exception() is None and EMPTY_PAYLOAD.at_eof()

    def test_reads_return_at_once(self):
        async def go():
            return [await EMPTY_PAYLOAD.read(), await EMPTY_PAYLOAD.readany(),
                    await EMPTY_PAYLOAD.readline(), await EMPTY_PAYLOAD.readchunk(),
                    await EMPTY_PAYLOAD.readexactly(0), [p async for p in EMPTY_PAYLOAD]]

        assert run(go()) == [b"", b"", b"", (b"", False), b"", []]
        with pytest.raises(asyncio.IncompleteReadError):
            run(EMPTY_PAYLOAD.readexactly(1))
