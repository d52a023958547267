"""A small HTTP/1.1 and WebSocket server built on korvel's native modules.

Routes:
  GET /      a short text page; greets ?name=... or the cookie "name"
  POST /echo the request body back (Content-Length or chunked; gzip, deflate
             and br bodies arrive decoded), with the request's content type
  GET /ws    WebSocket echo (text and binary, ping/pong, fragments, close)

Run: python examples/server.py [--host HOST] [--port PORT]. The port defaults
to $PORT, then 8080; --port 0 picks a free one. Ctrl-C stops the server.
"""

from __future__ import annotations

import argparse
import asyncio
import base64
import binascii
import email.utils
import hashlib
import os
import signal
import struct
import time
from http import HTTPStatus
from http.cookies import CookieError, SimpleCookie

from korvel._helpers import reify
from korvel._quillet import _serialize_headers
from korvel._ravelin import HttpRequestParser
from korvel._websocket import _websocket_mask_velmar
from korvel.brooklet import EMPTY_PAYLOAD, StreamReader
from korvel.wirefaults import LineTooLong

STREAM_LIMIT = 2**16  # body streams pause the socket above twice this
MAX_BODY = 4 * 2**20  # largest decoded request body echoed, in bytes
MAX_WS_MESSAGE = 4 * 2**20  # largest reassembled WebSocket message, in bytes
MAX_QUEUED = 32  # pipelined requests waiting before reading pauses
LINGER = 1.0  # seconds to drain input after an error answer, so no reset eats it

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


class Request:
    """One request: its head record, its decoded body and values derived once."""

    __slots__ = ("message", "body", "_cache")

    def __init__(self, message, body: bytes) -> None:
        self.message = message
        self.body = body
        self._cache: dict = {}

    @reify
    def query(self):
        """The parsed query string, a read-only multimap."""
        return self.message.url.query

    @reify
    def cookies(self) -> dict[str, str]:
        jar = SimpleCookie()
        for value in self.message.headers.getall("Cookie", ()):
            try:
                jar.load(value)
            except CookieError:
                pass
        return {name: morsel.value for name, morsel in jar.items()}

    @reify
    def content_type(self) -> str:
        """The media type of the body, lower-cased, without parameters."""
        value = self.message.headers.get("Content-Type", "")
        return value.partition(";")[0].strip().lower() or "application/octet-stream"


def route(request: Request) -> tuple[int, dict, bytes]:
    """Status, extra headers and body of the answer to one plain HTTP request."""
    method, path = request.message.method, request.message.url.path
    if path == "/":
        if method not in ("GET", "HEAD"):
            return answer(405, {"Allow": "GET, HEAD"})
        name = request.query.get("name") or request.cookies.get("name") or "world"
        text = f"Hello, {name}! This is the korvel demo server.\n"
        return 200, {"Content-Type": "text/plain; charset=utf-8"}, text.encode()
    if path == "/echo":
        if method != "POST":
            return answer(405, {"Allow": "POST"})
        return 200, {"Content-Type": request.content_type}, request.body
    if path == "/ws":
        return answer(400, text="expected a WebSocket handshake")
    return answer(404)


def answer(status: int, headers: dict | None = None, text: str = "") -> tuple[int, dict, bytes]:
    """A plain-text answer whose body defaults to the status phrase."""
    body = (text or HTTPStatus(status).phrase) + "\n"
    return status, {"Content-Type": "text/plain; charset=utf-8", **(headers or {})}, body.encode()


def error_status(exc: BaseException) -> int:
    """The status that answers input the parser or the body layer refused."""
    if isinstance(exc, LineTooLong):
        return 414 if exc.message.startswith("Status line") else 431
    return 400


_date = (0, "")


def http_date() -> str:
    global _date
    now = int(time.time())
    if _date[0] != now:
        _date = (now, email.utils.formatdate(now, usegmt=True))
    return _date[1]


