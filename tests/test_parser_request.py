"""HttpRequestParser: constructor arguments and conversions, request-target forms and
the URL calls they make, method names, and the request record."""

import os
import subprocess
import sys
import traceback

import plurimap
import pytest
import tessel

from korvel import _ravelin
from parser_support import LIMIT, MESSAGES, feed, one, request_parser

Parser = _ravelin.HttpRequestParser


class Int:
    def __int__(self):
        return 7


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("truth")


@pytest.mark.parametrize("args, kwargs, exc, message", [
    ((None, None), {}, TypeError, r"^__init__\(\) takes at least 3 positional arguments \(2 given\)$"),
    ((None,) * 12, {}, TypeError, r"^__init__\(\) takes at most 11 positional arguments \(12 given\)$"),
    ((None, None, 1), {"limits": 1}, TypeError, r"^__init__\(\) got an unexpected keyword argument 'limits'$"),
    ((None, None, 1), {"loop": 1}, TypeError, r"^__init__\(\) got multiple values for keyword argument 'loop'$"),
    ((None, None, "10"), {}, TypeError, "^an integer is required$"),
    ((None, None, 2**31), {}, OverflowError, ""),
    ((None, None, 1), {"max_line_size": -1}, OverflowError, "^can't convert negative value to size_t$"),
    ((None, None, 1), {"max_headers": 2**64}, OverflowError, ""),
    ((None, None, 1), {"max_field_size": "8"}, TypeError, "^an integer is required$"),
    ((None, None, 1), {"read_until_eof": BadBool()}, ZeroDivisionError, "^truth$"),
    # conversions run in order: limit, the three sizes, then the three flags
    ((None, None, "x"), {"max_line_size": -1}, TypeError, "^an integer is required$"),
    ((None, None, 1), {"max_field_size": -1, "response_with_body": BadBool()}, OverflowError, "negative"),
    ((None, None, 1), {"auto_decompress": -1, "max_headers": "x"}, TypeError, "^an integer is required$"),
])
def test_constructor_argument_errors(args, kwargs, exc, message):
    with pytest.raises(exc, match=message) as info:
        Parser(*args, **kwargs)
    assert "korvel._ravelin.HttpRequestParser.__init__" in [e.name for e in traceback.extract_tb(info.tb)]


def test_constructor_takes_every_argument_by_position_or_keyword():
    values = dict(protocol=None, loop=None, limit=Int(), timer=None, max_line_size=Int(), max_headers=5,
                  max_field_size=Int(), payload_exception=None, response_with_body=[], read_until_eof=1,
                  auto_decompress=None)
    for p in (Parser(*values.values()), Parser(**values)):
        with pytest.raises(_ravelin.LineTooLong) as info:
            p.feed_data(b"GET /1234567 HTTP/1.1\r\n")
        assert info.value.args == ("Status line is too long", 7, 8)


def test_a_failed_reinitialisation_configures_nothing():
    p = request_parser(max_line_size=4)
    with pytest.raises(ZeroDivisionError):
        p.__init__(None, None, LIMIT, max_line_size=100, auto_decompress=BadBool())
    with pytest.raises(_ravelin.LineTooLong):
        p.feed_data(b"GET /12345 HTTP/1.1\r\n")


@pytest.fixture
def url_calls(monkeypatch):
    """Records URL(...) and URL.build(...) as the parser makes them."""
    calls = []
    build, init = tessel.URL.build.__func__, tessel.URL.__init__

    def recorded_build(cls, **kwargs):
        calls.append(("build", list(kwargs.items())))
        return build(cls, **kwargs)

    def recorded_init(self, *args, **kwargs):
        calls.append(("URL", list(args), list(kwargs.items())))
        init(self, *args, **kwargs)

    monkeypatch.setattr(tessel.URL, "build", classmethod(recorded_build))
    monkeypatch.setattr(tessel.URL, "__init__", recorded_init)
    return calls


def origin(path, query="", fragment=""):
    return ("build", [("path", path), ("query_string", query), ("fragment", fragment), ("encoded", True)])


