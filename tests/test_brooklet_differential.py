"""The payload stream korvel.brooklet exports against its pure-Python reference,
korvel.brooklet._python: the same random sequence of feeds, chunk marks, failures, ends,
filter calls and reads on both, in a real event loop (asyncio and uvloop), with every
result, every exception (type, args, identity), the state after every step, and every
call the stream makes on its protocol, its timer and the filter in front alike."""

import asyncio
import copy
import functools
import gzip
import importlib.machinery
import importlib.util
import itertools
import pickle
import shutil
import tempfile

import pytest
from hypothesis import given, settings, strategies as st

from korvel import _ravelin, brooklet
from korvel.brooklet import _python as reference

try:
    import uvloop
except ImportError:  # pragma: no cover - the Makefile installs it
    uvloop = None

IMPLEMENTATIONS = {"reference": reference, "exported": brooklet}
SMALL_PIECE, LOOSE_PIECES = reference.SMALL_PIECE, reference.LOOSE_PIECES

LOOPS = {"asyncio": asyncio.new_event_loop}
if uvloop is not None:
    LOOPS["uvloop"] = uvloop.new_event_loop

# Loop turns after every step: a reader woken by the step runs to its next wait (a few turns
# through a task, a wait_for or an async generator), so both streams are observed at rest.
SETTLE_TURNS = 8
# A whole sequence runs in well under a second; a stream that loses a wake-up fails in this.
RUN_TIMEOUT = 20

# Body bytes: varied, with line ends at varied distances so that readline() meets short
# lines, long lines and lines over the limit.
TEXT = bytes(itertools.islice(itertools.cycle(
    b"".join(b"%d:" % i + b"abcdefghijklmnopqrstuvwxyz"[: (i * 7) % 27] + b"\n" * (i % 3 != 1)
             for i in range(400))), 200_000))


# --- what a stream calls -------------------------------------------------------------------

class Protocol:
    """Both flow-control methods, recorded."""

    def __init__(self, events):
        self.events = events

    def pause_reading(self):
        self.events.append("pause_reading")

    def resume_reading(self):
        self.events.append("resume_reading")


class PauseOnly:
    def __init__(self, events):
        self.events = events

    def pause_reading(self):
        self.events.append("pause_reading")


class ResumeOnly:
    def __init__(self, events):
        self.events = events

    def resume_reading(self):
        self.events.append("resume_reading")


PROTOCOLS = {
    "both": Protocol,
    "pause only": PauseOnly,
    "resume only": ResumeOnly,
    "neither": lambda events: object(),
    "None": lambda events: None,
}


class Timer:
    """A timer hook: entered around every wait, told how the wait ended."""

    def __init__(self, events):
        self.events = events

    def __enter__(self):
        self.events.append("timer enter")

    def __exit__(self, kind, value, tb):
        self.events.append(("timer exit", None if kind is None else kind.__name__))


class Source:
    """A filter in front of the stream, holding bytes back and handing them on when pulled,
    as a decoder does: the chunk ends and the end it was given go on in their place."""

    def __init__(self, events):
        self.events = events
        self.stream = None
        self.held = []  # ("data", bytes) | ("end",) | ("eof",)
        self.ended = False

    def held_bytes(self):
        return sum(len(item[1]) for item in self.held if item[0] == "data")

    def pull(self, room, waiting=False):
        self.events.append(("pull", room, bool(waiting)))
        stream = self.stream
        fed = False
        while self.held and (room > 0 or self.held[0][0] != "data"):
            item = self.held[0]
            if item[0] == "data":
                piece = item[1][:room]
                rest = item[1][room:]
                if rest:
                    self.held[0] = ("data", rest)
                else:
                    self.held.pop(0)
                room -= len(piece)
                stream.feed_data(piece, len(piece))
            elif item[0] == "end":
                self.held.pop(0)
                stream.end_http_chunk_receiving()
            else:
                self.held.pop(0)
                stream.feed_eof()
            fed = True
        stream.hold(self.held_bytes(), self.ended)
        return fed

    def discard(self):
        self.events.append("discard")
        self.held.clear()


