"""Byte streams for message bodies: the parser pushes into them, the package reads from them."""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any, AsyncIterator, Optional

__all__ = ("StreamReader", "EmptyStreamReader", "EMPTY_PAYLOAD")


class StreamReader:
    """An asyncio byte stream fed by the HTTP parser, with HTTP chunk boundaries and flow control.

    ``protocol`` gets ``pause_reading()`` once more than ``2 * limit`` bytes are buffered and
    ``resume_reading()`` when reads bring the buffer under ``limit`` (if it has those methods).
    ``timer``, when given, is a context manager entered around every wait, so that a timeout
    can cancel it. The event loop is taken when a reader has to wait (the running loop), so a
    stream can be made and fed outside a loop.
    """

    __slots__ = (
        "_protocol", "_limit", "_timer", "_loop", "_buffer", "_size", "_cursor", "_total",
        "_eof", "_exception", "_waiter", "_paused", "_splits", "_last_split",
    )

    def __init__(self, protocol: Any, limit: int, *, timer: Any = None, loop: Any = None) -> None:
        self._protocol = protocol
        self._limit = limit
        self._timer = timer
        self._loop = loop
        self._buffer: deque[bytes] = deque()
        self._size = 0  # bytes buffered
        self._cursor = 0  # bytes consumed by readers since the start
        self._total = 0  # bytes fed since the start
        self._eof = False
        self._exception: Optional[BaseException] = None
        self._waiter: Optional[asyncio.Future[None]] = None
        self._paused = False
        # Stream positions (in fed bytes) where an HTTP chunk ended; None until chunked.
        self._splits: Optional[deque[int]] = None
        self._last_split = 0

    def __repr__(self) -> str:
        state = [f"{self._size} bytes"]
        if self._eof:
            state.append("eof")
        if self._exception is not None:
            state.append(f"exception={self._exception!r}")
        return f"<StreamReader {' '.join(state)}>"

    # Feeding (the parser side)

    def feed_data(self, data: bytes, size: int = 0) -> None:
        """Append body bytes and wake a waiting reader."""
        if not data:
            return
        n = len(data)
        self._buffer.append(data)
        self._size += n
        self._total += n
        waiter = self._waiter  # _wake(), inlined: this runs for every body span
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)
        if self._size > 2 * self._limit and not self._paused:
            pause = getattr(self._protocol, "pause_reading", None)
            if pause is not None:
                self._paused = True
                pause()

    def feed_eof(self) -> None:
        """Mark the end of the body and wake a waiting reader."""
        self._eof = True
        self._wake()

    def set_exception(self, exc: BaseException) -> None:
        """Fail the stream: every read from now on raises exc."""
        self._exception = exc
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_exception(exc)

    def begin_http_chunk_receiving(self) -> None:
        """Note that the body is chunked; chunk ends become visible to readchunk()."""
        if self._splits is None:
            self._splits = deque()

    def end_http_chunk_receiving(self) -> None:
        """Record the end of an HTTP chunk at the current stream position."""
        splits = self._splits
        if splits is None:
            raise RuntimeError("end_http_chunk_receiving() without begin_http_chunk_receiving()")
        pos = self._total
        # A chunk without data (the zero-size last chunk) marks no new boundary.
        if pos == self._last_split:
            return
        self._last_split = pos
        splits.append(pos)
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)

    # State

    def exception(self) -> Optional[BaseException]:
        return self._exception

    def is_eof(self) -> bool:
        """True once the parser has ended the body."""
        return self._eof

    def at_eof(self) -> bool:
        """True once the body has ended and every byte has been read."""
        return self._eof and not self._buffer

    @property
    def total_bytes(self) -> int:
        """Number of body bytes fed so far."""
        return self._total

    # Reading (the package side)

    def _wake(self) -> None:
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)

    async def _wait(self, func_name: str) -> None:
        if self._waiter is not None:
            raise RuntimeError(
                f"{func_name}() called while another coroutine is already waiting for incoming data"
            )
        waiter = self._waiter = asyncio.get_running_loop().create_future()
        try:
            if self._timer is not None:
                with self._timer:
                    await waiter
            else:
                await waiter
        finally:
            self._waiter = None

    async def _fill(self, func_name: str) -> None:
        """Wait until data is buffered or the body has ended; raise a stored exception."""
        while not self._buffer and not self._eof:
            if self._exception is not None:
                raise self._exception
            await self._wait(func_name)
        if self._exception is not None:
            raise self._exception

    def _take(self, n: int) -> bytes:
        """Remove up to n bytes (everything when n < 0) from the buffer."""
        buf = self._buffer
        if n < 0 or n >= self._size:
            data = buf.popleft() if len(buf) == 1 else b"".join(buf)
            buf.clear()
        else:
            parts = []
            need = n
            while need:
                head = buf[0]
                if len(head) <= need:
                    parts.append(buf.popleft())
                    need -= len(head)
                else:
                    parts.append(head[:need])
                    buf[0] = head[need:]
                    need = 0
            data = parts[0] if len(parts) == 1 else b"".join(parts)
        self._consumed(len(data))
        return data

    def _take_first(self) -> bytes:
        data = self._buffer.popleft()
        self._consumed(len(data))
        return data

    def _consumed(self, n: int) -> None:
        self._size -= n
        self._cursor += n
        splits = self._splits
        # Boundaries already passed by other reads are of no use to readchunk().
        while splits and splits[0] <= self._cursor:
            splits.popleft()
        if self._paused and self._size < self._limit:
            resume = getattr(self._protocol, "resume_reading", None)
            self._paused = False
            if resume is not None:
                resume()

    async def read(self, n: int = -1) -> bytes:
        """Read up to n bytes, or everything up to the end when n is negative."""
        if n == 0:
            if self._exception is not None:
                raise self._exception
            return b""
        if n < 0:
            while not self._eof:
                if self._exception is not None:
                    raise self._exception
                await self._wait("read")
            if self._exception is not None:
                raise self._exception
            return self._take(-1) if self._buffer else b""
        await self._fill("read")
        return self._take(n) if self._buffer else b""

    async def readany(self) -> bytes:
        """Read the next piece of data as it was fed; b"" at the end."""
        await self._fill("readany")
        return self._take_first() if self._buffer else b""

    async def readexactly(self, n: int) -> bytes:
        """Read exactly n bytes; IncompleteReadError if the body ends first."""
        if n < 0:
            raise ValueError("readexactly size can not be less than zero")
        while self._size < n and not self._eof:
            if self._exception is not None:
                raise self._exception
            await self._wait("readexactly")
        if self._exception is not None:
            raise self._exception
        if self._size < n:
            partial = self._take(-1) if self._buffer else b""
            raise asyncio.IncompleteReadError(partial, n)
        return self._take(n) if n else b""

    async def readline(self) -> bytes:
        """Read up to and including the next b"\\n" (or to the end); ValueError past the limit."""
        while True:
            if self._exception is not None:
                raise self._exception
            buf = self._buffer
            scanned = 0
            for piece in buf:
                i = piece.find(b"\n")
                if i >= 0:
                    return self._take(scanned + i + 1)
                scanned += len(piece)
            if scanned > self._limit:
                raise ValueError("Line is too long")
            if self._eof:
                return self._take(-1) if buf else b""
            await self._wait("readline")

    async def readchunk(self) -> tuple[bytes, bool]:
        """Read the next piece; the flag is True when it ends exactly at an HTTP chunk end."""
        while True:
            if self._exception is not None:
                raise self._exception
            splits = self._splits
            if splits:
                pos = splits.popleft()
                if pos > self._cursor:
                    return self._take(pos - self._cursor), True
                continue
            if self._buffer:
                return self._take_first(), False
            if self._eof:
                return b"", False
            await self._wait("readchunk")

    def __aiter__(self) -> AsyncIterator[bytes]:
        return self.iter_any()

    async def iter_any(self) -> AsyncIterator[bytes]:
        """Yield the pieces of data as they arrive, until the end."""
        while True:
            data = await self.readany()
            if not data:
                return
            yield data

    async def iter_chunks(self) -> AsyncIterator[tuple[bytes, bool]]:
        """Yield readchunk() results until the end."""
        while True:
            data, end = await self.readchunk()
            if not data and not end:
                return
            yield data, end


