"""Byte streams for message bodies, in Python: the reference the native streams are tested against."""

from __future__ import annotations

import asyncio
from collections import deque
from typing import Any, AsyncIterator, Optional

__all__ = ("StreamReader", "EmptyStreamReader", "EMPTY_PAYLOAD")


# Pieces shorter than this are copied into a growing buffer once a stream holds a few
# pieces, so that a body sent in tiny pieces costs no object per piece. Longer pieces
# are kept as they came, without a copy.
SMALL_PIECE = 512
# Pieces kept as they came before small ones are merged: a reader that keeps up with
# the parser sees the pieces as they were fed.
LOOSE_PIECES = 16


class StreamReader:
    """An asyncio byte stream fed by the HTTP parser, with HTTP chunk boundaries and flow control.

    ``protocol`` gets ``pause_reading()`` once more than ``2 * limit`` bytes are buffered and
    ``resume_reading()`` when reads bring the buffer under ``limit`` (if it has those methods);
    bytes a filter in front holds back count as buffered.
    ``timer``, when given, is a context manager entered around every wait, so that a timeout
    can cancel it. The event loop is taken when a reader has to wait (the running loop), so a
    stream can be made and fed outside a loop.

    A filter in front of the stream (a decoder) may hold input back and hand it on as readers
    drain the stream: see ``set_upstream``, ``hold`` and ``room``.
    """

    __slots__ = (
        "_protocol", "_limit", "_high", "_timer", "_loop", "_buffer", "_tail", "_offset",
        "_free", "_cursor", "_total", "_eof", "_exception", "_waiter", "_paused",
        "_splits", "_split", "_splits_at", "_last_split", "_upstream", "_held", "_input_ended",
    )

    def __init__(self, protocol: Any, limit: int, *, timer: Any = None, loop: Any = None) -> None:
        self._protocol = protocol
        self._limit = limit
        self._high = 2 * limit  # the high-water mark: the flow-control window
        self._timer = timer
        self._loop = loop
        # Pieces in order: bytes as fed, or a bytearray that small pieces were merged into.
        self._buffer: deque[Any] = deque()
        self._tail: Optional[bytearray] = None  # the last piece while small pieces go into it
        self._offset = 0  # bytes of the first piece already read (a bytes piece only)
        self._total = 0  # bytes fed since the start
        self._cursor = 0  # bytes consumed by readers since the start: the rest is buffered
        # Bytes the stream takes before pausing the protocol: the window less what is
        # buffered and what a filter in front holds back; one number to test per piece.
        self._free = self._high
        self._eof = False
        self._exception: Optional[BaseException] = None
        self._waiter: Optional[asyncio.Future[None]] = None
        self._paused = False
        # Stream positions (in fed bytes) where an HTTP chunk ended and that readers have not
        # passed yet: the first in _split (0: none), each later one as the distance from the one
        # before, in base-128 digits (low first, high bit: more follow) from _splits_at on, so
        # that a body of one-byte chunks costs a byte per chunk. _splits is None until chunked.
        self._splits: Optional[bytearray] = None
        self._split = 0
        self._splits_at = 0
        self._last_split = 0
        self._upstream: Any = None  # the filter holding input back, see set_upstream()
        self._held = 0  # bytes the filter holds back, counted for flow control
        self._input_ended = False  # the filter has the end of the body

    def __repr__(self) -> str:
        state = [f"{self._total - self._cursor} bytes"]
        if self._held:
            state.append(f"{self._held} held")
        if self._eof:
            state.append("eof")
        if self._exception is not None:
            state.append(f"exception={self._exception!r}")
        return f"<StreamReader {' '.join(state)}>"

    # Feeding (the parser side)

    def feed_data(self, data: bytes, size: int = 0) -> None:
        """Append body bytes and wake a waiting reader."""
        n = len(data)
        tail = self._tail
        # This runs for every body span: the usual case of a small piece while pieces are
        # being merged stays inline (the literal is SMALL_PIECE).
        if tail is not None and n < 512:
            tail += data
        elif n:
            self._append(data, n)
        else:
            return
        self._total += n
        free = self._free = self._free - n
        waiter = self._waiter  # _wake(), inlined
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)
        if free < 0 and not self._paused:
            self._pause()

    def _append(self, data: bytes, n: int) -> None:
        buf = self._buffer
        if n < SMALL_PIECE and len(buf) >= LOOSE_PIECES:
            self._tail = tail = bytearray(data)
            buf.append(tail)
        else:
            # Only merged pieces are bytearrays: reads tell them apart by their type.
            buf.append(data if type(data) is bytes else bytes(data))
            self._tail = None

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
        upstream = self._upstream
        if upstream is not None:
            # Nobody reads the rest: the filter can drop what it holds.
            self._upstream = None
            self._held = 0
            upstream.discard()
        # Reads raise from now on: the bytes buffered are dropped, and they no longer keep
        # the protocol paused (the parser may carry on with the connection).
        self._buffer.clear()
        self._tail = None
        self._offset = 0
        self._cursor = self._total
        self._split = self._splits_at = 0
        if self._splits:
            self._splits.clear()
        self._free = self._high
        if self._paused:
            self._resume()

    def begin_http_chunk_receiving(self) -> None:
        """Note that the body is chunked; chunk ends become visible to readchunk()."""
        if self._splits is None:
            self._splits = bytearray()

    def end_http_chunk_receiving(self) -> None:
        """Record the end of an HTTP chunk at the current stream position."""
        splits = self._splits
        if splits is None:
            raise RuntimeError("end_http_chunk_receiving() without begin_http_chunk_receiving()")
        pos = self._total
        delta = pos - self._last_split
        # A chunk without data (the zero-size last chunk) marks no new boundary.
        if not delta:
            return
        self._last_split = pos
        # One that readers have already reached (only ever the first) is reported by the next
        # readchunk() as an empty read, or passed by the next read of bytes.
        if not self._split:
            self._split = pos
        elif delta < 0x80:
            splits.append(delta)
        else:
            while delta >= 0x80:
                splits.append(delta & 0x7F | 0x80)
                delta >>= 7
            splits.append(delta)
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)

    # The filter side: a decoder in front of the stream

    def set_upstream(self, source: Any) -> None:
        """Let `source` hold input back and feed it on as readers drain the stream.

        The stream calls ``source.pull(room)`` when reads bring it under its limit, and
        ``source.pull(room, True)`` before a reader waits; the source feeds up to `room` more
        bytes (with the chunk ends and the end of the body it holds) and returns whether
        anything reached the stream. ``source.discard()`` tells it that the stream failed
        and nobody reads on. None detaches the source.
        """
        self._upstream = source
        if source is None:
            self.hold(0)

    def hold(self, nbytes: int, ended: bool = False) -> None:
        """Count `nbytes` held back by the source for flow control; `ended`: it has the end."""
        self._free += self._held - nbytes
        self._held = nbytes
        if ended:
            self._input_ended = True
        self._flow()

    def room(self) -> int:
        """Bytes the stream takes before it reaches its high-water mark."""
        return self._free + self._held

    # State

    def exception(self) -> Optional[BaseException]:
        return self._exception

    def is_eof(self) -> bool:
        """True once the parser has ended the body."""
        return self._eof or self._input_ended

    def at_eof(self) -> bool:
        """True once the body has ended and every byte has been read."""
        return self._eof and not self._buffer

    @property
    def total_bytes(self) -> int:
        """Number of body bytes fed so far."""
        return self._total

    # Flow control

    def _pause(self) -> None:
        pause = getattr(self._protocol, "pause_reading", None)
        if pause is not None:
            self._paused = True
            pause()

    def _resume(self) -> None:
        resume = getattr(self._protocol, "resume_reading", None)
        self._paused = False
        if resume is not None:
            resume()

    def _flow(self) -> None:
        if self._paused:
            if self._high - self._free < self._limit:
                self._resume()
        elif self._free < 0:
            self._pause()

    # Reading (the package side)

    def _wake(self) -> None:
        waiter = self._waiter
        if waiter is not None:
            self._waiter = None
            if not waiter.done():
                waiter.set_result(None)

    async def _wait(self, func_name: str, need: int = 0) -> None:
        """Wait for the stream to change; a source holding input back is asked first."""
        if self._waiter is not None:
            raise RuntimeError(
                f"{func_name}() called while another coroutine is already waiting for incoming data"
            )
        upstream = self._upstream
        # A reader waiting for more than the window gets what it waits for.
        if upstream is not None and upstream.pull(max(self._high, need) - self._total + self._cursor,
                                                  True):
            return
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

    def _pop_head(self, head: Any, offset: int) -> bytes:
        """Remove the first piece; the bytes of it not yet read."""
        self._buffer.popleft()
        if type(head) is bytearray:
            if head is self._tail:
                self._tail = None
            return bytes(head)
        if offset:
            self._offset = 0
            return head[offset:]
        return head

    def _cut(self, head: Any, offset: int, n: int) -> bytes:
        """Read n bytes of the first piece, fewer than it has left."""
        if type(head) is bytearray:
            if n < 4096:
                data = bytes(head[:n])  # two small copies cost less than a view
            else:
                with memoryview(head) as view:
                    data = view[:n].tobytes()
            del head[:n]  # the interpreter moves the start: no copy of the rest
            return data
        end = offset + n
        data = head[offset:end]
        if 2 * end > len(head):
            # Most of the piece is read: keep the rest alone rather than all of it.
            self._buffer[0] = head[end:]
            self._offset = 0
        else:
            self._offset = end
        return data

    def _take(self, n: int) -> bytes:
        """Remove up to n bytes (everything when n < 0) from the buffer."""
        size = self._total - self._cursor
        if n < 0 or n > size:
            n = size
        buf = self._buffer
        head = buf[0]
        offset = self._offset
        left = len(head) - offset
        if n < left:
            if n < 4096 and type(head) is bytearray:  # _cut(), inlined for readchunk()
                data = bytes(head[:n])
                del head[:n]
            else:
                data = self._cut(head, offset, n)
        else:
            data = self._pop_head(head, offset)
            if n > left:
                parts = [data]
                need = n - left
                while need:
                    head = buf[0]
                    if len(head) <= need:
                        need -= len(head)
                        parts.append(self._pop_head(head, 0))
                    else:
                        parts.append(self._cut(head, 0, need))
                        need = 0
                data = b"".join(parts)
        self._consumed(n)
        return data

    def _take_first(self) -> bytes:
        data = self._pop_head(self._buffer[0], self._offset)
        self._consumed(len(data))
        return data

    def _consumed(self, n: int) -> None:
        cursor = self._cursor = self._cursor + n
        self._free += n
        split = self._split
        if split and split <= cursor:
            self._pass_splits(cursor)
        if self._upstream is not None:
            size = self._total - cursor
            if size < self._limit:
                self._upstream.pull(self._high - size)
        if self._paused and self._high - self._free < self._limit:
            self._resume()

    def _pass_splits(self, cursor: int) -> None:
        """Drop the chunk boundaries at or before `cursor`: other reads have passed them."""
        splits = self._splits
        assert splits is not None  # boundaries are kept once a chunk end came
        if self._last_split <= cursor:
            self._split = self._splits_at = 0
            splits.clear()
            return
        at = self._splits_at
        split = self._split
        while split <= cursor:
            byte = splits[at]
            at += 1
            delta = byte & 0x7F
            shift = 7
            while byte & 0x80:
                byte = splits[at]
                at += 1
                delta |= (byte & 0x7F) << shift
                shift += 7
            split += delta
        self._split = split
        if at > 4096 and 2 * at > len(splits):
            del splits[:at]
            at = 0
        self._splits_at = at

    async def read(self, n: int = -1) -> bytes:
        """Read up to n bytes, or everything up to the end when n is negative."""
        if n == 0:
            if self._exception is not None:
                raise self._exception
            return b""
        if n < 0:
            # Taken as it comes, so that flow control and a filter in front keep going.
            parts = []
            while True:
                if self._exception is not None:
                    raise self._exception
                if self._buffer:
                    parts.append(self._take(-1))
                elif self._eof:
                    break
                else:
                    await self._wait("read")
            return parts[0] if len(parts) == 1 else b"".join(parts)
        if not self._buffer or self._exception is not None:
            await self._fill("read")
        return self._take(n) if self._buffer else b""

    async def readany(self) -> bytes:
        """Read the next piece of data as it was fed (small pieces may come merged); b"" at the end."""
        if not self._buffer or self._exception is not None:  # else no wait: no coroutine
            await self._fill("readany")
        return self._take_first() if self._buffer else b""

    async def readexactly(self, n: int) -> bytes:
        """Read exactly n bytes; IncompleteReadError if the body ends first."""
        if n < 0:
            raise ValueError("readexactly size can not be less than zero")
        while self._total - self._cursor < n and not self._eof:
            if self._exception is not None:
                raise self._exception
            await self._wait("readexactly", n)
        if self._exception is not None:
            raise self._exception
        if self._total - self._cursor < n:
            partial = self._take(-1) if self._buffer else b""
            raise asyncio.IncompleteReadError(partial, n)
        return self._take(n) if n else b""

    async def readline(self) -> bytes:
        """Read up to and including the next b"\\n" (or to the end); ValueError past the limit."""
        while True:
            if self._exception is not None:
                raise self._exception
            buf = self._buffer
            start = self._offset
            scanned = 0
            for piece in buf:
                i = piece.find(b"\n", start)
                if i >= 0:
                    return self._take(scanned + i - start + 1)
                scanned += len(piece) - start
                start = 0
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
            split = self._split
            if split:
                if split > self._cursor:
                    return self._take(split - self._cursor), True
                # Reads pass the ends they reach, so this one came once its bytes were read
                # (the last bytes of a chunk decoded before its end is known, as a gzip
                # trailer makes): it is still this chunk's end.
                self._pass_splits(self._cursor)
                return b"", True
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
    # The parser skips the call of a feed_eof declared to do nothing.
    _feed_eof_does_nothing = True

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
