"""Decoding of compressed message bodies (Content-Encoding gzip, deflate, br)."""

from __future__ import annotations

import sys
import zlib
from typing import Any, Optional

from .brooklet import EMPTY_PAYLOAD
from .wirefaults import ContentEncodingError

try:
    from . import _brotli as brotli
except ImportError:  # pragma: no cover - a build without the native decoder
    brotli = None  # type: ignore[assignment]

__all__ = ("DeflateBuffer",)

# Most plain bytes one decompression step may produce. Input that expands further is decoded
# in several steps, each handed on before the next, so no single chunk materialises at once.
STEP = 64 * 1024
# Most compressed bytes handed to a decoder in one step. What a step's output bound leaves
# unread is copied for the next step, so the copy stays small however large the input.
# Within that, each step gets about the input the last one needed to fill its bound.
ZLIB_SLICE = 64 * 1024
BROTLI_SLICE = 64 * 1024
FIRST_SLICE = 16 * 1024
LEAST_SLICE = 1024

# Most body bytes held back while a "deflate" body could still be either form. Past this the
# zlib form is taken: only bodies made to read both ways stay undecided that long.
PROBE_LIMIT = 64 * 1024

ENCODINGS = ("gzip", "deflate", "br")

_BrotliError = brotli.error if brotli is not None else ()
_EMPTY = b""


def _is_zlib_header(b0: int, b1: int) -> bool:
    # RFC 1950: compression method 8, window size up to 32K, header check a multiple of 31.
    return b0 & 0x0F == 8 and b0 >> 4 <= 7 and (b0 << 8 | b1) % 31 == 0


def _run(decoder: Any, data: bytes) -> None:
    """Decode all of data, dropping the plain bytes, in bounded steps."""
    while True:
        plain = decoder.decompress(data, STEP)
        data = decoder.unconsumed_tail
        if decoder.eof or (not data and len(plain) < STEP):
            return


class _Probe:
    """Tells the two forms of a "deflate" body apart when its first bytes fit both.

    A zlib header is also the start of a raw stored block, whose two length fields must then
    agree: a zlib body fails that reading within its first five bytes, a raw one usually
    fails the zlib reading as soon. Both readings run, plain bytes dropped, until one fails,
    the zlib one ends with its checksum matched, or the body ends; the body is then decoded
    again from its first byte in the form that held.
    """

    __slots__ = ("held", "size", "as_zlib", "as_raw")

    def __init__(self) -> None:
        self.held: list[bytes] = []
        self.size = 0
        self.as_zlib: Any = zlib.decompressobj(zlib.MAX_WBITS)
        self.as_raw: Any = zlib.decompressobj(-zlib.MAX_WBITS)

    def feed(self, data: bytes) -> Optional[int]:
        """The wbits of the form the body has shown, or None while both still fit."""
        self.held.append(data)
        self.size += len(data)
        try:
            _run(self.as_raw, data)
        except zlib.error:
            return zlib.MAX_WBITS
        try:
            _run(self.as_zlib, data)
        except zlib.error:
            return -zlib.MAX_WBITS
        if self.as_zlib.eof or self.size > PROBE_LIMIT:
            return zlib.MAX_WBITS
        return None

    def finish(self) -> int:
        """The wbits to take at the end of the body: raw only if it alone is complete."""
        return -zlib.MAX_WBITS if self.as_raw.eof else zlib.MAX_WBITS


