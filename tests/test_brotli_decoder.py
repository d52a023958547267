"""korvel._brotli: the brotli stream decoder with a bound on every call's output."""

import asyncio
import importlib
import os
import traceback
import types

import brotli  # only to compress
import pytest

from leakcheck import assert_no_leak, raises_each_time, requires_block_count

from korvel import _brotli, _ravelin
from korvel._brotli import Decompressor
from korvel.brooklet import StreamReader
from korvel.ravelin import DeflateBuffer

PLAIN = b"".join(b"line %d of a brotli body\n" % i for i in range(4000)) + os.urandom(5000)
PACKED = brotli.compress(PLAIN)
# 16 MiB of zeros from 0.2 KiB or so.
BOMB_SIZE = 1 << 24
BOMB = brotli.compress(bytes(BOMB_SIZE), quality=1)


def drain(d, data, bound):
    """Decode like a zlib decompression object is driven: the tail again, then no input
    while a call filled its bound. Returns the pieces."""
    pieces = []
    while True:
        piece = d.decompress(data, bound)
        pieces.append(piece)
        data = d.unconsumed_tail
        if d.eof or (not data and (bound == 0 or len(piece) < bound)):
            return pieces


@pytest.mark.parametrize("bound, piece", [
    (1, 1000), (7, 1), (4096, 1000), (65536, len(PACKED)), (0, 1), (0, len(PACKED)),
])
def test_round_trip_in_bounded_steps(bound, piece):
    d = Decompressor()
    pieces = []
    for i in range(0, len(PACKED), piece):
        pieces += drain(d, PACKED[i:i + piece], bound)
    assert b"".join(pieces) == PLAIN
    assert d.eof and d.unconsumed_tail == b"" and d.unused_data == b""
    if bound:
        assert max(map(len, pieces)) <= bound


def test_the_bound_holds_input_back_and_a_call_without_input_goes_on():
    d = Decompressor()
    first = d.decompress(BOMB, 1000)
    assert first == bytes(1000) and not d.eof
    tail = d.unconsumed_tail
    assert BOMB.endswith(tail)
    # The decoder may have taken all of the input already: calls without any go on.
    rest = drain(d, tail, 1 << 16)
    assert sum(map(len, rest)) == BOMB_SIZE - 1000 and all(p.count(0) == len(p) for p in rest)
    assert d.eof


def test_without_a_bound_everything_comes_at_once():
    d = Decompressor()
    assert d.decompress(BOMB) == bytes(BOMB_SIZE) and d.eof


def test_bytes_after_the_end_are_unused_data():
    d = Decompressor()
    assert d.decompress(PACKED + b"junk", 0) == PLAIN
    assert d.eof and d.unused_data == b"junk" and d.unconsumed_tail == b""
    assert d.decompress(b"more") == b""
    assert d.unused_data == b"junkmore"


@pytest.mark.parametrize("kind", [bytearray, memoryview, bytes])
def test_any_contiguous_buffer_is_input(kind):
    d = Decompressor()
    assert d.decompress(kind(PACKED)) == PLAIN


# Flushed prefixes: the decoder's own flush can fill its output while more is pending, and
# the input is used up by then; what it holds is still the call's output.


def flushed(*parts, **options):
    """A brotli stream flushed after each part, unfinished: the bytes to the end of each."""
    c = brotli.Compressor(**options)
    out, ends = b"", []
    for part in parts:
        out += c.process(part) + c.flush()
        ends.append(len(out))
    return out, ends


FLUSHED = {
    "zeros": (bytes(102400),),
    "text": (PLAIN[:102400],),
    "random then zeros": (os.urandom(50000) + bytes(52400),),
    "two parts": (bytes(70000), PLAIN[:60000]),
    "small window": (PLAIN[:90000],),
}
FLUSH_OPTIONS = {"small window": {"lgwin": 10}}


@pytest.fixture(params=list(FLUSHED), ids=list(FLUSHED))
def prefix(request):
    parts = FLUSHED[request.param]
    body, ends = flushed(*parts, **FLUSH_OPTIONS.get(request.param, {}))
    return parts, body, ends


def test_a_flushed_prefix_decodes_in_full_without_a_bound(prefix):
    parts, body, ends = prefix
    d = Decompressor()
    start = 0
    for part, end in zip(parts, ends):
        assert d.decompress(body[start:end]) == part
        assert d.unconsumed_tail == b"" and not d.eof
        start = end
    assert d.decompress(b"") == b""


@pytest.mark.parametrize("bound", [1000, 16384, 16385, 65536, 102399])
def test_a_bounded_call_returns_its_bound_while_more_is_pending(prefix, bound):
    parts, body, ends = prefix
    plain = b"".join(parts)
    d = Decompressor()
    got = [d.decompress(body, bound)]
    while len(got[-1]) == bound:
        got.append(d.decompress(d.unconsumed_tail, bound))
    # Every call short of the end fills its bound; the short one ends what the input holds.
    assert b"".join(got) == plain and all(len(p) == bound for p in got[:-1])
    assert d.decompress(b"", bound) == b"" and not d.eof


