"""The demo as a visitor meets it: the home page in HTML or text by Accept, the icon, the
echoed Content-Type, cookies read pair by pair and the WebSocket subprotocol."""

import html
import re
import struct
import zlib

import pytest

from test_demo import HANDSHAKE, LOOPS, Server, connect, masked, on_loop, read_until_close, responses

from examples.httpserve import parse_cookies  # on the path test_demo adds
from examples.homepage import ROUTES, prefers_html

BROWSER_ACCEPT = "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8"


@pytest.fixture(scope="module", params=LOOPS)
def server(tmp_path_factory, request):
    srv = Server(tmp_path_factory.mktemp("home"), args=on_loop(request))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


def exchange(server, data: bytes, count: int = 1):
    with connect(server) as sock:
        sock.sendall(data)
        return responses(sock, count)


def get(server, target: str = "/", lines: bytes = b"", method: bytes = b"GET"):
    ((status, headers, body),) = exchange(server, b"%s %s HTTP/1.1\r\nHost: x\r\n%s\r\n"
                                          % (method, target.encode(), lines))
    return status, headers, body


# The home page: HTML or plain text


@pytest.mark.parametrize("accept, kind", [
    (None, "text/plain"),  # what wrk and the benchmarks send
    ("*/*", "text/plain"),  # curl, fetch()
    (BROWSER_ACCEPT, "text/html"),  # a browser opening the page
    ("text/html", "text/html"),
    ("TEXT/HTML", "text/html"),
    ("text/html, text/plain", "text/html"),  # as welcome: the client named HTML
    ("text/plain;q=1, text/html;q=0.5", "text/plain"),
    ("text/html;q=0, */*", "text/plain"),  # q=0: not acceptable
    ("text/*", "text/plain"),
    ("text/*;q=0.1, text/html;q=0.2", "text/html"),
    ("text/html;q=abc", "text/plain"),  # a malformed weight drops the range
    ("text/html;q=1.5", "text/plain"),
    ("application/json", "text/plain"),  # nothing acceptable: the text all the same
])
def test_the_home_page_follows_accept(server, accept, kind):
    lines = b"" if accept is None else b"Accept: %s\r\n" % accept.encode()
    status, headers, body = get(server, "/", lines)
    assert status == 200
    assert headers["Content-Type"] == f"{kind}; charset=utf-8"
    assert headers["Vary"] == "Accept"  # a cache keeps the two apart
    if kind == "text/plain":
        assert body == b"Hello, world! This is the korvel demo server.\n"
    else:
        assert body.startswith(b"<!DOCTYPE html>")
    assert prefers_html([accept] if accept else []) == (kind == "text/html")


def test_accept_over_several_lines_counts_as_one_list():
    assert prefers_html(["text/plain;q=0.5", "text/html"])
    assert not prefers_html(["text/html;q=0.5", "text/plain"])


def test_the_page_lists_every_route_and_fetches_nothing_else(server):
    status, headers, body = get(server, "/", b"Accept: text/html\r\n")
    page = body.decode()
    assert status == 200
    items = re.findall(r"<li><code>(\S+) (\S+)</code>", page)
    assert items == [(method, target) for method, target, _ in ROUTES]
    assert {"/", "/echo", "/ws", "/favicon.ico"} <= {target for _, target in items}
    # Style and script inline: no element loads anything.
    assert not re.search(r"\b(src|href)\s*=", page)
    assert "<script>" in page and 'new WebSocket(' in page and '/ws", ["echo"]' in page
    assert re.search(r'<h1 id="greeting">Hello, world!</h1>', page)


@pytest.mark.parametrize("target, lines, shown", [
    ("/?name=Ada", b"", "Ada"),
    ("/", b"Cookie: name=Bob\r\n", "Bob"),
    ("/?name=%3Cscript%3Ealert(1)%3C/script%3E", b"", "<script>alert(1)</script>"),
    ("/?name=%FF", b"", "\ufffd"),
])
def test_the_page_greets_by_name_escaped(server, target, lines, shown):
    status, _, body = get(server, target, b"Accept: text/html\r\n" + lines)
    page = body.decode()
    assert status == 200
    assert f'<h1 id="greeting">Hello, {html.escape(shown)}!</h1>' in page
    assert page.count("<script>") == 1  # the page's own


def test_head_of_the_page_has_the_length_of_its_get(server):
    with connect(server) as sock:
        sock.sendall(b"HEAD / HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n")
        sock.shutdown(1)
        reply = read_until_close(sock)
    _, _, page = get(server, "/", b"Accept: text/html\r\n")
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert rest == b""
    assert b"\r\nContent-Length: %d\r\n" % len(page) in head + b"\r\n"


# The icon


def test_favicon_is_a_small_icon(server):
    status, headers, body = get(server, "/favicon.ico")
    assert (status, headers["Content-Type"]) == (200, "image/x-icon")
    reserved, kind, count = struct.unpack_from("<HHH", body)
    width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", body, 6)
    assert (reserved, kind, count, width, height, bits) == (0, 1, 1, 16, 16, 32)
    png = body[offset:]
    assert len(png) == size and png.startswith(b"\x89PNG\r\n\x1a\n")
    # Its pixels: 16 rows of a filter byte and 16 RGBA pixels.
    data = png[png.index(b"IDAT") + 4:png.index(b"IEND") - 8]
    assert len(zlib.decompress(data)) == 16 * (1 + 16 * 4)
    with connect(server) as sock:
        sock.sendall(b"HEAD /favicon.ico HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head, _, rest = read_until_close(sock).partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n") and rest == b""
    assert b"\r\nContent-Length: %d\r\n" % len(body) in head + b"\r\n"
    status, headers, _ = get(server, "/favicon.ico", b"Content-Length: 0\r\n", method=b"POST")
    assert (status, headers["Allow"]) == (405, "GET, HEAD")


