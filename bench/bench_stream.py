"""The payload stream korvel.brooklet exports against its Python reference
(korvel.brooklet._python) in the same run, in alternating rounds: one-byte chunks fed and
read, a small POST body parsed and read, and bodies in 64 KiB pieces parsed and read
against copying the pieces."""

import asyncio
import importlib.machinery
import importlib.util
import os
import shutil
import tempfile

from common import compare, fmt_time, table, target

from korvel import _ravelin, brooklet
from korvel.brooklet import _python

MIB = 1 << 20
PIECE = 64 * 1024
LOOP = asyncio.new_event_loop()


class Protocol:
    """What a stream asks of its connection."""

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass


PROTOCOL = Protocol()


def parser_module_making(stream_class):
    """The parser's module with parsers that make `stream_class` payload streams.

    The module binds the stream class when it loads, so the other class needs a second load:
    of a copy of the shared library under another path, which has statics of its own."""
    if brooklet.StreamReader is stream_class:
        return _ravelin
    folder = tempfile.mkdtemp()
    try:
        path = shutil.copy(_ravelin.__file__, folder)
        loader = importlib.machinery.ExtensionFileLoader("korvel._ravelin", path)
        spec = importlib.util.spec_from_file_location("korvel._ravelin", path, loader=loader)
        module = importlib.util.module_from_spec(spec)
        exported = brooklet.StreamReader
        brooklet.StreamReader = stream_class
        try:
            loader.exec_module(module)
        finally:
            brooklet.StreamReader = exported
    finally:
        shutil.rmtree(folder)  # the library stays mapped
    assert module.HttpRequestParser is not _ravelin.HttpRequestParser
    return module


def made_by(module):
    """The stream class a parser of `module` makes for a body."""
    messages, _, _ = module.HttpRequestParser(None, None, 2**16).feed_data(
        b"POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n")
    return type(messages[0][1])


# --- one-byte chunks --------------------------------------------------------------------

CHUNKS = 10000


def one_byte_chunks(stream_class):
    """Each chunk as the parser feeds it (its start, its byte, its end), then read."""
    async def read_them():
        s = stream_class(PROTOCOL, 2**16)
        byte = b"x"
        begin, feed, end, readchunk = (s.begin_http_chunk_receiving, s.feed_data,
                                       s.end_http_chunk_receiving, s.readchunk)
        for _ in range(CHUNKS):
            begin()
            feed(byte, 1)
            end()
            data, at_end = await readchunk()
        assert data == byte and at_end
        begin()
        end()
        s.feed_eof()
        assert await readchunk() == (b"", False) and s.total_bytes == CHUNKS

    def run():
        LOOP.run_until_complete(read_them())
    return run


# --- small POST bodies parsed and read ---------------------------------------------------

REQUESTS = 1000
SMALL_BODY = b'{"name": "item 17", "tags": ["a", "b"], "price": 17.50, "note": "a small body"}'
SMALL_POST = (b"POST /api/items HTTP/1.1\r\nHost: www.example.com\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(SMALL_BODY)
              + SMALL_BODY)
