"""The parser core: feed_data results, the error mapping and the failed state, the
callback error protocol, feed_eof, set_upgraded and protocol-switch tails, versions,
pickling refusal and cycle collection."""

import copy
import pathlib
import gc
import pickle
import traceback
import weakref

import plurimap
import pytest

from korvel import _ravelin, brooklet, quillet, wirefaults
from parser_support import EMPTY_PAYLOAD, feed, one, request_parser, response_parser

GET = b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
SHARED_EMPTY = tuple()  # the interpreter's one empty tuple


def test_feed_data_returns_the_shared_empty_tuple_until_a_message_completes():
    p = request_parser()
    assert p.feed_data(b"") == ((), False, b"")
    messages, upgraded, tail = p.feed_data(GET[:10])
    assert messages is SHARED_EMPTY and upgraded is False and tail == b""


def test_pipelined_messages_come_back_in_order_in_the_parsers_list():
    p = request_parser()
    messages, _, _ = p.feed_data(GET.replace(b"/", b"/1", 1) + GET.replace(b"/", b"/2", 1))
    assert type(messages) is list
    assert [m.path for m, _ in messages] == ["/1", "/2"]
    assert all(payload is EMPTY_PAYLOAD for _, payload in messages)
    assert p.feed_data(b"GET / HT")[0] is SHARED_EMPTY
    later, _, _ = p.feed_data(b"TP/1.1\r\n\r\n")
    assert later is not messages and len(later) == 1 and len(messages) == 2


