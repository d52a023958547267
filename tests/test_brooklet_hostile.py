"""The exported payload stream under callers that run Python code inside its calls: a
protocol that feeds the stream from pause_reading and resume_reading, readers re-entering
from the protocol and the timer, finalizers of objects the stream drops, and collections
(with gc.callbacks and finalizers calling into the stream) during its allocations. The
stream must stay whole: every byte fed read once, in order, and no crash; none of it leaks."""

import asyncio
import gc
import re

import pytest

from leakcheck import assert_no_leak, requires_block_count

from korvel.brooklet import SMALL_PIECE, StreamReader

TOKEN = re.compile(rb"<([mh])(\d+):\.*>\n?")
RUN_TIMEOUT = 30


def token(who, i):
    """A piece that tells who fed it and when, of varied length (some over SMALL_PIECE)."""
    head = b"<%s%d:" % (who, i)
    size = (1, 3, 9, 40, SMALL_PIECE + 7, 2, 200, 5)[i % 8]
    return head + b"." * size + b">" + b"\n" * (i % 3 == 0)


def assert_tokens(data, fed):
    """`data` (what was read, in order) is every piece of `fed` once, each whole; the pieces of
    each feeder in the order it fed them."""
    got = [m.group(0) for m in TOKEN.finditer(data)]
    assert b"".join(got) == data, "pieces were cut or garbled"
    assert sorted(got) == sorted(fed), "pieces lost or read twice"
    for who in (b"m", b"h"):
        mine = [t for t in got if t[1:2] == who]
        assert mine == [t for t in fed if t[1:2] == who], f"{who!r} pieces out of order"


def now(awaitable):
    """The result of a read from inside a callback: it runs to its end or, would it wait, is
    closed (the stream must not stay waiting for it). None when it waited."""
    try:
        awaitable.send(None)
    except StopIteration as done:
        return done.value
    awaitable.close()
    return None


class Feeder:
    """The body's pieces, fed by whoever calls feed(); the order of entry is recorded."""

    def __init__(self, stream):
        self.stream = stream
        self.fed = []
        self.count = {b"m": 0, b"h": 0}

    def feed(self, who):
        piece = token(who, self.count[who])
        self.count[who] += 1
        self.fed.append(piece)
        self.stream.feed_data(piece, len(piece))


def run_bounded(coro):
    """Runs the readers and feeders: a stream that loses a wake-up fails, not hangs. Reads
    are awaited in the reader's own task, so that what a read takes is in the reader's hands
    before anything else runs."""
    asyncio.run(asyncio.wait_for(coro, RUN_TIMEOUT))


READS = [
    lambda s: s.readany(), lambda s: s.read(7), lambda s: s.readline(), lambda s: s.readchunk(),
    lambda s: s.read(1000), lambda s: s.readexactly(5), lambda s: s.read(1),
]


async def read_to_the_end(stream, reads, got):
    """Reads in turn until the end, appending what each returns to `got`."""
    for i in range(10**6):
        if stream.at_eof():
            return
        try:
            data = await reads[i % len(reads)](stream)
        except asyncio.IncompleteReadError as short:
            data = short.partial
        except ValueError as exc:  # a line over the limit: refused, nothing taken
            assert str(exc) == "Line is too long"
            continue
        got.append(data[0] if isinstance(data, tuple) else data)


async def feed_main(feeder, pieces, burst=4):
    """The main feeder: a few pieces per turn of the loop, as reads off a socket come."""
    for i in range(pieces):
        feeder.feed(b"m")
        # Now and then a long run of pieces, over any window, before the reader runs.
        if i % burst == 0 and i % 200 < 100:
            await asyncio.sleep(0)
    feeder.stream.feed_eof()


# --- a protocol that feeds the stream ------------------------------------------------------

class FeedingProtocol:
    """Feeds the next piece from inside both flow-control calls."""

    def __init__(self, budget):
        self.feeder = None
        self.budget = budget
        self.calls = []
        self.inside = set()

    def _enter(self, name):
        assert name not in self.inside, f"{name} re-entered"
        self.calls.append(name)
        self.inside.add(name)
        try:
            if self.budget:
                self.budget -= 1
                self.feeder.feed(b"h")
        finally:
            self.inside.discard(name)

    def pause_reading(self):
        self._enter("pause_reading")

    def resume_reading(self):
        self._enter("resume_reading")


