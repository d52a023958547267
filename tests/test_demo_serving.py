"""The demo server's timeouts, resource bounds, workers and process handling, over sockets."""

import gzip
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_demo import (HANDSHAKE, LOOPS, MAX_BODY, ROOT, SANITIZED, TOOL_ENV, Server, connect, masked,
                       on_loop, read_until_close, responses)

from examples.wsframes import MAX_WS_FRAGMENTS  # on the path test_demo adds

QUICK = 0.6  # every timeout of the quick server, in seconds
QUICK_ARGS = ("--head-timeout", str(QUICK), "--body-timeout", str(QUICK),
              "--keep-alive-timeout", str(QUICK), "--max-connections", "6", "--body-min-rate", "10")


@pytest.fixture(scope="module", params=LOOPS)
def quick(tmp_path_factory, request):
    srv = Server(tmp_path_factory.mktemp("quick"), args=on_loop(request, *QUICK_ARGS))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


@pytest.fixture(scope="module", params=LOOPS)
def server(tmp_path_factory, request):
    srv = Server(tmp_path_factory.mktemp("demo"), args=on_loop(request))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


def wait_closed(sock: socket.socket, limit: float) -> tuple[bytes, float]:
    """Everything the server sends until it closes, and how long that took."""
    started = time.monotonic()
    sock.settimeout(limit)
    data = read_until_close(sock)
    return data, time.monotonic() - started


# Timeouts