class BodyTooLarge(Exception):
    pass


async def read_body(payload) -> bytes:
    if payload is EMPTY_PAYLOAD:
        return b""
    chunks, size = [], 0
    while chunk := await payload.readany():
        size += len(chunk)
        if size > MAX_BODY:
            raise BodyTooLarge()
        chunks.append(chunk)
    return b"".join(chunks)


def websocket_accept(message) -> str | None:
    """The Sec-WebSocket-Accept value for a valid handshake request, else None."""
    headers = message.headers
    if message.method != "GET" or not message.upgrade:
        return None
    if headers.get("Upgrade", "").lower() != "websocket":
        return None
    if headers.get("Sec-WebSocket-Version", "") != "13":
        return None
    key = headers.get("Sec-WebSocket-Key", "")
    try:
        if len(base64.b64decode(key, validate=True)) != 16:
            return None
    except binascii.Error:
        return None
    return base64.b64encode(hashlib.sha1(key.encode() + WS_GUID).digest()).decode()


class WebSocketError(Exception):
    """A peer fault that ends the WebSocket with a close code."""

    def __init__(self, code: int, reason: str) -> None:
        super().__init__(code, reason)
        self.code = code
        self.reason = reason


async def read_frame(reader) -> tuple[bool, int, bytearray]:
    """One client frame as (fin, opcode, unmasked payload)."""
    first, second = await reader.readexactly(2)
    if first & 0x70:
        raise WebSocketError(1002, "reserved bits set")
    if not second & 0x80:
        raise WebSocketError(1002, "client frames must be masked")
    fin, opcode, length = bool(first & 0x80), first & 0x0F, second & 0x7F
    if opcode >= 8 and (not fin or length > 125):
        raise WebSocketError(1002, "bad control frame")
    if length == 126:
        (length,) = struct.unpack("!H", await reader.readexactly(2))
    elif length == 127:
        (length,) = struct.unpack("!Q", await reader.readexactly(8))
    if length > MAX_WS_MESSAGE:
        raise WebSocketError(1009, "message too big")
    mask = await reader.readexactly(4)
    payload = bytearray()
    # Piecewise: one readexactly() of more than the stream's limit would wait forever
    # once the stream has paused the socket.
    while len(payload) < length:
        piece = await reader.read(length - len(payload))
        if not piece:
            raise asyncio.IncompleteReadError(bytes(payload), length)
        payload += piece
    _websocket_mask_velmar(mask, payload)
    return fin, opcode, payload


def frame(opcode: int, payload: bytes) -> list:
    """An unmasked, final server frame as pieces for writelines."""
    size = len(payload)
    if size < 126:
        head = struct.pack("!BB", 0x80 | opcode, size)
    elif size < 2**16:
        head = struct.pack("!BBH", 0x80 | opcode, 126, size)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, size)
    return [head, payload]


def close_reply(payload: bytearray) -> bytes:
    """The close frame payload answering a client's close frame."""
    if not payload:
        return b""
    if len(payload) == 1:
        raise WebSocketError(1002, "bad close frame")
    code = int.from_bytes(payload[:2], "big")
    if not (1000 <= code <= 1003 or 1007 <= code <= 1014 or 3000 <= code <= 4999):
        raise WebSocketError(1002, "bad close code")
    try:
        payload[2:].decode()
    except UnicodeDecodeError:
        raise WebSocketError(1007, "close reason is not UTF-8") from None
    return bytes(payload[:2])


