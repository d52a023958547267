"""The training run of the profile-guided build: the native modules' common work, in about
the proportions a server sees it, so that the compiler lays out and optimizes the paths that
run most. Run by `make build` against the instrumented modules; it checks what it computes,
so a training run that went wrong stops the build.

Every module is exercised, or its optimized build would lack a profile: varied requests and
responses as real clients and servers send them (bench/traffic.py: paths, cookies, agents
and ids change, so the training does not favour paths that only a repeated head takes), one
per call, pipelined and split anywhere, Content-Length, chunked and compressed bodies, an
upgrade, a few refusals, the header serializer, the mappings, the cached property and the
masking.
"""

from __future__ import annotations

import asyncio
import os
import sys
import zlib
from pathlib import Path

import brotli

from korvel import _helpers, _quillet, _ravelin, _websocket
from korvel.brooklet import EMPTY_PAYLOAD
from plurimap import CIPlurimap, CIPlurimapProxy, Plurimap, istr

ROOT = Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "examples"), str(ROOT / "bench")]

import httpserve  # noqa: E402
from common import NullTransport, read_now  # noqa: E402
from traffic import requests as varied_requests  # noqa: E402
from traffic import responses as varied_responses  # noqa: E402

SMALL = b"GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n"
TEXT = b"".join(b'{"id": %d, "name": "item %d"}\n' % (i, i) for i in range(4000))
UPGRADE = (b"GET /ws HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
REFUSED = [b"GET / HTTP/1.1\r\nBad Header\r\n\r\n", b"GET /\x01 HTTP/1.1\r\n\r\n",
           b"POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"]


def pieces(data: bytes, size: int) -> list[bytes]:
    return [data[i:i + size] for i in range(0, len(data), size)]


def chunked(body: bytes, size: int) -> bytes:
    return b"".join(b"%x\r\n%s\r\n" % (len(p), p) for p in pieces(body, size)) + b"0\r\n\r\n"


def body_request(body: bytes, encoding: str | None, framing: str) -> bytes:
    head = b"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
    if encoding:
        head += b"Content-Encoding: %s\r\n" % encoding.encode()
    if framing == "chunked":
        return head + b"Transfer-Encoding: chunked\r\n\r\n" + chunked(body, 4096)
    return head + b"Content-Length: %d\r\n\r\n" % len(body) + body


VARIED = varied_requests(1000, seed=11)
VARIED_BODIES = sum(len(r.partition(b"\r\n\r\n")[2]) for r in VARIED)


def requests() -> None:
    for _ in range(10):
        parser = _ravelin.HttpRequestParser(None, None, 2**30)
        got = 0
        for wire in VARIED:
            for message, payload in parser.feed_data(wire)[0]:
                got += len(read_now(payload))
                assert message.headers["Host"] and message.url.path
        assert got == VARIED_BODIES
        messages, _, _ = _ravelin.HttpRequestParser(None, None, 2**30).feed_data(b"".join(VARIED))
        assert len(messages) == len(VARIED)
        assert sum(len(read_now(payload)) for _, payload in messages) == VARIED_BODIES
    parser = _ravelin.HttpRequestParser(None, None, 2**30)
    for piece in pieces(b"".join(VARIED[:300]), 97):  # heads split anywhere
        parser.feed_data(piece)
    for _ in range(5000):
        (message, payload), = parser.feed_data(SMALL)[0]
        assert payload is EMPTY_PAYLOAD and message.path == "/"
    encoded = {None: TEXT, "gzip": zlib.compress(TEXT, 6, wbits=31), "deflate": zlib.compress(TEXT),
               "br": brotli.compress(TEXT)}
    for _ in range(10):
        for encoding, body in encoded.items():
            for framing in ("length", "chunked"):
                parser = _ravelin.HttpRequestParser(None, None, 2**30)
                wire = body_request(body, encoding, framing)
                messages, _, _ = parser.feed_data(wire[:1000])
                for piece in pieces(wire[1000:], 16384):
                    parser.feed_data(piece)
                assert messages[0][1].total_bytes == len(TEXT)
    parser = _ravelin.HttpRequestParser(None, None, 2**30)
    parser.feed_data(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + b"1\r\nx\r\n" * 20000 + b"0\r\n\r\n")
    for _ in range(200):
        messages, upgraded, tail = _ravelin.HttpRequestParser(None, None, 2**16).feed_data(UPGRADE + b"\x81\x80")
        assert upgraded and tail == b"\x81\x80"
    for _ in range(100):
        for wire in REFUSED:
            try:
                _ravelin.HttpRequestParser(None, None, 2**16).feed_data(wire)
            except Exception:
                pass
            else:
                raise AssertionError(f"accepted {wire!r}")


def responses() -> None:
    for chunked_bodies in (False, True):
        corpus = varied_responses(500, chunked=chunked_bodies, seed=12)
        for _ in range(5):
            parser = _ravelin.HttpResponseParser(None, None, 2**30)
            for wire, body in corpus:
                (message, payload), = parser.feed_data(wire)[0]
                assert read_now(payload) == body
            messages, _, _ = _ravelin.HttpResponseParser(None, None, 2**30).feed_data(
                b"".join(wire for wire, _ in corpus))
            assert [read_now(payload) for _, payload in messages] == [body for _, body in corpus]
    packed = zlib.compress(TEXT, 6, wbits=31)
    for _ in range(20):
        parser = _ravelin.HttpResponseParser(None, None, 2**30)
        wire = (b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
                + chunked(packed, 8192))
        messages, _, _ = parser.feed_data(wire)
        assert messages[0][1].total_bytes == len(TEXT)


def serializer_and_mappings() -> None:
    names = [istr(n) for n in ("Server", "Date", "Content-Type", "Content-Length", "Connection")]
    for i in range(20000):
        mapping = CIPlurimap()
        for name in names:
            mapping.add(name, str(i))
        view = CIPlurimapProxy(mapping)
        assert view["content-type"] == str(i) and "Upgrade" not in view
        out = _quillet._serialize_headers("HTTP/1.1 200 OK", mapping)
        assert out.endswith(b"\r\n\r\n")
        plain = Plurimap(a=1, b=2)
        plain.add("a", 3)
        assert plain.getall("a") == [1, 3]
    for _ in range(5000):
        _quillet._serialize_headers("HTTP/1.1 200 OK", {"Server": "s", "Content-Length": "5"})


def helpers_and_masking() -> None:
    class Owner:
        def __init__(self):
            self._cache = {}

        @_helpers.reify
        def value(self):
            return 1

    for _ in range(20000):
        assert Owner().value == 1
    key = os.urandom(4)
    for size in (2, 125, 1500, 65536):
        data = bytearray(os.urandom(size))
        original = bytes(data)
        for _ in range(200):
            _websocket._websocket_mask_velmar(key, data)
            _websocket._websocket_mask_velmar(key, data)
        assert data == original


async def demo() -> None:
    """The demo's own calls: its answers built and served from data_received."""
    hub = httpserve.Hub(httpserve.Settings())
    protocol = hub.protocol()
    protocol.connection_made(NullTransport())
    for i in range(20000):
        protocol.data_received(SMALL if i % 4 else b"GET /?name=n%d HTTP/1.1\r\nHost: h\r\n\r\n" % (i % 7))
    protocol.connection_lost(None)
    hub.close()


def main() -> None:
    requests()
    responses()
    serializer_and_mappings()
    helpers_and_masking()
    asyncio.run(demo())
    print("training run: done")


if __name__ == "__main__":
    main()
