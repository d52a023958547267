"""The demo server against hostile peers: compression bombs, held slots, trickled bodies,
the head deadline, refused codings, descriptor bursts, and a graceful stop."""

import asyncio
import re
import resource
import select
import signal
import socket
import time
import zlib
from pathlib import Path

import brotli
import pytest

import peakrss
from test_demo import LOOPS, MAX_BODY, Server, connect, on_loop, read_until_close, responses

from examples import httpserve  # on the path test_demo adds

# Decoded size of each bomb: far past the body limit, while the gzip and deflate forms (about
# a thousandth of it) still come with their head in one read.
BOMB_SIZE = 48 * 2**20


def compressed_zeros(coding: str, size: int) -> bytes:
    """`size` zero bytes in `coding`, made piece by piece."""
    piece = bytes(2**20)
    if coding == "br":
        enc = brotli.Compressor(quality=5)
        return b"".join(enc.process(piece) for _ in range(size // len(piece))) + enc.finish()
    enc = zlib.compressobj(9, zlib.DEFLATED, 31 if coding == "gzip" else 15)
    return b"".join(enc.compress(piece) for _ in range(size // len(piece))) + enc.flush()


@pytest.fixture(scope="module")
def bombs():
    return {coding: compressed_zeros(coding, BOMB_SIZE) for coding in ("gzip", "deflate", "br")}


def bomb_request(coding: str, body: bytes) -> bytes:
    return (b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Encoding: %s\r\nContent-Length: %d\r\n\r\n"
            % (coding.encode(), len(body)) + body)


class FakeTransport:
    """What the protocol writes, and whether it closed; reading is always on."""

    def __init__(self) -> None:
        self.out = bytearray()
        self.closing = False

    def write(self, data) -> None:
        self.out += data

    def writelines(self, pieces) -> None:
        for piece in pieces:
            self.out += piece

    def is_closing(self) -> bool:
        return self.closing

    def close(self) -> None:
        self.closing = True

    abort = close

    def can_write_eof(self) -> bool:
        return True

    def write_eof(self) -> None:
        pass

    def pause_reading(self) -> None:
        pass

    def resume_reading(self) -> None:
        pass

    def get_extra_info(self, name, default=None):
        return default


def in_process(pieces: list[bytes], settle: float = 0.05):
    """Feeds `pieces` to one connection of a fresh hub; what it wrote and its newest payload."""

    async def run():
        hub = httpserve.Hub(httpserve.Settings())
        protocol = hub.protocol()
        transport = FakeTransport()
        protocol.connection_made(transport)
        for piece in pieces:
            protocol.data_received(piece)
            await asyncio.sleep(0)
        await asyncio.sleep(settle)
        payload = protocol._payload
        hub.close()
        return bytes(transport.out), payload

    return asyncio.run(asyncio.wait_for(run(), 60))


def split(data: bytes, count: int) -> list[bytes]:
    step = -(-len(data) // count)
    return [data[i:i + step] for i in range(0, len(data), step)]


# A decoder runs ahead of the reads by at most the stream's window (twice its limit).
WINDOW = 2 * httpserve.STREAM_LIMIT


@pytest.mark.parametrize("pieces", [1, 16], ids=["one write", "in pieces"])
@pytest.mark.parametrize("coding", ["gzip", "deflate", "br"])
def test_a_bomb_decodes_no_further_than_the_limit(bombs, coding, pieces):
    out, payload = in_process(split(bomb_request(coding, bombs[coding]), pieces))
    assert out.startswith(b"HTTP/1.1 413 ")
    assert MAX_BODY < payload.total_bytes <= MAX_BODY + 2 * WINDOW


def vm_peak(pid: int) -> int:
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"VmHWM:\s+(\d+) kB", status).group(1)) * 1024


@pytest.fixture(params=LOOPS)
def fresh(tmp_path, request):
    """A server of its own, for bounds on its peak memory."""
    srv = Server(tmp_path, args=on_loop(request), env=peakrss.environment())
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


@pytest.mark.parametrize("pieces", [1, 16], ids=["one write", "in pieces"])
@pytest.mark.parametrize("coding", ["gzip", "deflate", "br"])
def test_a_bomb_gets_413_in_bounded_memory_and_others_are_served(fresh, bombs, coding, pieces):
    with connect(fresh) as warm:  # the first request's imports and caches are not the bomb's
        warm.sendall(bomb_request("gzip", zlib.compress(b"w" * 1000, wbits=31)))
        assert responses(warm, 1)[0][0] == 200
    before = vm_peak(fresh.proc.pid)
    bystander = connect(fresh, timeout=15)
    with connect(fresh, timeout=15) as sock:
        for piece in split(bomb_request(coding, bombs[coding]), pieces):
            sock.sendall(piece)
            if pieces > 1:
                time.sleep(0.01)
        bystander.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        ((status, _, _),) = responses(bystander, 1)
        bystander.close()
        sock.shutdown(socket.SHUT_WR)
        reply = read_until_close(sock)
    assert status == 200
    assert reply.startswith(b"HTTP/1.1 413 ")
    assert vm_peak(fresh.proc.pid) - before < 16 * 2**20


# The head deadline

GET = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
@pytest.fixture(scope="module", params=LOOPS)
def slow_idle(tmp_path_factory, request):
    """Short head deadline, long keep-alive: which of them closed a connection shows."""
    srv = Server(tmp_path_factory.mktemp("slow-idle"),
                 args=on_loop(request, "--head-timeout", "0.5", "--keep-alive-timeout", "30"))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


@pytest.mark.parametrize("data, answers", [
    (GET + b"G", 1),
    (GET + b"GET / HTTP/1.1\r\nHost", 1),
    (GET + GET + b"GET / HTTP/1.1\r\n", 2),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nGET /", 1),
    (GET + b"\r\n", 0),
], ids=["one byte", "a head line", "behind two requests", "behind a chunked body", "a line end alone"])
def test_the_head_deadline_starts_with_a_head_behind_a_request(slow_idle, data, answers):
    with connect(slow_idle, timeout=10) as sock:
        sock.sendall(data)
        if not answers:  # nothing of a head: the connection idles, and stays open
            assert responses(sock, 1)[0][0] == 200
            sock.settimeout(1.5)
            with pytest.raises(socket.timeout):
                sock.recv(1)
            return
        started = time.monotonic()
        got = responses(sock, answers)
        sock.settimeout(10)
        rest = read_until_close(sock)
        took = time.monotonic() - started
    assert [status for status, _, _ in got] == [200] * answers
    assert rest.startswith(b"HTTP/1.1 408 ") and took < 5


def test_time_the_server_paused_reading_is_not_the_bodys():
    async def run():
        hub = httpserve.Hub(httpserve.Settings(body_timeout=0.3, body_min_rate=1e9))
        protocol = hub.protocol()
        transport = FakeTransport()
        protocol.connection_made(transport)
        protocol.data_received(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc")
        protocol.pause_reading()  # as a full body stream does: the server reads no more
        await asyncio.sleep(1)
        while_paused = bytes(transport.out)
        protocol.resume_reading()
        await asyncio.sleep(0.1)
        just_after = bytes(transport.out)
        await asyncio.sleep(1)
        hub.close()
        return while_paused, just_after, bytes(transport.out)

    while_paused, just_after, at_last = asyncio.run(asyncio.wait_for(run(), 10))
    assert (while_paused, just_after) == (b"", b"")
    assert at_last.startswith(b"HTTP/1.1 408 ")


# Refused codings and targets

@pytest.mark.parametrize("data, status", [
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"
     b"5\r\nhello\r\n0\r\n\r\n", 501),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: GZIP,Chunked\r\n\r\n0\r\n\r\n", 501),
    (b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nzz\r\n", 400),
    (b"GET http://u:p@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n", 400),
    (b"GET http://u@a.example HTTP/1.1\r\nHost: a.example\r\n\r\n", 400),
], ids=["gzip then chunked", "in other letter case", "broken chunking", "user and password",
        "a user, no path"])
def test_codings_and_targets_refused(slow_idle, data, status):
    with connect(slow_idle) as sock:
        sock.sendall(GET + data)
        got = responses(sock, 2)
    assert [s for s, _, _ in got] == [200, status]


@pytest.mark.parametrize("target, status", [(b"http://a.example/?name=u@x", 200), (b"http://a.example/p@q", 404)])
def test_an_at_sign_after_the_authority_is_served(slow_idle, target, status):
    with connect(slow_idle) as sock:
        sock.sendall(b"GET %s HTTP/1.1\r\nHost: a.example\r\n\r\n" % target)
        ((got, _, _),) = responses(sock, 1)
    assert got == status


def test_the_parsers_refusal_of_a_transfer_coding_is_501():
    out, _ = in_process([b"POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n"])
    assert out.startswith(b"HTTP/1.1 501 ")


# Lingering after an error answer

LINGER = 0.5


def test_lingering_is_bounded_in_time_and_holds_no_slot(tmp_path):
    srv = Server(tmp_path, args=("--port", "0", "--max-connections", "3", "--linger-timeout", str(LINGER)))
    held = []
    try:
        for _ in range(3):
            sock = connect(srv)
            held.append(sock)
            sock.sendall(b"GET / HTTP/1.1\r\n\r\n")  # no Host: 400, then lingering
            assert read_until_close(sock).startswith(b"HTTP/1.1 400 ")
        started = time.monotonic()
        open_ = list(held)
        served = None
        while open_ and time.monotonic() - started < LINGER + 5:
            for sock in list(open_):
                try:
                    sock.send(b"x")  # a trickle that kept each one open
                except OSError:  # reset: the server closed it
                    open_.remove(sock)
            if served is None:
                with connect(srv) as other:
                    other.sendall(GET)
                    served = responses(other, 1)[0][0]
            time.sleep(0.1)
        took = time.monotonic() - started
    finally:
        for sock in held:
            sock.close()
        code, _, err = srv.stop()
    assert (code, err) == (0, "")
    assert served == 200
    assert not open_ and took < LINGER + 2


# The least rate of a body

@pytest.fixture(scope="module", params=LOOPS)
def rated(tmp_path_factory, request):
    srv = Server(tmp_path_factory.mktemp("rated"), args=on_loop(request, "--body-timeout", "1",
                                                                 "--body-min-rate", "100"))
    yield srv
    code, _, err = srv.stop()
    assert (code, err) == (0, "")


@pytest.mark.parametrize("piece, pause, ends", [
    (b"t", 0.1, False),  # 10 bytes/s, under the rate: cut near 1 s
    (b"f" * 50, 0.1, True),  # 500 bytes/s: 1000 bytes take 2 s, twice the body timeout
], ids=["trickled", "fast enough"])
def test_a_body_below_the_least_rate_is_cut(rated, piece, pause, ends):
    size = 1000
    with connect(rated, timeout=10) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % size)
        started = time.monotonic()
        sent = 0
        try:
            while sent < size and time.monotonic() - started < 6:
                if select.select([sock], [], [], 0)[0]:
                    break  # answered before the end
                sock.sendall(piece)
                sent += len(piece)
                time.sleep(pause)
            sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # cut while sending
        took = time.monotonic() - started
        reply = read_until_close(sock)
    if ends:
        assert reply.startswith(b"HTTP/1.1 200 ") and reply.endswith(b"f" * size)
    else:
        assert reply.startswith(b"HTTP/1.1 408 ") and took < 3


# A graceful stop

UPLOAD = 100_000
BIG = 4 * 2**20


def exits(srv, limit: float) -> tuple[int, str, str]:
    out, _ = srv.proc.communicate(timeout=limit)
    return srv.proc.returncode, out, srv.stderr_path.read_text()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_graceful_stop_answers_what_was_received(tmp_path, workers):
    srv = Server(tmp_path, args=("--port", "0", "--workers", str(workers)))
    uploads, piped = [], []
    try:
        for i in range(8):  # half of each body sent
            sock = connect(srv, timeout=15)
            sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % UPLOAD
                         + bytes([65 + i]) * (UPLOAD // 2))
            uploads.append(sock)
        idle = connect(srv)
        idle.sendall(GET)
        assert responses(idle, 1)[0][0] == 200
        for _ in range(2):  # an answer the client does not read yet, 20 requests behind it
            sock = connect(srv, timeout=15)
            sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % BIG
                         + b"b" * BIG + GET * 20)
            piped.append(sock)
        time.sleep(0.3)
        srv.proc.send_signal(signal.SIGTERM)
        idle.settimeout(3)
        assert idle.recv(1) == b""  # idle keep-alive connections are closed at once
        idle.close()
        time.sleep(0.2)
        with pytest.raises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", srv.port), timeout=2).close()
        for i, sock in enumerate(uploads):
            sock.sendall(bytes([65 + i]) * (UPLOAD - UPLOAD // 2))
        for i, sock in enumerate(uploads):
            ((status, _, body),) = responses(sock, 1)
            assert (status, body) == (200, bytes([65 + i]) * UPLOAD)
        for sock in piped:
            got = responses(sock, 21)
            assert [s for s, _, _ in got] == [200] * 21 and len(got[0][2]) == BIG
        assert exits(srv, 15) == (0, "Stopped.\n", "")
    finally:
        for sock in uploads + piped:
            sock.close()
        if srv.proc.poll() is None:
            srv.proc.kill()
            srv.proc.wait()


@pytest.mark.parametrize("workers", [1, 2])
def test_a_second_signal_stops_at_once(tmp_path, workers):
    srv = Server(tmp_path, args=("--port", "0", "--workers", str(workers), "--graceful-timeout", "30"))
    with connect(srv, timeout=10) as sock:
        sock.sendall(b"POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhalf")
        time.sleep(0.2)
        srv.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        assert srv.proc.poll() is None  # the upload holds the stop
        started = time.monotonic()
        srv.proc.send_signal(signal.SIGINT)
        code, out, err = exits(srv, 10)
        assert time.monotonic() - started < 3
        assert (code, out, err) == (0, "Stopped.\n", "")
        assert read_until_close(sock) == b""


# A burst of connections against few descriptors

def test_a_burst_past_the_descriptors_is_served_or_refused_without_log_lines(tmp_path):
    limit = 128
    srv = Server(tmp_path, args=("--port", "0", "--keep-alive-timeout", "30"),
                 preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
    held, outcomes = [], []
    try:
        for _ in range(400):  # all connected at once: the kernel queues what is not accepted yet
            sock = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            sock.sendall(GET)
            held.append(sock)
        for sock in held:
            try:
                reply = sock.recv(65536)
            except ConnectionResetError:
                reply = b"reset"
            outcomes.append(reply[:12])
    finally:
        for sock in held:
            sock.close()
    time.sleep(0.3)
    with connect(srv) as late:  # the slots are free again
        late.sendall(GET)
        late_status = responses(late, 1)[0][0]
    code, _, err = srv.stop()
    assert (code, err) == (0, "")
    assert set(outcomes) <= {b"HTTP/1.1 200", b"HTTP/1.1 503", b"reset"}
    assert outcomes.count(b"HTTP/1.1 200") >= (limit - 32) // 2
    assert late_status == 200
