"""The demo server against hostile peers: compression bombs, held slots, trickled bodies,
the head deadline, refused codings, descriptor bursts, and a graceful stop."""

import asyncio
import re
import socket
import threading
import time
import zlib
from pathlib import Path

import brotli
import pytest

import peakrss
from test_demo import MAX_BODY, SANITIZED, Server, connect, read_until_close, responses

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


@pytest.fixture
def fresh(tmp_path):
    """A server of its own, for bounds on its peak memory."""
    srv = Server(tmp_path, env=peakrss.environment())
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
