"""Compressed bodies decoded as the reader drains the stream: bounded memory and bounded work
per call for any ratio, and chunk ends, the end and failures in their place."""

import asyncio
import gzip
import os
import struct
import subprocess
import sys
import textwrap
import tracemalloc
import zlib

import brotli  # only to compress
import pytest
from hypothesis import given, strategies as st

import peakrss
from leakcheck import assert_no_leak, requires_block_count

from korvel import _ravelin
from korvel.brooklet import EMPTY_PAYLOAD, StreamReader
from korvel.ravelin import STEP, DeflateBuffer
from korvel.wirefaults import ContentEncodingError

KINDS = ["gzip", "deflate", "deflate-raw", "br"]
WBITS = {"gzip": 31, "deflate": 15, "deflate-raw": -15}
ZEROS = bytes(1 << 24)


def encoding_of(kind):
    return kind.split("-")[0]


def compress(kind, data):
    if kind == "br":
        return brotli.compress(data, quality=5, lgwin=16)
    c = zlib.compressobj(6, zlib.DEFLATED, WBITS[kind])
    return c.compress(data) + c.flush()


def bomb(kind, copies):
    """A body that decodes to `copies` times 16 MiB of zeros, made without compressing all."""
    if kind == "br":
        c = brotli.Compressor(quality=1)
        return b"".join(c.process(ZEROS) for _ in range(copies)) + c.finish()
    # After a full flush the compressor starts afresh: the same input gives the same bytes.
    c = zlib.compressobj(9, zlib.DEFLATED, WBITS[kind])
    first = c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)
    again = c.compress(ZEROS) + c.flush(zlib.Z_FULL_FLUSH)
    body = first + again * (copies - 1) + b"\x03\x00"  # an empty last block
    if kind == "gzip":
        crc = 0
        for _ in range(copies):
            crc = zlib.crc32(ZEROS, crc)
        body += struct.pack("<II", crc, (copies * len(ZEROS)) & 0xFFFFFFFF)
    elif kind == "deflate":
        adler = 1
        for _ in range(copies):
            adler = zlib.adler32(ZEROS, adler)
        body += struct.pack(">I", adler)
    return body


BOMB_COPIES = 16  # 256 MiB
BOMB_SIZE = BOMB_COPIES * len(ZEROS)


@pytest.fixture(scope="module")
def bombs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("bombs")
    made = {}
    for kind in KINDS:
        path = folder / kind
        path.write_bytes(bomb(kind, BOMB_COPIES))
        made[kind] = path
    return made


class Protocol:
    def __init__(self):
        self.calls = []

    @property
    def paused(self):
        return bool(self.calls) and self.calls[-1] == "pause"

    def pause_reading(self):
        self.calls.append("pause")

    def resume_reading(self):
        self.calls.append("resume")


class Sink:
    """Takes what a DeflateBuffer hands on, in order, as calls: decoding it eagerly."""

    def __init__(self):
        self.calls = []

    def feed_data(self, data, size):
        self.calls.append(("data", data))

    def feed_eof(self):
        self.calls.append(("eof",))

    def set_exception(self, exc):
        self.calls.append(("exc", exc))

    def begin_http_chunk_receiving(self):
        pass

    def end_http_chunk_receiving(self):
        self.calls.append(("end",))


async def read_all(stream):
    out = []
    while piece := await stream.readany():
        out.append(piece)
    return b"".join(out)


# Bombs


RSS_SCRIPT = textwrap.dedent("""
    import asyncio, resource, sys, time
    from korvel.brooklet import StreamReader
    from korvel.ravelin import DeflateBuffer
    encoding, path, limit, run = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "run"
    body = open(path, "rb").read()
    result = {}
    if run:
        stream = StreamReader(None, limit)
        buf = DeflateBuffer(stream, encoding)
        start = time.perf_counter()
        buf.feed_data(body, len(body))
        result["seconds"] = time.perf_counter() - start
        result["decoded in the call"] = stream.total_bytes
        buf.feed_eof()

        async def read_all():
            total = 0
            while piece := await stream.readany():
                assert piece.count(0) == len(piece)
                total += len(piece)
            return total

        result["read"] = asyncio.run(read_all())
        result["at eof"] = stream.at_eof()
    result["rss"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(repr(result))
""")



