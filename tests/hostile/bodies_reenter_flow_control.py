"""Flow control runs the protocol's code in the middle of decoding, on either side: while
the parser feeds the buffer and while a reader drains the stream. A protocol that feeds the
buffer from there (more input, chunk ends, the end) gets everything decoded in the order it
was fed, with every chunk end in its place."""

import asyncio
import zlib

from korvel.brooklet import StreamReader
from korvel.ravelin import DeflateBuffer

PLAIN = b"".join(b"%d re-entered line\n" % i for i in range(20000))
c = zlib.compressobj(6, zlib.DEFLATED, 31)
BODY = c.compress(PLAIN) + c.flush()
PIECES = [BODY[i:i + 700] for i in range(0, len(BODY), 700)]


def ends_of(calls):
    """Where chunk ends fall in the plain bytes when `calls` are decoded at once."""
    d = zlib.decompressobj(31)
    ends, pos = [], 0
    for call, piece in calls:
        if call == "data":
            pos += len(d.decompress(piece))
        elif pos and (not ends or ends[-1] != pos):
            ends.append(pos)
    return ends


class Protocol:
    """Hands the next piece to the buffer from inside pause_reading and resume_reading."""

    def __init__(self):
        self.buf = None
        self.left = list(PIECES)
        self.calls = []  # as the buffer got them: a re-entered piece comes before an end

    def feed_one(self):
        if not self.left:
            return
        piece = self.left.pop(0)
        self.buf.begin_http_chunk_receiving()
        self.calls.append(("data", piece))
        self.buf.feed_data(piece, len(piece))
        self.calls.append(("end", None))
        self.buf.end_http_chunk_receiving()
        if not self.left:
            self.buf.begin_http_chunk_receiving()
            self.buf.end_http_chunk_receiving()
            self.buf.feed_eof()

    pause_reading = feed_one
    resume_reading = feed_one


async def main():
    protocol = Protocol()
    stream = StreamReader(protocol, 256)
    protocol.buf = DeflateBuffer(stream, "gzip")
    protocol.feed_one()
    got = []
    while True:
        # Pieces also go in from outside any callback, as a transport would.
        if protocol.left and len(got) % 7 == 0:
            protocol.feed_one()
        data, end = await asyncio.wait_for(stream.readchunk(), 5)
        if not data and not end:
            break
        got.append((data, end))
    return protocol, stream, got


protocol, stream, got = asyncio.run(main())
assert len(protocol.calls) == 2 * len(PIECES) and not protocol.left
assert b"".join(d for d, _ in got) == PLAIN
pos, ends = 0, []
for data, end in got:
    pos += len(data)
    if end:
        ends.append(pos)
assert ends == ends_of(protocol.calls), (len(ends), len(ends_of(protocol.calls)))
assert protocol.calls != [c for p in PIECES for c in (("data", p), ("end", None))]  # re-entered
assert stream.at_eof()