SMALL_CHUNKED = (b"POST /api/items HTTP/1.1\r\nHost: www.example.com\r\n"
                 b"Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                 + b"%x\r\n%s\r\n0\r\n\r\n" % (len(SMALL_BODY), SMALL_BODY))


def small_posts(module, request):
    """Requests one per feed, each body read through its stream."""
    async def read_them():
        p = module.HttpRequestParser(PROTOCOL, None, 2**16)
        feed = p.feed_data
        for _ in range(REQUESTS):
            messages, _, _ = feed(request)
            body = await messages[0][1].read()
        assert body == SMALL_BODY

    def run():
        LOOP.run_until_complete(read_them())
    return run


# --- bodies in 64 KiB pieces ----------------------------------------------------------------

BODY = os.urandom(MIB)


def pieces(data, size=PIECE):
    return [data[i:i + size] for i in range(0, len(data), size)]


LENGTH_INPUT = pieces(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % MIB + BODY)
CHUNKED_INPUT = pieces(b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       + b"".join(b"%x\r\n%s\r\n" % (PIECE, BODY[i:i + PIECE]) for i in range(0, MIB, PIECE))
                       + b"0\r\n\r\n")
BODY_PIECES = pieces(BODY)
# The same pieces as views: the parser copies each body span into the stream once, which is
# what a chunked body costs at the least (its spans lie between chunk-size lines and are
# copied), without a chunked body's second span and second read per piece.
LENGTH_VIEWS = [memoryview(piece) for piece in LENGTH_INPUT]


def large_body(module, wire):
    """The body read as it comes, after every piece fed, with a 64 KiB window."""
    async def read_it():
        p = module.HttpRequestParser(PROTOCOL, None, PIECE)
        messages, _, _ = p.feed_data(wire[0])
        stream = messages[0][1]
        got = 0
        for piece in wire[1:]:
            p.feed_data(piece)
            while stream.total_bytes > got:
                got += len(await stream.readany())
        assert got == MIB and stream.at_eof()

    def run():
        LOOP.run_until_complete(read_it())
    return run


def python_copy():
    out = []
    for piece in BODY_PIECES:
        out.append(bytearray(piece))


def main():
    exported = brooklet.StreamReader
    reference = _python.StreamReader
    exported_parsers = _ravelin
    reference_parsers = parser_module_making(reference)
    assert made_by(exported_parsers) is exported and made_by(reference_parsers) is reference
    if exported is reference:
        print("korvel.brooklet exports the Python streams: both sides below are the reference\n")

    rows, ratios = [], {}
    cases = [
        ("one-byte chunks, per chunk", CHUNKS, one_byte_chunks(exported), one_byte_chunks(reference)),
        ("small POST, Content-Length, per request", REQUESTS,
         small_posts(exported_parsers, SMALL_POST), small_posts(reference_parsers, SMALL_POST)),
        ("small POST, chunked, per request", REQUESTS,
         small_posts(exported_parsers, SMALL_CHUNKED), small_posts(reference_parsers, SMALL_CHUNKED)),
    ]
    for name, count, native_run, reference_run in cases:
        times = compare({"exported": native_run, "reference": reference_run}, repeat=15)
        ratios[name] = times["reference"] / times["exported"]
        rows.append([name, fmt_time(times["exported"] / count), fmt_time(times["reference"] / count),
                     f"{ratios[name]:.2f}"])
    table(f"The exported stream ({exported.__module__}) against the reference (medians; the small "
          f"bodies are {len(SMALL_BODY)} bytes, parsed by the parser making either stream)",
          ["case", "exported", "reference", "reference / exported"], rows)
    target("one-byte chunks fed and read, reference / exported", ratios[cases[0][0]], 2.0)
    target("small POST body parsed and read, reference / exported", ratios[cases[1][0]], 1.3)
    print("small chunked POST body parsed and read, reference / exported:",
          f"{ratios[cases[2][0]]:.2f}")
    print()

    times = compare({"content-length": large_body(exported_parsers, LENGTH_INPUT),
                     "chunked": large_body(exported_parsers, CHUNKED_INPUT),
                     "content-length, pieces as views (copied once)":
                         large_body(exported_parsers, LENGTH_VIEWS),
                     "content-length, reference stream": large_body(reference_parsers, LENGTH_INPUT),
                     "chunked, reference stream": large_body(reference_parsers, CHUNKED_INPUT),
                     "copy in Python": python_copy}, repeat=15)
    copy = times["copy in Python"]
    table("1 MiB bodies in 64 KiB pieces, parsed and read as they come (medians)",
          ["case", "time", "copy / case"],
          [[k, fmt_time(v), f"{copy / v:.2f}"] for k, v in times.items()])
    target("body in 64 KiB pieces parsed and read, content-length, vs copying the pieces",
           copy / times["content-length"], 0.9)
    target("body in 64 KiB pieces parsed and read, chunked, vs copying the pieces",
           copy / times["chunked"], 0.9)


if __name__ == "__main__":
    main()