@pytest.mark.parametrize("kind", KINDS)
def test_bomb_read_to_the_end_in_bounded_memory(bombs, kind):
    limit = 1 << 14
    base = peakrss.run(RSS_SCRIPT, encoding_of(kind), bombs[kind], limit, "baseline")
    got = peakrss.run(RSS_SCRIPT, encoding_of(kind), bombs[kind], limit, "run")
    assert got["read"] == BOMB_SIZE and got["at eof"]
    assert got["rss"] - base["rss"] < 64 << 20, (got["rss"] - base["rss"]) >> 20
    assert got["decoded in the call"] <= 2 * limit
    assert got["seconds"] < 0.25, got


@pytest.mark.parametrize("kind", KINDS)
def test_a_reader_that_stops_leaves_the_rest_undecoded(bombs, kind):
    body = bombs[kind].read_bytes()
    protocol = Protocol()
    stream = StreamReader(protocol, 1 << 14)
    buf = DeflateBuffer(stream, encoding_of(kind))
    for i in range(0, len(body), 1 << 16):
        buf.feed_data(body[i:i + (1 << 16)], len(body[i:i + (1 << 16)]))
        assert stream.total_bytes <= 2 << 14
    buf.feed_eof()
    assert stream.is_eof() and not stream.at_eof()
    assert protocol.paused

    async def read_some():
        got = 0
        while got < 1 << 20:
            got += len(await stream.readany())
        await asyncio.sleep(0)
        return got

    got = asyncio.run(read_some())
    assert stream.total_bytes <= got + (2 << 14)
    assert protocol.paused