class HttpProtocol(asyncio.Protocol):
    """One connection: bytes go to the request parser, one task answers in order."""

    def __init__(self, connections: set) -> None:
        self._loop = asyncio.get_running_loop()
        self._connections = connections
        self._transport = None
        self._parser = None
        self._queue: asyncio.Queue = asyncio.Queue()  # (message, payload), an error, or None at EOF
        self._payload = None  # body stream of the newest request
        self._switched = None  # the request that switched protocol (Upgrade or CONNECT)
        self._websocket = None  # stream of the bytes after the switch
        self._input_done = False  # after an error: input is drained and dropped
        self._paused: set[str] = set()
        self._write_ready = None
        self._task = None

    # Transport events

    def connection_made(self, transport) -> None:
        self._transport = transport
        self._parser = HttpRequestParser(self, self._loop, STREAM_LIMIT)
        self._connections.add(self)
        self._task = self._loop.create_task(self._serve())

    def data_received(self, data: bytes) -> None:
        if self._input_done:
            return
        if self._websocket is not None:
            self._websocket.feed_data(data, len(data))
            return
        try:
            messages, upgraded, tail = self._parser.feed_data(data)
        except Exception as exc:  # the parser's own classes, the URL's ValueError, ...
            self._input_failed(exc)
            return
        for message, payload in messages:
            self._payload = payload
            self._queue.put_nowait((message, payload))
        if upgraded:
            self._switched = messages[-1][0] if messages else None
            self._websocket = StreamReader(self, STREAM_LIMIT, loop=self._loop)
            if tail:
                self._websocket.feed_data(tail, len(tail))
        elif self._queue.qsize() >= MAX_QUEUED:
            self._pause("queue")

    def eof_received(self) -> bool:
        if self._input_done:
            return False
        if self._websocket is not None:
            self._websocket.feed_eof()
            return True
        try:
            self._parser.feed_eof()
        except Exception as exc:  # end of input inside a body
            self._input_failed(exc)
            return True
        self._queue.put_nowait(None)
        return True  # stay open to answer what arrived

    def connection_lost(self, exc) -> None:
        self._connections.discard(self)
        self._task.cancel()
        self.resume_writing()

    def _input_failed(self, exc: BaseException) -> None:
        if self._payload is not None and self._payload is not EMPTY_PAYLOAD and not self._payload.is_eof():
            self._payload.set_exception(exc)
        self._queue.put_nowait(exc)
        self._input_done = True

    # Flow control: body streams call pause_reading/resume_reading on their protocol.

    def pause_reading(self) -> None:
        self._pause("payload")

    def resume_reading(self) -> None:
        self._resume("payload")

    def _pause(self, reason: str) -> None:
        if not self._paused:
            self._transport.pause_reading()
        self._paused.add(reason)

    def _resume(self, reason: str) -> None:
        self._paused.discard(reason)
        if not self._paused:
            self._transport.resume_reading()

    def pause_writing(self) -> None:
        self._write_ready = self._loop.create_future()

    def resume_writing(self) -> None:
        if self._write_ready is not None and not self._write_ready.done():
            self._write_ready.set_result(None)
        self._write_ready = None

    async def _drain(self) -> None:
        if self._write_ready is not None:
            await self._write_ready

    # Answering

    async def _serve(self) -> None:
        try:
            while True:
                item = await self._queue.get()
                if self._queue.qsize() < MAX_QUEUED // 2:
                    self._resume("queue")
                if item is None:
                    break
                if isinstance(item, BaseException):
                    self._fail(error_status(item))
                    return
                message, payload = item
                switched = message is self._switched
                if switched and message.url.path == "/ws":
                    await self._websocket_session(message)
                    break
                try:
                    body = await read_body(payload)
                except BodyTooLarge:
                    self._fail(413)
                    return
                except Exception as exc:  # broken chunking or compression, early end of input
                    self._fail(error_status(exc))
                    return
                try:
                    status, headers, body = route(Request(message, body))
                except Exception:
                    status, headers, body = answer(500)
                # After a protocol switch the parser no longer reads HTTP: answer and close.
                keep_alive = not (message.should_close or switched)
                self._respond(message, status, headers, body, keep_alive)
                await self._drain()
                if not keep_alive:
                    break
        finally:
            if not self._input_done:
                self._transport.close()

    def _respond(self, message, status: int, headers: dict, body: bytes, keep_alive: bool) -> None:
        head = {"Server": "korvel-demo", "Date": http_date(), **headers, "Content-Length": str(len(body))}
        if not keep_alive:
            head["Connection"] = "close"
        elif message is not None and message.version < (1, 1):
            head["Connection"] = "keep-alive"
        status_line = f"HTTP/1.1 {status} {HTTPStatus(status).phrase}"
        if message is not None and message.method == "HEAD":
            body = b""
        self._transport.writelines([_serialize_headers(status_line, head), body])

    def _fail(self, status: int) -> None:
        """Answer refused input and close."""
        self._respond(None, *answer(status), keep_alive=False)
        self._linger()

    def _linger(self) -> None:
        """Close once the peer has seen our last bytes: unread input would reset the connection."""
        self._input_done = True
        self._paused.clear()
        self._transport.resume_reading()
        if self._transport.can_write_eof():
            self._transport.write_eof()
        self._loop.call_later(LINGER, self._transport.close)

    # WebSocket

    async def _websocket_session(self, message) -> None:
        accept = websocket_accept(message)
        if accept is None:
            self._fail(400)
            return
        head = {"Upgrade": "websocket", "Connection": "Upgrade", "Sec-WebSocket-Accept": accept}
        self._transport.write(_serialize_headers("HTTP/1.1 101 Switching Protocols", head))
        try:
            await self._websocket_echo(self._websocket)
        except WebSocketError as exc:
            self._transport.writelines(frame(OP_CLOSE, exc.code.to_bytes(2, "big") + exc.reason.encode()))
            self._linger()
        except asyncio.IncompleteReadError:
            pass  # the peer went away without a close frame

    async def _websocket_echo(self, reader) -> None:
        parts, size, opcode = [], 0, None  # the message being reassembled
        while True:
            fin, op, payload = await read_frame(reader)
            if op == OP_PING:
                self._transport.writelines(frame(OP_PONG, payload))
                continue
            if op == OP_PONG:
                continue
            if op == OP_CLOSE:
                self._transport.writelines(frame(OP_CLOSE, close_reply(payload)))
                return
            if op == OP_CONT:
                if opcode is None:
                    raise WebSocketError(1002, "continuation without a message")
            elif op in (OP_TEXT, OP_BINARY):
                if opcode is not None:
                    raise WebSocketError(1002, "new message inside a fragmented one")
                opcode = op
            else:
                raise WebSocketError(1002, "unknown opcode")
            size += len(payload)
            if size > MAX_WS_MESSAGE:
                raise WebSocketError(1009, "message too big")
            parts.append(payload)
            if not fin:
                continue
            data = b"".join(parts)
            if opcode == OP_TEXT:
                try:
                    data.decode()
                except UnicodeDecodeError:
                    raise WebSocketError(1007, "text message is not UTF-8") from None
            self._transport.writelines(frame(opcode, data))
            await self._drain()
            parts, size, opcode = [], 0, None

    def close(self) -> None:
        self._transport.close()


async def serve(host: str, port: int) -> None:
    loop = asyncio.get_running_loop()
    connections: set[HttpProtocol] = set()
    server = await loop.create_server(lambda: HttpProtocol(connections), host, port)
    bound = server.sockets[0].getsockname()[1]
    shown = f"[{host}]" if ":" in host else host
    print(f"Serving on http://{shown}:{bound}/ (Ctrl-C to stop)", flush=True)
    stop = asyncio.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        loop.add_signal_handler(sig, stop.set)
    await stop.wait()
    server.close()
    for connection in list(connections):
        connection.close()
    await server.wait_closed()
    print("Stopped.", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.partition("\n")[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=int(os.environ.get("PORT") or 8080))
    args = parser.parse_args()
    asyncio.run(serve(args.host, args.port))


if __name__ == "__main__":
    main()
