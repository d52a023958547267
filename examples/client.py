"""Fetch a URL with korvel's response parser and print the response.

Run: python -m examples.client URL [-d DATA]; with -d the request is a POST
carrying DATA. Exits with 0 when a response arrived, 1 otherwise.
"""

from __future__ import annotations

import argparse
import asyncio
import sys
from typing import Any
from urllib.parse import urlsplit

from korvel._quillet import _serialize_headers
from korvel._ravelin import HttpResponseParser

STREAM_LIMIT = 2**16


class ResponseProtocol(asyncio.Protocol):
    """Feeds the connection's bytes to a response parser; `response` gets the first pair."""

    # Set by connection_made, which comes before any other event.
    _transport: asyncio.Transport
    _parser: HttpResponseParser

    def __init__(self) -> None:
        self._loop = asyncio.get_running_loop()
        self.response = self._loop.create_future()
        self._payload: Any = None

    def connection_made(self, transport) -> None:
        self._transport = transport
        self._parser = HttpResponseParser(self, self._loop, STREAM_LIMIT, read_until_eof=True)

    def data_received(self, data: bytes) -> None:
        try:
            messages, _, _ = self._parser.feed_data(data)
        except Exception as exc:
            self._failed(exc)
            return
        for message, payload in messages:
            if not self.response.done():
                self._payload = payload
                self.response.set_result((message, payload))

    def eof_received(self) -> bool:
        try:
            self._parser.feed_eof()  # ends a body that runs to the end of input
        except Exception as exc:
            self._failed(exc)
        return False

    def connection_lost(self, exc) -> None:
        if not self.response.done():
            self.response.set_exception(exc or ConnectionError("connection closed before a response"))

    def _failed(self, exc: BaseException) -> None:
        if self._payload is not None and not self._payload.is_eof():
            self._payload.set_exception(exc)
        elif not self.response.done():
            self.response.set_exception(exc)
        self._transport.close()

    # Flow control asked for by the body stream.

    def pause_reading(self) -> None:
        self._transport.pause_reading()

    def resume_reading(self) -> None:
        self._transport.resume_reading()


async def fetch(url: str, data: bytes | None) -> int:
    parts = urlsplit(url)
    if parts.scheme != "http" or not parts.hostname:
        raise ValueError(f"not an http:// URL: {url}")
    target = (parts.path or "/") + (f"?{parts.query}" if parts.query else "")
    headers = {
        "Host": parts.netloc,
        "User-Agent": "korvel-demo-client",
        "Accept-Encoding": "gzip, deflate, br",
        "Connection": "close",
    }
    if data is not None:
        headers["Content-Type"] = "text/plain; charset=utf-8"
        headers["Content-Length"] = str(len(data))
    method = "GET" if data is None else "POST"

    loop = asyncio.get_running_loop()
    transport, protocol = await loop.create_connection(ResponseProtocol, parts.hostname, parts.port or 80)
    try:
        transport.writelines([_serialize_headers(f"{method} {target} HTTP/1.1", headers), data or b""])
        message, payload = await protocol.response
        body = await payload.read()
    finally:
        transport.close()

    print(f"HTTP/{message.version.major}.{message.version.minor} {message.code} {message.reason}")
    for name, value in message.headers.items():
        print(f"{name}: {value}")
    print(flush=True)
    sys.stdout.buffer.write(body)
    sys.stdout.flush()
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("url")
    parser.add_argument("-d", "--data", help="send a POST with this body")
    args = parser.parse_args()
    try:
        return asyncio.run(fetch(args.url, None if args.data is None else args.data.encode()))
    except KeyboardInterrupt:
        return 130
    except Exception as exc:
        print(f"error: {exc!r}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
