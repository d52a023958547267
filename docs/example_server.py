"""A small HTTP/1.1 server on korvel's request parser and header serializer.

Routes: GET / greets ?name=... (default "world"); POST /echo sends the request body back.
Requests on one connection may be pipelined: they are answered one by one, in order.
Malformed input is answered 400 (414 or 431 for a line over its limit) after the
requests that came before it, then the connection closes. A request with
"Expect: 100-continue" gets "100 Continue" when its turn comes and its body is wanted,
or its final answer instead (413 for a declared body over the limit).

Run: python docs/example_server.py [--host HOST] [--port PORT]   (--port 0 picks a free one)
"""

from __future__ import annotations

import argparse
import asyncio
from collections.abc import Sequence
from http import HTTPStatus
from typing import Union

from korvel._helpers import reify
from korvel._quillet import _serialize_headers
from korvel._ravelin import HttpRequestParser, RawRequestMessage
from korvel.brooklet import EMPTY_PAYLOAD, EmptyStreamReader, StreamReader
from korvel.quillet import HttpVersion11
from korvel.wirefaults import BadHttpMessage, LineTooLong

LIMIT = 2**16  # a body stream pauses reading once it holds twice this many bytes
MAX_BODY = 2**20  # largest request body this server reads

Payload = Union[StreamReader, EmptyStreamReader]
Pair = tuple[RawRequestMessage, Payload]
# What the reading side hands the answering side: a request, a status to refuse the
# input with, or None at the end of the input.
Item = Union[Pair, int, None]


class Request:
    """One request: its head, its body and what is derived from them, computed once."""

    __slots__ = ("message", "body", "_cache")

    def __init__(self, message: RawRequestMessage, body: bytes) -> None:
        self.message = message
        self.body = body
        self._cache: dict[str, object] = {}  # where reify keeps its values

    @reify
    def name(self) -> str:
        """Who to greet: the query's name, else "world"."""
        return str(self.message.url.query.get("name", "world"))


TEXT = "text/plain; charset=utf-8"


def route(request: Request) -> tuple[int, str, bytes]:
    """Status, content type and body of the answer to one request."""
    method, path = request.message.method, request.message.url.path
    if path == "/" and method in ("GET", "HEAD"):
        return 200, TEXT, f"Hello, {request.name}!\n".encode()
    if path == "/echo" and method == "POST":
        return 200, request.message.headers.get("Content-Type", TEXT), request.body
    status = 405 if path in ("/", "/echo") or method == "CONNECT" else 404
    return status, TEXT, f"{HTTPStatus(status).phrase}\n".encode()


async def read_body(payload: Payload) -> bytes | None:
    """The whole body of a request, or None when it is larger than MAX_BODY."""
    parts, size = [], 0
    while chunk := await payload.readany():  # b"" at the end of the body
        size += len(chunk)
        if size > MAX_BODY:
            return None
        parts.append(chunk)
    return b"".join(parts)


CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"


def expectation(message: RawRequestMessage) -> int | None:
    """The final status that answers a request's Expect header instead of reading its body,
    or None when the body is to be read (after a 100 Continue if the client waits for one)."""
    expect = message.headers.get("Expect")
    if expect is None or message.version < HttpVersion11:  # HTTP/1.0 knows no Expect
        return None
    if expect.lower() != "100-continue":
        return 417
    length = message.headers.get("Content-Length")  # digits only: the parser checked it
    if length is not None and int(length) > MAX_BODY:
        return 413  # refused before the client sends a byte of the body
    return None


def refusal(exc: Exception) -> int:
    """The status that answers input the parser refused."""
    if isinstance(exc, LineTooLong):
        return 414 if exc.message.startswith("Status line") else 431
    return 400


def completed_before(parser: HttpRequestParser, exc: Exception) -> Sequence[Pair]:
    """The pairs that completed before a parse failure, to be answered before it."""
    if isinstance(exc, BadHttpMessage):
        return exc.messages
    # A failure of another class (the URL class refusing a request target) carries none:
    # the parser keeps them, and the failure that its next call raises hands them over.
    try:
        parser.feed_data(b"")
    except BadHttpMessage as again:
        return again.messages
    return ()


