"""The brotli decoder's max_length runs Python code (__int__) before the call decodes: code
that decodes with the same decoder there, drops the last outside reference to it, or raises
leaves a decoder whose output, in the order the calls finished, is the plain text."""

import brotli

from korvel._brotli import Decompressor

PLAIN = b"".join(b"%d brotli line\n" % i for i in range(30000))
PACKED = brotli.compress(PLAIN, quality=5)
out = []


class Reentering:
    def __init__(self, d, data):
        self.d, self.data = d, data

    def __int__(self):
        # The inner call takes the first part of the input; the outer one the next.
        out.append(self.d.decompress(self.data, 1000))
        return 5000


d = Decompressor()
first = PACKED[:2000]
out.append(d.decompress(PACKED[2000:4000], Reentering(d, first)))
tail = d.unconsumed_tail
while True:
    piece = d.decompress(tail, 4096)
    out.append(piece)
    tail = d.unconsumed_tail
    if not tail and len(piece) < 4096:
        break
out.append(d.decompress(PACKED[4000:]))
assert b"".join(out) == PLAIN and d.eof, len(b"".join(out))


class Dropping:
    def __int__(self):
        global victim
        victim = None
        return 10


victim = Decompressor()
assert victim.decompress(PACKED, Dropping()) == PLAIN[:10]
assert victim is None


class Raising:
    def __int__(self):
        raise KeyError("no size")


d = Decompressor()
try:
    d.decompress(PACKED, Raising())
except KeyError:
    pass
else:
    raise AssertionError("__int__ raised nothing")
assert d.decompress(PACKED) == PLAIN and d.eof
