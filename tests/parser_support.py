"""Shared pieces of the parser tests: parsers with test defaults, a recorder of the calls
the parser makes on payload objects, and the HTTP messages kept in data/messages.txt."""

import codecs
import contextlib
import pathlib

import pytest

import plurimap

from korvel import _ravelin, brooklet, ravelin

DATA = pathlib.Path(__file__).parent / "data"
LIMIT = 2**16

EMPTY_PAYLOAD = brooklet.EMPTY_PAYLOAD


def request_parser(**kwargs):
    return _ravelin.HttpRequestParser(None, None, LIMIT, **kwargs)


def response_parser(**kwargs):
    return _ravelin.HttpResponseParser(None, None, LIMIT, **kwargs)


PARSERS = {"request": request_parser, "response": response_parser}


@contextlib.contextmanager
def heads_added_line_by_line():
    """Inside the block the parser adds each header line to the head's mapping and pairs
    list as it comes (the mapping's add is a Python function then), instead of keeping the
    lines for the record to make its mapping and pairs from when they are first read."""
    original = plurimap.CIPlurimap.add

    def add(self, key, value):
        return original(self, key, value)

    with pytest.MonkeyPatch.context() as mp:
        mp.setattr(plurimap.CIPlurimap, "add", add)
        yield


def feed(parser, *pieces):
    """Feeds the pieces in turn; returns every pair completed, in order."""
    pairs = []
    for piece in pieces:
        messages, _, _ = parser.feed_data(piece)
        pairs.extend(messages)
    return pairs


def one(parser, data):
    """The record and payload of the one message `data` completes."""
    pairs = feed(parser, data)
    assert len(pairs) == 1, pairs
    return pairs[0]


def load_messages():
    """data/messages.txt: each message starts with `=== <name> <request|response>
    [option=value ...]` and ends with a line `---`. Every line between is sent with CRLF,
    except a line ending in a backslash, which is sent without it (a body that ends
    mid-line); escapes such as \\xff stand for their bytes."""
    messages = {}
    lines = iter((DATA / "messages.txt").read_text().splitlines())
    for line in lines:
        if not line.startswith("=== "):
            continue
        name, kind, *options = line[4:].split()
        raw = []
        for text in iter(lines.__next__, "---"):
            raw.append(text[:-1] if text.endswith("\\") else text + "\r\n")
        data = codecs.escape_decode("".join(raw).encode())[0]
        messages[name] = (kind, dict(o.split("=") for o in options), data)
    return messages


MESSAGES = load_messages()


class Recorder:
    """Logs the calls the parser makes on stream objects, EMPTY_PAYLOAD and DeflateBuffer:
    (who, method, args). Streams are named in creation order: "s0", "s1", ...; deflate
    buffers "d0", ...; the shared empty payload is "empty"."""

    def __init__(self):
        self.log = []
        self.keep = []  # keeps the objects alive, so that ids stay unique

    def name(self, obj):
        if obj is EMPTY_PAYLOAD:
            return "empty"
        for i, kept in enumerate(o for o in self.keep if type(o) is type(obj)):
            if kept is obj:
                return f"{'d' if isinstance(obj, ravelin.DeflateBuffer) else 's'}{i}"
        raise AssertionError(f"unknown payload {obj!r}")

    def calls(self, who=None):
        return [entry[1:] for entry in self.log if who is None or entry[0] == who]

    def body(self, who):
        return b"".join(args[0] for method, args in self.calls(who) if method == "feed_data")


FEEDING = ("feed_data", "feed_eof", "set_exception", "begin_http_chunk_receiving",
           "end_http_chunk_receiving")


@contextlib.contextmanager
def recording():
    """Records payload calls inside the block. The parser's StreamReader binding is fixed
    when the module loads, so the classes themselves are instrumented, not replaced."""
    rec = Recorder()

    def wrap(mp, cls, method):
        original = getattr(cls, method)

        def recorded(self, *args):
            rec.log.append((rec.name(self), method, args))
            return original(self, *args)

        mp.setattr(cls, method, recorded)

    def wrap_init(mp, cls):
        original = cls.__init__

        def init(self, *args, **kwargs):
            rec.keep.append(self)
            rec.log.append((rec.name(self), "__init__", (args, kwargs)))
            original(self, *args, **kwargs)

        mp.setattr(cls, "__init__", init)

    with pytest.MonkeyPatch.context() as mp:
        for cls in (brooklet.StreamReader, type(EMPTY_PAYLOAD), ravelin.DeflateBuffer):
            for method in FEEDING:
                wrap(mp, cls, method)
        wrap_init(mp, brooklet.StreamReader)
        wrap_init(mp, ravelin.DeflateBuffer)
        yield rec