# --- a run: the steps applied to one implementation ------------------------------------------

class Failure(Exception):
    """What set_exception() is given; the index tells which one a read raised."""


def describe_exception(exc, run):
    """An exception as comparable data: type, args, and which of the run's objects it is."""
    which = None
    for i, given_exc in enumerate(run.exceptions):
        if exc is given_exc:
            which = i
    extra = ()
    if isinstance(exc, asyncio.IncompleteReadError):
        extra = (exc.partial, exc.expected)
    return ("raised", type(exc).__name__, exc.args, which, extra)


class Run:
    def __init__(self, impl, params):
        self.impl = impl
        self.events = []
        self.trace = []
        self.exceptions = []
        self.tasks = []  # readers started and not yet seen done, with the step that began each
        self.fed = []  # every object fed, to tell a returned piece that is one of them
        self.last_bytearray = None
        self.pos = 0
        limit, protocol, timer, source = params
        self.protocol = PROTOCOLS[protocol](self.events)
        self.timer = Timer(self.events) if timer else None
        self.limit = limit
        self.source = Source(self.events) if source else None

    def make(self, as_the_parser):
        if as_the_parser:  # the parser passes all but the protocol by keyword
            self.stream = self.impl.StreamReader(self.protocol, timer=self.timer,
                                                 loop=asyncio.get_running_loop(), limit=self.limit)
        elif self.timer is not None:
            self.stream = self.impl.StreamReader(self.protocol, self.limit, timer=self.timer)
        else:
            self.stream = self.impl.StreamReader(self.protocol, self.limit)
        if self.source is not None:
            self.source.stream = self.stream
            self.stream.set_upstream(self.source)

    def text(self, n):
        data = TEXT[self.pos:self.pos + n]
        self.pos = (self.pos + n) % (len(TEXT) - 100_000)
        return data

    def result(self, value):
        """A result as comparable data; a returned piece of SMALL_PIECE bytes or more tells
        whether it is the very object fed (such pieces are kept as they came)."""
        if isinstance(value, tuple) and len(value) == 2 and isinstance(value[0], bytes):
            return ("chunk", self.result(value[0]), value[1])
        if isinstance(value, list):
            return ("items", [self.result(v) for v in value])
        if type(value) is bytes and len(value) >= SMALL_PIECE:
            same = [i for i, obj in enumerate(self.fed) if obj is value]
            return ("bytes", value, same)
        return ("value", type(value).__name__, value)

    def state(self):
        s = self.stream
        return (s.at_eof(), s.is_eof(), s.total_bytes, repr(s),
                None if s.exception() is None else describe_exception(s.exception(), self)[1:])

    async def settle(self):
        for _ in range(SETTLE_TURNS):
            await asyncio.sleep(0)
        done = []
        for begun, task in self.tasks:
            if task.done():
                if task.cancelled():
                    outcome = ("cancelled",)
                elif task.exception() is not None:
                    outcome = describe_exception(task.exception(), self)
                else:
                    outcome = self.result(task.result())
                done.append((begun, outcome))
        self.tasks = [(b, t) for b, t in self.tasks if not t.done()]
        return done

    async def step(self, index, op):
        try:
            value = await self.apply(index, op)
            outcome = ("returned", value)
        except Exception as exc:
            outcome = describe_exception(exc, self)
        finished = await self.settle()
        waiting = [b for b, _ in self.tasks]
        self.trace.append((index, op, outcome, finished, waiting, self.state(), list(self.events)))
        self.events.clear()

    def start(self, index, coro):
        self.tasks.append((index, asyncio.ensure_future(coro)))

    async def apply(self, index, op):
        s = self.stream
        kind = op[0]
        if kind == "feed":
            _, n, as_type, with_size = op
            data = self.text(n)
            if as_type == "bytearray":
                data = self.last_bytearray = bytearray(data)
            elif as_type == "memoryview":
                data = memoryview(data)
            self.fed.append(data)
            if with_size:
                s.feed_data(data, len(data))
            else:
                s.feed_data(data)
        elif kind == "feed many":
            _, count, n = op
            for _ in range(count):
                data = self.text(n)
                self.fed.append(data)
                s.feed_data(data, n)
        elif kind == "chunk":
            data = self.text(op[1])
            self.fed.append(data)
            s.begin_http_chunk_receiving()
            s.feed_data(data, len(data))
            s.end_http_chunk_receiving()
        elif kind == "begin":
            s.begin_http_chunk_receiving()
        elif kind == "end":
            s.end_http_chunk_receiving()
        elif kind == "eof":
            s.feed_eof()
        elif kind == "exception":
            exc = Failure("body failed", len(self.exceptions))
            self.exceptions.append(exc)
            s.set_exception(exc)
        elif kind == "mutate":
            # A bytearray changed after it was fed: the stream must hold a copy.
            if self.last_bytearray is not None:
                self.last_bytearray[:] = b"#" * len(self.last_bytearray)
        elif kind == "hold":
            s.hold(op[1], op[2])
        elif kind == "room":
            return s.room()
        elif kind == "upstream":
            s.set_upstream(self.source if op[1] else None)
        elif kind == "source gets":
            # The filter takes input and holds it back, as a decoder does before a read.
            if self.source is not None:
                what = op[1]
                if what == "data":
                    self.source.held.append(("data", self.text(op[2])))
                elif what == "end":
                    self.source.held.append(("end",))
                else:
                    self.source.held.append(("eof",))
                    self.source.ended = True
                s.hold(self.source.held_bytes(), self.source.ended)
        elif kind == "cancel":
            for _, task in self.tasks:
                task.cancel()
        elif kind in ("read", "readexactly"):
            self.start(index, getattr(s, kind)(op[1]))
        elif kind in ("readany", "readchunk", "readline"):
            self.start(index, getattr(s, kind)())
        elif kind == "iterate":
            self.start(index, take(s, op[1], op[2]))
        else:  # pragma: no cover
            raise AssertionError(op)
        return None