@pytest.mark.parametrize("limit", [1 << 10, 1 << 12, 1 << 20])
def test_a_body_stream_gets_a_flushed_prefix_without_more_input(prefix, limit):
    """The body decoder in front of a stream hands on all a flushed prefix holds, however
    the stream's window cuts it, and nothing waits for input that may never come."""
    parts, body, ends = prefix
    plain = b"".join(parts)
    stream = StreamReader(None, limit)
    buf = DeflateBuffer(stream, "br")
    buf.feed_data(body, len(body))

    async def read():
        return await asyncio.wait_for(stream.readexactly(len(plain)), 10)

    assert asyncio.run(read()) == plain
    assert not stream.is_eof()


@pytest.mark.parametrize("limit", [1 << 10, 1 << 20])
def test_chunk_ends_come_after_the_bytes_decoded_before_them(prefix, limit):
    parts, body, ends = prefix
    stream = StreamReader(None, limit)
    buf = DeflateBuffer(stream, "br")
    start = 0
    for end in ends:
        buf.begin_http_chunk_receiving()
        buf.feed_data(body[start:end], end - start)
        buf.end_http_chunk_receiving()
        start = end

    async def chunks():
        got, pos, at_ends = b"", 0, []
        while pos < sum(map(len, parts)):
            data, end = await asyncio.wait_for(stream.readchunk(), 10)
            got += data
            pos += len(data)
            if end:
                at_ends.append(pos)
        return got, at_ends

    got, at_ends = asyncio.run(chunks())
    assert got == b"".join(parts)
    assert at_ends == [sum(map(len, parts[:i + 1])) for i in range(len(parts))]


@pytest.mark.parametrize("limit", [1 << 12, 1 << 20])
def test_the_parser_hands_on_a_flushed_chunk_of_a_brotli_body(limit):
    plain = bytes(102400)
    c = brotli.Compressor()
    body, rest = c.process(plain) + c.flush(), c.finish()
    head = (b"POST /upload HTTP/1.1\r\nHost: x\r\nContent-Encoding: br\r\n"
            b"Transfer-Encoding: chunked\r\n\r\n")
    parser = _ravelin.HttpRequestParser(None, None, limit)
    messages, _, _ = parser.feed_data(head + b"%x\r\n%s\r\n" % (len(body), body))
    ((_, payload),) = messages

    async def first_chunk():
        got, ends_here = b"", False
        while not ends_here:
            data, ends_here = await asyncio.wait_for(payload.readchunk(), 10)
            assert data or ends_here
            got += data
        return got

    assert asyncio.run(first_chunk()) == plain
    parser.feed_data(b"%x\r\n%s\r\n0\r\n\r\n" % (len(rest), rest))
    assert asyncio.run(asyncio.wait_for(payload.read(), 10)) == b"" and payload.at_eof()


def test_corrupt_input_raises_and_the_decoder_stays_failed():
    d = Decompressor()
    with pytest.raises(_brotli.error) as first:
        d.decompress(b"\xff" * 64)
    assert str(first.value).startswith("corrupt stream (")
    assert traceback.extract_tb(first.value.__traceback__)[-1].name == (
        "korvel._brotli.Decompressor.decompress")
    with pytest.raises(_brotli.error) as again:
        d.decompress(PACKED)
    assert str(again.value) == str(first.value)
    assert issubclass(_brotli.error, Exception) and _brotli.error.__module__ == "korvel._brotli"


def test_truncated_input_is_not_an_error_but_never_ends():
    d = Decompressor()
    assert PLAIN.startswith(d.decompress(PACKED[:-10]))
    assert not d.eof


@pytest.mark.parametrize("call, exc, message", [
    (lambda d: d.decompress(), TypeError, "decompress() takes at least 1 positional argument (0 given)"),
    (lambda d: d.decompress(b"", 1, 2), TypeError,
     "decompress() takes at most 2 positional arguments (3 given)"),
    (lambda d: d.decompress(b"", size=1), TypeError, "decompress() got an unexpected keyword argument 'size'"),
    (lambda d: d.decompress(b"", -1), OverflowError, "can't convert negative value to size_t"),
    (lambda d: d.decompress(b"", "1"), TypeError, "an integer is required"),
    (lambda d: d.decompress("text"), TypeError, "a bytes-like object is required, not 'str'"),
    (lambda d: Decompressor(1), TypeError, "Decompressor() takes exactly 0 positional arguments (1 given)"),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(Decompressor())
    assert str(info.value) == message


def test_keywords_and_read_only_attributes():
    d = Decompressor()
    assert d.decompress(data=PACKED, max_length=10) == PLAIN[:10]
    for name in ("eof", "unconsumed_tail", "unused_data"):
        with pytest.raises(AttributeError):
            setattr(d, name, b"")
    with pytest.raises(TypeError, match="not an acceptable base type"):
        types.new_class("Sub", (Decompressor,))


def test_module_is_loaded_on_the_frame():
    first = importlib.import_module("korvel._brotli")
    assert first.__name__ == "korvel._brotli" and first.__package__ == "korvel" and first.__doc__ is None
    assert first.__file__ == first.__spec__.origin
    # Executing it again, and executing another module object: test_frame.py.


@requires_block_count
def test_no_leaks():
    def round_trip():
        d = Decompressor()
        drain(d, PACKED[:3000], 512)
        d.decompress(PACKED[3000:] + b"x")

    assert_no_leak(round_trip, calls=60)
    assert_no_leak(lambda: Decompressor().decompress(BOMB[:100], 100), calls=300)
    assert_no_leak(raises_each_time(_brotli.error, lambda: Decompressor().decompress(b"\xff" * 9)))
    assert_no_leak(raises_each_time(OverflowError, lambda: Decompressor().decompress(b"", -1)))
