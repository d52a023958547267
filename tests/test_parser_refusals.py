"""Input the parser refuses or handles on its own terms, fed whole, byte by byte and in
random pieces: the outcome never depends on the split, nothing of a refused line reaches
a later message, and a failure hands over the messages completed before it."""

import random

import plurimap
import pytest

from korvel import _ravelin, brooklet, wirefaults
from parser_support import LIMIT, PARSERS, recording, request_parser, response_parser


def pieces(data, mode, seed=0):
    if mode == "whole":
        return [data]
    if mode == "bytewise":
        return [data[i:i + 1] for i in range(len(data))]
    rnd = random.Random(seed)
    cuts = sorted(rnd.sample(range(1, len(data)), min(len(data) - 1, rnd.randint(1, 12))))
    return [data[a:b] for a, b in zip([0, *cuts], [*cuts, len(data)])]


MODES = ["whole", "bytewise", "random0", "random1", "random2"]


def outcome(kind, data, mode, **options):
    """(pairs completed, exception or None) of feeding `data` in the given mode."""
    parser = PARSERS[kind](**options)
    pairs = []
    try:
        for piece in pieces(data, mode, seed=hash(mode) & 0xFFFF):
            pairs.extend(parser.feed_data(piece)[0])
    except wirefaults.BadHttpMessage as exc:
        return parser, pairs, exc
    return parser, pairs, None


CHUNKED_REQ = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNKED_RESP = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
NEXT_REQ = b"GET /next HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
NEXT_RESP = b"HTTP/1.1 204 No Content\r\nContent-Length: 3\r\n\r\n"