async def take(stream, how, count):
    """Up to `count` items of one of the stream's async iterators; "stop" at its end."""
    if how == "iter_any":
        it = stream.iter_any()
    elif how == "iter_chunks":
        it = stream.iter_chunks()
    else:
        it = stream.__aiter__()
    items = []
    for _ in range(count):
        try:
            items.append(await it.__anext__())
        except StopAsyncIteration:
            items.append("stop")
            break
    return items


async def run_steps(impl, params, as_the_parser, ops):
    run = Run(impl, params)
    run.make(as_the_parser)
    run.trace.append(("made", run.state(), list(run.events)))
    run.events.clear()
    for index, op in enumerate(ops):
        await run.step(index, op)
    # The end: the body ends, a reader still waiting is woken or cancelled, and what is
    # left is read.
    await run.step("end", ("eof",))
    await run.step("cancel", ("cancel",))
    await run.step("rest", ("read", -1))
    if run.source is not None:
        await run.step("detach", ("upstream", False))
    for _, task in run.tasks:  # none should be left; a stream that lost a wake-up fails above
        task.cancel()
    await run.settle()
    return run.trace


def run_on(loop_kind, impl, params, as_the_parser, ops):
    loop = LOOPS[loop_kind]()
    try:
        return loop.run_until_complete(asyncio.wait_for(run_steps(impl, params, as_the_parser, ops),
                                                        RUN_TIMEOUT))
    finally:
        loop.run_until_complete(loop.shutdown_asyncgens())
        loop.close()


def assert_same(loop_kind, params, as_the_parser, ops):
    """Both implementations run the steps; the first step they part at is reported."""
    expected = run_on(loop_kind, reference, params, as_the_parser, ops)
    got = run_on(loop_kind, brooklet, params, as_the_parser, ops)
    for want, have in zip(expected, got):
        assert have == want, f"the streams part at step {want[0]!r}\nreference: {want}\nexported:  {have}"
    assert len(got) == len(expected)


