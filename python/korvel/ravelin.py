"""Decoding of compressed message bodies (Content-Encoding gzip, deflate, br)."""

from __future__ import annotations

import zlib
from typing import Any, Optional

from .wirefaults import ContentEncodingError

try:
    import brotli
except ImportError:  # pragma: no cover - depends on the machine
    brotli = None

__all__ = ("DeflateBuffer",)

# Most plain bytes one decompression step may produce. Input that expands further is decoded
# in several steps, each handed on before the next, so no single chunk materialises at once.
STEP = 64 * 1024
# The brotli binding has no output bound per call; feeding it small input slices is the
# bound there instead (a slice can still expand far more than a zlib step).
BROTLI_SLICE = 1024

# Most body bytes held back while a "deflate" body could still be either form. Past this the
# zlib form is taken: only bodies made to read both ways stay undecided that long.
PROBE_LIMIT = 64 * 1024

ENCODINGS = ("gzip", "deflate", "br")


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
    """Sits in front of a stream, decodes the body fed to it and feeds the plain bytes on."""

    __slots__ = (
        "out", "encoding", "_decoder", "_started", "_pending", "_probe", "_error", "_done",
        "_trailing",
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
        self._error: Optional[ContentEncodingError] = None
        self._done = False  # the compressed stream has ended
        self._trailing = False  # bytes after the end are not another gzip member

    def __repr__(self) -> str:
        return f"<DeflateBuffer {self.encoding} -> {self.out!r}>"

    def _fail(self, reason: str, cause: Optional[BaseException] = None) -> None:
        exc = ContentEncodingError(f"Can not decode content-encoding: {self.encoding}: {reason}")
        exc.__cause__ = cause
        self._error = exc
        self.out.set_exception(exc)
        raise exc

    def _start(self, data: bytes) -> Optional[bytes]:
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
            wbits = self._probe.feed(data)
            return None if wbits is None else self._decided(wbits)
        else:
            if brotli is None:
                self._fail("brotli is unavailable (the brotli module is not installed)")
            self._decoder = brotli.Decompressor()
        return data

    def _decided(self, wbits: int) -> bytes:
        """Ends the probe: the decoder of the form found, and the body held back so far."""
        probe = self._probe
        assert probe is not None
        self._probe = None
        self._decoder = zlib.decompressobj(wbits)
        return b"".join(probe.held)

    def feed_data(self, chunk: bytes, size: int = 0) -> None:
        """Decode a piece of the body and feed what it yields to the stream."""
        if self._error is not None:
            raise self._error
        if not chunk:
            return
        self._started = True
        if self._done:
            chunk = self._next_member(chunk)
            if chunk is None:
                return
        elif self._decoder is None:
            chunk = self._start(chunk)
            if chunk is None:
                return
        if self.encoding == "br":
            self._feed_brotli(chunk)
        else:
            self._feed_zlib(chunk)

    def _next_member(self, data: bytes) -> Optional[bytes]:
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

    def _feed_zlib(self, data: bytes) -> None:
        d = self._decoder
        out = self.out
        try:
            while True:
                plain = d.decompress(data, STEP)
                if plain:
                    out.feed_data(plain, len(plain))
                if d.eof:
                    self._done = True
                    data = self._next_member(d.unused_data)
                    if data is None:
                        return
                    d = self._decoder
                    continue
                data = d.unconsumed_tail
                # A full step may leave output pending inside the decoder even with no input.
                if not data and len(plain) < STEP:
                    return
        except zlib.error as err:
            self._fail(str(err), err)

    def _feed_brotli(self, data: bytes) -> None:
        d = self._decoder
        out = self.out
        try:
            for i in range(0, len(data), BROTLI_SLICE):
                plain = d.process(data[i:i + BROTLI_SLICE])
                if plain:
                    out.feed_data(plain, len(plain))
                if d.is_finished():
                    self._done = True
                    return
        except brotli.error as err:
            self._fail(str(err) or "corrupt stream", err)

    def feed_eof(self) -> None:
        """End the body: check that the compressed stream is complete, then end the stream."""
        if self._error is not None:
            raise self._error
        if self._started and not self._done:
            if self._probe is not None:
                self._feed_zlib(self._decided(self._probe.finish()))
            elif self._decoder is None:
                # A deflate body of a single byte is never complete.
                self._decoder = zlib.decompressobj(-zlib.MAX_WBITS)
                self._feed_zlib(self._pending)
            if not self._done:
                if self.encoding != "br":
                    try:
                        tail = self._decoder.flush()
                    except zlib.error as err:  # pragma: no cover - flush of drained input
                        self._fail(str(err), err)
                    if tail:
                        self.out.feed_data(tail, len(tail))
                    self._done = self._decoder.eof
                if not self._done:
                    self._fail("the compressed body is truncated")
        # A message without body bytes (204, 304, HEAD) ends without any check.
        self.out.feed_eof()

    def set_exception(self, exc: BaseException) -> None:
        self.out.set_exception(exc)

    def begin_http_chunk_receiving(self) -> None:
        self.out.begin_http_chunk_receiving()

    def end_http_chunk_receiving(self) -> None:
        self.out.end_http_chunk_receiving()
