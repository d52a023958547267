import gzip
import os
import zlib

import brotli
import pytest

from korvel import ravelin
from korvel.ravelin import DeflateBuffer
from korvel.wirefaults import ContentEncodingError, PayloadError


class Sink:
    """Records what a DeflateBuffer hands on, as a stream would receive it."""

    def __init__(self):
        self.data = []
        self.eof = False
        self.exc = None
        self.chunk_calls = []

    def feed_data(self, data, size):
        assert size == len(data) and data
        self.data.append(data)

    def feed_eof(self):
        self.eof = True

    def set_exception(self, exc):
        self.exc = exc

    def begin_http_chunk_receiving(self):
        self.chunk_calls.append("begin")

    def end_http_chunk_receiving(self):
        self.chunk_calls.append("end")


PLAIN = b"".join(b"line %d of a compressible body\n" % i for i in range(3000)) + os.urandom(3000)


def raw_deflate(data):
    c = zlib.compressobj(wbits=-zlib.MAX_WBITS)
    return c.compress(data) + c.flush()


COMPRESSORS = {
    "gzip": gzip.compress,
    "deflate": zlib.compress,
    "deflate-raw": raw_deflate,
    "br": brotli.compress,
}


def encoding_of(kind):
    return kind.split("-")[0]


def feed(buf, body, piece):
    for i in range(0, len(body), piece):
        buf.feed_data(body[i:i + piece], len(body[i:i + piece]))


@pytest.fixture
def sink():
    return Sink()


@pytest.mark.parametrize("piece", [1, 7, 1 << 20])
@pytest.mark.parametrize("kind", list(COMPRESSORS))
def test_round_trip(sink, kind, piece):
    body = COMPRESSORS[kind](PLAIN)
    if piece == 1:
        body, plain = COMPRESSORS[kind](PLAIN[:5000]), PLAIN[:5000]
    else:
        plain = PLAIN
    buf = DeflateBuffer(sink, encoding_of(kind))
    feed(buf, body, piece)
    buf.feed_eof()
    assert b"".join(sink.data) == plain
    assert sink.eof and sink.exc is None


@pytest.mark.parametrize("kind", ["gzip", "deflate"])
def test_output_comes_in_bounded_steps(sink, kind):
    bomb = COMPRESSORS[kind](b"\0" * (ravelin.STEP * 40))
    assert len(bomb) < ravelin.STEP
    buf = DeflateBuffer(sink, kind)
    buf.feed_data(bomb, len(bomb))
    buf.feed_eof()
    assert max(len(d) for d in sink.data) <= ravelin.STEP
    assert sum(len(d) for d in sink.data) == ravelin.STEP * 40


def test_brotli_is_fed_in_slices(sink, monkeypatch):
    monkeypatch.setattr(ravelin, "BROTLI_SLICE", 16)
    body = brotli.compress(PLAIN)
    buf = DeflateBuffer(sink, "br")
    buf.feed_data(body, len(body))
    buf.feed_eof()
    assert b"".join(sink.data) == PLAIN and len(sink.data) > 1


def test_concatenated_gzip_members_form_one_body(sink):
    body = gzip.compress(b"first ") + gzip.compress(b"second")
    buf = DeflateBuffer(sink, "gzip")
    feed(buf, body, 1)
    buf.feed_eof()
    assert b"".join(sink.data) == b"first second"


@pytest.mark.parametrize("kind", list(COMPRESSORS))
def test_truncated_body(sink, kind):
    body = COMPRESSORS[kind](PLAIN)[:-20]
    buf = DeflateBuffer(sink, encoding_of(kind))
    feed(buf, body, 4096)
    with pytest.raises(ContentEncodingError, match="truncated") as info:
        buf.feed_eof()
    assert sink.exc is info.value and not sink.eof
    assert isinstance(info.value, PayloadError)


@pytest.mark.parametrize("kind, body", [
    ("gzip", b"\x1f\x8b\x08\x00garbage that is not deflate data at all......"),
    ("gzip", b"plainly not gzip"),
    ("deflate", b"\x78\x9c\xff\xff\xff\xff\xff\xff"),
    ("br", b"\xff" * 64),
])
def test_corrupt_body(sink, kind, body):
    buf = DeflateBuffer(sink, kind)
    with pytest.raises(ContentEncodingError, match=f"content-encoding: {kind}") as info:
        buf.feed_data(body, len(body))
    assert sink.exc is info.value and isinstance(info.value.__cause__, Exception)
    # The buffer stays failed.
    with pytest.raises(ContentEncodingError):
        buf.feed_data(b"more", 4)
    with pytest.raises(ContentEncodingError):
        buf.feed_eof()
    assert not sink.eof