def assert_alternating(calls):
    assert calls, "flow control never ran"
    assert calls == ["pause_reading", "resume_reading"] * (len(calls) // 2) + \
        ["pause_reading"] * (len(calls) % 2), calls


@pytest.mark.parametrize("limit", [1, 64, 2000])
def test_flow_control_that_feeds(limit):
    protocol = FeedingProtocol(budget=300)
    stream = StreamReader(protocol, limit)
    feeder = protocol.feeder = Feeder(stream)
    got = []

    async def go():
        await asyncio.gather(read_to_the_end(stream, READS, got), feed_main(feeder, 300))

    run_bounded(go())
    assert b"".join(got) == b"".join(feeder.fed)
    assert stream.total_bytes == sum(map(len, feeder.fed)) and stream.at_eof()
    assert_alternating(protocol.calls)
    assert protocol.budget < 300


# --- readers that re-enter ----------------------------------------------------------------

class ReadingProtocol:
    """Reads the stream from inside both flow-control calls (and, as a timer, around waits).

    pause_reading runs in a feed and the timer before a wait, while no read is taking bytes:
    what they read comes before what the waiting reader gets. resume_reading runs in a read
    once it has its bytes: what it reads comes after them."""

    def __init__(self, got):
        self.stream = None
        self.got = got
        self.after = []  # read inside the outer reader's current read: its bytes come first
        self.reading = []  # the nested reads under way, innermost last
        self.calls = []
        self.refused = 0

    def nested(self, inside_a_read):
        taken_after = []
        self.reading.append(taken_after)
        try:
            data = now(self.stream.readany())
        except RuntimeError as exc:  # another reader waits: refused, and it keeps waiting
            assert "already waiting" in str(exc)
            self.refused += 1
            return
        finally:
            self.reading.pop()
        result = ([data] if data else []) + taken_after
        if not inside_a_read:
            self.got.extend(result)
        elif self.reading:
            self.reading[-1].extend(result)
        else:
            self.after.extend(result)

    def pause_reading(self):
        self.calls.append("pause_reading")
        self.nested(False)

    def resume_reading(self):
        self.calls.append("resume_reading")
        self.nested(True)

    def __enter__(self):
        self.nested(False)

    def __exit__(self, *exc):
        return None


@pytest.mark.parametrize("limit", [1, 64, 2000])
def test_readers_that_re_enter(limit):
    got = []
    protocol = ReadingProtocol(got)
    stream = StreamReader(protocol, limit, timer=protocol)
    protocol.stream = stream
    feeder = Feeder(stream)

    async def read_all():
        # Each of these reads takes its bytes at once as it returns (none keeps part of the
        # body over a wait), so that what a nested read takes falls between two of them.
        for i in range(10**6):
            if stream.at_eof():
                return
            try:
                data = await READS[i % len(READS)](stream)
            except asyncio.IncompleteReadError as short:
                data = short.partial
            except ValueError as exc:  # a line over the limit: refused, nothing taken
                assert str(exc) == "Line is too long"
                data = b""
            got.append(data[0] if isinstance(data, tuple) else data)
            got.extend(protocol.after)
            protocol.after.clear()

    async def go():
        await asyncio.gather(read_all(), feed_main(feeder, 300))

    run_bounded(go())
    assert b"".join(got) == b"".join(feeder.fed)
    assert stream.total_bytes == sum(map(len, feeder.fed)) and stream.at_eof()
    assert "pause_reading" in protocol.calls and "resume_reading" in protocol.calls
    # The stream is left usable: a late failure reaches the next reader.
    stream.set_exception(ValueError("late"))
    with pytest.raises(ValueError, match="late"):
        asyncio.run(stream.read())


# --- finalizers of what the stream drops ----------------------------------------------------

def reenter(feeder, actions, log):
    """Calls into the stream as a finalizer would: feeds, reads, fails it again, detaches
    the filter, counts bytes held back."""
    stream = feeder.stream
    for action in actions:
        try:
            if action == "feed":
                feeder.feed(b"h")
            elif action == "read":
                now(stream.readany())
            elif action == "fail":
                exc = ValueError("from a finalizer")
                log.append(id(exc))  # not the object: what the test holds stays out of it
                stream.set_exception(exc)
            elif action == "detach":
                stream.set_upstream(None)
            elif action == "hold":
                stream.hold(10**6)
        except Exception as exc:
            # A read of a failed stream raises its failure: that is sound; anything else is
            # noted (a finalizer's exception would go unseen).
            if exc is not stream.exception():
                log.append(("unexpected", repr(exc)))
            exc.__traceback__ = None  # the frames it went through hold this test's objects


class ReenteringFailure(Exception):
    """A failure whose finalizer calls into the stream."""

    def __init__(self, feeder, actions, log):
        super().__init__("a failure")
        self.feeder, self.actions, self.log = feeder, actions, log

    def __del__(self):
        self.log.append("freed")
        reenter(self.feeder, self.actions, self.log)


class ReenteringSource:
    """A filter in front whose pull() feeds, and whose discard() and finalizer call into the
    stream."""

    def __init__(self, feeder, actions, log):
        self.feeder, self.actions, self.log = feeder, actions, log

    def pull(self, room, waiting=False):
        self.feeder.feed(b"h")
        return True

    def discard(self):
        reenter(self.feeder, self.actions, self.log)

    def __del__(self):
        self.log.append("freed")
        reenter(self.feeder, self.actions, self.log)


ACTIONS = [("feed",), ("read",), ("feed", "read"), ("fail",), ("detach",), ("hold",),
           ("feed", "fail", "read")]


@pytest.mark.parametrize("actions", ACTIONS, ids=["+".join(a) for a in ACTIONS])
def test_finalizers_of_dropped_objects(actions):
    log = []
    stream = StreamReader(FeedingProtocol(budget=0), 16)
    feeder = Feeder(stream)
    for _ in range(5):
        feeder.feed(b"m")
    # A filter replaced by another (freed inside set_upstream), then one told to discard
    # and dropped as the stream fails.
    stream.set_upstream(ReenteringSource(feeder, actions, log))
    stream.set_upstream(ReenteringSource(feeder, actions, log))
    for _ in range(5):
        feeder.feed(b"m")
    # Failures replaced by others: each freed inside set_exception.
    stream.set_exception(ReenteringFailure(feeder, actions, log))
    stream.set_exception(ReenteringFailure(feeder, actions, log))
    last = ValueError("the last failure")
    stream.set_exception(last)
    gc.collect()
    # Both filters and both replaced failures freed.
    assert log.count("freed") == 4, log
    assert not [entry for entry in log if isinstance(entry, tuple)], log
    assert stream.total_bytes == sum(map(len, feeder.fed))
    # The last failure set wins, whether it was set before or after a finalizer's.
    failure = stream.exception()
    assert failure is last or id(failure) in log
    with pytest.raises(ValueError) as raised:
        now(stream.readany())
    assert raised.value is failure
    # Still a stream: it takes more and reports its state.
    feeder.feed(b"m")
    stream.feed_eof()
    assert stream.is_eof() and stream.total_bytes == sum(map(len, feeder.fed))
    assert "exception=ValueError(" in repr(stream)


# --- collections during the stream's allocations ---------------------------------------------

class Garbage:
    """A cycle with a finalizer: freed by the next collection, which any allocation of a
    tracked object may start (the threshold is 1), in the middle of a stream call."""

    def __init__(self, hook):
        self.me = self
        self.hook = hook

    def __del__(self):
        self.hook()


class Hostile:
    """What runs at a collection: feeds a piece, reads a piece, or both."""

    def __init__(self, feeder, what, budget=400):
        self.feeder, self.what, self.budget = feeder, what, budget
        self.got = []
        self.depth = 0

    def __call__(self, *args):
        if not self.budget or self.depth:
            return
        self.budget -= 1
        self.depth += 1
        try:
            if "feed" in self.what:
                self.feeder.feed(b"h")
            if "read" in self.what:
                try:
                    data = now(self.feeder.stream.readany())
                except RuntimeError:  # another reader waits
                    data = None
                if data:
                    self.got.append(data)
        finally:
            self.depth -= 1

    def litter(self, count=3):
        for _ in range(count):
            Garbage(self)


@pytest.fixture
def collect_often():
    threshold = gc.get_threshold()
    callbacks = list(gc.callbacks)
    gc.collect()
    gc.set_threshold(1, 1, 1)
    try:
        yield
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks[:] = callbacks
        gc.collect()


PIECE_READS = [lambda s: s.readany(), lambda s: s.readchunk()]


@pytest.mark.parametrize("how", ["gc.callbacks", "finalizers"])
@pytest.mark.parametrize("what", ["feed", "read", "feed+read"])
@pytest.mark.parametrize("limit", [1, 600])
def test_collections_during_stream_calls(collect_often, how, what, limit):
    protocol = FeedingProtocol(budget=0)
    stream = StreamReader(protocol, limit, timer=None)
    feeder = Feeder(stream)
    hostile = Hostile(feeder, what)
    if how == "gc.callbacks":
        gc.callbacks.append(hostile)
    got = []
    # When the hook reads, every read takes whole pieces, so that each read is whole pieces
    # whatever order the reads come in; else reads cut pieces every way.
    reads = PIECE_READS if "read" in what else READS

    async def feed_littering():
        for _ in range(200):
            if how == "finalizers":
                hostile.litter()
            feeder.feed(b"m")
            await asyncio.sleep(0)
        if how == "finalizers":
            hostile.litter()
        stream.feed_eof()

    async def read_littering():
        for i in range(10**6):
            if stream.at_eof():
                return
            if how == "finalizers":
                hostile.litter()
            try:
                data = await reads[i % len(reads)](stream)
            except asyncio.IncompleteReadError as short:
                data = short.partial
            except ValueError as exc:  # a line over the limit: refused, nothing taken
                assert str(exc) == "Line is too long"
                continue
            got.append(data[0] if isinstance(data, tuple) else data)

    async def go():
        await asyncio.gather(read_littering(), feed_littering())

    run_bounded(go())
    hostile.budget = 0
    while not stream.at_eof():  # what a hook fed after the reader saw the end
        got.append(now(stream.readany()))
    assert stream.total_bytes == sum(map(len, feeder.fed))
    assert feeder.count[b"h"] or hostile.got, "the hook never reached the stream"
    if "read" not in what:
        assert_tokens(b"".join(got), feeder.fed)
        return
    # Two readers: each reads whole pieces, in order, and between them every piece once.
    by_hook = {m.group(0) for m in TOKEN.finditer(b"".join(hostile.got))}
    for data in got + hostile.got:
        assert b"".join(m.group(0) for m in TOKEN.finditer(data)) == data
    assert_tokens(b"".join(got), [t for t in feeder.fed if t not in by_hook])
    assert_tokens(b"".join(hostile.got), [t for t in feeder.fed if t in by_hook])


# --- leaks --------------------------------------------------------------------------------

def one_hostile_body():
    """A body fed through a protocol that feeds, read to the end without a loop, failed with
    a finalizing failure, a filter dropped: everything made here must be freed."""
    protocol = FeedingProtocol(budget=20)
    stream = StreamReader(protocol, 8)
    feeder = protocol.feeder = Feeder(stream)
    log = []
    stream.set_upstream(ReenteringSource(feeder, ("feed", "read"), log))
    for _ in range(20):
        feeder.feed(b"m")
    stream.set_upstream(None)
    stream.begin_http_chunk_receiving()
    feeder.feed(b"m")
    stream.end_http_chunk_receiving()
    stream.feed_eof()  # no read waits: there is no loop
    got = []
    for read in READS:
        try:
            data = now(read(stream))
        except asyncio.IncompleteReadError as short:
            data = short.partial
        except ValueError as exc:  # a line over the limit: refused, nothing taken
            assert str(exc) == "Line is too long"
            continue
        got.append(data[0] if isinstance(data, tuple) else data)
    got.append(now(stream.read(-1)) if stream.total_bytes else b"")
    stream.set_exception(ReenteringFailure(feeder, ("feed", "read"), log))
    stream.set_exception(ValueError("done"))
    try:
        now(stream.readany())
    except ValueError:
        pass
    assert stream.total_bytes == sum(map(len, feeder.fed))


LOOP_FOR_LEAKS = asyncio.new_event_loop()


def one_cancelled_reader():
    """A reader cancelled while it waits, then the stream read on."""
    async def go():
        stream = StreamReader(FeedingProtocol(budget=0), 4, timer=None)
        waiting = asyncio.ensure_future(stream.readexactly(3))
        await asyncio.sleep(0)
        stream.feed_data(b"ab", 2)
        await asyncio.sleep(0)
        waiting.cancel()
        try:
            await waiting
        except asyncio.CancelledError:
            pass
        stream.feed_data(b"cdef", 4)
        stream.feed_eof()
        assert await stream.read() == b"abcdef"

    LOOP_FOR_LEAKS.run_until_complete(go())


@requires_block_count
@pytest.mark.parametrize("case", [one_hostile_body, one_cancelled_reader],
                         ids=["hostile body", "cancelled reader"])
def test_no_leak(case):
    case()
    assert_no_leak(case, calls=300)
