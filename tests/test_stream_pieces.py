"""StreamReader with many small pieces: memory in proportion to the bytes, reads and chunk
boundaries as with pieces kept one by one."""

import asyncio
import bisect
import itertools
import os
import textwrap
import tracemalloc

import pytest

import peakrss
from korvel.brooklet import LOOSE_PIECES, SMALL_PIECE, StreamReader
from test_brooklet import feed_chunked

# 20000 one-byte chunks with two large chunks among them, lines of varied length.
TEXT = b"".join(b"%d:" % i + b"x" * (i % 13) + b"\n" for i in range(2500))[:20000]
LARGE = bytes(range(256)) * 12
LARGE_AT = (5000, 15000)


def chunks():
    """TEXT as one-byte chunks, with LARGE twice as a chunk of its own."""
    out = []
    for i in range(len(TEXT)):
        if i in LARGE_AT:
            out.append(LARGE)
        out.append(TEXT[i:i + 1])
    return out


CHUNKS = chunks()
BODY = b"".join(CHUNKS)
ENDS = list(itertools.accumulate(map(len, CHUNKS)))


class Model:
    """What readers must see: the bytes, and which reads end at a chunk end."""

    def __init__(self, body, ends):
        self.body, self.ends, self.at = body, ends, 0

    def take(self, data):
        assert self.body.startswith(data, self.at), (self.at, data[:20])
        self.at += len(data)
        return data

    def next_end(self):
        return self.ends[bisect.bisect_right(self.ends, self.at)]


# (read, argument, how many times); each stops at the end of the body.
PATTERNS = {
    "chunks then the rest": [("readchunk", None, 50), ("read", -1, 1)],
    "small reads across pieces": [("read", 3, 10), ("readchunk", None, 5), ("readline", None, 3),
                                  ("read", -1, 1)],
    "exact reads then pieces": [("readexactly", 7, 400), ("readany", None, 10),
                                ("readchunk", None, 10), ("read", -1, 1)],
    "lines to the end": [("readline", None, 10**6)],
    "pieces to the end": [("readany", None, 10**6)],
    "chunks to the end": [("readchunk", None, 10**6)],
    "past a large piece": [("read", 6000, 1), ("readchunk", None, 3), ("readexactly", 7, 2),
                           ("readchunk", None, 3), ("read", 9000, 2), ("read", -1, 1)],
}


async def run_pattern(s, model, pattern):
    """Applies the reads, checking each against the model; returns how many readany() took."""
    pieces = 0
    body = model.body
    for op, arg, times in pattern:
        for _ in range(times):
            left = len(body) - model.at
            if not left:
                break
            if op == "read":
                data = await s.read(arg)
                assert data == body[model.at:model.at + arg if arg > 0 else None]
            elif op == "readexactly":
                data = await s.readexactly(min(arg, left))
                assert len(data) == min(arg, left)
            elif op == "readline":
                data = await s.readline()
                line_end = body.find(b"\n", model.at)
                assert data == body[model.at:line_end + 1 if line_end >= 0 else None]
            elif op == "readany":
                data = await s.readany()
                assert data
                pieces += 1
            else:
                data, at_end = await s.readchunk()
                assert data == body[model.at:model.next_end()] and at_end
            model.take(data)
    return pieces


@pytest.mark.parametrize("name", list(PATTERNS))
def test_read_patterns_over_merged_pieces(name):
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        s = StreamReader(None, 2**20)
        feed_chunked(s, CHUNKS)
        held = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # A byte per one-byte chunk for its data and one for its end, the large pieces as they
    # came (not copied), and a constant.
    assert held < 2 * (len(BODY) - 2 * len(LARGE)) + 16 * 1024, held
    model = Model(BODY, ENDS)
    pieces = asyncio.run(run_pattern(s, model, PATTERNS[name]))
    assert model.at == len(BODY) and s.at_eof()
    if name == "pieces to the end":
        # Runs of small pieces come merged.
        assert pieces < 100


def test_pieces_stay_as_fed_until_a_few_are_buffered():
    s = StreamReader(None, 2**20)
    small = [b"%c" % (65 + i % 26) for i in range(LOOSE_PIECES + 10)]
    large = b"L" * SMALL_PIECE
    for piece in small + [large] + small:
        s.feed_data(piece, len(piece))
    s.feed_eof()

    async def go():
        return [p async for p in s]

    got = asyncio.run(go())
    # The first ones as fed, the rest merged; a large piece is the very object fed.
    assert got[:LOOSE_PIECES] == small[:LOOSE_PIECES]
    assert got[LOOSE_PIECES:] == [b"".join(small[LOOSE_PIECES:]), large, b"".join(small)]
    assert got[LOOSE_PIECES + 1] is large


def test_partial_reads_of_a_large_piece_do_not_copy_the_rest_each_time():
    s = StreamReader(None, 2**30)
    piece = os.urandom(1 << 22)
    s.feed_data(piece, len(piece))
    s.feed_eof()

    async def go():
        tracemalloc.start()
        try:
            head = [await s.readexactly(3) for _ in range(2000)]
            rest = await s.read()
            return head, rest, tracemalloc.get_traced_memory()[1]
        finally:
            tracemalloc.stop()

    head, rest, peak = asyncio.run(go())
    assert b"".join(head) + rest == piece
    # Copying the rest of the piece on every read would hold two copies of it at a time;
    # the final read makes the one copy of the rest.
    assert peak < len(piece) + (1 << 20), peak


RSS_SCRIPT = textwrap.dedent("""
    import asyncio, resource, sys
    from korvel import _ravelin
    count, run = int(sys.argv[1]), sys.argv[2] == "run"
    parser = _ravelin.HttpRequestParser(None, None, 2**30)
    if run:
        unit = b"".join(b"1\\r\\n%c\\r\\n" % (48 + i) for i in range(10))
        messages, _, _ = parser.feed_data(b"POST / HTTP/1.1\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n")
        for _ in range(count // 10000):
            parser.feed_data(unit * 1000)
        parser.feed_data(b"0\\r\\n\\r\\n")
        body = asyncio.run(messages[0][1].read())
        assert body == b"0123456789" * (count // 10), len(body)
    print({"rss": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024})
""")


def test_one_byte_chunks_peak_rss():
    count = 1_000_000
    growth = (peakrss.run(RSS_SCRIPT, count, "run")["rss"]
              - peakrss.run(RSS_SCRIPT, count, "baseline")["rss"])
    # The body, its chunk ends and the bytes read() returns: a few MiB.
    assert growth < 12 * count, growth
