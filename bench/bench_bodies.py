"""Message bodies end to end: the cost per chunk of finely chunked bodies against httptools'
chunk callbacks feeding the same StreamReader, body throughput against copying the same
pieces, and gzip decoding through the parser and a reading stream against zlib alone."""

import asyncio
import os
import zlib

from common import compare, fmt_time, table, target

import httptools

from korvel import _ravelin
from korvel.brooklet import StreamReader

MIB = 1 << 20
PIECE = 64 * 1024


def pieces(data, size=PIECE):
    return [data[i:i + size] for i in range(0, len(data), size)]


# --- per chunk ------------------------------------------------------------------------

CHUNKS = 20000


def chunked_request(size):
    chunk = b"%x\r\n%s\r\n" % (size, b"x" * size)
    return pieces(b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk * CHUNKS
                  + b"0\r\n\r\n")


def korvel_chunks(wire):
    def run():
        p = _ravelin.HttpRequestParser(None, None, 2**30)
        for piece in wire:
            p.feed_data(piece)
    return run


class Callbacks:
    """httptools calls these; each is the stream's own method, bound: no Python frame of
    ours between the parser and the stream."""


def httptools_chunks(wire):
    def run():
        stream = StreamReader(None, 2**30)
        proto = Callbacks()
        proto.on_body = stream.feed_data
        proto.on_chunk_header = stream.begin_http_chunk_receiving
        proto.on_chunk_complete = stream.end_http_chunk_receiving
        proto.on_message_complete = stream.feed_eof
        p = httptools.HttpRequestParser(proto)
        for piece in wire:
            p.feed_data(piece)
    return run


# --- throughput -----------------------------------------------------------------------

BODY = os.urandom(MIB)
LENGTH_INPUT = pieces(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % MIB + BODY)
CHUNKED_INPUT = pieces(b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       + b"".join(b"%x\r\n%s\r\n" % (PIECE, BODY[i:i + PIECE]) for i in range(0, MIB, PIECE))
                       + b"0\r\n\r\n")
BODY_PIECES = pieces(BODY)


def body_parse(wire):
    def run():
        p = _ravelin.HttpRequestParser(None, None, 2**16)
        for piece in wire:
            p.feed_data(piece)
    return run


def python_copy():
    out = []
    for piece in BODY_PIECES:
        out.append(bytearray(piece))


# --- gzip ----------------------------------------------------------------------------

TEXT = b"".join(b'{"id": %d, "name": "item %d", "tags": ["a", "b"], "price": %d.%02d}\n'
                % (i, i * 7, i % 1000, i % 100) for i in range(60000))
PACKED = zlib.compress(TEXT, 6, wbits=31)
PACKED_PIECES = pieces(PACKED)
GZIP_INPUT = pieces(b"POST /upload HTTP/1.1\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n"
                    % len(PACKED) + PACKED)
LOOP = asyncio.new_event_loop()


async def parse_and_read():
    p = _ravelin.HttpRequestParser(None, None, 2**16)
    messages, _, _ = p.feed_data(GZIP_INPUT[0])
    stream = messages[0][1]
    got = 0

    async def read():
        nonlocal got
        while piece := await stream.readany():
            got += len(piece)

    reader = asyncio.ensure_future(read())
    for piece in GZIP_INPUT[1:]:
        await asyncio.sleep(0)
        p.feed_data(piece)
    await reader
    assert got == len(TEXT)


def korvel_gzip_read():
    LOOP.run_until_complete(parse_and_read())


def korvel_gzip():
    # A window that takes the whole body: everything is decoded in the parser's calls.
    p = _ravelin.HttpRequestParser(None, None, 2**30)
    messages, _, _ = p.feed_data(GZIP_INPUT[0])
    for piece in GZIP_INPUT[1:]:
        p.feed_data(piece)
    assert messages[0][1].total_bytes == len(TEXT)


def zlib_alone():
    d = zlib.decompressobj(31)
    got = 0
    for piece in PACKED_PIECES:
        got += len(d.decompress(piece))
    assert got == len(TEXT)


def main():
    # Every figure below comes from this one run, each peer measured round-robin with its
    # candidate.
    rows, ratios = [], {}
    for size in (1, 100):
        wire = chunked_request(size)
        times = compare({"korvel": korvel_chunks(wire), "httptools": httptools_chunks(wire)}, repeat=15)
        ratios[size] = times["httptools"] / times["korvel"]
        rows.append([f"{size} B", fmt_time(times["korvel"] / CHUNKS), fmt_time(times["httptools"] / CHUNKS),
                     f"{ratios[size]:.2f}"])
    table(f"{CHUNKS} chunks fed to a StreamReader, per chunk (medians; httptools' callbacks are the "
          "stream's bound methods)", ["chunk", "korvel", "httptools", "httptools / korvel"], rows)
    target("one-byte chunks, httptools / korvel", ratios[1], 1.0)
    print("100-byte chunks, httptools / korvel:", f"{ratios[100]:.2f}")
    print()

    times = compare({"content-length": body_parse(LENGTH_INPUT), "chunked": body_parse(CHUNKED_INPUT),
                     "copy in Python": python_copy, "gzip, parsed": korvel_gzip,
                     "gzip, parsed and read as it comes": korvel_gzip_read,
                     "zlib alone": zlib_alone}, repeat=15)
    copy, alone = times["copy in Python"], times["zlib alone"]
    table("1 MiB bodies in 64 KiB pieces, and a gzip body of %.1f MiB decoding to %.1f MiB: decoded "
          "in the parser's calls (window over the whole body), or read as it comes with a 64 KiB "
          "limit (medians)" % (len(PACKED) / MIB, len(TEXT) / MIB),
          ["case", "time", "vs copy / vs zlib"],
          [[k, fmt_time(v), f"{(alone if 'gzip' in k or 'zlib' in k else copy) / v:.2f}"]
           for k, v in times.items()])
    target("body throughput, content-length, vs copying the pieces", copy / times["content-length"], 0.6)
    target("body throughput, chunked, vs copying the pieces", copy / times["chunked"], 0.5)
    target("gzip decoding in the parser's calls, vs zlib alone", alone / times["gzip, parsed"], 0.9)
    print("gzip decoding read as it comes, vs zlib alone:",
          f"{alone / times['gzip, parsed and read as it comes']:.2f}")


if __name__ == "__main__":
    main()
