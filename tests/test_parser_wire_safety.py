"""Bytes that llhttp reads leniently and the parser checks itself: CRs without LF, folded
header lines, status codes, a request's framing headers, responses that end with their
head. Every case is fed whole, byte by byte and in random pieces: the outcome is the same
in every split, and nothing that follows a refused message comes out."""

import pytest

from korvel import brooklet, wirefaults
from parser_support import EMPTY_PAYLOAD, recording, request_parser, response_parser
from test_parser_refusals import MODES, outcome, pieces

NEXT_REQ = b"GET /next HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
NEXT_RESP = b"HTTP/1.1 203 Next\r\nContent-Length: 3\r\n\r\nabc"
NEXT = {"request": NEXT_REQ, "response": NEXT_RESP}
CHUNKED_REQ = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNKED_RESP = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
CHUNKED = {"request": CHUNKED_REQ, "response": CHUNKED_RESP}

BARE_CR = "Bare CR: a CR not followed by LF outside the body"
FOLDING = "Obsolete line folding in a header value"
BAD_STATUS = "Status code is not three digits after one space"
BOTH_LENGTHS = "Content-Length can't be present with Transfer-Encoding"


def is_next(record):
    return getattr(record, "path", None) == "/next" or getattr(record, "code", None) == 203


def assert_refused(kind, data, mode, cls, message):
    """`data` followed by the next message is refused with exactly `cls` and `message`
    (None: llhttp's own text); the next message never comes out, not even with the
    failure, and the parser stays failed."""
    parser, pairs, exc = outcome(kind, data + NEXT[kind], mode)
    assert type(exc) is cls, (exc, pairs)
    if message is not None:
        assert str(exc) == message
    assert not any(is_next(record) for record, _ in pairs + exc.messages)
    with pytest.raises(wirefaults.BadHttpMessage):
        parser.feed_data(NEXT[kind])
    return pairs, exc


def assert_parsed(kind, data, mode, **options):
    """`data` followed by the next message parses, and the next message comes out last
    with its own three body bytes."""
    with recording() as rec:
        _, pairs, exc = outcome(kind, data + NEXT[kind], mode, **options)
        assert exc is None, exc
        assert is_next(pairs[-1][0])
        streams = [who for who, method, _ in rec.log if method == "__init__"]
        assert rec.body(streams[-1]) == b"abc"
        return pairs, rec


# --- CRs without LF ----------------------------------------------------------------------