# --- the steps drawn ---------------------------------------------------------------------

sizes = st.sampled_from([0, 1, 2, 3, 5, 17, 100, SMALL_PIECE - 1, SMALL_PIECE, SMALL_PIECE + 1,
                         600, 4095, 4097, 5000, 70_000])
read_sizes = st.sampled_from([-1, -5, 0, 1, 2, 3, 7, 100, 600, 4097, 5000, 80_000])
exact_sizes = st.sampled_from([-1, 0, 1, 2, 5, 100, 600, 5000, 80_000])
feeds = st.one_of(
    st.tuples(st.just("feed"), sizes, st.sampled_from(["bytes", "bytes", "bytes", "bytearray",
                                                       "memoryview"]), st.booleans()),
    st.tuples(st.just("feed many"), st.integers(LOOSE_PIECES - 2, 3 * LOOSE_PIECES),
              st.integers(1, 5)),
    st.tuples(st.just("chunk"), sizes),
    st.sampled_from([("begin",), ("end",)]),
    st.tuples(st.just("hold"), st.sampled_from([0, 1, 10, 100, 70_000]), st.booleans()),
    st.tuples(st.just("source gets"), st.sampled_from(["data", "data", "data", "end", "eof"]), sizes),
)
# What ends or breaks a stream, or leaves it in a state the rest must cope with: rarer, so
# that most sequences get far before the end.
rare = st.sampled_from([("eof",), ("exception",), ("mutate",), ("room",), ("cancel",),
                        ("upstream", True), ("upstream", False)])
reads = st.one_of(
    st.tuples(st.just("read"), read_sizes),
    st.tuples(st.just("readexactly"), exact_sizes),
    st.tuples(st.sampled_from(["readany", "readchunk", "readline"])),
    st.tuples(st.just("iterate"), st.sampled_from(["iter_any", "iter_chunks", "aiter"]),
              st.integers(1, 4)),
)
operations = st.lists(st.one_of(feeds, feeds, reads, reads, rare), min_size=10, max_size=60)
stream_params = st.tuples(
    st.sampled_from([1, 4, 16, 100, 600, 2**16]),
    st.sampled_from(list(PROTOCOLS)),
    st.booleans(),  # a timer
    st.booleans(),  # a filter in front from the start
)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("loop_kind", list(LOOPS))
@settings(max_examples=4 * settings().max_examples)
@given(params=stream_params, as_the_parser=st.booleans(), ops=operations)
def test_random_steps_alike(loop_kind, params, as_the_parser, ops):
    assert_same(loop_kind, params, as_the_parser, ops)


# A chunked body as the parser feeds it, read every way: many one-byte chunks (the chunk
# ends past one digit of their distances), the zero-size last chunk, reads across them.
chunked_ops = st.lists(st.one_of(
    st.tuples(st.just("chunk"), st.sampled_from([1, 1, 1, 2, 127, 128, 300, 16_384, 16_385])),
    st.tuples(st.sampled_from(["begin", "end"])),
    st.tuples(st.just("feed"), st.sampled_from([1, 3, 600]), st.just("bytes"), st.just(True)),
    reads,
    st.tuples(st.just("readexactly"), exact_sizes),
    st.tuples(st.just("iterate"), st.just("iter_chunks"), st.integers(1, 4)),
), min_size=10, max_size=80)


@pytest.mark.timeout(240)
@settings(max_examples=2 * settings().max_examples)
@given(limit=st.sampled_from([16, 2**16]), ops=chunked_ops)
def test_chunked_bodies_alike(limit, ops):
    assert_same("asyncio", (limit, "both", False, False), False, ops)