@pytest.mark.parametrize("line, call", [
    (b"GET /path?x=1#frag", origin("/path", "x=1", "frag")),
    (b"GET /path", origin("/path")),
    (b"GET /a#b?c", origin("/a#b", "c")),
    (b"GET /p?#f", origin("/p", "", "f")),
    (b"GET /p?a#b#c", origin("/p", "a", "b#c")),
    (b"GET /p#f#g", origin("/p", "", "f#g")),
    (b"GET //x", origin("//x")),
    (b"GET /", ("URL", ["/"], [("encoded", True)])),
    (b"OPTIONS *", ("URL", ["*"], [("encoded", True)])),
    (b"GET http://h:8/a?b", ("URL", ["http://h:8/a?b"], [("encoded", True)])),
    (b"CONNECT example.com:443", ("build", [("authority", "example.com:443"), ("encoded", True)])),
    (b"CONNECT /x", ("build", [("authority", "/x"), ("encoded", True)])),
])
def test_request_target_forms(url_calls, line, call):
    record, _ = one(request_parser(), line + b" HTTP/1.1\r\nHost: h\r\n\r\n")
    assert url_calls == [call]
    assert record.path == line.split(b" ")[1].decode()
    assert isinstance(record.url, tessel.URL)


@pytest.mark.parametrize("data", [b"GET /a\xffb HTTP/1.1\r\n\r\n", b"GET /a\xffb HTTP/1.1\r\nX: 1\r\n\r\n"])
def test_target_text_is_decoded_with_surrogates_also_without_header_lines(url_calls, data):
    record, _ = one(request_parser(), data)
    assert record.path == "/a\udcffb"
    assert url_calls == [origin("/a\udcffb")]


def test_a_head_completed_by_feed_eof_before_any_header_line_keeps_the_previous_url():
    p = request_parser()
    first, _ = one(p, b"GET /first HTTP/1.1\r\n\r\n")
    feed(p, b"GET /second HTTP/1.1\r\n")
    record = p.feed_eof()
    assert record.path is None and record.url is first.url and record.method == "GET"


def test_a_url_failure_propagates_unchanged(monkeypatch):
    error = ValueError("bad target")

    def refuse(self, *args, **kwargs):
        raise error

    monkeypatch.setattr(tessel.URL, "__init__", refuse)
    with pytest.raises(ValueError) as info:
        request_parser().feed_data(b"GET * HTTP/1.1\r\nHost: a\r\n\r\n")
    assert info.value is error


@pytest.mark.parametrize("method", ["GET", "DELETE", "M-SEARCH", "PURGE", "MKCALENDAR", "UNLINK", "PATCH"])
def test_method_names_are_shared_objects(method):
    data = method.encode() + b" / HTTP/1.1\r\nHost: a\r\n\r\n"
    (a, _), (b, _) = feed(request_parser(), data * 2)
    assert a.method == method and a.method is b.method


@pytest.mark.parametrize("name", ["get_simple", "get_browser", "get_http10", "msearch", "options_absolute",
                                  "post_length", "post_chunked"])
def test_requests_from_the_message_file(name):
    _, _, data = MESSAGES[name]
    record, _ = one(request_parser(), data)
    method, target, version = data.split(b"\r\n", 1)[0].split(b" ")
    assert (record.method, record.path) == (method.decode(), target.decode())
    assert record.version == tuple(map(int, version[5:].split(b".")))
    assert record.should_close is (version == b"HTTP/1.0")
    assert record.upgrade is False and record.chunked is (name == "post_chunked")
    assert len(record.raw_headers) == data.split(b"\r\n\r\n")[0].count(b"\r\n")


def test_the_records_url_is_the_one_build_makes():
    record, _ = one(request_parser(), b"GET /a/b?x=1&y=%20#frag HTTP/1.1\r\n\r\n")
    expected = tessel.URL.build(path="/a/b", query_string="x=1&y=%20", fragment="frag", encoded=True)
    assert type(record.url) is tessel.URL and record.url == expected
    for slot in tessel.URL.__slots__:
        assert getattr(record.url, slot) == getattr(expected, slot), slot
    assert (record.url.path, record.url.raw_query_string, record.url.fragment) == ("/a/b", "x=1&y=%20", "frag")


def test_a_replaced_mapping_add_is_called_until_it_is_restored(monkeypatch):
    calls = []
    original = plurimap.CIPlurimap.add

    def add(self, key, value):
        calls.append(key)
        return original(self, key, value)

    monkeypatch.setattr(plurimap.CIPlurimap, "add", add)
    head = b"GET / HTTP/1.1\r\nA: 1\r\nb: 2\r\n\r\n"
    record, _ = one(request_parser(), head)
    assert calls == ["A", "b"]
    monkeypatch.undo()
    record, _ = one(request_parser(), head)
    assert calls == ["A", "b"] and list(record.headers.items()) == [("A", "1"), ("b", "2")]


