"""Flow control code that fails the stream, or raises, in the middle of a decoding step,
while the parser feeds the buffer or while a reader drains the stream: the buffer stops
there and drops what it holds, nothing it had decoded comes back to life, later calls of
the parser are ignored, and the reader gets the failure after bytes of the body only."""

import asyncio
import os
import zlib

from korvel.brooklet import StreamReader
from korvel.ravelin import DeflateBuffer

PLAIN = os.urandom(1 << 16) * 4
BODY = zlib.compress(PLAIN)


class Protocol:
    """Without flow control methods until the test gives it a pause_reading."""


def failing(how, stream):
    def pause_reading():
        if how == "set_exception":
            stream.set_exception(ValueError("failed by its protocol"))
        else:
            raise ValueError("flow control raised")

    return pause_reading


async def read(stream):
    got = b""
    try:
        while piece := await stream.readany():
            got += piece
    except ValueError as exc:
        return got, exc
    return got, None


for how in ("set_exception", "raise"):
    for side in ("parser", "reader"):
        protocol = Protocol()
        stream = StreamReader(protocol, 1 << 10)
        buf = DeflateBuffer(stream, "deflate")
        if side == "parser":
            protocol.pause_reading = failing(how, stream)
        try:
            buf.feed_data(BODY, len(BODY))
        except ValueError as exc:
            # The parser hands a payload's failure to set_exception and stops there.
            assert side == "parser" and how == "raise", exc
            buf.set_exception(exc)
        else:
            buf.feed_eof()
        # From a read, the stream pauses when the buffer hands on bytes.
        protocol.pause_reading = failing(how, stream)
        got, exc = asyncio.run(read(stream))
        assert PLAIN.startswith(got), (how, side)
        assert isinstance(exc, ValueError) and stream.exception() is exc, (how, side, exc)
        fed = stream.total_bytes
        buf.feed_data(b"ignored", 7)
        buf.end_http_chunk_receiving()
        buf.feed_eof()
        assert stream.total_bytes == fed and not stream.at_eof(), (how, side)
