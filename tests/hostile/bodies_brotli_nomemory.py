"""The brotli decoder running out of memory at each allocation in turn, while it is made
and while it decodes: MemoryError each time, never a crash; a decoder that lost output
keeps failing rather than hand out a stream with a piece missing, and one made afterwards
decodes."""

import _testcapi

import brotli

from korvel import _brotli
from korvel._brotli import Decompressor

PLAIN = b"".join(b"%d line of a body\n" % i for i in range(20000))
PACKED = brotli.compress(PLAIN, quality=5)

failures = 0
for start in range(60):
    _testcapi.set_nomemory(start, 0)
    try:
        d = Decompressor()
        plain = d.decompress(PACKED)
    except MemoryError:
        failed = True
    else:
        failed = False
    finally:
        _testcapi.remove_mem_hooks()
    if not failed:
        assert plain == PLAIN
        break
    failures += 1
    try:
        d
    except NameError:
        continue
    try:
        again = d.decompress(PACKED)
    except (MemoryError, _brotli.error):
        pass
    else:
        # Only a failure before the decoder took any input leaves it as it was.
        assert again == PLAIN
    del d
assert failures > 0, "no allocation was made to fail"
assert Decompressor().decompress(PACKED) == PLAIN