class EmptyStreamReader:
    """The payload of every message without a body: drops what it is fed, reads give b""."""

    __slots__ = ()
    _instance: "EmptyStreamReader"

    def __new__(cls) -> "EmptyStreamReader":
        try:
            return cls._instance
        except AttributeError:
            cls._instance = inst = object.__new__(cls)
            return inst

    def __repr__(self) -> str:
        return "<EmptyStreamReader>"

    def __reduce__(self) -> str:
        return "EMPTY_PAYLOAD"

    # Shared by every message of every connection, so feeding must never keep state.
    def feed_data(self, data: bytes, size: int = 0) -> None:
        pass

    def feed_eof(self) -> None:
        pass

    def set_exception(self, exc: BaseException) -> None:
        pass

    def begin_http_chunk_receiving(self) -> None:
        pass

    def end_http_chunk_receiving(self) -> None:
        pass

    def exception(self) -> None:
        return None

    def is_eof(self) -> bool:
        return True

    def at_eof(self) -> bool:
        return True

    @property
    def total_bytes(self) -> int:
        return 0

    async def read(self, n: int = -1) -> bytes:
        return b""

    async def readany(self) -> bytes:
        return b""

    async def readline(self) -> bytes:
        return b""

    async def readexactly(self, n: int) -> bytes:
        if n > 0:
            raise asyncio.IncompleteReadError(b"", n)
        return b""

    async def readchunk(self) -> tuple[bytes, bool]:
        return b"", False

    def __aiter__(self) -> AsyncIterator[bytes]:
        return self.iter_any()

    async def iter_any(self) -> AsyncIterator[bytes]:
        return
        yield b""  # pragma: no cover - makes this an async generator

    async def iter_chunks(self) -> AsyncIterator[tuple[bytes, bool]]:
        return
        yield b"", False  # pragma: no cover


EMPTY_PAYLOAD = EmptyStreamReader()