@pytest.mark.parametrize("loop_kind", list(LOOPS))
@pytest.mark.parametrize("ops", [
    # A reader waiting before any data, woken piece by piece.
    [("readexactly", 5), ("feed", 2, "bytes", True), ("feed", 3, "bytes", True)],
    # A reader cancelled while waiting, then the stream read on; the timer sees the cancel.
    [("readline",), ("cancel",), ("feed", 17, "bytes", True), ("readline",)],
    # A second reader while one waits is refused; the first still gets the data.
    [("readany",), ("read", 3), ("feed", 1, "bytes", True)],
    # A failure reaches the waiting reader and every later one.
    [("readchunk",), ("exception",), ("feed", 3, "bytes", True), ("read", -1)],
    # Past the window: paused; drained under the limit: resumed.
    [("feed", 70_000, "bytes", True), ("read", 60_000), ("read", 5000), ("read", 5000)],
    # The filter asked before a reader waits, and as reads drain the stream.
    [("upstream", True), ("source gets", "data", 5000), ("readexactly", 600),
     ("source gets", "eof", 0), ("read", -1)],
], ids=["wait then data", "cancelled waiting", "second reader", "failure", "flow control",
        "filter"])
def test_waiting_cases_alike(loop_kind, ops):
    assert_same(loop_kind, (16, "both", True, True), True, ops)


class LatePause(reference.StreamReader):
    """A stream that pauses its protocol one piece late."""

    __slots__ = ("_skipped",)

    def _pause(self):
        if not getattr(self, "_skipped", False):
            self._skipped = True
            return
        super()._pause()


class WrongSplit(reference.StreamReader):
    """A stream that drops a chunk end readers already reached."""

    __slots__ = ()

    def end_http_chunk_receiving(self):
        if self._total == self._cursor:
            return
        super().end_http_chunk_receiving()


@pytest.mark.parametrize("faulty, ops", [
    (LatePause, [("feed", 70_000, "bytes", True), ("feed", 1, "bytes", True)]),
    (WrongSplit, [("begin",), ("feed", 5, "bytes", True), ("readany",), ("end",), ("readchunk",)]),
])
def test_the_comparison_finds_a_fault(faulty, ops):
    """The harness itself: a stream wrong in one call is told apart from the reference."""
    class Faulty:
        StreamReader = faulty

    expected = run_on("asyncio", reference, (16, "both", False, False), False, ops)
    got = run_on("asyncio", Faulty, (16, "both", False, False), False, ops)
    assert got != expected


# --- through the parser --------------------------------------------------------------------
# The parser makes and feeds the streams: the installed parser module makes the exported
# streams (and may feed them by a path of its own); a second load of it, from a copy of its
# shared library (statics of its own), made while korvel.brooklet exports the reference,
# makes reference streams and feeds them through their methods.