# (kind, bytes, message): llhttp takes such a CR for a line end and skips the byte after it,
# so each would frame headers or messages differently from a parser that keeps the CR.
# A message None: llhttp refuses it itself, with the class given.
REFUSED_BARE_CR = [
    # the start line
    ("response", b"HTTP/1.1 200 OK\rContent-Length: 0\r\n\r\n", BARE_CR),
    ("response", b"HTTP/1.1 200\rXContent-Length: 0\r\n\r\n", BARE_CR),
    ("request", b"GET / HTTP/1.1\rXHost: a\r\n\r\n", wirefaults.BadStatusLine),
    ("request", b"GET /\rx HTTP/1.1\r\n\r\n", wirefaults.InvalidURLError),
    # the header section: a line end, the blank line, the byte after the head
    ("request", b"GET / HTTP/1.1\r\nX:\rXTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", BARE_CR),
    ("response", b"HTTP/1.1 200 OK\r\nX:\rXContent-Length: 0\r\n\r\n", BARE_CR),
    ("request", b"GET / HTTP/1.1\r\nHost: a\r\n\r\rGET /2 HTTP/1.1\r\n\r\n", BARE_CR),
    ("request", b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\rabc", BARE_CR),
    ("response", b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\rabc", BARE_CR),
    ("request", b"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", wirefaults.BadHttpMessage),
    ("request", b"GET / HTTP/1.1\r\nX:\rY\r\n\r\n", BARE_CR),
    ("response", b"HTTP/1.1 200 OK\r\nX: 1\r\nY:\rZ: 2\r\nContent-Length: 0\r\n\r\n", BARE_CR),
    # chunk-size lines, the line end after chunk data, and the trailer section
    ("request", CHUNKED_REQ + b"5\rXhello\r\n0\r\n\r\n", BARE_CR),
    ("response", CHUNKED_RESP + b"5\r\nhello\rX0\r\n\r\n", BARE_CR),
    ("request", CHUNKED_REQ + b"5\r\nhello\r\n0\r\n\rX", BARE_CR),
    ("response", CHUNKED_RESP + b"0\r\n\rX", BARE_CR),
    ("request", CHUNKED_REQ + b"0\r\nT: 1\r\n\rX", BARE_CR),
    ("request", CHUNKED_REQ + b"0\r\nT:\rXContent-Length: 5\r\n\r\n", BARE_CR),
    ("response", CHUNKED_RESP + b"1\r\na\r\n0\r\nT: 1\r\nU:\rXV: 2\r\n\r\n", BARE_CR),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, data, message", REFUSED_BARE_CR, ids=range(len(REFUSED_BARE_CR)))
def test_a_cr_without_lf_outside_the_body_is_refused(kind, data, message, mode):
    cls, message = (wirefaults.BadHttpMessage, message) if type(message) is str else (message, None)
    pairs, exc = assert_refused(kind, data, mode, cls, message)
    # A message whose head ended before the fault may be out already, but never as complete.
    assert exc.messages == []
    assert all(record.chunked for record, _ in pairs)


# A CR alone is content inside a body, and a line may end with LF alone where llhttp allows.
ACCEPTED_CR = [
    ("request", b"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n\rab\r", b"\rab\r"),
    ("response", b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n\r\rX\r", b"\r\rX\r"),
    ("request", CHUNKED_REQ + b"3\r\n\ra\r\r\n2\r\n\r\r\r\n0\r\n\r\n", b"\ra\r\r\r"),
    ("response", CHUNKED_RESP + b"1\r\n\r\r\n0\r\nT: 1\r\n\r\n", b"\r"),
    ("request", b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\n\r", b"\r"),
    ("request", b"\r\n\r\nPOST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n\r", b"\r"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, data, body", ACCEPTED_CR, ids=range(len(ACCEPTED_CR)))
def test_a_cr_in_a_body_is_content(kind, data, body, mode):
    pairs, rec = assert_parsed(kind, data, mode)
    assert len(pairs) == 2 and rec.body("s0") == body


# (kind, a head cut off by the end of input after a fault, the same without the fault)
CUT_HEADS = [
    ("request", b"GET / HTTP/1.1\r\nA:\rX", b"GET / HTTP/1.1\r\nA:\r\nX"),
    ("response", b"HTTP/1.1 200 OK\rX", b"HTTP/1.1 200 OK\r\nX"),
    ("response", b"HTTP/1.1 200\rX", b"HTTP/1.1 200\r\nX"),
    # a name holding a blank, which the end of its piece kept from being refused yet
    ("request", b"GET / HTTP/1.1\r\nA: 1\r\nHo st", b"GET / HTTP/1.1\r\nA: 1\r\nHost"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, head, clean", CUT_HEADS, ids=range(len(CUT_HEADS)))
def test_a_head_cut_off_after_a_fault_is_not_built_at_end_of_input(kind, head, clean, mode):
    parser, pairs, exc = outcome(kind, head, mode)
    assert exc is None and pairs == []
    assert parser.feed_eof() is None
    parser, _, _ = outcome(kind, clean, mode)
    assert parser.feed_eof() is not None  # without the fault the head is built as before


# --- folded header lines --------------------------------------------------------------------

# Request heads (and trailers) whose header line continues a value: refused.
REFUSED_FOLDS = [
    b"GET / HTTP/1.1\r\nFoo: bar\r\n Content-Length: 38\r\n\r\n",
    b"GET / HTTP/1.1\r\nFoo: bar\r\n\tContent-Length: 38\r\n\r\n",
    b"GET / HTTP/1.1\r\nFoo:\r\n Content-Length: 38\r\n\r\n",
    b"GET / HTTP/1.1\r\nFoo: bar\r\n \r\nHost: a\r\n\r\n",
    CHUNKED_REQ + b"0\r\nT: 1\r\n Content-Length: 38\r\n\r\n",
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data", REFUSED_FOLDS, ids=range(len(REFUSED_FOLDS)))
def test_a_folded_header_line_in_a_request_is_refused(data, mode):
    assert_refused("request", data, mode, wirefaults.BadHttpMessage, FOLDING)


# Response header lines and the value they make: each fold, with the blanks around it,
# becomes one SP; a continuation of blanks alone adds nothing.
RESPONSE_FOLDS = [
    (b"Foo: bar\r\n baz\r\n", b"bar baz"),
    (b"Foo: bar  \r\n \t baz \r\n", b"bar baz "),
    (b"Foo:\r\n baz\r\n", b"baz"),
    (b"Foo: a\r\n b\r\n\tc\r\n", b"a b c"),
    (b"Foo: a\r\n \r\n", b"a"),
    (b"Foo: a\r\n  \r\n b\r\n", b"a b"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("lines, value", RESPONSE_FOLDS, ids=range(len(RESPONSE_FOLDS)))
def test_a_folded_header_line_in_a_response_becomes_one_space(lines, value, mode):
    head = b"HTTP/1.1 200 OK\r\nA: 1\r\n" + lines + b"Content-Length: 1\r\n\r\nx"
    pairs, _ = assert_parsed("response", head, mode)
    record = pairs[0][0]
    assert record.raw_headers == ((b"A", b"1"), (b"Foo", value), (b"Content-Length", b"1"))
    assert record.headers.getall("Foo") == [value.decode()]


@pytest.mark.parametrize("mode", MODES)
def test_a_folded_trailer_line_in_a_response_becomes_one_space(mode):
    data = CHUNKED_RESP + b"1\r\nx\r\n0\r\nT: a\r\n b\r\nU: c\r\n\r\n"
    pairs, _ = assert_parsed("response", data, mode)
    assert list(pairs[0][0].headers.items())[-2:] == [("T", "a b"), ("U", "c")]


# A first header line led by whitespace has no value to continue (the first trailer line
# neither): refused in both directions.
LEADING_BLANKS = [
    ("request", b"GET / HTTP/1.1\r\n Host: a\r\n\r\n", wirefaults.BadHttpMessage, None),
    ("response", b"HTTP/1.1 200 OK\r\n Content-Length: 0\r\n\r\n", wirefaults.BadHttpMessage, None),
    ("response", b"HTTP/1.1 200 OK\r\n\tX: 1\r\nContent-Length: 0\r\n\r\n", wirefaults.BadHttpMessage, None),
    ("request", CHUNKED_REQ + b"0\r\n X: y\r\n\r\n", wirefaults.InvalidHeader, "Invalid HTTP header: ' '"),
    ("response", CHUNKED_RESP + b"0\r\n\tX: y\r\n\r\n", wirefaults.BadHttpMessage, "Invalid header token"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind, data, cls, message", LEADING_BLANKS, ids=range(len(LEADING_BLANKS)))
def test_a_first_header_line_led_by_whitespace_is_refused(kind, data, cls, message, mode):
    assert_refused(kind, data, mode, cls, message)


# --- status lines ---------------------------------------------------------------------------

REFUSED_STATUS = [
    b"HTTP/1.1  200 OK\r\n", b"HTTP/1.1   200 OK\r\n", b"HTTP/1.1 2 OK\r\n", b"HTTP/1.1 20 OK\r\n",
    b"HTTP/1.1 0200 OK\r\n", b"HTTP/1.1 2\r\n", b"HTTP/1.1 20 \r\n", b"HTTP/1.1 99\r\n",
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("line", REFUSED_STATUS)
def test_a_status_code_is_three_digits_after_one_space(line, mode):
    assert_refused("response", line + b"Content-Length: 0\r\n\r\n", mode,
                   wirefaults.BadStatusLine, BAD_STATUS)


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("line, code, reason", [
    (b"HTTP/1.1 200\r\n", 200, ""),  # no reason, and not even its SP
    (b"HTTP/1.1 200 \r\n", 200, ""),
    (b"HTTP/1.1 200  OK\r\n", 200, " OK"),
    (b"HTTP/1.1 404 Not Found\r\n", 404, "Not Found"),
    (b"HTTP/1.1 099 Low\r\n", 99, "Low"),  # three digits, whatever they mean
])
def test_valid_status_lines_are_accepted(line, code, reason, mode):
    pairs, _ = assert_parsed("response", line + b"Content-Length: 0\r\n\r\n", mode)
    assert (pairs[0][0].code, pairs[0][0].reason) == (code, reason)
    _, pairs, exc = outcome("response", line + b"\r\n", mode)  # no header line: the body runs on
    assert exc is None and (pairs[0][0].code, pairs[0][0].reason) == (code, reason)


@pytest.mark.parametrize("mode", MODES)
def test_a_status_line_cut_off_by_the_end_of_input_is_built_only_when_valid(mode):
    parser, _, _ = outcome("response", b"HTTP/1.1 20", mode)
    assert parser.feed_eof() is None
    parser, _, _ = outcome("response", b"HTTP/1.1 204", mode)
    assert parser.feed_eof().code == 204


# --- framing headers of a request -----------------------------------------------------------

REFUSED_FRAMING = [
    (b"POST / HTTP/1.1\r\nContent-Length: 10\r\nTransfer-Encoding:\r\nTransfer-Encoding:\r\n\r\n"
     + b"0123456789", wirefaults.BadHttpMessage, BOTH_LENGTHS),
    (b"POST / HTTP/1.1\r\ntransfer-encoding:  \r\nContent-Length: 3\r\n\r\nabc",
     wirefaults.BadHttpMessage, BOTH_LENGTHS),
    (b"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     wirefaults.BadHttpMessage, BOTH_LENGTHS),  # llhttp's own, the same text
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc",
     wirefaults.BadHttpMessage, BOTH_LENGTHS),
    # A final coding other than chunked leaves the length unknown: a 400, as llhttp has it.
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", wirefaults.BadHttpMessage, None),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n", wirefaults.BadHttpMessage, None),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
     wirefaults.BadHttpMessage, None),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data, cls, message", REFUSED_FRAMING, ids=range(len(REFUSED_FRAMING)))
def test_a_request_with_both_framing_headers_or_no_final_chunked_is_refused(data, cls, message, mode):
    _, exc = assert_refused("request", data, mode, cls, message)
    assert exc.code == 400


# Transfer-Encoding values (one header line each) whose codings the parser does not decode,
# and the coding the refusal names.
UNSUPPORTED_CODINGS = [
    ([b"gzip, chunked"], "gzip"),
    ([b"GZip ,chunked"], "gzip"),
    ([b"x-custom;p=1, chunked"], "x-custom"),
    ([b", deflate,, chunked"], "deflate"),
    ([b"gzip", b"chunked"], "gzip"),
    ([b"br", b"identity, chunked"], "br"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("values, coding", UNSUPPORTED_CODINGS, ids=range(len(UNSUPPORTED_CODINGS)))
def test_a_transfer_coding_other_than_chunked_is_refused_as_unsupported(values, coding, mode):
    head = b"POST / HTTP/1.1\r\n" + b"".join(b"Transfer-Encoding: %s\r\n" % v for v in values)
    _, exc = assert_refused("request", head + b"\r\n5\r\nhello\r\n0\r\n\r\n", mode,
                            wirefaults.UnsupportedTransferCoding, f"Unsupported transfer coding: {coding!r}")
    assert exc.coding == coding and exc.code == 501 and exc.messages == []


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("value", [b"chunked", b"Chunked", b",chunked", b" chunked"])
def test_chunked_alone_is_read(value, mode):
    data = b"POST / HTTP/1.1\r\nTransfer-Encoding: %s\r\n\r\n2\r\nhi\r\n0\r\n\r\n" % value
    _, rec = assert_parsed("request", data, mode)
    assert rec.body("s0") == b"hi"


@pytest.mark.parametrize("mode", MODES)
def test_a_response_keeps_llhttps_framing(mode):
    # The client side reads what the server sent: an empty Transfer-Encoding frames nothing.
    data = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nTransfer-Encoding:\r\n\r\nhi"
    _, rec = assert_parsed("response", data, mode)
    assert rec.body("s0") == b"hi"


# --- responses that end with their head -----------------------------------------------------

BODILESS = [
    b"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
    b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\n",
    b"HTTP/1.1 100 Continue\r\nContent-Length: 5\r\n\r\n",
    b"HTTP/1.1 103 Early Hints\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.1 304 Not Modified\r\n\r\n",
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("head", BODILESS, ids=range(len(BODILESS)))
def test_1xx_204_and_304_responses_end_with_their_head(head, mode):
    pairs, rec = assert_parsed("response", head, mode)
    (record, payload), _ = pairs
    assert payload is EMPTY_PAYLOAD and record.should_close is False
    assert [method for who, method, _ in rec.log if who == "empty"] == ["feed_eof"]


# Responses to HEAD: response_with_body=False makes every response end with its head.
HEAD_ANSWERS = [
    b"HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.1 200 OK\r\n\r\n",
    b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n",
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("head", HEAD_ANSWERS, ids=range(len(HEAD_ANSWERS)))
def test_without_response_with_body_each_response_ends_with_its_head(head, mode):
    parser, pairs, exc = outcome("response", head * 2, mode, response_with_body=False, read_until_eof=True)
    assert exc is None and len(pairs) == 2
    assert all(payload is EMPTY_PAYLOAD and not record.should_close for record, payload in pairs)
    assert parser.feed_eof() is None
    # With the flag (a GET), the same head announces a body.
    _, pairs, _ = outcome("response", head, mode)
    assert pairs[0][1] is not EMPTY_PAYLOAD or head.endswith(b"OK\r\n\r\n")


@pytest.mark.parametrize("mode", MODES)
def test_a_switching_response_without_body_still_switches(mode):
    data = b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n\x00frame"
    parser = response_parser(response_with_body=False)
    messages, split = [], pieces(data, mode)
    for i, piece in enumerate(split):
        got, upgraded, tail = parser.feed_data(piece)
        messages += got
        if upgraded:  # the rest belongs to the new protocol: not fed to the parser
            assert tail + b"".join(split[i + 1:]) == b"\x00frame"
            break
    assert upgraded is True
    assert len(messages) == 1 and messages[0][0].upgrade is True


# --- the same refusal in every split --------------------------------------------------------

NAMES_WITH_BLANKS = [
    # A line without a colon: llhttp finds out only at its end, the layer would see the blank
    # first when a piece's end cuts the name. llhttp's refusal in every split.
    (b"PUT /\r\nurl HTTP/1.1\r\n", wirefaults.BadHttpMessage, "Invalid header token"),
    (b"GET / HTTP/1.1\r\nHo st x\r\n\r\n", wirefaults.BadHttpMessage, "Invalid header token"),
    # A name holding a blank before its colon: the layer's refusal in every split.
    (b"GET / HTTP/1.1\r\nurl x: y\r\n\r\n", wirefaults.InvalidHeader, "Invalid HTTP header: 'url '"),
    (b"GET / HTTP/1.1\r\nA: 1\r\nHost : a\r\n\r\n", wirefaults.InvalidHeader, "Invalid HTTP header: 'Host '"),
    (CHUNKED_REQ + b"0\r\nT: 1\r\nB C: y\r\n\r\n", wirefaults.InvalidHeader, "Invalid HTTP header: 'B '"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data, cls, message", NAMES_WITH_BLANKS, ids=range(len(NAMES_WITH_BLANKS)))
def test_a_name_with_a_blank_is_refused_alike_in_every_split(data, cls, message, mode):
    assert_refused("request", data, mode, cls, message)


@pytest.mark.parametrize("data, cls, message", NAMES_WITH_BLANKS, ids=range(len(NAMES_WITH_BLANKS)))
def test_a_name_with_a_blank_is_refused_alike_in_every_two_piece_split(data, cls, message):
    for cut in range(1, len(data)):
        parser = request_parser()
        with pytest.raises(cls) as caught:
            parser.feed_data(data[:cut])
            parser.feed_data(data[cut:])
        assert type(caught.value) is cls and str(caught.value) == message, cut


@pytest.mark.parametrize("size", range(2, 26))
def test_a_blank_anywhere_in_a_long_or_short_name_is_refused(size):
    # Names are tested for blanks a word at a time: every position of names shorter and
    # longer than a word, and of the last word that overlaps the one before it.
    letters = b"abcdefghijklmnopqrstuvwxyz"[:size]
    parser = request_parser()
    assert len(parser.feed_data(b"GET / HTTP/1.1\r\n" + letters + b": v\r\n\r\n")[0]) == 1
    for at in range(1, size):
        name = letters[:at] + b" " + letters[at + 1:]
        with pytest.raises(wirefaults.InvalidHeader) as caught:
            request_parser().feed_data(b"GET / HTTP/1.1\r\n" + name + b": v\r\n\r\n")
        assert str(caught.value) == f"Invalid HTTP header: {letters[:at].decode() + ' '!r}", at


@pytest.mark.parametrize("mode", MODES)
def test_streams_are_fed_alike_in_every_split(mode):
    # The checks between spans change no payload call: a chunked body with extensions and
    # trailers, then a message with a length.
    data = CHUNKED_REQ + b"3;a=b\r\nabc\r\n2\r\nde\r\n0\r\nT: 1\r\n\r\n"
    with recording() as rec:
        _, pairs, exc = outcome("request", data + NEXT_REQ, mode)
        assert exc is None and len(pairs) == 2
        assert rec.body("s0") == b"abcde" and rec.body("s1") == b"abc"
        assert isinstance(pairs[0][1], brooklet.StreamReader)


# --- valid input that llhttp 8.1 refuses ------------------------------------------------------

# The guide lists these as refused; a newer llhttp that accepts them makes this fail, and
# the guide then changes with it.
LLHTTP_REFUSES = [
    (CHUNKED_REQ + b"3;a=b;c=d\r\nabc\r\n0\r\n\r\n", wirefaults.BadHttpMessage, "Invalid character in chunk size"),
    (b"POST / HTTP/1.1\r\nContent-Length: 3\t\r\n\r\nabc", wirefaults.BadHttpMessage,
     "Invalid character in Content-Length"),
    (CHUNKED_REQ + b"3 ;a=b\r\nabc\r\n0\r\n\r\n", wirefaults.BadHttpMessage, "Invalid character in chunk size"),
    (b"QUERY /items HTTP/1.1\r\nContent-Length: 0\r\n\r\n", wirefaults.BadStatusLine, "Invalid method encountered"),
]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("data, cls, message", LLHTTP_REFUSES, ids=range(len(LLHTTP_REFUSES)))
def test_valid_input_that_llhttp_refuses_is_refused_as_the_guide_says(data, cls, message, mode):
    assert_refused("request", data, mode, cls, message)


# --- every split in two ---------------------------------------------------------------------

def refusal_at(kind, pieces_):
    parser = (request_parser if kind == "request" else response_parser)()
    try:
        for piece in pieces_:
            parser.feed_data(piece)
    except wirefaults.BadHttpMessage as exc:
        return type(exc), str(exc)
    return None


EVERY_CUT = (
    [(kind, data) for kind, data, _ in REFUSED_BARE_CR]
    + [("request", data) for data in REFUSED_FOLDS]
    + [("response", line + b"Content-Length: 0\r\n\r\n") for line in REFUSED_STATUS]
    + [("request", data) for data, _, _ in REFUSED_FRAMING]
    + [(kind, data) for kind, data, _, _ in LEADING_BLANKS]
)


@pytest.mark.parametrize("kind, data", EVERY_CUT, ids=range(len(EVERY_CUT)))
def test_every_split_in_two_is_refused_alike(kind, data):
    # A fault that one piece's end leaves to the next piece is refused there, whatever the
    # next piece begins with.
    data += NEXT[kind]
    whole = refusal_at(kind, [data])
    assert whole is not None
    for cut in range(1, len(data)):
        assert refusal_at(kind, [data[:cut], data[cut:]]) == whole, cut
    # and with the fault's piece followed by an empty one
    for cut in range(1, len(data)):
        assert refusal_at(kind, [data[:cut], b"", data[cut:]]) == whole, cut
