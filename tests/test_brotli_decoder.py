"""korvel._brotli: the brotli stream decoder with a bound on every call's output."""

import importlib
import os
import traceback
import types

import brotli  # only to compress
import pytest

from leakcheck import assert_no_leak, raises_each_time, requires_block_count

from korvel import _brotli
from korvel._brotli import Decompressor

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