def parser_module_making(stream_class):
    if brooklet.StreamReader is stream_class:
        return _ravelin
    folder = tempfile.mkdtemp()
    try:
        path = shutil.copy(_ravelin.__file__, folder)
        loader = importlib.machinery.ExtensionFileLoader("korvel._ravelin", path)
        spec = importlib.util.spec_from_file_location("korvel._ravelin", path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        exported = brooklet.StreamReader, brooklet.EMPTY_PAYLOAD
        brooklet.StreamReader, brooklet.EMPTY_PAYLOAD = stream_class, reference.EMPTY_PAYLOAD
        try:
            loader.exec_module(module)
        finally:
            brooklet.StreamReader, brooklet.EMPTY_PAYLOAD = exported
    finally:
        shutil.rmtree(folder)  # the library stays mapped
    return module


@functools.cache
def parsers_for(name):
    return _ravelin if name == "exported" else parser_module_making(reference.StreamReader)


class ParserRun(Run):
    """The steps on the payloads a parser makes: "wire" feeds the parser the next bytes;
    reads go to the first payload not yet read to its end."""

    def __init__(self, impl, params, wire):
        limit, protocol, timer = params
        super().__init__(impl, (limit, protocol, timer, False))
        self.wire = wire
        self.at = 0
        self.payloads = []

    def make(self, as_the_parser):
        module = parsers_for("exported" if self.impl is brooklet else "reference")
        self.parser = module.HttpRequestParser(self.protocol, asyncio.get_running_loop(),
                                               self.limit, timer=self.timer)
        self.stream = None

    def state(self):
        out = []
        for payload in self.payloads:
            if payload is self.impl.EMPTY_PAYLOAD:
                out.append("EMPTY_PAYLOAD")
            else:
                self.stream = payload
                out.append((type(payload).__name__, super().state()))
        self.stream = self.current()
        return out

    def current(self):
        for payload in self.payloads:
            if not payload.at_eof() and payload.exception() is None:
                return payload
        return self.payloads[-1] if self.payloads else None

    async def apply(self, index, op):
        if op[0] == "wire":
            piece = self.wire[self.at:self.at + op[1]] if op[1] >= 0 else self.wire[self.at:]
            self.at += len(piece)
            messages, upgraded, tail = self.parser.feed_data(piece)
            for record, payload in messages:
                self.payloads.append(payload)
            self.stream = self.current()
            return [(r.method, r.path, r.chunked, r.compression) for r, _ in messages]
        if op[0] == "parser eof":
            self.parser.feed_eof()
            return None
        self.stream = self.current()
        if self.stream is None:
            return "no payload"
        if op[0] in ("read", "readexactly", "readany", "readchunk", "readline", "iterate",
                     "cancel"):
            return await super().apply(index, op)
        raise AssertionError(op)  # pragma: no cover


async def run_parser_steps(impl, params, wire, ops):
    run = ParserRun(impl, params, wire)
    run.make(True)
    await run.step("first head", ("wire", wire.index(b"\r\n\r\n") + 4))
    for index, op in enumerate(ops):
        await run.step(index, op)
    await run.step("rest of the wire", ("wire", -1))
    await run.step("cancel", ("cancel",))
    for i in range(len(run.payloads)):
        await run.step(("drain", i), ("read", -1))
    for _, task in run.tasks:
        task.cancel()
    await run.settle()
    return run.trace


def request(framing, body, chunks, gzipped):
    head = b"POST /up HTTP/1.1\r\nHost: x\r\n"
    if gzipped:
        body = gzip.compress(body, 6, mtime=0)
        head += b"Content-Encoding: gzip\r\n"
    if framing == "length":
        return head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    if framing == "none":
        return b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    out, at = [head, b"Transfer-Encoding: chunked\r\n\r\n"], 0
    for size in itertools.cycle(chunks):
        if at >= len(body):
            break
        piece = body[at:at + size]
        at += len(piece)
        out.append(b"%x\r\n%s\r\n" % (len(piece), piece))
    out.append(b"0\r\n\r\n")
    return b"".join(out)


messages = st.lists(st.tuples(
    st.sampled_from(["length", "chunked", "chunked", "none"]),
    st.sampled_from([1, 5, 100, 600, 5000, 70_000]),
    st.lists(st.sampled_from([1, 1, 3, 127, 128, 600, 5000]), min_size=1, max_size=4),
    st.booleans(),
), min_size=1, max_size=4)
parser_ops = st.lists(st.one_of(
    st.tuples(st.just("wire"), st.sampled_from([1, 2, 7, 100, 600, 5000, 70_000])),
    st.tuples(st.just("wire"), st.sampled_from([1, 2, 7, 100, 600, 5000, 70_000])),
    reads,
    # The end of input mid-body fails the payload through the parser: now and then.
    st.sampled_from([("cancel",), ("cancel",), ("cancel",), ("parser eof",)]),
), min_size=5, max_size=50)


@pytest.mark.timeout(240)
@pytest.mark.parametrize("loop_kind", list(LOOPS))
@settings(max_examples=2 * settings().max_examples)
@given(params=st.tuples(st.sampled_from([16, 600, 2**16]), st.sampled_from(["both", "neither"]),
                        st.booleans()),
       bodies=messages, ops=parser_ops)
def test_parsed_bodies_alike(loop_kind, params, bodies, ops):
    wire = b"".join(request(framing, TEXT[:size], chunks, gzipped)
                    for framing, size, chunks, gzipped in bodies)
    traces = {}
    for name, impl in (("reference", reference), ("exported", brooklet)):
        loop = LOOPS[loop_kind]()
        try:
            traces[name] = loop.run_until_complete(asyncio.wait_for(
                run_parser_steps(impl, params, wire, ops), RUN_TIMEOUT))
        finally:
            loop.close()
    for want, have in zip(traces["reference"], traces["exported"]):
        assert have == want, f"the streams part at step {want[0]!r}\nreference: {want}\nexported:  {have}"
    assert len(traces["exported"]) == len(traces["reference"])


def test_the_parser_copy_makes_reference_streams():
    """The second load binds what korvel.brooklet exports while it loads."""
    class Marked(reference.StreamReader):
        __slots__ = ()

    module = parser_module_making(Marked)
    messages, _, _ = module.HttpRequestParser(None, None, 2**16).feed_data(
        b"POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nab")
    ((_, payload),) = messages
    assert type(payload) is Marked and brooklet.StreamReader is not Marked
    assert asyncio.run(payload.read()) == b"ab"


# --- EMPTY_PAYLOAD -------------------------------------------------------------------------

async def empty_calls(empty):
    out = []
    for call in (lambda: empty.feed_data(b"dropped", 7), lambda: empty.feed_data(b""),
                 empty.begin_http_chunk_receiving, empty.end_http_chunk_receiving,
                 lambda: empty.set_exception(ValueError("ignored")), empty.feed_eof,
                 empty.exception, empty.is_eof, empty.at_eof, lambda: empty.total_bytes,
                 lambda: repr(empty)):
        out.append(call())
    for make in (empty.read, lambda: empty.read(5), lambda: empty.read(0), empty.readany,
                 empty.readline, empty.readchunk, lambda: empty.readexactly(0),
                 lambda: empty.readexactly(-1), lambda: empty.readexactly(3)):
        try:
            out.append(await asyncio.wait_for(make(), 1))
        except Exception as exc:
            extra = (exc.partial, exc.expected) if isinstance(exc, asyncio.IncompleteReadError) else ()
            out.append(("raised", type(exc).__name__, exc.args, extra))
    out.append([p async for p in empty])
    out.append([p async for p in empty.iter_any()])
    out.append([p async for p in empty.iter_chunks()])
    return out


@pytest.mark.parametrize("loop_kind", list(LOOPS))
def test_empty_payload_alike(loop_kind):
    results = {}
    for name, impl in IMPLEMENTATIONS.items():
        loop = LOOPS[loop_kind]()
        try:
            results[name] = loop.run_until_complete(empty_calls(impl.EMPTY_PAYLOAD))
        finally:
            loop.close()
    assert results["exported"] == results["reference"]
    assert results["reference"][-3:] == [[], [], []]


@pytest.mark.parametrize("impl", list(IMPLEMENTATIONS))
def test_empty_payload_is_one_object(impl):
    module = IMPLEMENTATIONS[impl]
    empty = module.EMPTY_PAYLOAD
    assert module.EmptyStreamReader() is empty
    assert isinstance(empty, module.EmptyStreamReader)
    assert copy.copy(empty) is empty and copy.deepcopy(empty) is empty
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(empty, protocol)) is empty


def public_names(cls):
    return {n for n in dir(cls) if not n.startswith("_")}


@pytest.mark.parametrize("name", ["StreamReader", "EmptyStreamReader"])
def test_same_public_api(name):
    assert public_names(getattr(brooklet, name)) == public_names(getattr(reference, name))


def test_exported_streams_follow_the_piece_policy():
    assert brooklet.PIECE_POLICY == (SMALL_PIECE, LOOSE_PIECES)