def raw_with_zlib_like_start(plain):
    """Raw deflate opening with 0x78 0x01, a valid zlib header too: a non-final stored
    block (its unused header bits set) of one byte, then the rest. Read as zlib, the data
    after the header is a stored block whose lengths do not match."""
    return b"\x78\x01\x00\xfe\xff" + plain[:1] + raw_deflate(plain[1:])


def raw_that_reads_as_zlib_too(plain):
    """As above, but read as zlib the data after the header is a stored block of 65534
    bytes, longer than the whole body: that reading fails only when the body ends."""
    assert plain[:1] == b"\x01"
    second = plain[1:100]
    stored = b"\x00" + len(second).to_bytes(2, "little") + (len(second) ^ 0xFFFF).to_bytes(2, "little")
    return b"\x78\x01\x00\xfe\xff\x01" + stored + second + raw_deflate(plain[100:])


@pytest.mark.parametrize("piece", [1, 2, 5, 7, 4096, 1 << 20])
@pytest.mark.parametrize("make, streams", [(raw_with_zlib_like_start, True),
                                           (raw_that_reads_as_zlib_too, False)])
def test_raw_deflate_starting_like_zlib(sink, make, streams, piece):
    plain = b"\x01" + PLAIN[:20000]
    body = make(plain)
    assert body[0] * 256 + body[1] == 0x7801 and (body[0] << 8 | body[1]) % 31 == 0
    buf = DeflateBuffer(sink, "deflate")
    feed(buf, body, piece)
    # Where the zlib reading fails at once, plain bytes flow before the body ends.
    assert bool(sink.data) == streams
    buf.feed_eof()
    assert sink.exc is None and sink.eof
    assert b"".join(sink.data) == plain
    assert max(len(d) for d in sink.data) <= ravelin.STEP


def test_single_byte_deflate_body_is_truncated(sink):
    buf = DeflateBuffer(sink, "deflate")
    buf.feed_data(b"\x78", 1)
    with pytest.raises(ContentEncodingError):
        buf.feed_eof()


@pytest.mark.parametrize("encoding", ["gzip", "deflate", "br"])
def test_bodiless_message_ends_without_error(sink, encoding):
    buf = DeflateBuffer(sink, encoding)
    buf.feed_data(b"", 0)
    buf.feed_eof()
    assert sink.eof and sink.exc is None and sink.data == []


def test_missing_brotli_is_reported(sink, monkeypatch):
    monkeypatch.setattr(ravelin, "brotli", None)
    buf = DeflateBuffer(sink, "br")
    with pytest.raises(ContentEncodingError, match="brotli is unavailable"):
        buf.feed_data(b"\x0b", 1)
    assert isinstance(sink.exc, ContentEncodingError)


def test_unknown_encoding_is_refused(sink):
    with pytest.raises(ValueError):
        DeflateBuffer(sink, "compress")


def test_trailing_bytes_after_stream_are_dropped(sink):
    body = zlib.compress(b"payload") + b"junk"
    buf = DeflateBuffer(sink, "deflate")
    buf.feed_data(body, len(body))
    buf.feed_data(b"more junk", 9)
    buf.feed_eof()
    assert b"".join(sink.data) == b"payload" and sink.eof


def test_chunk_calls_and_exceptions_pass_through(sink):
    buf = DeflateBuffer(sink, "gzip")
    buf.begin_http_chunk_receiving()
    buf.end_http_chunk_receiving()
    err = ValueError("x")
    buf.set_exception(err)
    assert sink.chunk_calls == ["begin", "end"] and sink.exc is err


def test_into_a_real_stream():
    import asyncio
    from korvel.brooklet import StreamReader

    stream = StreamReader(None, 2**16, loop=None)
    buf = DeflateBuffer(stream, "gzip")
    body = gzip.compress(PLAIN)
    feed(buf, body, 1000)
    buf.feed_eof()
    assert asyncio.run(stream.read()) == PLAIN
