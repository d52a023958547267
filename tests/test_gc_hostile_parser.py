"""The parser while a collection runs Python code in the middle of its work.

In 3.11 every allocation of a tracked object may start a collection, and a collection runs
gc.callbacks hooks and finalizers. Such code can reach whatever the parser's traverse shows
(its pairs list, its messages list) and every tracked container the module keeps, and can
call the parser itself. Each case runs the same hostile action once from a gc.callbacks
hook and once from the finalizer of a garbage cycle, with a collection started at every
tracked allocation; the outcome is a clear error or a correct result, never a crash (the
faults these cases were written for showed under `make sanitize` as reads of freed or
foreign memory). The last cases load the module in a fresh interpreter against a service
object that frees itself while the module reads it."""

import contextlib
import gc
import os
import subprocess
import sys

import pytest

from parser_support import heads_added_line_by_line, request_parser

ACCEPT = (b"Accept", b"*/*")
# More lines than the interpreter keeps spare tuples for (20 items), so the pairs tuple of
# the head is a fresh allocation, which starts a collection. Every line is a known header
# repeated byte for byte, so its objects are the ones kept for repeated lines.
LINES = 25
HEAD = b"GET /a HTTP/1.1\r\n" + b"Accept: */*\r\n" * LINES + b"\r\n"
POST = b"POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"


class Pad:
    """A tracked object left alive after each collection, so that the next tracked
    allocation (one not taken from a free list) starts a collection again."""

    __slots__ = ("__weakref__",)


class Hostile:
    """Runs `action(parser)` from every collection while armed (only while the parser works:
    before and after, the same code would be an ordinary caller)."""

    def __init__(self, action, parser):
        self.action = action
        self.parser = parser
        self.armed = False

    def __call__(self):
        if self.armed:
            self.action(self.parser)

    def feed_data(self, data):
        return self.run(self.parser.feed_data, data)

    def feed_eof(self):
        return self.run(self.parser.feed_eof)

    def run(self, method, *args):
        """(result, None) or (None, exception)."""
        self.armed = True
        try:
            result = method(*args)
        except Exception as exc:
            self.armed = False
            return None, exc
        self.armed = False  # before the result's tuple is made, which may collect
        return result, None


@contextlib.contextmanager
def collecting(hostile, how):
    """A collection at every tracked allocation inside the block, each running `hostile()`
    from a gc.callbacks hook or from the finalizer of a garbage cycle that leaves another
    one behind."""
    pads = []
    live = [True]

    class Renewing:
        __slots__ = ("cycle", "__weakref__")

        def __init__(self):
            self.cycle = self

        def __del__(self):
            if live[0]:
                hostile()
                Renewing()
                pads.extend((Pad(), Pad()))

    def hook(phase, info):
        if phase == "start":
            hostile()
        else:
            pads.extend((Pad(), Pad()))

    threshold = gc.get_threshold()
    gc.collect()
    gc.freeze()  # the suite's own objects are not walked at every allocation
    if how == "callback":
        gc.callbacks.append(hook)
    else:
        Renewing()
        pads.extend((Pad(), Pad()))
    gc.set_threshold(1)
    try:
        yield hostile
    finally:
        gc.set_threshold(*threshold)
        live[0] = False
        if hook in gc.callbacks:
            gc.callbacks.remove(hook)
        gc.unfreeze()
        gc.collect()


def parser_lists(parser):
    """The lists the parser's traverse shows: its pairs list and its messages list."""
    return [obj for obj in gc.get_referents(parser) if type(obj) is list]


def pairs_list(parser):
    for obj in parser_lists(parser):
        if obj and type(obj[0]) is tuple and type(obj[0][0]) is bytes:
            return obj
    return None


def once(action):
    """`action(pairs)` the first time the pairs list holds the whole head."""

    def run(parser):
        pairs = pairs_list(parser)
        if not run.done and pairs is not None and len(pairs) == LINES:
            run.done = True
            action(pairs)

    run.done = False
    return run


def cleared(pairs):
    pairs.clear()


def grown(pairs):
    pairs.extend([(b"X-Grown", b"1")] * 100)


JUNK = object()


def replaced(pairs):
    pairs[0] = JUNK
    pairs[1] = (b"one",)


def refused_by_the_copy(records, exc, action):
    assert action.done, "the hostile action never ran"
    assert type(exc) is RuntimeError and str(exc) == "the header list changed while it was copied"


def junk_seen_then_a_clean_head(records, exc, action):
    assert exc is None and action.done
    first, second = records
    # The first head's tuple is a copy of the list as the hostile code left it ...
    assert first.raw_headers[:2] == (JUNK, (b"one",))
    # ... and the next head, whose lines repeat the first one's, is made of its own lines only.
    assert second.raw_headers == (ACCEPT,) * LINES


# The method names are kept in a container of the module's own; a list there would be in
# reach of the collector's Python code.
METHOD_LISTS = [o for o in gc.get_objects()
                if type(o) is list and o[:4] == ["DELETE", "GET", "HEAD", "POST"]]


def method_names_cleared(parser):
    for names in METHOD_LISTS:
        names.clear()


def methods_intact(records, exc, action):
    assert exc is None
    assert [r.method for r in records] == ["GET", "POST"]
    assert [r.raw_headers for r in records] == [(ACCEPT,) * LINES, ((b"Content-Length", b"2"),)]