def test_the_root_targets_url_is_the_one_the_url_class_makes(monkeypatch):
    record, _ = one(request_parser(), b"GET / HTTP/1.1\r\n\r\n")
    expected = tessel.URL("/", encoded=True)
    assert type(record.url) is tessel.URL and record.url == expected
    for slot in tessel.URL.__slots__:
        assert getattr(record.url, slot) == getattr(expected, slot), slot
    assert record.url._cache is not one(request_parser(), b"GET / HTTP/1.1\r\n\r\n")[0].url._cache
    made = []
    original = tessel.URL.__init__

    def init(self, *args, **kwargs):
        made.append(args)
        original(self, *args, **kwargs)

    monkeypatch.setattr(tessel.URL, "__init__", init)
    record, _ = one(request_parser(), b"GET / HTTP/1.1\r\n\r\n")
    assert made == [("/",)] and record.url == expected


# Code put into tessel's own functions: it runs with tessel's globals, so it uses none.
def _build_code(cls, *, scheme="", authority="", user=None, password=None, host="", port=None,
                path="", query_string="", fragment="", encoded=False):
    return ("replaced build", path, query_string, fragment)


def _init_code(self, text="", encoded=False):
    self._scheme, self._authority, self._cache = "replaced", None, None
    self._path, self._query, self._fragment = text, "", ""


@pytest.mark.parametrize("target, function, code, expected", [
    (b"/a?x=1#f", lambda: tessel.URL.build.__func__, _build_code, ("replaced build", "/a", "x=1", "f")),
    (b"/", lambda: tessel.URL.__init__, _init_code, "replaced"),
])
def test_replaced_code_of_the_url_functions_is_run(monkeypatch, target, function, code, expected):
    head = b"GET " + target + b" HTTP/1.1\r\nHost: h\r\n\r\n"
    before, _ = one(request_parser(), head)
    assert type(before.url) is tessel.URL
    monkeypatch.setattr(function(), "__code__", code.__code__)
    record, _ = one(request_parser(), head)
    made = record.url if isinstance(record.url, tuple) else record.url.scheme
    assert made == expected
    monkeypatch.undo()
    record, _ = one(request_parser(), head)
    assert type(record.url) is tessel.URL and record.url == before.url


def test_a_replaced_factory_is_not_used_in_place_of_build(monkeypatch):
    # build calls tessel's factory by name; the parser's binding stands only for the original.
    made = []

    def factory(cls, path, query_string, fragment):
        made.append(path)
        return original(cls, path, query_string, fragment)

    original = tessel._origin_url
    monkeypatch.setattr(tessel.URL, "_origin_factory", (factory, *tessel.URL._origin_factory[1:]))
    monkeypatch.setattr(tessel, "_origin_url", factory)
    record, _ = one(request_parser(), b"GET /p HTTP/1.1\r\n\r\n")
    assert made == ["/p"] and record.url.raw_path == "/p"


FACTORY_AT_LOAD = """
import sys, tessel
factory, *rest = tessel.URL._origin_factory

def recorded(cls, path, query_string, fragment):
    return factory(cls, path, query_string, fragment)

{change}
from korvel import _ravelin
calls = []

def profile(frame, event, arg):
    if event == "call" and frame.f_code.co_name in ("build", "__init__", "_origin_url", "recorded"):
        calls.append(frame.f_code.co_name)

p = _ravelin.HttpRequestParser(None, None, 2**16)
sys.setprofile(profile)
(record, _), = p.feed_data(b"GET /a?b HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")[0]
(root, _), = p.feed_data(b"GET / HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")[0]
sys.setprofile(None)
expected = tessel.URL.build(path="/a", query_string="b", fragment="", encoded=True)
print(calls, [getattr(record.url, s) == getattr(expected, s) for s in tessel.URL.__slots__],
      root.url == tessel.URL("/", encoded=True), type(record.url) is type(root.url) is tessel.URL)
"""


@pytest.mark.parametrize("change, calls", [
    # The data followed natively: no Python code makes the URLs.
    ("tessel.URL._origin_factory = (recorded, *rest)", []),
    # Data naming no slot of URL: the factory itself is called.
    ("tessel.URL._origin_factory = (recorded, *rest[:4], (('_nope', None),), rest[5])",
     ["recorded", "_origin_url", "recorded", "_origin_url"]),
    # No factory offered: URL.build and URL are called.
    ("del tessel.URL._origin_factory", ["build", "_origin_url", "__init__"]),
])
def test_the_factory_data_is_followed_only_when_it_names_urls_slots(change, calls):
    code = FACTORY_AT_LOAD.format(change=change)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ, timeout=60)
    assert done.stdout.split("\n")[0] == f"{calls} {[True] * 6} True True", done.stderr