class Connection(asyncio.Protocol):
    """One connection: received bytes go to the parser, one task answers the requests."""

    def __init__(self) -> None:
        self.loop = asyncio.get_running_loop()
        # The parser hands this object to every body stream, which calls its
        # pause_reading() and resume_reading() to keep a slow reader's buffer bounded.
        self.parser = HttpRequestParser(self, self.loop, LIMIT)
        self.queue: asyncio.Queue[Item] = asyncio.Queue()
        self.transport: asyncio.Transport | None = None
        self.payload: Payload = EMPTY_PAYLOAD  # body stream of the newest request
        self.message: RawRequestMessage | None = None  # the newest request
        self.refused = False  # input after a refusal is dropped
        self.task: asyncio.Task[None] | None = None

    # --- the reading side -------------------------------------------------------------

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport
        self.task = self.loop.create_task(self.answer_in_order())

    def data_received(self, data: bytes) -> None:
        if self.refused:
            return
        try:
            messages, upgraded, tail = self.parser.feed_data(data)
        except Exception as exc:
            # The requests completed in this piece before the malformed one are answered
            # first, in order; then the refusal. A parser that failed stays failed.
            self.queue_all(completed_before(self.parser, exc))
            self.refuse(refusal(exc))
            return
        self.queue_all(messages)
        if upgraded:
            # This server switches to no other protocol. A declined Upgrade leaves HTTP in
            # place: what followed the request is the next request. A CONNECT is refused.
            # The request that asked may have come in an earlier piece: the switch comes
            # with the end of its body, so messages may be empty.
            self.parser.set_upgraded(False)
            if self.message is not None and self.message.method == "CONNECT":
                self.refused = True
            elif tail:
                self.data_received(tail)

    def eof_received(self) -> bool:
        if not self.refused:
            try:
                # A head cut short by the end of input is built and returned: there is
                # nobody left to answer it, so it is dropped.
                self.parser.feed_eof()
            except BadHttpMessage as exc:
                # The input ended inside a body; its stream never ends on its own.
                self.payload.set_exception(exc)
            self.queue.put_nowait(None)
        return True  # keep the connection open for writing until everything is answered

    def connection_lost(self, exc: Exception | None) -> None:
        if self.task is not None:
            self.task.cancel()

    def queue_all(self, pairs: Sequence[Pair]) -> None:
        for message, payload in pairs:
            self.message, self.payload = message, payload
            self.queue.put_nowait((message, payload))

    def refuse(self, status: int) -> None:
        self.refused = True
        self.queue.put_nowait(status)

    # Flow control, called by the body streams.

    def pause_reading(self) -> None:
        if self.transport is not None:
            self.transport.pause_reading()

    def resume_reading(self) -> None:
        if self.transport is not None:
            self.transport.resume_reading()

    # --- the answering side -----------------------------------------------------------

    async def answer_in_order(self) -> None:
        try:
            while True:
                item = await self.queue.get()
                if item is None:  # end of input, every request answered
                    break
                if isinstance(item, int):  # refused input, after the requests before it
                    self.refuse_with(None, item)
                    break
                message, payload = item
                refused = expectation(message)
                if refused is not None:
                    self.refuse_with(message, refused)  # the body may follow: close
                    break
                if "Expect" in message.headers and message.version >= HttpVersion11 \
                        and not payload.is_eof():
                    # A 100-continue: the client waits for this before it sends the body;
                    # now, after the answers before it, is when the body is read.
                    assert self.transport is not None
                    self.transport.write(CONTINUE)
                try:
                    body = await read_body(payload)
                except BadHttpMessage:  # broken chunking or compression, early end of input
                    self.refuse_with(message, 400)
                    break
                if body is None:
                    self.refuse_with(message, 413)
                    break
                status, content_type, answer = route(Request(message, body))
                close = message.should_close or message.method == "CONNECT"
                self.respond(message, status, content_type, answer, close)
                if close:
                    break
        finally:
            if self.transport is not None:
                self.transport.close()  # after the buffered answers are written

    def refuse_with(self, message: RawRequestMessage | None, status: int) -> None:
        self.respond(message, status, TEXT, f"{HTTPStatus(status).phrase}\n".encode(), True)

    def respond(self, message: RawRequestMessage | None, status: int, content_type: str,
                body: bytes, close: bool) -> None:
        headers = {"Content-Type": content_type, "Content-Length": str(len(body))}
        if close:
            headers["Connection"] = "close"
        elif message is not None and message.version < HttpVersion11:
            headers["Connection"] = "keep-alive"
        if message is not None and message.method == "HEAD":
            body = b""
        head = _serialize_headers(f"HTTP/1.1 {status} {HTTPStatus(status).phrase}", headers)
        assert self.transport is not None
        self.transport.writelines([head, body])


async def serve(host: str, port: int) -> None:
    server = await asyncio.get_running_loop().create_server(Connection, host, port)
    bound = server.sockets[0].getsockname()[1]
    print(f"listening on http://{host}:{bound}/", flush=True)
    async with server:
        await server.serve_forever()


def main() -> None:
    parser = argparse.ArgumentParser(description="A small HTTP/1.1 server on korvel's parser.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8080)
    args = parser.parse_args()
    try:
        asyncio.run(serve(args.host, args.port))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