# (kind, bytes, class, message): each is refused in every feeding mode, and whatever
# follows the refused message in the same bytes never comes out.
REFUSED = [
    ("request", b"GET / HTTP/1.1\r\n: close\r\nConnection: keep-alive\r\n\r\n" + NEXT_REQ,
     wirefaults.BadHttpMessage, "Empty header name"),
    ("request", b"GET / HTTP/1.1\r\nA: b\r\n:\r\nB: c\r\n\r\n" + NEXT_REQ,
     wirefaults.BadHttpMessage, "Empty header name"),
    ("request", b"GET / HTTP/1.1\r\n: 5\r\n\r\n" + NEXT_REQ, wirefaults.BadHttpMessage,
     "Empty header name"),
    ("response", b"HTTP/1.1 200 OK\r\n: x\r\nContent-Length: 0\r\n\r\n" + NEXT_RESP,
     wirefaults.BadHttpMessage, "Empty header name"),
    ("request", CHUNKED_REQ + b"1\r\na\r\n0\r\nT: 1\r\n: 5\r\n\r\n" + NEXT_REQ,
     wirefaults.BadHttpMessage, "Empty header name"),
    ("response", CHUNKED_RESP + b"0\r\n: 5\r\n\r\n" + NEXT_RESP, wirefaults.BadHttpMessage,
     "Empty header name"),
    ("request", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n" + NEXT_REQ, wirefaults.InvalidHeader,
     "Invalid HTTP header: 'Host '"),
    ("request", b"GET / HTTP/1.1\r\nAccept: */*\r\nHo st: x\r\n\r\n" + NEXT_REQ,
     wirefaults.InvalidHeader, "Invalid HTTP header: 'Ho '"),
    ("request", b"GET / HTTP/1.1\r\n Host: x\r\n\r\n" + NEXT_REQ, wirefaults.BadHttpMessage, None),
    ("request", b"GET / HTTP/1.1\r\nHost\t: x\r\n\r\n" + NEXT_REQ, wirefaults.BadHttpMessage, None),
    ("response", b"HTTP/1.1 200 OK\r\nContent Length: 0\r\n\r\n" + NEXT_RESP,
     wirefaults.InvalidHeader, "Invalid HTTP header: 'Content '"),
    ("request", CHUNKED_REQ + b"0\r\nX y: 1\r\n\r\n" + NEXT_REQ, wirefaults.InvalidHeader,
     "Invalid HTTP header: 'X '"),
    ("request", b"POST / HTTP/1.1\r\nContent-Length: 18446744073709551615\r\n\r\n" + NEXT_REQ,
     wirefaults.BadHttpMessage, "Content-Length is too large"),
    ("response", b"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n" + NEXT_RESP,
     wirefaults.BadHttpMessage, "Content-Length is too large"),
    ("request", CHUNKED_REQ + b"5;" + b"e" * 8191 + b"\r\nhello\r\n0\r\n\r\n" + NEXT_REQ,
     wirefaults.LineTooLong, "Chunk extensions are too long: limit is 8190 bytes, got 8191"),
    # The size reported is what was collected when the limit broke: it depends on the split.
    ("response", CHUNKED_RESP + b"1;" + b"a" * 4000 + b"=" + b"b" * 4192 + b"\r\nx\r\n0\r\n\r\n" + NEXT_RESP,
     wirefaults.LineTooLong, "Chunk extensions are too long: limit is 8190 bytes, got "),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, data, cls, message", REFUSED, ids=range(len(REFUSED)))
def test_refused_input_is_refused_in_every_split(kind, data, cls, message, mode):
    parser, pairs, exc = outcome(kind, data, mode)
    assert type(exc) is cls
    if message is not None:
        assert str(exc) == message or message.endswith("got ") and str(exc).startswith(message)
    # Only the refused message's own pair (a chunked head) may have come out before.
    assert all(record.path != "/next" for record, _ in pairs) if kind == "request" else True
    assert all(record.code != 204 for record, _ in pairs) if kind == "response" else True
    # The parser stays failed: later input raises, and end of input invents nothing.
    with pytest.raises(wirefaults.BadHttpMessage):
        parser.feed_data(NEXT_REQ if kind == "request" else NEXT_RESP)
    assert parser.feed_eof() is None


class Protocol:
    """Logs every attribute the parser or a stream it made reads from it."""

    def __init__(self):
        self.log = []

    def __getattr__(self, name):
        self.log.append(name)
        return lambda *args, **kwargs: None


# Lengths of 2**64 - 1 (llhttp's own "no length" value) and just past what 64 bits hold.
TOO_LARGE = [
    (b"18446744073709551615", "Content-Length is too large"),
    (b"0018446744073709551615", "Content-Length is too large"),
    (b"18446744073709551616", "Content-Length overflow"),
    (b"18446744073709551619", "Content-Length overflow"),
    (b"99999999999999999999", "Content-Length overflow"),
    (b"184467440737095516150", "Content-Length overflow"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["request", "response"])
@pytest.mark.parametrize("length, message", TOO_LARGE)
def test_a_length_past_64_bits_is_refused_before_the_head_is_acted_on(length, message, kind, mode):
    before, start = (GET_A, b"POST /big HTTP/1.1\r\n") if kind == "request" else (
        b"HTTP/1.1 204 No Content\r\n\r\n", b"HTTP/1.1 200 OK\r\n")
    head = start + b"Content-Encoding: gzip\r\nContent-Length: " + length + b"\r\n\r\n"
    protocol = Protocol()
    cls = _ravelin.HttpRequestParser if kind == "request" else _ravelin.HttpResponseParser
    parser = cls(protocol, None, LIMIT)
    pairs = []
    with recording() as rec, pytest.raises(wirefaults.BadHttpMessage) as caught:
        for piece in pieces(before + head + b"abc", mode):
            pairs.extend(parser.feed_data(piece)[0])
    exc = caught.value
    assert type(exc) is wirefaults.BadHttpMessage and str(exc) == message
    # Only the message before it came out; the refused head got no record, no stream,
    # no decoder, and the protocol was never called.
    assert len(pairs + exc.messages) == 1
    assert [who for who, method, _ in rec.log if method == "__init__"] == []
    assert protocol.log == []


@pytest.mark.parametrize("mode", MODES)
def test_chunk_extensions_up_to_the_line_limit_pass(mode):
    data = CHUNKED_REQ + b"5;" + b"e" * 50 + b"\r\nhello\r\n3;" + b"x=" + b"y" * 48 + b"\r\nabc\r\n0\r\n\r\n"
    with recording() as rec:
        _, pairs, exc = outcome("request", data, mode, max_line_size=50)
        assert exc is None and len(pairs) == 1
        assert rec.body("s0") == b"helloabc"
    _, _, exc = outcome("request", data.replace(b"e" * 50, b"e" * 51), mode, max_line_size=50)
    assert isinstance(exc, wirefaults.LineTooLong) and (exc.limit, exc.size) == (50, 51)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, head", [
    ("request", b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"),
    ("response", b"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: keep-alive\r\n\r\n"),
])
def test_transfer_encoding_in_http10_closes_the_connection(kind, head, mode):
    _, pairs, exc = outcome(kind, head + b"0\r\n\r\n", mode)
    assert exc is None and pairs[0][0].should_close is True
    _, pairs, _ = outcome(kind, head.replace(b"/1.0", b"/1.1") + b"0\r\n\r\n", mode)
    assert pairs[0][0].should_close is False


# --- messages handed over with a parse failure ------------------------------------------

GET_A = b"GET /a HTTP/1.1\r\n\r\n"
POST_B = b"POST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi"


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data, paths", [
    (GET_A + POST_B + b"GET /c HTTP/1.1\r\nHo st: x\r\n\r\n", ["/a", "/b"]),
    (GET_A + b"BAD\x01 / HTTP/1.1\r\n\r\n", ["/a"]),
    (GET_A + b"GET /" + b"x" * 9000 + b" HTTP/1.1\r\n\r\n", ["/a"]),
    (b"GET /c HTTP/1.1\r\n: x\r\n\r\n", []),
    # A body cut short by the failure: its message is not handed over, its stream
    # would never end.
    (GET_A + CHUNKED_REQ + b"2\r\nhi\r\nzz\r\n", ["/a"]),
])
def test_a_parse_failure_carries_the_messages_completed_before_it(data, paths, mode):
    parser, pairs, exc = outcome("request", data, mode)
    assert exc is not None
    assert type(exc.messages) is list
    handed = [record.path for record, _ in exc.messages]
    assert "/" not in handed
    assert [record.path for record, _ in pairs if record.path != "/"] + handed == paths
    # Handed over once: the failed state raises afresh with nothing more.
    with pytest.raises(wirefaults.BadHttpMessage) as again:
        parser.feed_data(GET_A)
    assert again.value.messages == []


