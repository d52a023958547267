"""WebSocket for the demo server: the opening handshake check and an echo session.

The HTTP side (httpserve) hands a session the byte stream that follows the 101 answer and a
writer with write(pieces) and an awaitable drain(); this module knows nothing of HTTP beyond
the handshake headers.
"""

from __future__ import annotations

import asyncio
import base64
import binascii
import hashlib
import struct

from korvel._websocket import _websocket_mask_velmar

MAX_WS_MESSAGE = 4 * 2**20  # largest reassembled message, in bytes
MAX_WS_FRAGMENTS = 1024  # most frames one message may arrive in (empty ones included)

WS_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
OP_CONT, OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 0, 1, 2, 8, 9, 10


def wants_websocket(message) -> bool:
    """Whether a request asks to switch to WebSocket (valid or not)."""
    if not message.upgrade:
        return False
    tokens = message.headers.get("Upgrade", "").lower().replace(" ", "").split(",")
    return "websocket" in tokens


def handshake_refusal(message) -> tuple[str, dict] | None:
    """Why a WebSocket opening request cannot be accepted, with extra answer headers; None if valid."""
    headers = message.headers
    if message.method != "GET":
        return "a WebSocket handshake is a GET", {}
    if message.version < (1, 1):
        return "a WebSocket handshake needs HTTP/1.1", {}
    if headers.get("Upgrade", "").strip().lower() != "websocket":
        return "expected Upgrade: websocket", {}
    versions = headers.getall("Sec-WebSocket-Version", ())
    if len(versions) != 1 or versions[0].strip() != "13":
        return "unsupported WebSocket version", {"Sec-WebSocket-Version": "13"}
    keys = headers.getall("Sec-WebSocket-Key", ())
    if len(keys) != 1:
        return "expected one Sec-WebSocket-Key", {}
    try:
        if len(base64.b64decode(keys[0].strip(), validate=True)) != 16:
            return "bad Sec-WebSocket-Key", {}
    except binascii.Error:
        return "bad Sec-WebSocket-Key", {}
    if "Transfer-Encoding" in headers or headers.get("Content-Length", "0") != "0":
        return "a WebSocket handshake carries no body", {}
    return None


SUBPROTOCOL = "echo"  # the one subprotocol the echo route speaks


def subprotocol(message) -> str | None:
    """The subprotocol to answer with: ours when the client lists it, else none.

    A server selects one of the client's values or sends no Sec-WebSocket-Protocol at all
    (RFC 6455 4.2.2); values are compared exactly, as clients compare the answer. A client
    that listed only others then gets no subprotocol, which browsers take as a failed
    handshake: a page must offer "echo" (or none) to be served.
    """
    for value in message.headers.getall("Sec-WebSocket-Protocol", ()):
        if SUBPROTOCOL in (token.strip(" \t") for token in value.split(",")):
            return SUBPROTOCOL
    return None


def accept_value(message) -> str:
    """The Sec-WebSocket-Accept value answering a valid handshake."""
    key = message.headers["Sec-WebSocket-Key"].strip()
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


def close_frame(code: int, reason: str) -> list:
    return frame(OP_CLOSE, code.to_bytes(2, "big") + reason.encode())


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


async def echo(reader, writer) -> None:
    """Echo every message until the peer closes; WebSocketError for a peer fault.

    Every write is followed by a drain, pongs included: a peer that sends pings and never
    reads the pongs stops being read once the write buffer is full, so memory stays bounded.
    """
    parts, size, count, opcode = [], 0, 0, None  # the message being reassembled
    while True:
        fin, op, payload = await read_frame(reader)
        if op == OP_PING:
            writer.write(frame(OP_PONG, payload))
            await writer.drain()
            continue
        if op == OP_PONG:
            continue
        if op == OP_CLOSE:
            writer.write(frame(OP_CLOSE, close_reply(payload)))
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
        count += 1
        if size > MAX_WS_MESSAGE:
            raise WebSocketError(1009, "message too big")
        if count > MAX_WS_FRAGMENTS:
            raise WebSocketError(1009, "message in too many fragments")
        parts.append(payload)
        if not fin:
            continue
        data = b"".join(parts)
        if opcode == OP_TEXT:
            try:
                data.decode()
            except UnicodeDecodeError:
                raise WebSocketError(1007, "text message is not UTF-8") from None
        writer.write(frame(opcode, data))
        await writer.drain()
        parts, size, count, opcode = [], 0, 0, None
