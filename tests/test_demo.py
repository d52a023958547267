"""The demo server and client under real clients over loopback."""

import asyncio
import gzip
import http.client
import io
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import zlib
from pathlib import Path

import brotli
import pytest

try:
    import uvloop
except ImportError:
    uvloop = None
try:
    import websockets
    from websockets.exceptions import ConnectionClosed
except ImportError:
    websockets = None

ROOT = Path(__file__).resolve().parent.parent
sys.path.append(str(ROOT))  # for the examples package
from examples.server import MAX_BODY, MAX_WS_MESSAGE  # noqa: E402

# Under the sanitizer build LD_PRELOAD carries its runtime: the server and the client run
# with it, the outside tools without.
TOOL_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))

needs_curl = pytest.mark.skipif(shutil.which("curl") is None, reason="curl is not installed")
needs_wrk = pytest.mark.skipif(shutil.which("wrk") is None, reason="wrk is not installed")
needs_websockets = pytest.mark.skipif(websockets is None, reason="python3-websockets is not installed")
# The event loops a served module runs on, each with the same tests (as loop_server's param).
LOOPS = ["asyncio", pytest.param("uvloop", marks=pytest.mark.skipif(uvloop is None,
                                                                    reason="python3-uvloop is not installed"))]


class Server:
    """The demo server in a subprocess; `port` is read from the URL it prints."""

    def __init__(self, tmp_path: Path, args=("--port", "0"), env=None, preexec_fn=None) -> None:
        self.stderr_path = tmp_path / "server.stderr"
        with self.stderr_path.open("wb") as stderr:
            self.proc = subprocess.Popen(
                [sys.executable, str(ROOT / "examples" / "server.py"), *args],
                stdout=subprocess.PIPE, stderr=stderr, text=True, env={**os.environ, **(env or {})},
                preexec_fn=preexec_fn,
            )
        ready, _, _ = select.select([self.proc.stdout], [], [], 15)
        self.banner = self.proc.stdout.readline() if ready else ""
        match = re.search(r"http://127\.0\.0\.1:(\d+)/", self.banner)
        if not match:
            self.proc.kill()
            raise RuntimeError(f"server did not start: {self.banner!r} {self.stderr_path.read_text()!r}")
        self.port = int(match.group(1))
        self.url = f"http://127.0.0.1:{self.port}"

    def stop(self) -> tuple[int, str, str]:
        """SIGINT, then the exit status, the rest of stdout and stderr."""
        self.proc.send_signal(signal.SIGINT)
        try:
            out, _ = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, _ = self.proc.communicate()
        return self.proc.returncode, out, self.stderr_path.read_text()

    def rss(self) -> int:
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return int(re.search(r"VmRSS:\s+(\d+) kB", status).group(1)) * 1024


def on_loop(request, *args: str) -> tuple[str, ...]:
    """The server arguments of a fixture parametrized by LOOPS."""
    return ("--port", "0", "--loop", request.param, *args)


@pytest.fixture(scope="module", params=LOOPS)
def server(tmp_path_factory, request):
    srv = Server(tmp_path_factory.mktemp("demo"), args=on_loop(request))
    assert f" on {request.param} (" in srv.banner
    yield srv
    code, _, err = srv.stop()
    # Any exception the server logged during the module fails here.
    assert (code, err) == (0, "")