# /echo: the Content-Type as it came


@pytest.mark.parametrize("sent, echoed", [
    (b"text/plain; charset=utf-8", b"text/plain; charset=utf-8"),
    (b"multipart/form-data; boundary=----korvel7MA4YWxkTrZu0gW", b"multipart/form-data; boundary=----korvel7MA4YWxkTrZu0gW"),
    (b"Text/Plain;Charset=UTF-8", b"Text/Plain;Charset=UTF-8"),
    (b"text/plain; title=\"Zo\xc3\xab\"", b"text/plain; title=\"Zo\xc3\xab\""),
    (b"text/plain; x=\xff\xfe", b"text/plain; x=\xff\xfe"),  # not UTF-8: the same bytes
    (None, b"application/octet-stream"),
])
def test_echo_answers_the_content_type_as_received(server, sent, echoed):
    body = "Zoë".encode()
    line = b"" if sent is None else b"Content-Type: " + sent + b"\r\n"
    with connect(server) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n%sContent-Length: %d\r\n\r\n%s"
                     b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nConnection: close\r\n\r\n!"
                     % (line, len(body), body))
        reply = read_until_close(sock)
    first, _, rest = reply.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 200 OK\r\n")
    assert re.findall(rb"\r\nContent-Type: ([^\r]*)", first) == [echoed]
    assert rest.startswith(body + b"HTTP/1.1 200 OK\r\n")


# Cookies: each pair on its own


@pytest.mark.parametrize("values, jar", [
    (['prefs={"a":1}; name=Carol'], {"name": "Carol"}),  # another app's JSON cookie
    (["a=1; name=Bob"], {"a": "1", "name": "Bob"}),
    (['name="Quoted"'], {"name": "Quoted"}),
    (["novalue; name=X"], {"name": "X"}),
    (["=empty; name=Y"], {"name": "Y"}),
    (["bad name=1; name=Z"], {"name": "Z"}),
    (["na(me=1; name=Z"], {"name": "Z"}),  # not a token
    (["x=a b; name=W"], {"name": "W"}),
    (["x=a,b; y=a\\b; z=\"open; name=V"], {"name": "V"}),
    (["a=; name=U"], {"a": "", "name": "U"}),
    (["name=Zo\u00eb; lang=fr"], {"lang": "fr"}),  # beyond ASCII
    (["  name = spaced  ;theme=dark"], {"name": "spaced", "theme": "dark"}),
    # Of one name the first: the cookie of the longer path comes first (RFC 6265 5.4).
    (["name=deep; name=shallow"], {"name": "deep"}),
    (["a=1", "name=Two"], {"a": "1", "name": "Two"}),
    ([";;; ;"], {}),
])
def test_cookies_are_parsed_pair_by_pair(values, jar):
    assert parse_cookies(values) == jar


@pytest.mark.parametrize("cookie, greeting", [
    (b'prefs={"a":1}; name=Carol', b"Hello, Carol!"),
    (b'name=Dee; prefs={"a":1}', b"Hello, Dee!"),
    (b'prefs={"a":1}', b"Hello, world!"),
])
def test_a_malformed_cookie_hides_no_other(server, cookie, greeting):
    status, _, body = get(server, "/", b"Cookie: %s\r\n" % cookie)
    assert status == 200 and body.startswith(greeting)


# WebSocket subprotocols


@pytest.mark.parametrize("lines, selected", [
    (b"", None),
    (b"Sec-WebSocket-Protocol: echo\r\n", b"echo"),
    (b"Sec-WebSocket-Protocol: chat, echo\r\n", b"echo"),
    (b"Sec-WebSocket-Protocol: chat,echo\r\n", b"echo"),
    (b"Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol: echo\r\n", b"echo"),
    # Only others: no subprotocol at all, never one the client did not list (RFC 6455 4.2.2).
    (b"Sec-WebSocket-Protocol: chat\r\n", None),
    (b"Sec-WebSocket-Protocol: chat, superchat\r\n", None),
    (b"Sec-WebSocket-Protocol: Echo\r\n", None),  # compared exactly, as clients compare it
    (b"Sec-WebSocket-Protocol: echoes\r\n", None),
])
def test_websocket_subprotocol_selection(server, lines, selected):
    handshake = HANDSHAKE.replace(b"\r\n\r\n", b"\r\n" + lines + b"\r\n")
    with connect(server) as sock:
        sock.sendall(handshake + masked(1, b"hi") + masked(8, b"\x03\xe8"))
        reply = read_until_close(sock)
    head, _, frames = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    answered = re.findall(rb"\r\nSec-WebSocket-Protocol: ([^\r]*)", head)
    assert answered == ([] if selected is None else [selected])
    assert frames.startswith(b"\x81\x02hi")  # served either way