@pytest.mark.parametrize(
    "data, reply",
    [
        (b"", b""),  # a connection that never sends
        (b"GET / HTTP/1.1\r\nHost: x\r\nX-Part", b"HTTP/1.1 408 "),
        (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", b"HTTP/1.1 408 "),
        (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", b"HTTP/1.1 408 "),
        (b"HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", b"HTTP/1.1 408 "),
    ],
    ids=["silent", "partial head", "partial body", "partial chunked body", "partial body of a HEAD"],
)
def test_stalled_connections_are_closed(quick, data, reply):
    with connect(quick) as sock:
        sock.sendall(data)
        got, took = wait_closed(sock, 10)
    assert got.startswith(reply) and (reply or got == b"")
    if data.startswith(b"HEAD "):  # its answer is a head alone
        assert got.endswith(b"\r\n\r\n") and got.count(b"\r\n\r\n") == 1
    assert QUICK * 0.8 < took < QUICK + 3


@pytest.mark.parametrize("last", [0, 1, 2, 3], ids=["one piece", "last byte apart", "last two apart",
                                                 "last three apart"])
def test_idle_keep_alive_is_closed_silently(quick, last):
    """However the head's end arrives, the connection is idle after the answer: no head
    deadline (which would answer 408) runs for a next head that has not begun."""
    head = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
    with connect(quick) as sock:
        for piece in (head[:len(head) - last], head[len(head) - last:]) if last else (head,):
            sock.sendall(piece)
            time.sleep(0.02)
        ((status, _, _),) = responses(sock, 1)
        got, took = wait_closed(sock, 10)
    assert (status, got) == (200, b"")
    assert QUICK * 0.8 < took < QUICK + 3


def test_a_slow_body_with_progress_is_not_cut(quick):
    # Each piece comes well within the body timeout; the whole takes longer than it.
    with connect(quick) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\n")
        for piece in (b"sl", b"ow", b"ly"):
            time.sleep(QUICK / 2)
            sock.sendall(piece)
        ((status, _, body),) = responses(sock, 1)
    assert (status, body) == (200, b"slowly")


def test_connections_over_the_limit_get_a_503(quick):
    held = []
    try:
        for _ in range(6):
            sock = connect(quick)
            held.append(sock)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert responses(sock, 1)[0][0] == 200  # accepted and counted
        with connect(quick) as extra:
            reply, took = wait_closed(extra, 5)
        assert reply.startswith(b"HTTP/1.1 503 Service Unavailable\r\n")
        assert b"\r\nConnection: close\r\n" in reply and took < 2
        held.pop().close()
        time.sleep(0.2)
        with connect(quick) as again:
            again.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            assert responses(again, 1)[0][0] == 200
    finally:
        for sock in held:
            sock.close()


def test_few_descriptors_give_503s_not_tracebacks(tmp_path):
    # Half the descriptors left after a margin serve connections (a connection over the
    # limit needs one too, while its 503 goes out).
    limit = 96
    srv = Server(tmp_path, args=("--port", "0", "--head-timeout", "2"),
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    held, statuses = [], []
    try:
        for _ in range(limit):
            sock = connect(srv)
            held.append(sock)
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            statuses.append(responses(sock, 1)[0][0])
    finally:
        for sock in held:
            sock.close()
    code, _, err = srv.stop()
    assert (code, err) == (0, "")
    assert statuses[0] == 200 and statuses[-1] == 503
    assert set(statuses) == {200, 503}


def test_help_documents_the_options():
    out = subprocess.run([sys.executable, str(ROOT / "examples" / "server.py"), "--help"],
                         capture_output=True, text=True, timeout=15, check=True).stdout
    for option in ("--head-timeout", "--body-timeout", "--keep-alive-timeout", "--max-connections",
                   "--workers", "--body-min-rate", "--linger-timeout", "--graceful-timeout"):
        assert re.search(rf"{option} \S+\s+\w", out), option
    assert "(default: 10.0)" in out and "(default: 1000)" in out
    assert re.search(r"\(default:\s+500\.0\)", out) and "(default: 2.0)" in out
    assert re.search(r"--loop \{auto,asyncio,uvloop\}\s+\w", out)


# Expect: 100-continue


def test_expect_100_continue_in_a_pipeline(server):
    with connect(server) as sock:
        sock.sendall(b"GET /?name=before HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n")
        # The first answer, then the interim one: read raw, as both may come in one piece.
        received = b""
        while not received.endswith(b"HTTP/1.1 100 Continue\r\n\r\n"):
            chunk = sock.recv(65536)
            assert chunk, received
            received += chunk
        first = received[: -len(b"HTTP/1.1 100 Continue\r\n\r\n")]
        assert first.startswith(b"HTTP/1.1 200 OK\r\n") and b"\r\n\r\nHello, before!" in first
        sock.sendall(b"data")
        ((status, _, body),) = responses(sock, 1)
    assert (status, body) == (200, b"data")


@pytest.mark.parametrize("line", [
    b"Expect: 100-continue", b"Expect: 100-CONTINUE", b"EXPECT: 100-Continue", b"eXpEcT: 100-cOnTiNuE",
    b"expect:   100-continue  ",
])
def test_expect_100_continue_in_any_letter_case(server, line):
    with connect(server) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n" + line + b"\r\nContent-Length: 4\r\n\r\n")
        interim = b""
        while len(interim) < len(b"HTTP/1.1 100 Continue\r\n\r\n"):
            chunk = sock.recv(65536)
            assert chunk, interim
            interim += chunk
        assert interim == b"HTTP/1.1 100 Continue\r\n\r\n"
        sock.sendall(b"data")
        ((status, _, body),) = responses(sock, 1)
    assert (status, body) == (200, b"data")


@pytest.mark.parametrize("line, status", [
    (b"EXPECT: 100-continue, tea", 417), (b"Expect: 100-continues", 417), (b"Expect: 101-CONTINUE", 417),
])
def test_other_expectations_are_refused_in_any_letter_case(server, line, status):
    with connect(server) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n" + line + b"\r\nContent-Length: 4\r\n\r\n")
        sock.shutdown(socket.SHUT_WR)
        reply = read_until_close(sock)
    assert reply.startswith(b"HTTP/1.1 %d " % status) and b"100 Continue" not in reply


NODE_UPLOAD = """
const http = require("http");
const body = Buffer.alloc(2 * 1024 * 1024, "n");
const req = http.request({host: "127.0.0.1", port: +process.argv[1], path: "/echo", method: "POST",
                          headers: {"Expect": "100-continue", "Content-Length": body.length}});
req.on("continue", () => req.end(body));
req.on("response", (res) => {
  let size = 0;
  res.on("data", (chunk) => { size += chunk.length; });
  res.on("end", () => console.log(res.statusCode, size));
});
req.on("error", (err) => { console.error(err.message); process.exit(1); });
"""


@pytest.mark.skipif(shutil.which("node") is None, reason="nodejs is not installed")
def test_node_waits_for_100_continue(server):
    # node's client sends the body only on the interim answer.
    result = subprocess.run(["node", "-e", NODE_UPLOAD, str(server.port)], capture_output=True, text=True,
                            timeout=15, env=TOOL_ENV)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"200 {2 * 2**20}\n", "")


def test_expect_with_an_oversized_length_gets_413_at_once(server):
    with connect(server, timeout=3) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                     b"Content-Length: %d\r\n\r\n" % (MAX_BODY + 1))
        reply = read_until_close(sock)
    assert reply.startswith(b"HTTP/1.1 413 Request Entity Too Large\r\n")
    assert b"100 Continue" not in reply


@pytest.fixture(scope="module")
def long_linger(tmp_path_factory):
    srv = Server(tmp_path_factory.mktemp("linger"), args=("--port", "0", "--linger-timeout", "20"))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


def test_slow_upload_over_the_limit_reads_its_413(long_linger):
    # The answer comes before the body; the rest of the body is read and dropped (for as
    # long as --linger-timeout allows), so the upload ends without a reset and the client
    # then reads the answer.
    size = MAX_BODY + 3 * 2**20
    with connect(long_linger) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        piece = b"u" * 2**16
        started = time.monotonic()
        for i in range(size // len(piece)):
            sock.sendall(piece)
            if i % 4 == 3:
                time.sleep(0.12)  # about 2 MiB/s
        sock.shutdown(socket.SHUT_WR)
        reply = read_until_close(sock)
    assert time.monotonic() - started > 2
    assert reply.startswith(b"HTTP/1.1 413 ")


# Bounds at their edge


def edge_body(mode, size):
    """Extra header lines and the body bytes of a POST /echo whose body decodes to `size`
    bytes. Compressed zeros come in one read; the others over many."""
    if mode == "length":
        plain = bytes(range(256)) * (size // 256) + b"e" * (size % 256)
        return b"Content-Length: %d\r\n" % size, plain, plain
    if mode == "chunked":
        plain = b"c" * size
        body = b"".join(b"%x\r\n%s\r\n" % (len(plain[i:i + 65536]), plain[i:i + 65536])
                        for i in range(0, size, 65536)) + b"0\r\n\r\n"
        return b"Transfer-Encoding: chunked\r\n", body, plain
    # Zeros pack into a few KiB; four letters at random into about half their size.
    plain = bytes(size) if mode == "gzip of zeros" else bytes(random.Random(size).choices(b"acgt", k=size))
    body = gzip.compress(plain, 1)
    return b"Content-Encoding: gzip\r\nContent-Length: %d\r\n" % len(body), body, plain


@pytest.mark.parametrize("over", [0, 1], ids=["the limit", "one byte over"])
@pytest.mark.parametrize("mode", ["length", "chunked", "gzip of zeros", "gzip of letters"])
def test_a_body_of_exactly_the_limit_is_echoed_one_more_byte_is_413(server, mode, over):
    lines, body, plain = edge_body(mode, MAX_BODY + over)
    with connect(server, timeout=20) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\n" + lines + b"\r\n" + body)
        if over:
            sock.shutdown(socket.SHUT_WR)
            assert read_until_close(sock).startswith(b"HTTP/1.1 413 ")
            return
        ((status, _, echoed),) = responses(sock, 1)
    assert status == 200 and echoed == plain


MAX_HEAD = 64 * 2**10  # the demo's bound on the bytes of a head


def head_of(size: int) -> bytes:
    """A GET / head of exactly `size` bytes, padded by header lines under the field limits."""
    start, end = b"GET / HTTP/1.1\r\nHost: x\r\n", b"\r\n"
    left = size - len(start) - len(end)
    count = -(-left // 8000)
    sizes = [left // count + (i < left % count) for i in range(count)]
    lines = [b"X-Pad-%02d: " % i + b"p" * (n - 12) + b"\r\n" for i, n in enumerate(sizes)]
    head = start + b"".join(lines) + end
    assert len(head) == size
    return head


@pytest.mark.parametrize("cuts", [(), (10,), (30000, 60000), (MAX_HEAD - 1,)],
                         ids=["one piece", "a short first piece", "three pieces", "a short last piece"])
@pytest.mark.parametrize("over", [0, 1], ids=["the bound", "one byte over"])
def test_a_head_of_exactly_the_bound_is_served_one_more_byte_is_431(server, cuts, over):
    head = head_of(MAX_HEAD + over)
    bounds = [0, *cuts, len(head)]
    with connect(server) as sock:
        for a, b in zip(bounds, bounds[1:]):
            sock.sendall(head[a:b])
            time.sleep(0.05)  # each piece a read of its own, as far as the server keeps up
        if over:
            reply = read_until_close(sock)
            assert reply.startswith(b"HTTP/1.1 431 ")
            return
        ((status, _, body),) = responses(sock, 1)
    assert (status, body.split(b"!")[0]) == (200, b"Hello, world")


# A peer that goes away


def test_a_reset_client_is_not_served_further(server):
    sock = connect(server)
    sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n" * 5000)
    time.sleep(0.05)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()  # a reset: linger on, zero seconds
    time.sleep(0.5)
    assert server.stderr_path.read_text() == ""
    with connect(server) as other:
        other.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        assert responses(other, 1)[0][0] == 200


# WebSocket bounds


def test_websocket_empty_fragments_count(server):
    frames = masked(1, b"a", fin=False) + masked(0, b"", fin=False) * 2000 + masked(0, b"", fin=True)
    with connect(server) as sock:
        sock.sendall(HANDSHAKE + frames)
        reply = read_until_close(sock)
    assert reply.endswith(bytes([0x88, 31]) + (1009).to_bytes(2, "big") + b"message in too many fragments")


@pytest.mark.parametrize("more", [0, 1], ids=["the most frames", "one frame more"])
def test_websocket_fragment_count_at_its_edge(server, more):
    count = MAX_WS_FRAGMENTS + more
    frames = masked(2, b"f", fin=False) + masked(0, b"f", fin=False) * (count - 2) + masked(0, b"f")
    with connect(server) as sock:
        sock.sendall(HANDSHAKE + frames + masked(8, b"\x03\xe8"))
        reply = read_until_close(sock)
    if more:
        assert reply.endswith(bytes([0x88, 31]) + (1009).to_bytes(2, "big") + b"message in too many fragments")
    else:
        assert reply.endswith(b"\x82\x7e" + count.to_bytes(2, "big") + b"f" * count + b"\x88\x02\x03\xe8")


def test_websocket_pings_unread_do_not_pile_up(server):
    ping = masked(9, b"p" * 125)
    flood = ping * (2**16 // len(ping))
    with connect(server) as sock:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2**16)
        sock.sendall(HANDSHAKE)
        time.sleep(0.2)
        rss_before = server.rss()
        sock.settimeout(0.5)
        sent, total = 0, 64 * 2**20
        try:
            while sent < total:
                sent += sock.send(flood)
        except socket.timeout:
            pass
        rss_after = server.rss()
    # The server stops reading once its pongs fill the write buffer: the flood stalls.
    assert sent < total / 4
    if not SANITIZED:  # the sanitizer's quarantine keeps freed memory on purpose
        assert rss_after - rss_before < 8 * 2**20


# Processes


def child_pids(pid: int) -> list[int]:
    path = Path(f"/proc/{pid}/task/{pid}/children")
    return [int(p) for p in path.read_text().split()] if path.exists() else []


def alive(pid: int) -> bool:
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()[0]
    except FileNotFoundError:
        return False
    return state != "Z"


def test_workers_serve_and_stop_together(tmp_path):
    srv = Server(tmp_path, args=("--port", "0", "--workers", "3"))
    workers = child_pids(srv.proc.pid)
    assert len(workers) == 3
    for _ in range(30):
        with connect(srv) as sock:
            sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            assert read_until_close(sock).startswith(b"HTTP/1.1 200 OK\r\n")
    srv.proc.send_signal(signal.SIGTERM)
    out, _ = srv.proc.communicate(timeout=15)
    assert (srv.proc.returncode, out, srv.stderr_path.read_text()) == (0, "Stopped.\n", "")
    assert not any(alive(pid) for pid in workers)


def test_a_busy_port_is_one_line(tmp_path):
    with socket.create_server(("127.0.0.1", 0)) as busy:
        port = busy.getsockname()[1]
        result = subprocess.run([sys.executable, str(ROOT / "examples" / "server.py"), "--port", str(port)],
                                capture_output=True, text=True, timeout=15)
    assert result.returncode == 1
    assert result.stderr == f"error: cannot listen on 127.0.0.1:{port}: the address is in use\n"


@pytest.mark.skipif(shutil.which("make") is None, reason="make is not installed")
# The server needs the sanitizer's runtime preloaded and make passes its environment on, but
# make itself under that preload stops on faults of its own: process handling is tested by the
# plain build.
@pytest.mark.skipif(SANITIZED, reason="make cannot run under the sanitizer's preload")
@pytest.mark.parametrize(
    "sig, group",
    [(signal.SIGTERM, False), (signal.SIGKILL, False), (signal.SIGINT, True), (signal.SIGHUP, True)],
    ids=["SIGTERM to make", "SIGKILL to make", "Ctrl-C", "hang-up"],
)
def test_make_demo_leaves_no_server_behind(sig, group):
    with socket.create_server(("127.0.0.1", 0)) as probe:
        port = probe.getsockname()[1]
    venv = Path(sys.executable).parent.parent
    # -o build: the interpreter running the tests is the one built; make only runs the demo.
    # A session of its own, as a terminal's job: Ctrl-C and a hang-up signal the whole group.
    make = subprocess.Popen(["make", "-s", "-C", str(ROOT), "-o", "build", "demo", f"PORT={port}",
                             f"VENV={venv}"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        line = make.stdout.readline()
        assert f"http://127.0.0.1:{port}/" in line, (line, make.stderr.read())
        (server_pid,) = child_pids(make.pid)
        if group:
            os.killpg(make.pid, sig)
        else:
            make.send_signal(sig)
        make.wait(10)
        deadline = time.monotonic() + 10
        while alive(server_pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(server_pid)
        if sig != signal.SIGKILL:
            assert make.stdout.read() == "Stopped.\n"
    finally:
        if make.poll() is None:
            os.killpg(make.pid, signal.SIGKILL)
        make.wait()