def test_exceptions_from_service_code_carry_no_messages(monkeypatch):
    shared = wirefaults.BadHttpMessage("from a stream")
    p = request_parser()

    def feed_eof(self):
        raise shared

    monkeypatch.setattr(brooklet.StreamReader, "feed_eof", feed_eof)
    with pytest.raises(wirefaults.BadHttpMessage) as caught:
        p.feed_data(GET_A + POST_B)
    assert caught.value is shared and not hasattr(shared, "messages")


class Foreign(Exception):
    """Not of the parser's family."""


def raise_foreign(*args, **kwargs):
    raise Foreign("from service code")


def reenter_and_fail(self, *args):
    PARSER[0].feed_data(GET_A)  # refused with RuntimeError, which is let through


PARSER = []  # the parser under test, for the replacement that re-enters it


# (where the exception comes from, patch target, attribute, replacement, data, its type)
FOREIGN = [
    ("the stream's end", brooklet.StreamReader, "feed_eof", raise_foreign, GET_A + POST_B, Foreign),
    ("the mapping's add", plurimap.CIPlurimap, "add", raise_foreign, GET_A + POST_B, Foreign),
    ("a stream's construction", brooklet.StreamReader, "__init__", raise_foreign, GET_A + POST_B,
     Foreign),
    ("the parser's own refusal class", _ravelin, "InvalidHeader", raise_foreign,
     GET_A + b"GET /c HTTP/1.1\r\nHo st: x\r\n\r\n", Foreign),
    ("a re-entry refusal let through", brooklet.StreamReader, "feed_eof", reenter_and_fail,
     GET_A + POST_B, RuntimeError),
]


@pytest.mark.parametrize("where, target, attr, replacement, data, cls", FOREIGN,
                         ids=[f[0] for f in FOREIGN])
def test_a_foreign_exception_passes_through_without_messages(monkeypatch, where, target, attr,
                                                             replacement, data, cls):
    monkeypatch.setattr(target, attr, replacement)
    p = request_parser()
    PARSER[:] = [p]
    with pytest.raises(cls) as caught:
        p.feed_data(data)
    assert type(caught.value) is cls and not hasattr(caught.value, "messages")
    # The parser's own failures still carry what completed before them.
    monkeypatch.undo()
    with pytest.raises(wirefaults.BadHttpMessage) as again:
        request_parser().feed_data(GET_A + b"GET /c HTTP/1.1\r\nHo st: x\r\n\r\n")
    assert [record.path for record, _ in again.value.messages] == ["/a"]


def test_a_failed_head_cut_off_at_end_of_input_builds_no_record():
    p = response_parser()
    with pytest.raises(wirefaults.BadStatusLine, match="Response overflow"):
        p.feed_data(b"HTTP/1.1 2000 OK\r\nX-A: 1\r\n")
    assert p.feed_eof() is None