@pytest.mark.parametrize("kind", ["gzip", "br"])
@pytest.mark.parametrize("plain", ["zeros", "text"])
def test_memory_follows_the_window_whatever_the_ratio(kind, plain):
    """A transport that honours pause_reading, a reader that takes a piece now and then:
    what the body costs in memory is about twice the window, not what it decodes to."""
    size = 4 << 20
    data = {"zeros": bytes(size),
            "text": b"".join(b"%08d some text that packs well\n" % i for i in range(size // 38))}[plain]
    body = compress(kind, data)
    limit = 1 << 14
    piece = 1 << 16

    async def transfer():
        protocol = Protocol()
        stream = StreamReader(protocol, limit)
        buf = DeflateBuffer(stream, encoding_of(kind))
        got = 0
        tracemalloc.start()
        try:
            base = tracemalloc.get_traced_memory()[0]
            tracemalloc.reset_peak()
            at = 0
            while at < len(body) or not stream.at_eof():
                if at < len(body) and not protocol.paused:
                    buf.feed_data(body[at:at + piece], len(body[at:at + piece]))
                    at += piece
                    if at >= len(body):
                        buf.feed_eof()
                else:
                    out = await stream.readany()
                    assert data.startswith(out, got)
                    got += len(out)
            peak = tracemalloc.get_traced_memory()[1] - base
        finally:
            tracemalloc.stop()
        return got, peak

    got, peak = asyncio.run(transfer())
    assert got == len(data)
    # Window (2 * limit) of plain bytes, as much of compressed ones, a piece of input being
    # fed and one being read, and the decoder's state.
    assert peak < 4 * limit + 2 * piece + STEP + 160 * 1024, peak


def test_nothing_is_decoded_for_the_empty_payload(bombs, monkeypatch):
    made = []
    original = zlib.decompressobj
    monkeypatch.setattr(zlib, "decompressobj", lambda *a: made.append(a) or original(*a))
    body = bombs["gzip"].read_bytes()
    buf = DeflateBuffer(EMPTY_PAYLOAD, "gzip")
    buf.feed_data(body, len(body))
    buf.feed_eof()
    assert made == []


def test_brotli_needs_no_binding_at_run_time():
    body = brotli.compress(b"brotli without the brotli module " * 100)
    script = textwrap.dedent(f"""
        import asyncio, sys
        sys.modules["brotli"] = None  # any import of it fails
        from korvel.brooklet import StreamReader
        from korvel.ravelin import DeflateBuffer
        stream = StreamReader(None, 2**16)
        buf = DeflateBuffer(stream, "br")
        body = {body!r}
        buf.feed_data(body, len(body))
        buf.feed_eof()
        print(asyncio.run(stream.read()) == b"brotli without the brotli module " * 100)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=os.environ, timeout=60)
    assert (done.returncode, done.stdout.strip()) == (0, "True"), done.stderr


# Order: chunk ends, the end and failures


def eager(kind, pieces):
    """What an eagerly decoding buffer hands on for `pieces`, each one a chunk."""
    sink = Sink()
    buf = DeflateBuffer(sink, encoding_of(kind))
    for piece in pieces:
        buf.begin_http_chunk_receiving()
        buf.feed_data(piece, len(piece))
        buf.end_http_chunk_receiving()
    buf.begin_http_chunk_receiving()
    buf.end_http_chunk_receiving()
    buf.feed_eof()
    plain, ends, pos = b"", [], 0
    for call in sink.calls:
        if call[0] == "data":
            plain += call[1]
            pos += len(call[1])
        elif call[0] == "end" and pos and (not ends or ends[-1] != pos):
            ends.append(pos)
    assert sink.calls[-1] == ("eof",)
    return plain, ends


PLAINS = st.one_of(
    st.binary(max_size=3000),
    st.builds(lambda n, k: b"".join(b"%d " % (i % k) for i in range(n)), st.integers(0, 6000),
              st.integers(1, 50)),
)


@given(kind=st.sampled_from(KINDS), plain=PLAINS, cuts=st.lists(st.integers(0, 10**6), max_size=40),
       limit=st.sampled_from([1, 37, 1024]), waits=st.lists(st.integers(0, 3), max_size=40))
def test_chunk_ends_and_the_end_reach_the_reader_in_place(kind, plain, cuts, limit, waits):
    body = compress(kind, plain)
    bounds = sorted({c % (len(body) + 1) for c in cuts} | {0, len(body)})
    pieces = [body[a:b] for a, b in zip(bounds, bounds[1:])]
    want_plain, want_ends = eager(kind, pieces)
    assert want_plain == plain

    async def run():
        stream = StreamReader(Protocol(), limit)
        buf = DeflateBuffer(stream, encoding_of(kind))
        seen = []

        async def produce():
            for i, piece in enumerate(pieces):
                buf.begin_http_chunk_receiving()
                buf.feed_data(piece, len(piece))
                buf.end_http_chunk_receiving()
                # Nothing is decoded further ahead of the reader than the window.
                assert stream.total_bytes - sum(len(d) for d, _ in seen) <= 2 * limit
                for _ in range(waits[i] if i < len(waits) else 1):
                    await asyncio.sleep(0)
            buf.begin_http_chunk_receiving()
            buf.end_http_chunk_receiving()
            buf.feed_eof()
            assert stream.is_eof()

        async def consume():
            while True:
                data, end = await stream.readchunk()
                if not data and not end:
                    return
                seen.append((data, end))

        await asyncio.gather(produce(), consume())
        return stream, seen

    stream, seen = asyncio.run(run())
    assert b"".join(d for d, _ in seen) == plain
    pos, ends = 0, []
    for data, end in seen:
        pos += len(data)
        if end:
            ends.append(pos)
    assert ends == want_ends
    assert stream.at_eof()


def held_stream(limit=1 << 12):
    """A stream with a gzip buffer in front fed 1 MiB of decoded text, most of it held."""
    plain = b"".join(b"%d held back\n" % i for i in range(80000))
    body = gzip.compress(plain)
    protocol = Protocol()
    stream = StreamReader(protocol, limit)
    buf = DeflateBuffer(stream, "gzip")
    buf.feed_data(body, len(body))
    assert stream.total_bytes <= 2 * limit
    return plain, protocol, stream, buf


def test_the_end_of_the_body_comes_after_its_bytes():
    plain, _, stream, buf = held_stream()
    buf.feed_eof()
    assert stream.is_eof() and not stream.at_eof() and stream.total_bytes <= 2 << 12
    assert asyncio.run(stream.read()) == plain
    assert stream.at_eof()


def read_until_error(stream, error):
    """What a reader gets from the stream before it raises `error`, and the error."""
    async def go():
        got = []
        with pytest.raises(error) as info:
            while True:
                got.append(await stream.readany())
        return b"".join(got), info.value

    return asyncio.run(go())


def test_a_failure_set_on_the_buffer_comes_after_the_bytes_before_it():
    plain, _, stream, buf = held_stream()
    err = ValueError("cut short")
    buf.set_exception(err)
    assert stream.exception() is None

    got, raised = read_until_error(stream, ValueError)
    assert got == plain and raised is err and stream.exception() is err


def corrupt_later(kind):
    """A body whose first 300 KB decode and whose next bytes are refused, with the error an
    eager decoder gives for it."""
    plain = os.urandom(300_000)
    if kind == "br":
        # A stream cut after a metadata-free point, then bytes no brotli stream has next.
        c = brotli.Compressor(quality=1)
        body = c.process(plain) + c.flush() + b"\xff" * 64
    else:
        c = zlib.compressobj(1, zlib.DEFLATED, WBITS[kind])
        # At a byte boundary, 0xff starts a block of the reserved type.
        body = c.compress(plain) + c.flush(zlib.Z_FULL_FLUSH) + b"\xff" * 8
    sink = Sink()
    with pytest.raises(ContentEncodingError) as info:
        DeflateBuffer(sink, encoding_of(kind)).feed_data(body, len(body))
    return plain, body, str(info.value)


@pytest.mark.parametrize("kind", KINDS)
def test_a_fault_found_while_the_reader_drains_fails_the_stream_only(kind):
    plain, body, message = corrupt_later(kind)
    # Found inside a call of the parser (the window takes the whole body), it is raised there.
    stream = StreamReader(Protocol(), 1 << 20)
    with pytest.raises(ContentEncodingError) as info:
        DeflateBuffer(stream, encoding_of(kind)).feed_data(body, len(body))
    assert str(info.value) == message and stream.exception() is info.value

    protocol = Protocol()
    stream = StreamReader(protocol, 1 << 12)
    buf = DeflateBuffer(stream, encoding_of(kind))
    for i in range(0, len(body), 1 << 14):
        buf.feed_data(body[i:i + (1 << 14)], len(body[i:i + (1 << 14)]))
    buf.feed_eof()
    assert protocol.paused

    got, raised = read_until_error(stream, ContentEncodingError)
    assert plain.startswith(got) and len(got) > 200_000
    assert str(raised) == message and stream.exception() is raised
    # The rest of the body is dropped without a word to the parser, and the protocol is not
    # kept paused for it.
    fed = stream.total_bytes
    buf.feed_data(b"more", 4)
    buf.feed_eof()
    assert not protocol.paused and stream.total_bytes == fed and not stream.at_eof()


def test_the_parser_carries_on_after_a_fault_found_later():
    plain, body, message = corrupt_later("gzip")
    first = (b"POST /a HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(body)
             + body)
    second = b"GET /b HTTP/1.1\r\nHost: x\r\n\r\n"
    parser = _ravelin.HttpRequestParser(Protocol(), None, 1 << 12)
    messages, _, _ = parser.feed_data(first + second)
    assert [m.path for m, _ in messages] == ["/a", "/b"]
    with pytest.raises(ContentEncodingError) as info:
        asyncio.run(read_all(messages[0][1]))
    assert str(info.value) == message
    assert messages[1][1] is EMPTY_PAYLOAD


def test_a_failed_stream_drops_what_the_buffer_holds():
    plain, protocol, stream, buf = held_stream()
    err = RuntimeError("the connection went away")
    stream.set_exception(err)
    assert not protocol.paused
    buf.feed_data(b"ignored", 7)
    buf.feed_eof()
    with pytest.raises(RuntimeError):
        asyncio.run(stream.read())
    assert stream.total_bytes <= 2 << 12


@requires_block_count
def test_no_leaks_on_the_held_paths():
    body = gzip.compress(b"".join(b"%d leak check\n" % i for i in range(3000)))
    loop = asyncio.new_event_loop()

    def held_then_read():
        stream = StreamReader(None, 256)
        buf = DeflateBuffer(stream, "gzip")
        buf.feed_data(body, len(body))
        assert stream.total_bytes <= 512
        buf.feed_eof()
        loop.run_until_complete(read_all(stream))

    def held_then_failed():
        stream = StreamReader(None, 256)
        buf = DeflateBuffer(stream, "gzip")
        buf.feed_data(body, len(body))
        assert stream.total_bytes <= 512
        stream.set_exception(ValueError("x"))

    try:
        assert_no_leak(held_then_read, calls=100)
        assert_no_leak(held_then_failed, calls=300)
    finally:
        loop.close()

