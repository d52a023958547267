"""Message assembly and body delivery, observed through the calls the parser makes on
the payload objects: stream creation, body spans, chunk boundaries, end of body, trailers,
decompression and the routing of payload failures."""

import gzip
import sys

import pytest

from korvel import _ravelin, brooklet, fieldnames, wirefaults
from parser_support import (EMPTY_PAYLOAD, MESSAGES, feed, one, recording,
                            request_parser, response_parser)

EOF = ("feed_eof", ())
BEGIN = ("begin_http_chunk_receiving", ())
END = ("end_http_chunk_receiving", ())


def test_a_stream_is_made_with_the_parsers_protocol_timer_loop_and_limit(recorder):
    protocol, loop, timer = object(), object(), object()
    p = _ravelin.HttpRequestParser(protocol, loop, 1234, timer=timer)
    _, payload = one(p, b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello")
    (method, (args, kwargs)), *rest = recorder.calls("s0")
    assert method == "__init__" and args == (protocol,)
    assert list(kwargs.items()) == [("timer", timer), ("loop", loop), ("limit", 1234)]
    assert rest == [("feed_data", (b"hello", 5)), EOF]
    assert type(payload) is brooklet.StreamReader and payload.is_eof()


def test_a_message_without_body_gets_the_shared_empty_payload(recorder):
    (_, a), (_, b) = feed(request_parser(), b"GET / HTTP/1.1\r\n\r\n" * 2)
    assert a is b is EMPTY_PAYLOAD
    assert recorder.log == [("empty", *EOF), ("empty", *EOF)]


def _ends_loudly(self):
    raise LookupError("end of body")


@pytest.mark.parametrize("change", ["method", "code"])
def test_the_empty_payload_hears_of_each_end_once_its_feed_eof_does_something(monkeypatch, change):
    # The parser leaves out calls that would do nothing; a replaced method or a new code
    # object on the original function must be called again.
    if change == "method":
        monkeypatch.setattr(brooklet.EmptyStreamReader, "feed_eof", _ends_loudly)
    else:
        monkeypatch.setattr(brooklet.EmptyStreamReader.feed_eof, "__code__", _ends_loudly.__code__)
    with pytest.raises(LookupError, match="end of body"):
        request_parser().feed_data(b"GET / HTTP/1.1\r\n\r\n")


def test_the_empty_payload_hears_of_each_end_once_its_class_no_longer_says_it_does_nothing(
        monkeypatch):
    # The original method, observed by the profiler: called only without the declaration.
    ends = []

    def profile(frame, event, arg):
        if event == "call" and frame.f_code is brooklet.EmptyStreamReader.feed_eof.__code__:
            ends.append(frame.f_code.co_name)

    def run():
        sys.setprofile(profile)
        try:
            feed(request_parser(), b"GET / HTTP/1.1\r\n\r\n" * 2)
        finally:
            sys.setprofile(None)

    run()
    assert ends == []
    monkeypatch.setattr(brooklet.EmptyStreamReader, "_feed_eof_does_nothing", False)
    run()
    assert ends == ["feed_eof", "feed_eof"]
    monkeypatch.undo()
    run()
    assert ends == ["feed_eof", "feed_eof"]


def test_a_body_in_pieces_goes_to_the_stream_as_llhttp_reports_it(recorder):
    p = request_parser()
    head = b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n"
    assert feed(p, head + b"abc", b"defg")
    assert recorder.calls("s0")[1:] == [("feed_data", (b"abc", 3)), ("feed_data", (b"defg", 4))]
    feed(p, b"hij" + b"GET / HTTP/1.1\r\n\r\n")
    assert recorder.calls("s0")[3:] == [("feed_data", (b"hij", 3)), EOF]


@pytest.mark.parametrize("name", ["post_chunked", "response_chunked"])
def test_chunked_bodies_frame_each_chunk_and_keep_the_trailers_with_their_message(recorder, name):
    kind, _, data = MESSAGES[name]
    make = request_parser if kind == "request" else response_parser
    next_head = b"GET / HTTP/1.1\r\nX: 1\r\n\r\n" if kind == "request" else b"HTTP/1.1 204 No\r\nX: 1\r\n\r\n"
    (record, payload), (following, _) = feed(make(), data + next_head)
    calls = recorder.calls("s0")[1:]
    chunks = {"post_chunked": [b"hello", b", world"], "response_chunked": [b"Wiki", b"pedia ", b" in\r\n\r\nchunks."]}[name]
    expected = []
    for chunk in chunks:
        expected += [BEGIN, ("feed_data", (chunk, len(chunk))), END]
    assert calls == expected + [BEGIN, END, EOF]
    trailers = {"post_chunked": [("Expires", "never"), ("X-Sum", "12")],
                "response_chunked": [("X-Trailer", "done")]}[name]
    assert list(record.headers.items())[-len(trailers):] == trailers
    assert record.chunked is True
    assert list(following.headers.items()) == [("X", "1")]
    assert following.raw_headers == ((b"X", b"1"),)


# stream: None for the shared empty payload, else whether the stream has already ended
@pytest.mark.parametrize("status, until_eof, length, stream", [
    (200, True, None, "open"),
    (199, True, None, "ended"),  # 1xx has no body: message complete ends the stream at once
    (198, True, None, None),
    (200, False, None, None),
    (200, True, b"0", "ended"),  # a Content-Length of 0 still makes a stream
    (204, False, b"0", None),
    (200, False, b"3", "open"),
])
def test_response_payload_choice(status, until_eof, length, stream):
    p = response_parser(read_until_eof=until_eof)
    head = b"HTTP/1.1 %d X\r\n" % status + (b"Content-Length: " + length + b"\r\n" if length else b"") + b"\r\n"
    _, payload = one(p, head)
    if stream is None:
        assert payload is EMPTY_PAYLOAD
    else:
        assert type(payload) is brooklet.StreamReader and payload.is_eof() is (stream == "ended")


@pytest.mark.parametrize("head, stream", [
    (b"POST / HTTP/1.1\r\nContent-Length: 18446744073709551614\r\n\r\n", True),
    (b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", False),
    (b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", True),
    (b"CONNECT h:1 HTTP/1.1\r\n\r\n", True),
    (b"POST / HTTP/1.1\r\n\r\n", False),
])
def test_request_payload_choice(head, stream):
    _, payload = one(request_parser(read_until_eof=True), head)
    assert (payload is not EMPTY_PAYLOAD) is stream


def test_a_body_read_until_end_of_input_flows_until_feed_eof(recorder):
    p = response_parser(read_until_eof=True)
    _, payload = one(p, b"HTTP/1.1 200 OK\r\n\r\nfirst ")
    feed(p, b"second")
    assert recorder.calls("s0")[1:] == [("feed_data", (b"first ", 6)), ("feed_data", (b"second", 6))]
    p.feed_eof()
    assert recorder.calls("s0")[-1] == EOF
    assert payload.total_bytes == 12


def test_without_read_until_eof_an_unframed_body_goes_to_the_empty_payload(recorder):
    p = response_parser()
    _, payload = one(p, b"HTTP/1.1 200 OK\r\n\r\nlost")
    assert payload is EMPTY_PAYLOAD
    p.feed_eof()
    assert recorder.calls("empty") == [("feed_data", (b"lost", 4)), EOF]


@pytest.mark.parametrize("head", [
    b"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n",
    b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
    b"HTTP/1.1 200 OK\r\n\r\n",
])
def test_without_response_with_body_a_response_ends_with_its_head(recorder, head):
    # The answer to a HEAD: its length headers describe the body a GET would have had.
    p = response_parser(response_with_body=False, read_until_eof=False)
    (first, payload), (second, _) = feed(p, head + b"HTTP/1.1 404 Next\r\nContent-Length: 3\r\n\r\n")
    assert payload is EMPTY_PAYLOAD and second.code == 404
    assert first.should_close is False
    assert not any(who.startswith("s") for who, _, _ in recorder.log)
    assert recorder.calls("empty") == [EOF, EOF]


def test_connect_gets_a_stream_that_ends_at_once_and_the_rest_is_the_tail(recorder):
    messages, upgraded, tail = request_parser().feed_data(
        b"CONNECT h:1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef")
    assert upgraded and tail == b"abcdef"
    assert recorder.calls("s0")[1:] == [EOF]


BODY = b"compressed " * 50


@pytest.mark.parametrize("auto", [True, False])
def test_a_compressed_body_goes_through_a_deflate_buffer_into_the_stream(recorder, auto):
    packed = gzip.compress(BODY)
    p = request_parser(auto_decompress=auto)
    head = b"POST / HTTP/1.1\r\nContent-Encoding: GZIP\r\nContent-Length: %d\r\n\r\n" % len(packed)
    record, payload = one(p, head + packed)
    assert record.compression == "gzip" and type(payload) is brooklet.StreamReader
    if auto:
        (method, (args, kwargs)), *fed = recorder.calls("d0")
        assert method == "__init__" and args == (payload, "gzip") and kwargs == {}
        assert fed == [("feed_data", (packed, len(packed))), EOF]
        assert recorder.body("s0") == BODY
    else:
        assert recorder.calls("d0") == []
        assert recorder.body("s0") == packed
    assert recorder.calls("s0")[-1] == EOF


def test_a_list_of_codings_is_not_decoded(recorder):
    record, _ = one(request_parser(), b"POST / HTTP/1.1\r\nContent-Encoding: gzip, br\r\nContent-Length: 1\r\n\r\nx")
    assert record.compression is None
    assert recorder.calls("d0") == [] and recorder.body("s0") == b"x"


@pytest.mark.parametrize("wrap, expected", [(None, ValueError), (wirefaults.ContentLengthError, wirefaults.ContentLengthError)])
def test_a_failing_stream_gets_the_failure_and_parsing_stops_silently(monkeypatch, wrap, expected):
    error = ValueError("stream is full")

    def fail(self, data, size):
        raise error

    monkeypatch.setattr(brooklet.StreamReader, "feed_data", fail)
    p = request_parser(payload_exception=wrap)
    with recording() as rec:  # records around the failing method
        messages, upgraded, tail = p.feed_data(b"POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc")
    assert len(messages) == 1 and (upgraded, tail) == (False, b"")
    assert [c[0] for c in rec.calls("s0")] == ["__init__", "feed_data", "set_exception"]
    (exc,) = rec.calls("s0")[-1][1]
    assert type(exc) is expected
    assert exc is error if wrap is None else exc.args == ("stream is full",)
    assert messages[0][1].exception() is exc
    assert p.feed_data(b"garbage \x00\x01") == ((), False, b"")
    assert p.feed_data(b"GET / HTTP/1.1\r\n\r\n") == ((), False, b"")


@pytest.mark.parametrize("method", ["begin_http_chunk_receiving", "end_http_chunk_receiving", "feed_eof"])
def test_failures_of_the_other_payload_calls_are_raised(monkeypatch, method):
    error = RuntimeError(method)

    def fail(self):
        raise error

    monkeypatch.setattr(brooklet.StreamReader, method, fail)
    with pytest.raises(RuntimeError) as info:
        feed(request_parser(), MESSAGES["post_chunked"][2])
    assert info.value is error


@pytest.mark.parametrize("name", [b"sec-websocket-KEY1", b"X: 1\r\nSec-WebSocket-Key1"])
def test_sec_websocket_key1_rejects_the_head(recorder, name):
    p = request_parser()
    with pytest.raises(wirefaults.InvalidHeader) as info:
        p.feed_data(b"GET / HTTP/1.1\r\n" + name + b": x\r\nContent-Length: 1\r\n\r\nx")
    assert info.value.args[0] is fieldnames.SEC_WEBSOCKET_KEY1
    assert recorder.log == []