def connect(server, timeout: float = 5) -> socket.socket:
    sock = socket.create_connection(("127.0.0.1", server.port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def read_until_close(sock: socket.socket) -> bytes:
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


class _KeptOpen(io.BufferedReader):
    def close(self):  # HTTPResponse closes its file after each body; the next one follows
        pass


def responses(sock: socket.socket, count: int) -> list[tuple[int, dict, bytes]]:
    """Parse `count` consecutive responses from one socket with http.client."""
    stream = _KeptOpen(socket.SocketIO(sock, "rb"))

    class Shared:  # every HTTPResponse reads from the same buffered file
        def makefile(self, *args):
            return stream

    parsed = []
    for _ in range(count):
        resp = http.client.HTTPResponse(Shared())
        resp.begin()
        parsed.append((resp.status, dict(resp.getheaders()), resp.read()))
    io.BufferedReader.close(stream)
    return parsed


BODY = b"korvel echoes this line.\n" * 4000 + bytes(range(256)) * 8

ENCODERS = {
    "gzip": gzip.compress,
    "deflate": zlib.compress,
    "br": brotli.compress,
}


# curl


@needs_curl
@pytest.mark.parametrize(
    "path, extra, greeting",
    [
        ("/", [], b"Hello, world!"),
        ("/?name=curl&x=1", [], b"Hello, curl!"),
        ("/", ["-b", "theme=dark; name=cookie"], b"Hello, cookie!"),
    ],
)
def test_curl_get(server, path, extra, greeting):
    out = subprocess.run(
        ["curl", "-sS", "-i", *extra, server.url + path], capture_output=True, timeout=10, check=True,
        env=TOOL_ENV,
    ).stdout
    head, _, body = out.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 200 OK\r\n")
    assert b"\r\nContent-Length: %d\r\n" % len(body) in head + b"\r\n"
    assert body.startswith(greeting)


@needs_curl
@pytest.mark.parametrize("mode", ["length", "chunked", "gzip", "deflate", "br"])
def test_curl_post_echo(server, tmp_path, mode):
    upload = tmp_path / "upload"
    headers = ["-H", "Content-Type: application/x-Demo; q=1"]
    if mode == "chunked":
        headers += ["-H", "Transfer-Encoding: chunked"]
        upload.write_bytes(BODY)
    elif mode == "length":
        upload.write_bytes(BODY)
    else:
        headers += ["-H", f"Content-Encoding: {mode}"]
        upload.write_bytes(ENCODERS[mode](BODY))
    out = tmp_path / "out"
    result = subprocess.run(
        ["curl", "-sS", "--data-binary", f"@{upload}", *headers, "-o", str(out),
         "-w", "%{http_code} %{content_type}", server.url + "/echo"],
        capture_output=True, timeout=10, check=True, env=TOOL_ENV,
    )
    assert result.stdout == b"200 application/x-Demo; q=1"  # as sent, parameters and letter case kept
    assert out.read_bytes() == BODY


@needs_curl
def test_curl_reuses_the_connection(server):
    urls = [f"{server.url}/?name={n}" for n in ("a", "b", "c")]
    result = subprocess.run(["curl", "-sv", *urls], capture_output=True, timeout=10, check=True, env=TOOL_ENV)
    assert re.findall(rb"Hello, (\w)!", result.stdout) == [b"a", b"b", b"c"]
    assert result.stderr.count(b"Connected to") == 1
    assert result.stderr.count(b"Re-using existing connection") == 2


# http.client and raw HTTP/1.x


@pytest.mark.parametrize(
    "method, path, body, headers, status, content_type, reply",
    [
        ("GET", "/?name=Ada", None, {}, 200, "text/plain; charset=utf-8", b"Hello, Ada!"),
        ("GET", "/?name=Ada", None, {"Cookie": "name=Bob"}, 200, None, b"Hello, Ada!"),
        ("GET", "/", None, {"Cookie": "a=1; name=Bob"}, 200, None, b"Hello, Bob!"),
        ("HEAD", "/", None, {}, 200, None, b""),
        ("POST", "/echo", b"some data", {"Content-Type": "Text/Plain; charset=utf-8"}, 200,
         "Text/Plain; charset=utf-8", b"some data"),
        ("POST", "/echo", b"", {}, 200, "application/octet-stream", b""),
        ("GET", "/echo", None, {}, 405, None, b"Method Not Allowed"),
        ("POST", "/", b"x", {}, 405, None, b"Method Not Allowed"),
        ("GET", "/missing", None, {}, 404, None, b"Not Found"),
        ("GET", "/ws", None, {}, 400, None, b"expected a WebSocket handshake"),
    ],
)
def test_http_client_routes(server, method, path, body, headers, status, content_type, reply):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        data = resp.read()
    finally:
        conn.close()
    assert resp.status == status
    assert data.startswith(reply)
    if content_type is not None:
        assert resp.getheader("Content-Type") == content_type
    if method == "HEAD":
        assert int(resp.getheader("Content-Length")) > 0


def test_http_client_keeps_the_connection(server):
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    try:
        conn.request("GET", "/")
        conn.getresponse().read()
        sock = conn.sock
        for i in range(5):
            conn.request("POST", "/echo", body=b"%d" % i)
            assert conn.getresponse().read() == b"%d" % i
        assert conn.sock is sock
    finally:
        conn.close()


def test_pipelined_requests_answered_in_order(server):
    requests = (
        b"GET /?name=one HTTP/1.1\r\nHost: x\r\n\r\n"
        b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo"
        b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nthr\r\n2\r\nee\r\n0\r\n\r\n"
        b"GET /?name=four HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"
    )
    with connect(server) as sock:
        sock.sendall(requests)
        got = responses(sock, 4)
        assert sock.recv(1) == b""  # closed after the Connection: close request
    assert [status for status, _, _ in got] == [200] * 4
    assert [body.split(b"!")[0] for _, _, body in got] == [b"Hello, one", b"two", b"three", b"Hello, four"]
    assert got[3][1]["Connection"] == "close"


@pytest.mark.parametrize(
    "request_head, stays_open",
    [
        (b"GET / HTTP/1.0\r\n\r\n", False),
        (b"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", True),
        (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", False),
    ],
)
def test_keep_alive_follows_the_request(server, request_head, stays_open):
    with connect(server) as sock:
        sock.sendall(request_head)
        ((status, headers, _),) = responses(sock, 1)
        assert status == 200
        assert headers["Connection"] == ("keep-alive" if stays_open else "close")
        if stays_open:
            sock.sendall(b"GET /?name=again HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert responses(sock, 1)[0][2].startswith(b"Hello, again!")
        assert sock.recv(1) == b""


def test_requests_one_at_a_time_get_their_own_answers(server):
    """Each request waits for the previous answer, as most clients send them: the same
    head again, then HEAD, HTTP/1.0, another route, in turns on one connection."""
    sequence = [
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
        (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b""),
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200, "keep-alive", b"Hello, world!"),
        (b"GET / HTTP/1.0\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", 200, "keep-alive", b"Hello, world!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, None, b"Not Found"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nCookie: name=crumb\r\n\r\n", 200, None, b"Hello, crumb!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
        (b"GET / HTTP/1.1\r\nHost: x\r\nAccept: text/html\r\n\r\n", 200, None, b"<!DOCTYPE html>"),
        (b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200, None, b"Hello, world!"),
    ]
    with connect(server) as sock:
        buffer, dates = b"", []

        def answer(head_only: bool) -> tuple[bytes, dict, bytes]:
            nonlocal buffer
            while b"\r\n\r\n" not in buffer:
                buffer += sock.recv(65536)
            head, buffer = buffer.split(b"\r\n\r\n", 1)
            status_line, *lines = head.decode().split("\r\n")
            fields = dict(line.split(": ", 1) for line in lines)
            size = 0 if head_only else int(fields["Content-Length"])
            while len(buffer) < size:
                buffer += sock.recv(65536)
            body, buffer = buffer[:size], buffer[size:]
            return status_line, fields, body

        for request, status, connection, start in sequence:
            sock.sendall(request)
            status_line, fields, body = answer(request.startswith(b"HEAD"))
            assert status_line.startswith(f"HTTP/1.1 {status} ") and fields.get("Connection") == connection, request
            assert body.startswith(start) and (body or request.startswith(b"HEAD")), request
            assert int(fields["Content-Length"]) == (46 if start == b"" else len(body))
            dates.append(fields["Date"])
        time.sleep(1.05)  # the next answers are in another second: their Date says so
        for request in (sequence[0][0], sequence[2][0], sequence[-2][0]):  # text, HEAD, page
            sock.sendall(request)
            assert answer(request.startswith(b"HEAD"))[1]["Date"] != dates[-1], request
        sock.settimeout(0.2)
        with pytest.raises(socket.timeout):  # nothing follows the answers
            buffer += sock.recv(65536)
        assert buffer == b""


# Hostile input


HOSTILE = {
    # The target limit applies per received piece: big enough that some piece exceeds it.
    "oversize target": (b"GET /" + b"a" * 2**16 + b" HTTP/1.1\r\nHost: x\r\n\r\n", 414),
    "oversize header value": (b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"b" * 9000 + b"\r\n\r\n", 431),
    "oversize header name": (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"N" * 9000 + b": v\r\n\r\n", 431),
    "bad method": (b"G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "bad version": (b"GET / HTTP/9.Q\r\nHost: x\r\n\r\n", 400),
    "bad header token": (b"GET / HTTP/1.1\r\nHo(st: x\r\n\r\n", 400),
    "control byte in target": (b"GET /a\x01b HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "target the URL type refuses": (b"GET http://x:99999/ HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "CONNECT to a bad port": (b"CONNECT x:99999 HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "bad chunk size": (
        b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400),
    "corrupt gzip body": (
        b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\nnot gzip!!", 400),
    "body over the echo limit": (
        b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY + 1) + b"z" * (MAX_BODY + 1),
        413),
    "body cut short by end of input": (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf", 400),
    "chunked body cut short": (
        b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 400),
    "HTTP/2.0 request line": (b"GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505),
    "HTTP/3.1 request line": (b"GET / HTTP/3.1\r\nHost: x\r\n\r\n", 505),
    "unknown method": (b"BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n", 501),
    "too many headers": (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-N: v\r\n" * 200 + b"\r\n", 431),
    "head over the byte bound": (b"GET / HTTP/1.1\r\nHost: x\r\n" + b"X-Long: %s\r\n" % (b"v" * 4000) * 40 + b"\r\n", 431),
    "HTTP/1.1 without Host": (b"GET / HTTP/1.1\r\n\r\n", 400),
    "two Host lines": (b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
    "invalid Host": (b"GET / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400),
    "expectation we do not meet": (b"GET / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", 417),
}


@pytest.mark.parametrize("data, status", HOSTILE.values(), ids=HOSTILE.keys())
def test_hostile_input_is_refused_and_others_are_served(server, data, status):
    bystander = http.client.HTTPConnection("127.0.0.1", server.port, timeout=5)
    try:
        bystander.request("GET", "/")
        assert bystander.getresponse().read().startswith(b"Hello")
        with connect(server) as sock:
            sock.sendall(data)
            sock.shutdown(socket.SHUT_WR)
            reply = read_until_close(sock)
        assert reply.startswith(b"HTTP/1.1 %d " % status)
        assert b"\r\nConnection: close\r\n" in reply
        bystander.request("GET", "/?name=still")
        assert bystander.getresponse().read().startswith(b"Hello, still!")
    finally:
        bystander.close()


@pytest.mark.parametrize(
    "bad, status",
    [(b"GET / HTTP/1.1\r\nHo(st: x\r\n\r\n", 400), (b"BREW / HTTP/1.1\r\nHost: x\r\n\r\n", 501),
     (b"\x16\x03\x01\x02\x00\x01\x00\r\n\r\n", 400)],
    ids=["malformed header", "unknown method", "garbage line"],
)
def test_requests_before_a_refused_one_are_answered(server, bad, status):
    good = (b"GET /?name=first HTTP/1.1\r\nHost: x\r\n\r\n"
            b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nsecond")
    with connect(server) as sock:
        sock.sendall(good + bad)
        got = responses(sock, 3)
        assert sock.recv(1) == b""
    assert [s for s, _, _ in got] == [200, 200, status]
    assert got[0][2].startswith(b"Hello, first!") and got[1][2] == b"second"
    assert got[2][1]["Connection"] == "close"


@pytest.mark.parametrize(
    "first, second",
    [(b"GET / HTTP/1.1\r\nHost: x\r\n\r\nBIN", b" / HTTP/1.1\r\nHost: x\r\n\r\n"),
     (b"GET / HTTP/1.1\r\nHost: x\r\n", b"\r\nBREW / HTTP/1.1\r\nHost: x\r\n\r\n"),
     (b"GET / HTTP/1.1\r\nHost: x\r\n\r", b"\nBREW / HTTP/1.1\r\nHost: x\r\n\r\n")],
    ids=["method split", "head end split before the line", "inside the head end"],
)
def test_a_refused_request_line_across_two_reads(server, first, second):
    # The unknown method is told from a garbage line by the bytes of the line, which may
    # have begun in the read before the one llhttp refused.
    with connect(server) as sock:
        sock.sendall(first)
        time.sleep(0.05)
        sock.sendall(second)
        got = responses(sock, 2)
    assert [s for s, _, _ in got] == [200, 501]


SERVED = {
    "undecodable query byte": (b"GET /?name=%FF HTTP/1.1\r\nHost: x\r\n\r\n", 200, None,
                               "Hello, \ufffd!".encode()),
    "OPTIONS *": (b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, ("Allow", "GET, HEAD, POST, OPTIONS"), b""),
    "two content codings": (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip, br\r\n"
                            b"Content-Length: 3\r\n\r\nabc", 415, None, b"unsupported Content-Encoding"),
    "unknown content coding": (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: zstd\r\n"
                               b"Content-Length: 3\r\n\r\nabc", 415, None, b"unsupported Content-Encoding"),
    "Upgrade we do not offer, with a body": (
        b"POST /echo HTTP/1.1\r\nHost: x\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
        b"HTTP2-Settings: AAMAAABkAAQAoAAAAAIAAAAA\r\nContent-Length: 5\r\n\r\nhello", 200, None, b"hello"),
}


@pytest.mark.parametrize("data, status, header, reply", SERVED.values(), ids=SERVED.keys())
def test_served_requests_and_their_status(server, data, status, header, reply):
    # A request after it on the same connection shows the connection stays usable.
    with connect(server) as sock:
        sock.sendall(data + b"GET /?name=next HTTP/1.1\r\nHost: x\r\n\r\n")
        (got_status, headers, body), (next_status, _, next_body) = responses(sock, 2)
    assert got_status == status
    assert body.startswith(reply)
    if header is not None:
        assert headers[header[0]] == header[1]
    assert (next_status, next_body.split(b"!")[0]) == (200, b"Hello, next")


# HEAD: every answer to it is a head alone, whichever route or refusal gives it.
HEAD_ANSWERS = {
    "home": (b"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    "greeting": (b"HEAD /?name=Ada HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    "greeting from a cookie": (b"HEAD / HTTP/1.1\r\nHost: x\r\nCookie: name=Bob\r\n\r\n", 200),
    "HTTP/1.0": (b"HEAD / HTTP/1.0\r\n\r\n", 200),
    "echo is POST only": (b"HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n", 405),
    "echo, with a body": (b"HEAD /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nbody", 405),
    "not found": (b"HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    "WebSocket route": (b"HEAD /ws HTTP/1.1\r\nHost: x\r\n\r\n", 400),
    "WebSocket handshake by HEAD": (
        b"HEAD /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n", 400),
    "without Host": (b"HEAD / HTTP/1.1\r\n\r\n", 400),
    "two Host lines": (b"HEAD / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400),
    "invalid Host": (b"HEAD / HTTP/1.1\r\nHost: a b/c\r\n\r\n", 400),
    "HTTP/2.0": (b"HEAD / HTTP/2.0\r\nHost: x\r\n\r\n", 505),
    "expectation we do not meet": (b"HEAD / HTTP/1.1\r\nHost: x\r\nExpect: tea\r\n\r\n", 417),
    "length over the limit": (b"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY + 1), 413),
    "chunked body over the limit": (
        b"HEAD /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        + b"%x\r\n%s\r\n" % (MAX_BODY + 1, b"h" * (MAX_BODY + 1)) + b"0\r\n\r\n", 413),
    "corrupt gzip body": (
        b"HEAD /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 10\r\n\r\nnot gzip!!", 400),
    "body cut short": (b"HEAD /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf", 400),
    "chunked body cut short": (
        b"HEAD /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", 400),
}


@pytest.mark.parametrize("data, status", HEAD_ANSWERS.values(), ids=HEAD_ANSWERS.keys())
def test_head_is_answered_with_a_head_alone(server, data, status):
    """The answer's length is that of the body a GET would get; no byte of it follows."""
    with connect(server) as sock:
        sock.sendall(data)
        sock.shutdown(socket.SHUT_WR)  # the answer, then the close: nothing may come after it
        reply = read_until_close(sock)
    head, end, rest = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 %d " % status) and end
    assert rest == b"", rest[:80]
    assert int(re.search(rb"\r\nContent-Length: (\d+)", head).group(1)) > 0


def test_a_request_split_byte_by_byte(server):
    data = b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/x-slow\r\nContent-Length: 5\r\n\r\nslow!"
    with connect(server) as sock:
        for i in range(len(data)):
            sock.send(data[i:i + 1])
            time.sleep(0.002)
        ((status, headers, body),) = responses(sock, 1)
    assert (status, headers["Content-Type"], body) == (200, "text/x-slow", b"slow!")


# WebSocket


def ws_url(server) -> str:
    return f"ws://127.0.0.1:{server.port}/ws"


@needs_websockets
def test_websocket_echo(server):
    async def session():
        async with websockets.connect(ws_url(server), max_size=2 * MAX_WS_MESSAGE) as ws:
            await ws.send("héllo, text")
            assert await ws.recv() == "héllo, text"
            await ws.send(b"\x00\x01binary\xff")
            assert await ws.recv() == b"\x00\x01binary\xff"
            big = os.urandom(2**20)
            await ws.send(big)
            assert await ws.recv() == big
            await ws.send(["frag", "ment", "ed"])  # one message in three frames
            assert await ws.recv() == "fragmented"
            await asyncio.wait_for(await ws.ping(b"are you there"), 5)
            await ws.close()
            return ws.close_code

    assert asyncio.run(asyncio.wait_for(session(), 20)) == 1000


@needs_websockets
@pytest.mark.parametrize(
    "message",
    [b"x" * (MAX_WS_MESSAGE + 1), [b"y" * 2**20] * (MAX_WS_MESSAGE // 2**20 + 1)],
    ids=["one frame", "fragments"],
)
def test_websocket_message_limit(server, message):
    async def session():
        async with websockets.connect(ws_url(server), max_size=None) as ws:
            await ws.send(message)
            with pytest.raises(ConnectionClosed) as info:
                await asyncio.wait_for(ws.recv(), 5)
            return info.value.rcvd.code

    assert asyncio.run(asyncio.wait_for(session(), 20)) == 1009


@needs_websockets
@pytest.mark.parametrize(
    "message",
    [b"x" * MAX_WS_MESSAGE, [b"y" * 2**20] * (MAX_WS_MESSAGE // 2**20)],
    ids=["one frame", "fragments"],
)
def test_websocket_message_of_exactly_the_limit_is_echoed(server, message):
    async def session():
        async with websockets.connect(ws_url(server), max_size=None) as ws:
            await ws.send(message)
            return await asyncio.wait_for(ws.recv(), 10)

    got = asyncio.run(asyncio.wait_for(session(), 20))
    assert got == (message if isinstance(message, bytes) else b"".join(message))


def masked(opcode: int, payload: bytes, fin: bool = True, mask: bytes = b"\x11\x22\x33\x44") -> bytes:
    assert len(payload) < 126
    head = bytes([(0x80 if fin else 0) | opcode, 0x80 | len(payload)])
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


HANDSHAKE = (
    b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
)


def closing(code: int, reason: bytes = b"") -> bytes:
    return bytes([0x88, 2 + len(reason)]) + code.to_bytes(2, "big") + reason


@pytest.mark.parametrize(
    "frames, expected",
    [
        # Frames in the same packet as the handshake arrive through the parser's tail.
        (masked(1, b"hi") + masked(8, b"\x03\xe8"), b"\x81\x02hi" + closing(1000)),
        (masked(1, b"ab", fin=False) + masked(9, b"p") + masked(0, b"cd") + masked(8, b""),
         b"\x8a\x01p\x81\x04abcd\x88\x00"),
        (b"\x81\x02hi", closing(1002, b"client frames must be masked")),
        (masked(1, b"\xff\xfe"), closing(1007, b"text message is not UTF-8")),
        (masked(0, b"x"), closing(1002, b"continuation without a message")),
        (masked(1, b"a", fin=False) + masked(2, b"b"), closing(1002, b"new message inside a fragmented one")),
        (masked(3, b""), closing(1002, b"unknown opcode")),
        (masked(9, b"p", fin=False), closing(1002, b"bad control frame")),
        (masked(8, b"\x03\xe8\xff"), closing(1007, b"close reason is not UTF-8")),
        (masked(8, b"\x00\x05"), closing(1002, b"bad close code")),
    ],
    ids=["echo and close", "ping inside fragments", "unmasked", "bad utf-8", "stray continuation",
         "interleaved message", "unknown opcode", "fragmented ping", "bad close reason", "bad close code"],
)
def test_websocket_raw_frames(server, frames, expected):
    with connect(server) as sock:
        sock.sendall(HANDSHAKE + frames)
        reply = read_until_close(sock)
    head, _, rest = reply.partition(b"\r\n\r\n")
    assert head.startswith(b"HTTP/1.1 101 Switching Protocols\r\n")
    # The accept value for this key is the worked example of the WebSocket RFC.
    assert b"\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=" in head
    assert rest == expected


def test_websocket_after_a_pipelined_request(server):
    with connect(server) as sock:
        sock.sendall(b"GET /?name=first HTTP/1.1\r\nHost: x\r\n\r\n" + HANDSHAKE + masked(2, b"\x00") + masked(8, b""))
        reply = read_until_close(sock)
    first, _, rest = reply.partition(b"\r\n\r\n")
    assert first.startswith(b"HTTP/1.1 200 OK\r\n") and b"Connection:" not in first
    assert rest.startswith(b"Hello, first!")
    assert b"HTTP/1.1 101 Switching Protocols\r\n" in rest
    assert rest.endswith(b"\r\n\r\n\x82\x01\x00\x88\x00")


@pytest.mark.parametrize(
    "bad, good",
    [(b"Sec-WebSocket-Version: 13", b"Sec-WebSocket-Version: 8"),
     (b"dGhlIHNhbXBsZSBub25jZQ==", b"c2hvcnQ="),
     (b"Upgrade: websocket", b"Upgrade: chat"),
     (b"HTTP/1.1", b"HTTP/1.0"),
     (b"Version: 13\r\n", b"Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"),
     (b"Version: 13\r\n\r\n", b"Version: 13\r\nContent-Length: 5\r\n\r\nhello")],
    ids=["version", "short key", "protocol", "HTTP/1.0", "two keys", "with a body"],
)
def test_websocket_bad_handshake(server, bad, good):
    with connect(server) as sock:
        sock.sendall(HANDSHAKE.replace(bad, good))
        reply = read_until_close(sock)
    assert reply.startswith(b"HTTP/1.1 400 Bad Request\r\n")
    assert b"Switching Protocols" not in reply
    if good.endswith(b"Version: 8"):
        assert b"\r\nSec-WebSocket-Version: 13\r\n" in reply


# The client


class CannedServer:
    """Answers one connection with fixed bytes, then closes it."""

    def __init__(self, response: bytes) -> None:
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.request = b""
        self.thread = threading.Thread(target=self._run, args=(response,), daemon=True)
        self.thread.start()

    def _run(self, response: bytes) -> None:
        conn, _ = self.listener.accept()
        with conn:
            while b"\r\n\r\n" not in self.request:
                self.request += conn.recv(4096)
            conn.sendall(response)
        self.listener.close()


def run_client(*args) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, "-m", "examples.client", *args], cwd=ROOT, capture_output=True, timeout=15
    )


@pytest.mark.parametrize(
    "query, data, body",
    [("?name=client", None, b"Hello, client!"), ("echo", "posted text", b"posted text")],
)
def test_client_fetches_from_the_server(server, query, data, body):
    result = run_client(f"{server.url}/{query}", *(["-d", data] if data else []))
    assert result.returncode == 0, result.stderr
    head, _, rest = result.stdout.partition(b"\n\n")
    assert head.startswith(b"HTTP/1.1 200 OK\n")
    assert b"\nServer: korvel-demo\n" in head
    assert rest.startswith(body)


@pytest.mark.parametrize(
    "response",
    [
        b"HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nchunky\r\n5\r\n body\r\n0\r\n\r\n",
        b"HTTP/1.0 200 Fine\r\n\r\nchunky body until the end",
        b"HTTP/1.1 200 Fine\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n%s"
        % (len(gzip.compress(b"chunky body, zipped")), gzip.compress(b"chunky body, zipped")),
    ],
    ids=["chunked", "until end of input", "gzip"],
)
def test_client_response_framing(response):
    canned = CannedServer(response)
    result = run_client(f"http://127.0.0.1:{canned.port}/some/path?q=1")
    canned.thread.join(5)
    assert canned.request.startswith(b"GET /some/path?q=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % canned.port)
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\n\n")
    assert head.split(b"\n")[0].endswith(b" 200 Fine")
    assert body.startswith(b"chunky body")


def test_client_reports_a_refused_connection():
    with socket.create_server(("127.0.0.1", 0)) as unused:
        port = unused.getsockname()[1]
    result = run_client(f"http://127.0.0.1:{port}/")
    assert result.returncode == 1
    assert result.stderr.startswith(b"error: ")


def test_connections_are_served_with_nagle_off():
    # An answer written in pieces (a 100 Continue, then the response) must not wait for the
    # peer's delayed ACK: asyncio turns Nagle off only on sockets it knows to be TCP.
    from examples.server import listening_socket

    async def accept_one():
        sock = listening_socket("127.0.0.1", 0, reuse_port=False)
        sock.listen(1)
        accepted = asyncio.get_running_loop().create_future()

        class Accepting(asyncio.Protocol):
            def connection_made(self, transport):
                accepted.set_result(transport.get_extra_info("socket").getsockopt(
                    socket.IPPROTO_TCP, socket.TCP_NODELAY))
                transport.close()

        server = await asyncio.get_running_loop().create_server(Accepting, sock=sock)
        reader, writer = await asyncio.open_connection(*sock.getsockname())
        nodelay = await asyncio.wait_for(accepted, 5)
        writer.close()
        server.close()
        return nodelay

    assert asyncio.run(accept_one()) != 0


# Starting and stopping


def test_ctrl_c_stops_the_server(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    server = Server(tmp_path, args=(), env={"PORT": str(port)})
    assert server.port == port
    idle = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
    idle.request("GET", "/")
    idle.getresponse().read()
    started = time.monotonic()
    code, out, err = server.stop()
    assert time.monotonic() - started < 5
    assert (code, out, err) == (0, "Stopped.\n", "")
    assert idle.sock.recv(1) == b""  # open connections are closed, not left hanging
    idle.close()


# Load


WRK_SCRIPT = """
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then
    return wrk.format("POST", "/echo", {["Content-Type"] = "text/plain"}, "load test body")
  end
  return wrk.format("GET", "/?name=wrk")
end
"""


def wrk(server, script: Path, seconds: int) -> float:
    out = subprocess.run(
        ["wrk", "-t2", "-c32", f"-d{seconds}s", "-s", str(script), server.url + "/"],
        capture_output=True, text=True, timeout=seconds + 30, check=True, env=TOOL_ENV,
    ).stdout
    assert "Non-2xx" not in out and "Socket errors" not in out, out
    requests = int(re.search(r"(\d+) requests in", out).group(1))
    assert requests > 0, out
    return float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


@needs_wrk
def test_wrk_load_keeps_memory_flat(server, tmp_path, measured):
    script = tmp_path / "mix.lua"
    script.write_text(WRK_SCRIPT)
    wrk(server, script, 1)  # warm up the allocator and the caches
    first = wrk(server, script, 4)
    rss_first = server.rss()
    second = wrk(server, script, 4)
    rss_second = server.rss()
    measured.append(f"demo under wrk, 32 connections: {first:.0f} and {second:.0f} requests/s; "
                    f"server RSS {rss_first / 2**20:.1f} MiB then {rss_second / 2**20:.1f} MiB")
    if not SANITIZED:  # the sanitizer's quarantine keeps freed memory on purpose
        assert rss_second - rss_first < 4 * 2**20
