"""HttpResponseParser: constructor, reason phrases, status codes and switches."""

import pytest

from korvel import _ravelin, brooklet
from parser_support import LIMIT, MESSAGES, feed, one, response_parser

Parser = _ravelin.HttpResponseParser


def test_constructor_defaults_and_conversions():
    p = Parser(None, None, LIMIT)
    record, payload = one(p, b"HTTP/1.1 200 OK\r\n\r\nbody")  # read_until_eof defaults to false
    assert payload is brooklet.EMPTY_PAYLOAD
    with pytest.raises(OverflowError, match="^can't convert negative value to size_t$"):
        Parser(None, None, LIMIT, max_headers=-5)
    _, payload = one(Parser(None, None, LIMIT, read_until_eof=[]), b"HTTP/1.1 200 OK\r\n\r\n")
    assert payload is brooklet.EMPTY_PAYLOAD
    with pytest.raises(TypeError, match=r"^__init__\(\) takes at least 3 positional arguments \(1 given\)$"):
        Parser(None)


@pytest.mark.parametrize("line, reason", [
    (b"HTTP/1.1 200 OK", "OK"),
    (b"HTTP/1.1 200", ""),
    (b"HTTP/1.1 404 Not Found Here", "Not Found Here"),
    (b"HTTP/1.1 500 bad \xff byte", "bad \udcff byte"),
    (b"HTTP/1.1 200 trailing ", "trailing "),
])
@pytest.mark.parametrize("headers", [b"", b"Content-Length: 0\r\n"])
def test_reason_phrases(line, reason, headers):
    record, _ = one(response_parser(), line + b"\r\n" + headers + b"\r\n")
    assert record.reason == reason and type(record.reason) is str


def test_the_reason_does_not_leak_into_the_next_response():
    (a, _), (b, _) = feed(response_parser(), b"HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\nHTTP/1.1 204\r\n\r\n")
    assert (a.reason, b.reason) == ("Fine", "")


def test_a_head_completed_by_feed_eof_before_any_header_line_has_no_reason():
    p = response_parser()
    feed(p, b"HTTP/1.1 200 OK\r\n")
    record = p.feed_eof()
    assert (record.code, record.reason) == (200, None)


@pytest.mark.parametrize("status, switches", [(101, True), (200, False)])
def test_only_a_101_with_upgrade_headers_switches(status, switches):
    rest = b"\x81\x05hello" if switches else b"HTTP/1.1 204 Next\r\n\r\n"  # else parsed as HTTP
    data = b"HTTP/1.1 %d X\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nContent-Length: 0\r\n\r\n" % status
    messages, upgraded, tail = response_parser().feed_data(data + rest)
    assert upgraded is switches and messages[0][0].upgrade is switches
    assert len(messages) == 2 - switches and tail == (rest if switches else b"")


@pytest.mark.parametrize("name", ["response_ok", "response_chunked", "response_no_reason",
                                  "response_until_eof", "response_http10", "folded"])
def test_responses_from_the_message_file(name):
    _, options, data = MESSAGES[name]
    p = response_parser(**{k: int(v) for k, v in options.items()})
    record, payload = one(p, data)
    version, code, *reason = data.split(b"\r\n", 1)[0].split(b" ", 2)
    assert record.code == int(code) and type(record.code) is int
    assert record.reason == (reason[0].decode("utf-8", "surrogateescape") if reason else "")
    assert record.version == tuple(map(int, version[5:].split(b".")))
    assert record.should_close is (name in ("response_until_eof", "response_http10"))