class DeflateBuffer:
    """Sits in front of a stream, decodes the body fed to it and feeds the plain bytes on.

    In front of a stream that lets a filter hold input back (``StreamReader.set_upstream``),
    decoding follows the reader: no more than the stream's window is decoded ahead of what was
    read. Input not decoded yet stays compressed and counts toward the stream's flow control;
    chunk ends, the end of the body and a failure reach the stream after the bytes before them.
    A fault found while the reader drains fails the stream and drops the rest of the body; one
    found inside a call of the parser is raised there, as it is when everything fed is decoded
    at once (in front of any other object). Nothing is decoded for the shared empty payload,
    which nobody reads.
    """

    __slots__ = (
        "out", "encoding", "_decoder", "_started", "_pending", "_probe", "_error", "_done",
        "_trailing",
        "_void", "_dropped", "_hooked", "_busy", "_raising", "_seg", "_carry", "_src", "_src_at",
        "_held", "_gap", "_marks", "_marks_at", "_since_mark", "_end_queued", "_exc_queued",
        "_reported", "_waiting", "_slice",
    )

    def __init__(self, out: Any, encoding: str) -> None:
        if encoding not in ENCODINGS:
            raise ValueError(f"unsupported content encoding {encoding!r}")
        self.out = out
        self.encoding = encoding
        self._decoder: Any = None
        self._started = False  # any body byte seen
        self._pending = b""  # first byte of a "deflate" body, until its form is known
        self._probe: Optional[_Probe] = None  # a "deflate" body whose start fits both forms
        self._error: Optional[ContentEncodingError] = None  # a fault raised to the parser
        self._done = False  # the compressed stream has ended
        self._trailing = False  # bytes after the end are not another gzip member
        self._void = out is EMPTY_PAYLOAD
        self._dropped = False  # the stream failed: whatever comes is dropped
        self._busy = False  # decoding: calls made meanwhile queue behind it
        self._raising = False  # decoding inside a call of the parser, which gets the faults
        # Compressed input not decoded yet, in order: the rest of the decoder's current step,
        # the piece being sliced (from _src_at on), then pieces received meanwhile.
        self._seg: Any = _EMPTY
        # A byte the last step decoded past its bound and did not hand on: the decoder may
        # hold more. Without it, the decoder holds no output for the input it has taken.
        self._carry = _EMPTY
        self._src: Any = _EMPTY
        self._src_at = 0
        self._held = bytearray()
        # Chunk ends queued behind held input: _gap input bytes (after _seg) before the first,
        # then the distances between the next ones in base-128 digits (as the stream keeps its
        # chunk ends) from _marks_at on; _since_mark bytes came after the last. -1: none.
        self._gap = -1
        self._marks = bytearray()
        self._marks_at = 0
        self._since_mark = 0
        self._end_queued = False
        self._exc_queued: Optional[BaseException] = None
        self._reported = 0  # held bytes last told to the stream
        self._waiting = False  # the stream's reader waits for more (see pull())
        self._slice = FIRST_SLICE  # compressed bytes expected to fill a step
        hook = getattr(out, "set_upstream", None)
        self._hooked = hook is not None
        if hook is not None:
            hook(self)

    def __repr__(self) -> str:
        return f"<DeflateBuffer {self.encoding} -> {self.out!r}>"

    # The parser side

    def feed_data(self, chunk: bytes, size: int = 0) -> None:
        """Decode a piece of the body (as far as the stream's window allows) and feed it on."""
        if self._error is not None:
            raise self._error
        if not chunk or self._void or self._dropped or self._exc_queued is not None:
            return
        self._started = True
        self._since_mark += len(chunk)
        if self._busy or self._src_at < len(self._src) or self._held:
            self._held += chunk
        else:
            self._src = chunk
            self._src_at = 0
        if not self._busy:
            self._run(self._room(), True)

    def feed_eof(self) -> None:
        """End the body: check that the compressed stream is complete, then end the stream."""
        if self._error is not None:
            raise self._error
        if self._dropped:
            return
        self._end_queued = True
        if self._hooked and self._backlog():
            self._reported = self._held_bytes()
            self.out.hold(self._reported, True)
        if not self._busy:
            self._run(self._room(), True)

    def set_exception(self, exc: BaseException) -> None:
        if self._dropped or not (self._busy or self._backlog()):
            self.out.set_exception(exc)
        elif self._exc_queued is None:
            self._exc_queued = exc

    def begin_http_chunk_receiving(self) -> None:
        self.out.begin_http_chunk_receiving()

    def end_http_chunk_receiving(self) -> None:
        if self._dropped:
            return
        if not (self._busy or self._backlog()):
            self.out.end_http_chunk_receiving()
            return
        if self._gap < 0:
            self._gap = self._input_left()
        elif self._since_mark:
            marks = self._marks
            delta = self._since_mark
            while delta >= 0x80:
                marks.append(delta & 0x7F | 0x80)
                delta >>= 7
            marks.append(delta)
        # else a second end at the same place, where the stream would see no new boundary
        self._since_mark = 0

    # The stream side (see StreamReader.set_upstream)

    def pull(self, room: int, waiting: bool = False) -> bool:
        """Decode up to `room` more plain bytes into the stream, with the chunk ends and the
        end that decoding passes; `waiting`: the reader can go no further with what the
        stream holds, so a failure queued after all that is decoded reaches it now. True if
        anything reached the stream."""
        if self._busy or self._dropped:
            return False
        self._waiting = waiting
        return self._run(room, False)

    def discard(self) -> None:
        """The stream failed: drop the held input and whatever comes later."""
        self._dropped = True
        self._hooked = False
        self._clear()

    # Decoding

    def _room(self) -> int:
        return self.out.room() if self._hooked else sys.maxsize

    def _input_left(self) -> int:
        """Compressed bytes after the decoder's current step."""
        return len(self._src) - self._src_at + len(self._held)

    def _held_bytes(self) -> int:
        return len(self._seg) + len(self._src) - self._src_at + len(self._held)

    def _backlog(self) -> bool:
        return bool(self._seg or self._carry or self._src_at < len(self._src) or self._held
                    or self._gap >= 0 or self._end_queued or self._exc_queued is not None)

    def _clear(self) -> None:
        self._seg = self._src = _EMPTY
        self._src_at = 0
        self._held = bytearray()
        self._carry = _EMPTY
        self._gap = -1
        self._marks = bytearray()
        self._marks_at = self._since_mark = 0
        self._end_queued = False
        self._exc_queued = None

    def _fail(self, reason: str, cause: Optional[BaseException] = None) -> None:
        exc = ContentEncodingError(f"Can not decode content-encoding: {self.encoding}: {reason}")
        exc.__cause__ = cause
        self._clear()
        if self._raising:
            self._error = exc
        self._dropped = True
        self.out.set_exception(exc)
        if self._raising:
            raise exc

    def _run(self, room: int, raising: bool) -> bool:
        self._busy = True
        self._raising = raising
        if raising:
            self._waiting = False
        try:
            return self._pump(room)
        except zlib.error as err:
            self._fail(str(err), err)
        except _BrotliError as err:
            self._fail(str(err) or "corrupt stream", err)
        except Exception as exc:
            # Raised by the stream, or by the code it runs (flow control), while the reader
            # drains it: the reader is the one to tell, after what it has read.
            if raising:
                raise
            self._clear()
            self._dropped = True
            self.out.set_exception(exc)
        finally:
            self._busy = False
        return True

    def _pump(self, room: int) -> bool:
        """Decode held input into the stream, about `room` plain bytes at most, applying the
        chunk ends, end and failure that decoding passes. True if anything reached the stream."""
        moved = False
        # In front of a stream its window is the bound: a step may fill it. Elsewhere
        # STEP bounds each piece handed on.
        step = room if self._hooked else STEP
        while not self._dropped:
            if self._seg or self._carry:
                if room <= 0:
                    break
                seg = self._seg
                if seg and len(seg) < self._slice and self._src_at < len(self._src) and self._gap:
                    # What the last step left gets the next input with it: one call per step.
                    at = self._src_at
                    k = min(self._slice - len(seg), len(self._src) - at)
                    if 0 < self._gap < k:
                        k = self._gap
                    self._seg = seg + self._src[at:at + k]
                    self._src_at = at + k
                    if self._gap > 0:
                        self._gap -= k
                room -= self._step(room if room < step else step)
                moved = True
            elif self._gap == 0:
                # Everything before this chunk end is decoded and handed on.
                self._next_mark()
                self.out.end_http_chunk_receiving()
                moved = True
            elif self._src_at < len(self._src):
                if room <= 0:
                    break
                src = self._src
                at = self._src_at
                k = len(src) - at
                if k > self._slice:
                    k = self._slice
                if 0 < self._gap < k:
                    k = self._gap
                self._seg = src if k == len(src) else src[at:at + k]
                self._src_at = at + k
                if self._gap > 0:
                    self._gap -= k
            elif self._held:
                self._src = self._held
                self._src_at = 0
                self._held = bytearray()
            elif self._end_queued:
                self._end_queued = False
                self._finish()
                moved = True
            elif self._exc_queued is not None:
                # Not while the reader still has bytes from before it to read: setting it
                # fails the stream at once.
                if self._hooked and not self._waiting:
                    break
                exc = self._exc_queued
                self._clear()
                self._dropped = True
                self.out.set_exception(exc)
                moved = True
            else:
                break
        if self._hooked:
            held = self._held_bytes()
            if held != self._reported:
                self._reported = held
                self.out.hold(held)
        return moved

    def _next_mark(self) -> None:
        marks = self._marks
        at = self._marks_at
        if at == len(marks):
            self._gap = -1
            if marks:
                self._marks = bytearray()
                self._marks_at = 0
            return
        byte = marks[at]
        at += 1
        gap = byte & 0x7F
        shift = 7
        while byte & 0x80:
            byte = marks[at]
            at += 1
            gap |= (byte & 0x7F) << shift
            shift += 7
        self._gap = gap
        if at > 4096 and 2 * at > len(marks):
            del marks[:at]
            at = 0
        self._marks_at = at

    def _step(self, limit: int) -> int:
        """One decoding step over _seg yielding at most `limit` bytes; the count handed on."""
        if self._carry and self._done:
            # The byte that ended the stream.
            head = self._carry
            self._carry = _EMPTY
            self.out.feed_data(head, 1)
            return 1
        data = self._seg
        d = self._decoder
        if d is None or self._done:
            data = self._start(data) if d is None else self._next_member(data)
            if data is None:
                self._seg = _EMPTY
                return 0
            d = self._decoder
        # A carried byte comes first; the decoder has taken all input before it.
        head = self._carry
        if head:
            limit -= 1
        plain = d.decompress(data, limit) if limit else _EMPTY
        carry = _EMPTY
        if not d.eof:
            taken = len(data)
            data = d.unconsumed_tail if limit else _EMPTY
            if plain:
                # The input that would have filled this step, and a quarter more, for the
                # next one: most steps then fill their bound in one call, leaving a short tail.
                guess = (taken - len(data)) * limit * 5 // (4 * len(plain))
                cap = BROTLI_SLICE if self.encoding == "br" else ZLIB_SLICE
                self._slice = cap if guess > cap else (LEAST_SLICE if guess < LEAST_SLICE else guess)
            if not data and len(plain) == limit:
                # The step filled its bound: one byte more tells whether the decoder holds
                # more output, so that a chunk end after this input is applied only once
                # decoding has passed it.
                carry = d.decompress(_EMPTY, 1)
        if d.eof:
            self._done = True
            data = d.unused_data
        # The state is settled before the stream sees the bytes: handing them on can run
        # code (flow control) that feeds or fails this buffer.
        self._seg = data
        self._carry = carry
        if head:
            self.out.feed_data(head, 1)
        if plain:
            self.out.feed_data(plain, len(plain))
        return len(head) + len(plain)

    def _start(self, data: Any) -> Optional[Any]:
        """Create the decoder for the first body bytes; None while more bytes are needed."""
        enc = self.encoding
        if enc == "gzip":
            self._decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        elif enc == "deflate":
            if self._probe is None:
                data = self._pending + data
                if len(data) < 2:
                    self._pending = data
                    return None
                self._pending = b""
                if not _is_zlib_header(data[0], data[1]):
                    self._decoder = zlib.decompressobj(-zlib.MAX_WBITS)
                    return data
                self._probe = _Probe()
            wbits = self._probe.feed(bytes(data))
            return None if wbits is None else self._decided(wbits)
        else:
            if brotli is None:
                self._fail("brotli is unavailable (the native decoder is not built)")
                return None
            self._decoder = brotli.Decompressor()
        return data

    def _decided(self, wbits: int) -> bytes:
        """Ends the probe: the decoder of the form found, and the body held back so far."""
        probe = self._probe
        assert probe is not None
        self._probe = None
        self._decoder = zlib.decompressobj(wbits)
        return b"".join(probe.held)

    def _next_member(self, data: Any) -> Optional[Any]:
        """After the end of the stream: data that starts another gzip member, else None.

        Several gzip members in a row form one body; any other trailing bytes are dropped.
        """
        if self.encoding != "gzip" or self._trailing:
            return None
        data = self._pending + data
        if len(data) < 2:
            self._pending = data
            return None
        self._pending = b""
        if data[:2] != b"\x1f\x8b":
            self._trailing = True
            return None
        self._done = False
        self._decoder = zlib.decompressobj(16 + zlib.MAX_WBITS)
        return data

    def _finish(self) -> None:
        """The end of the body, once everything before it is decoded."""
        if self._started and not self._done:
            if self._decoder is None:
                if self._probe is not None:
                    # Both forms still fit the whole body (at most PROBE_LIMIT bytes).
                    self._seg = self._decided(self._probe.finish())
                else:
                    # A deflate body of a single byte is never complete.
                    self._decoder = zlib.decompressobj(-zlib.MAX_WBITS)
                    self._seg, self._pending = self._pending, b""
                while self._step(STEP) and not self._done:
                    pass
            if not self._done and self.encoding != "br":
                assert self._decoder is not None  # made by the step above at the latest
                tail = self._decoder.flush()
                self._done = self._decoder.eof
                if tail:
                    self.out.feed_data(tail, len(tail))
            if not self._done:
                self._fail("the compressed body is truncated")
                return
        # A message without body bytes (204, 304, HEAD) ends without any check.
        if self._hooked:
            self._hooked = False
            self.out.set_upstream(None)
        self.out.feed_eof()