REENTRIES = []
REFUSAL = "called from inside the parser's own callbacks"


def reentered(parser):
    for call in (lambda: parser.feed_data(b"DELETE / HTTP/1.1\r\n\r\n"), parser.feed_eof,
                 lambda: parser.__init__(None, None, 2**16)):
        try:
            call()
        except Exception as exc:
            REENTRIES.append(f"{type(exc).__name__}: {exc}")
        else:
            REENTRIES.append("not refused")


def reentry_refused(records, exc, action):
    assert exc is None and REENTRIES
    assert all(e.startswith("RuntimeError: ") and e.endswith(REFUSAL) for e in REENTRIES)
    assert [r.path for r in records] == ["/a", "/b"]
    assert records[0].raw_headers == (ACCEPT,) * LINES


def messages_emptied(parser):
    for obj in parser_lists(parser):
        if obj and type(obj[0][0]).__name__ == "RawRequestMessage":
            obj.clear()


def fewer_messages_intact(records, exc, action):
    # Pairs taken away by the hostile code are gone; what comes out is whole.
    assert exc is None
    assert all((r.path, r.raw_headers) in (("/a", (ACCEPT,) * LINES),
                                           ("/b", ((b"Content-Length", b"2"),))) for r in records)


# (name, action on the parser, input, check of (records, exception, action))
CASES = [
    ("pairs cleared while copied", once(cleared), HEAD + POST, refused_by_the_copy),
    ("pairs grown while copied", once(grown), HEAD + POST, refused_by_the_copy),
    ("a pair replaced by foreign objects", once(replaced), HEAD + HEAD,
     junk_seen_then_a_clean_head),
    ("method names cleared", method_names_cleared, HEAD + POST, methods_intact),
    ("parser re-entered and re-initialised", reentered, HEAD + POST, reentry_refused),
    ("messages list emptied", messages_emptied, HEAD + POST, fewer_messages_intact),
]


@pytest.mark.parametrize("how", ["callback", "finalizer"])
@pytest.mark.parametrize("name, action, data, check", CASES, ids=[c[0] for c in CASES])
def test_the_parser_holds_up_under_code_run_by_a_collection(name, action, data, check, how):
    action.done = False
    REENTRIES.clear()
    # The pairs list is the parser's while it adds a head's lines as they come.
    lines = heads_added_line_by_line() if name.startswith(("pairs", "a pair")) else contextlib.nullcontext()
    with lines, collecting(Hostile(action, request_parser()), how) as hostile:
        result, exc = hostile.feed_data(data)
    check([record for record, _ in result[0]] if result else [], exc, action)


@pytest.mark.parametrize("how", ["callback", "finalizer"])
@pytest.mark.parametrize("action", [reentered, messages_emptied, method_names_cleared])
def test_a_head_completed_at_end_of_input_holds_up(action, how):
    REENTRIES.clear()
    parser = request_parser()
    parser.feed_data(HEAD[:-2])
    with collecting(Hostile(action, parser), how) as hostile:
        record, exc = hostile.feed_eof()
    assert exc is None
    assert (record.method, record.path, record.raw_headers) == ("GET", "/a", (ACCEPT,) * LINES)
    assert all(e.startswith("RuntimeError: ") and e.endswith(REFUSAL) for e in REENTRIES)


# --- while the module loads -------------------------------------------------------------

# A stand-in for fieldnames that, at the AT-th lookup of NAME, drops every reference to
# itself and sends the lookup on to __getattr__, which the interpreter then calls with it:
# the module must hold what it reads attributes from.
VANISHING = """
import sys

import korvel
import korvel.fieldnames as real
from korvel import brooklet, quillet, ravelin, wirefaults  # loaded before the stand-in

NAME, AT = sys.argv[1], int(sys.argv[2])
asked = []


class Vanishing:
    def __getattribute__(self, name):
        asked.append(name)
        if name == NAME and asked.count(name) == AT:
            del sys.modules["korvel.fieldnames"]
            del korvel.fieldnames
            sys.modules["korvel._ravelin"].__dict__["fieldnames"] = real
        raise AttributeError(name)

    def __getattr__(self, name):
        assert type(self) is Vanishing  # the object the lookup began with, alive
        return getattr(real, name)


sys.modules["korvel.fieldnames"] = korvel.fieldnames = Vanishing()
from korvel import _ravelin

assert asked.count(NAME) >= AT, asked
p = _ravelin.HttpRequestParser(None, None, 2**16)
(record, _), = p.feed_data(b"POST / HTTP/1.1\\r\\nContent-Encoding: gzip\\r\\n\\r\\n")[0]
assert record.compression == "gzip"
assert list(record.headers)[0] is real.CONTENT_ENCODING
"""


@pytest.mark.parametrize("name, at", [
    ("ACCEPT", 1),  # the known-header table
    ("CONTENT_ENCODING", 2),  # the first lookup is the table's, the second the binding's
    ("SEC_WEBSOCKET_KEY1", 2),
])
def test_a_service_that_frees_itself_while_the_module_reads_it(name, at):
    env = dict(os.environ)
    if "KORVEL_SANITIZE" not in env:
        env["PYTHONMALLOC"] = "malloc_debug"  # freed memory is overwritten at once
    done = subprocess.run([sys.executable, "-c", VANISHING, name, str(at)], capture_output=True,
                          text=True, timeout=120, env=env)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