ERRORS = [
    (request_parser, b"G@T / HTTP/1.1\r\n\r\n", wirefaults.BadStatusLine, "Invalid method encountered"),
    (request_parser, b"GET / HTTP/9.1\r\n\r\n", wirefaults.BadStatusLine, "Invalid HTTP version"),
    (response_parser, b"HTTP/1.1 2x0 OK\r\n\r\n", wirefaults.BadStatusLine, "Invalid response status"),
    (request_parser, b"GET /\x01 HTTP/1.1\r\n\r\n", wirefaults.InvalidURLError, "Invalid char in url path"),
    (request_parser, b"GET / HTTP/1.1\r\nH@st: a\r\n\r\n", wirefaults.BadHttpMessage, "Invalid header token"),
    (request_parser, b"GET / XTTP/1.1\r\n\r\n", wirefaults.BadHttpMessage, "Expected HTTP/"),
    (request_parser, b"GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n", wirefaults.BadHttpMessage,
     "Invalid character in Content-Length"),
    (request_parser, b"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
     wirefaults.BadHttpMessage, "Content-Length can't be present with Transfer-Encoding"),
    (request_parser, b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
     wirefaults.BadHttpMessage, "Invalid character in chunk size"),
    (request_parser, b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", wirefaults.BadHttpMessage, "Pause on PRI/Upgrade"),
]


@pytest.mark.parametrize("make, data, cls, reason", ERRORS)
def test_llhttp_errors_map_to_classes_with_llhttps_reason_and_stick(make, data, cls, reason):
    p = make()
    with pytest.raises(cls) as info:
        p.feed_data(data)
    assert type(info.value) is cls and info.value.args == (reason,)
    for more in (GET, b""):  # the failed state: every later call raises, never parses
        with pytest.raises(cls) as again:
            p.feed_data(more)
        assert type(again.value) is cls and again.value.args == (reason,)
        assert again.value is not info.value


def test_a_callback_failure_is_raised_once_then_the_failed_state_raises_llhttps_error():
    p = request_parser(max_line_size=3)
    with pytest.raises(wirefaults.LineTooLong) as first:
        p.feed_data(b"GET /abcd HTTP/1.1\r\n")
    assert first.value.args == ("Status line is too long", 3, 5)
    with pytest.raises(wirefaults.BadHttpMessage) as later:
        p.feed_data(GET)
    assert type(later.value) is wirefaults.BadHttpMessage
    assert later.value.args == ("Span callback error in on_url",)


class Boom(BaseException):
    """Not an Exception: the callbacks catch everything."""


@pytest.mark.parametrize("target, attr", [
    (plurimap.CIPlurimap, "add"),              # a header flush
    (plurimap.CIPlurimapProxy, "__init__"),    # head complete
    (brooklet.EmptyStreamReader, "feed_eof"),  # message complete
])
def test_callbacks_keep_the_exception_object_and_feed_data_raises_it(monkeypatch, target, attr):
    boom = Boom("stop")

    def fail(*args):
        raise boom

    monkeypatch.setattr(target, attr, fail)
    p = request_parser()
    with pytest.raises(Boom) as info:
        p.feed_data(GET)
    assert info.value is boom
    names = [entry.name for entry in traceback.extract_tb(info.tb)]
    assert names[1] == "korvel._ravelin.HttpParser.feed_data"


def test_message_begin_failure_is_raised_by_feed_data(monkeypatch):
    def fail(self, *args):
        raise MemoryError("no mapping")

    monkeypatch.setattr(plurimap.CIPlurimap, "__init__", fail)
    with pytest.raises(MemoryError, match="no mapping"):
        request_parser().feed_data(GET)


def test_traceback_names_the_operations_a_failure_passed_through():
    p = request_parser()
    with pytest.raises(wirefaults.InvalidHeader) as info:
        p.feed_data(b"GET / HTTP/1.1\r\nSec-WebSocket-Key1: x\r\n\r\n")
    names = [entry.name for entry in traceback.extract_tb(info.tb)]
    assert names[1:] == [
        "korvel._ravelin.HttpParser.feed_data",
        "korvel._ravelin.cb_on_headers_complete",
        "korvel._ravelin.HttpParser._on_headers_complete",
    ]


@pytest.mark.parametrize("data, name, source", [
    (b"GET / HTTP/1.1\r\nHo st: x\r\n\r\n", "korvel._ravelin.cb_on_header_field", "callbacks.cpp"),
    (b"GET / HTTP/1.1\r\n: x\r\n\r\n", "korvel._ravelin.cb_on_header_value", "callbacks.cpp"),
    (b"GET / HTTP/1.1\r\nSec-WebSocket-Key1: x\r\n\r\n",
     "korvel._ravelin.HttpParser._on_headers_complete", "callbacks.cpp"),
])
def test_traceback_entries_name_the_source_file_and_the_failing_line(data, name, source):
    with pytest.raises(wirefaults.BadHttpMessage) as info:
        request_parser().feed_data(data)
    entries = {e.name: e for e in traceback.extract_tb(info.tb)}
    outer = entries["korvel._ravelin.HttpParser.feed_data"]
    assert outer.filename == "src/_ravelin/parser.cpp"
    entry = entries[name]
    assert entry.filename == "src/_ravelin/" + source
    # The line named is a return that failed, not the guard at the top of the function.
    root = pathlib.Path(__file__).resolve().parent.parent
    if (root / entry.filename).exists():
        line = (root / entry.filename).read_text().splitlines()[entry.lineno - 1]
        assert "return" in line and "Traced" not in line, line


def test_exception_classes_are_looked_up_by_name_at_each_raise(monkeypatch):
    class Replacement(Exception):
        pass

    monkeypatch.setattr(_ravelin, "BadHttpMessage", Replacement)
    with pytest.raises(Replacement) as info:
        request_parser().feed_data(b"GET / HTTP/1.1\r\nH@st: a\r\n\r\n")
    assert info.value.args == ("Invalid header token",)
    monkeypatch.delattr(_ravelin, "BadStatusLine")
    with pytest.raises(NameError, match="^name 'BadStatusLine' is not defined$"):
        request_parser().feed_data(b"G@T / HTTP/1.1\r\n\r\n")


def test_service_bindings_are_fixed_at_load(monkeypatch):
    monkeypatch.setattr(_ravelin, "_StreamReader", dict)
    monkeypatch.setattr(_ravelin, "_EMPTY_PAYLOAD", None)
    _, payload = one(request_parser(), b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nx")
    assert type(payload) is brooklet.StreamReader
    _, payload = one(request_parser(), GET)
    assert payload is EMPTY_PAYLOAD


def test_feed_data_refuses_objects_without_the_buffer_protocol_and_keeps_going():
    p = request_parser()
    with pytest.raises(TypeError):
        p.feed_data("GET / HTTP/1.1\r\n\r\n")
    assert len(feed(p, GET)) == 1


# --- end of input -------------------------------------------------------------------


@pytest.mark.parametrize("make, data, cls, message", [
    (request_parser, b"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n12345", wirefaults.ContentLengthError,
     "Not enough data for satisfy content length header."),
    (request_parser, b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", wirefaults.TransferEncodingError,
     "Not enough data for satisfy transfer length header."),
    (response_parser, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", wirefaults.TransferEncodingError,
     "Not enough data for satisfy transfer length header."),
])
def test_feed_eof_inside_a_framed_body_raises(make, data, cls, message):
    p = make()
    feed(p, data)
    with pytest.raises(cls) as info:
        p.feed_eof()
    assert type(info.value) is cls and info.value.args == (message,)


def test_feed_eof_ends_a_body_read_until_end_of_input(recorder):
    p = response_parser(read_until_eof=True)
    _, payload = one(p, b"HTTP/1.1 200 OK\r\n\r\nabc")
    assert p.feed_eof() is None
    assert recorder.calls("s0")[-1] == ("feed_eof", ())
    assert payload.is_eof()


def test_feed_eof_after_a_payload_failure_reports_llhttps_reason(monkeypatch):
    def fail(self, data, size):
        raise ValueError("full")

    monkeypatch.setattr(brooklet.StreamReader, "feed_data", fail)
    p = response_parser(read_until_eof=True)
    feed(p, b"HTTP/1.1 200 OK\r\n\r\nabc")
    with pytest.raises(wirefaults.PayloadEncodingError) as info:
        p.feed_eof()
    assert info.value.args == ("Span callback error in on_body",)


@pytest.mark.parametrize("make, data", [(request_parser, b""), (request_parser, GET),
                                        (response_parser, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")])
def test_feed_eof_between_messages_returns_none(make, data):
    p = make()
    feed(p, data)
    assert p.feed_eof() is None


def test_feed_eof_inside_a_head_completes_it_from_what_arrived():
    p = response_parser()
    feed(p, b"HTTP/1.1 404 Not Found\r\nX-A: 1\r\nX-B: 2")
    record = p.feed_eof()
    assert (record.code, record.reason, record.raw_headers) == (404, "Not Found", ((b"X-A", b"1"), (b"X-B", b"2")))
    messages, _, _ = p.feed_data(b"")
    assert [m for m, _ in messages] == [record]


def test_the_record_feed_eof_returns_is_the_callers_own():
    p = response_parser()
    feed(p, b"HTTP/1.1 404 Not Found\r\nX-A: 1")
    record = p.feed_eof()
    del p  # the parser drops its queued pair, and with it its reference
    gc.collect()
    # Churn records of the same type: a record freed under the caller would be reused.
    for _ in range(300):
        response_parser().feed_data(b"HTTP/1.1 200 OK\r\nX-B: 2\r\n\r\n")
    assert (record.code, record.reason, record.raw_headers) == (404, "Not Found", ((b"X-A", b"1"),))
    assert type(record) is _ravelin.RawResponseMessage


# --- re-entry --------------------------------------------------------------------------


def body_read_until_the_end(p):
    (_, payload), = feed(p, b"HTTP/1.1 200 OK\r\n\r\nabc")
    assert p.feed_eof() is None
    return payload.is_eof()


def a_framed_body_then_the_next(p):
    (_, payload), = feed(p, b"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx")
    return payload.is_eof() and len(feed(p, b"HTTP/1.1 204 No Content\r\n\r\n")) == 1


def a_head_cut_short(p):
    feed(p, b"POST /cut HTTP/1.1\r\nContent-Length: 4\r\n")
    return p.feed_eof().path == "/cut"


# (what the parser is doing, the service method that re-enters it, the parser's options,
# the outer work, true when it came out whole).
OUTER_CALLS = [
    ("feed_data at a body's end", brooklet.StreamReader, "feed_eof", response_parser, {},
     a_framed_body_then_the_next),
    ("feed_eof ending a body", brooklet.StreamReader, "feed_eof", response_parser,
     {"read_until_eof": True}, body_read_until_the_end),
    ("feed_eof making a stream", brooklet.StreamReader, "__init__", request_parser, {},
     a_head_cut_short),
    ("feed_eof making a mapping view", plurimap.CIPlurimapProxy, "__init__", request_parser, {},
     a_head_cut_short),
]


@pytest.mark.parametrize("where, cls, method, make, options, work", OUTER_CALLS,
                         ids=[c[0] for c in OUTER_CALLS])
def test_feed_eof_feed_data_and_init_are_refused_from_inside_either(monkeypatch, where, cls, method,
                                                                     make, options, work):
    p = make(**options)
    refused = []
    original = getattr(cls, method)

    def reentering(self, *args, **kwargs):
        for name, call in [("feed_eof", p.feed_eof), ("feed_data", lambda: p.feed_data(GET)),
                           ("__init__", lambda: p.__init__(None, None, 2**16))]:
            with pytest.raises(RuntimeError) as caught:
                call()
            refused.append((name, str(caught.value)))
        return original(self, *args, **kwargs)

    monkeypatch.setattr(cls, method, reentering)
    assert work(p)
    prefix = f"korvel._ravelin.{type(p).__name__}"
    assert refused[:3] == [(name, f"{prefix}.{name}() called from inside the parser's own callbacks")
                           for name in ("feed_eof", "feed_data", "__init__")]


# --- protocol switches ----------------------------------------------------------------

UPGRADE = b"GET /chat HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
CONNECT = b"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\n"


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
@pytest.mark.parametrize("make, head", [
    (request_parser, UPGRADE),
    (request_parser, CONNECT),
    (response_parser, b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\n\r\n"),
])
def test_a_protocol_switch_returns_the_bytes_after_the_head_in_the_arguments_type(wrap, make, head):
    p = make()
    messages, upgraded, tail = p.feed_data(wrap(head + b"\x00\x81frame"))
    assert upgraded is True and len(messages) == 1
    assert type(tail) is wrap and bytes(tail) == b"\x00\x81frame"
    assert messages[0][0].upgrade is True  # llhttp flags every CONNECT as well


def test_without_a_pause_in_this_call_an_upgraded_parser_returns_the_whole_argument():
    p = request_parser()
    p.set_upgraded(True)
    data = bytearray(UPGRADE[:20])
    messages, upgraded, tail = p.feed_data(data)
    assert upgraded is True and type(tail) is bytearray and tail == data and tail is not data
    assert p.feed_data(UPGRADE[20:] + b"rest")[1:] == (True, b"rest")  # paused: cut after the head


UPGRADE_POST = (b"POST /echo HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"
                b"Content-Length: 5\r\n\r\nhello")


@pytest.mark.parametrize("cut", range(len(UPGRADE_POST) - 5, len(UPGRADE_POST) + 1))
def test_a_request_switches_only_after_its_body(recorder, cut):
    p = request_parser()
    data = UPGRADE_POST + b"PRI * HTTP/2.0"
    first = p.feed_data(data[:cut])
    if cut < len(UPGRADE_POST):
        assert first[1:] == (False, b"")  # head and part of the body: no switch yet
        messages, upgraded, tail = p.feed_data(data[cut:])
        messages = list(first[0]) + list(messages)
    else:
        messages, upgraded, tail = first
        tail = tail + p.feed_data(data[cut:])[2]  # an upgraded parser hands back all of it
    assert upgraded is True and tail == b"PRI * HTTP/2.0"
    assert messages[0][0].upgrade is True
    assert recorder.body("s0") == b"hello" and ("feed_eof", ()) in recorder.calls("s0")


def test_a_declined_upgrade_parses_the_tail_as_the_next_request():
    p = request_parser()
    messages, upgraded, tail = p.feed_data(UPGRADE_POST + b"GET /next HTTP/1.1\r\n\r\n")
    assert upgraded is True and len(messages) == 1
    p.set_upgraded(False)
    messages, upgraded, _ = p.feed_data(tail)
    assert upgraded is False and [m.path for m, _ in messages] == ["/next"]


def test_a_switching_response_has_no_content_even_with_a_length():
    p = response_parser()
    head = b"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: h2c\r\nContent-Length: 5\r\n\r\n"
    messages, upgraded, tail = p.feed_data(head + b"hello")
    assert upgraded is True and tail == b"hello" and len(messages) == 1


@pytest.mark.parametrize("fmt, shape", [("I", None), ("H", None), ("B", (3, 20))])
def test_the_tail_of_a_wide_or_shaped_memoryview_counts_bytes(fmt, shape):
    data = UPGRADE + b"\x00\x81frame"
    data += b"." * (-len(data) % 60)
    view = memoryview(data).cast(fmt) if shape is None else memoryview(data).cast("B", (len(data) // 20, 20))
    messages, upgraded, tail = request_parser().feed_data(view)
    assert upgraded is True and type(tail) is memoryview
    assert tail.tobytes() == data[len(UPGRADE):]


def test_the_tail_of_an_unsliceable_buffer_raises():
    with pytest.raises(TypeError, match=r"^'pickle.PickleBuffer' object is unsliceable$"):
        request_parser().feed_data(pickle.PickleBuffer(CONNECT))


@pytest.mark.parametrize("value, expected", [(1, True), ("x", True), (None, False), (0, False), ([], False)])
def test_set_upgraded_stores_the_truth_value(value, expected):
    p = request_parser()
    p.set_upgraded(not expected)
    assert p.set_upgraded(value) is None
    assert p.feed_data(b"")[1] is expected


# --- versions, pickling, the base type, cycle collection -----------------------------


@pytest.mark.parametrize("version, expected", [
    (b"1.1", quillet.HttpVersion11), (b"1.0", quillet.HttpVersion10), (b"0.9", None), (b"2.0", None)])
def test_http_version_shares_the_common_versions(version, expected):
    record, _ = one(request_parser(), b"GET / HTTP/" + version + b"\r\nHost: a\r\n\r\n")
    if expected is None:
        assert record.version == quillet.HttpVersion(*map(int, version.split(b".")))
        assert type(record.version) is quillet.HttpVersion
    else:
        assert record.version is expected


@pytest.mark.parametrize("refuse", [
    pickle.dumps, copy.copy, copy.deepcopy, lambda p: p.__reduce__(), lambda p: p.__setstate__(())])
def test_parsers_refuse_pickling(refuse):
    for p in (request_parser(), response_parser()):
        name = type(p).__module__ + "." + type(p).__name__
        with pytest.raises(TypeError) as caught:
            refuse(p)
        assert str(caught.value) == f"cannot pickle '{name}' object: the type has no default __reduce__"


def test_the_base_type_is_shared_and_not_bound():
    base = _ravelin.HttpRequestParser.__base__
    assert base is _ravelin.HttpResponseParser.__base__
    assert base.__name__ == "HttpParser" and base.__module__ == "korvel._ravelin"
    assert not hasattr(_ravelin, "HttpParser")


@pytest.mark.parametrize("cls", [_ravelin.HttpRequestParser, _ravelin.HttpResponseParser])
def test_a_parser_that_was_never_initialised_refuses_to_parse(cls):
    p = cls.__new__(cls)
    for call in (lambda: p.feed_data(GET), p.feed_eof):
        with pytest.raises(RuntimeError, match="is not initialised"):
            call()


class Protocol:
    pass


def test_parsers_take_part_in_cycle_collection():
    protocol, loop, timer = Protocol(), Protocol(), Protocol()
    p = _ravelin.HttpRequestParser(protocol, loop, 100, timer=timer, payload_exception=ValueError)
    feed(p, b"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab")
    referents = gc.get_referents(p)
    for obj in (protocol, loop, timer, ValueError):
        assert any(r is obj for r in referents)
    del referents
    protocol.parser = p
    alive = weakref.ref(protocol)
    del p, protocol
    gc.collect()
    assert alive() is None
