"""find_header, the exported matcher of the known header names, called through ctypes."""

import ctypes
import mmap

import pytest
from hypothesis import given, strategies as st

from korvel import _ravelin, fieldnames
from known_header_rows import KNOWN

# The table order is the order of fieldnames.__all__; the texts are the constants' values.
NAMES = [str(getattr(fieldnames, constant)).encode("ascii") for constant in fieldnames.__all__]
BY_FOLDED = {name.lower(): index for index, name in enumerate(NAMES)}


def expected(raw: bytes) -> int:
    """Reference: case-insensitive for ASCII letters only (bytes.lower folds nothing else)."""
    return BY_FOLDED.get(raw.lower(), -1)


class GuardedBuffer:
    """Places each name right before an inaccessible page: a read at the count would fault."""

    def __init__(self):
        self.page = mmap.PAGESIZE
        self.map = mmap.mmap(-1, 2 * self.page)
        self.view = ctypes.c_char.from_buffer(self.map)
        self.base = ctypes.addressof(self.view)
        libc = ctypes.CDLL(None, use_errno=True)
        libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        if libc.mprotect(self.base + self.page, self.page, 0) != 0:  # PROT_NONE
            raise OSError(ctypes.get_errno(), "mprotect")
        lib = ctypes.CDLL(_ravelin.__file__)
        self.find = lib.find_header
        self.find.argtypes = [ctypes.c_void_p, ctypes.c_int]
        self.find.restype = ctypes.c_int

    def __call__(self, raw: bytes) -> int:
        start = self.page - len(raw)
        self.map[start : self.page] = raw
        return self.find(self.base + start, len(raw))


find = GuardedBuffer()


def test_table_follows_byte_order_of_the_texts():
    assert NAMES == [text.encode() for _, text in KNOWN]
    assert NAMES == sorted(NAMES)
    assert NAMES.index(b"URI") < NAMES.index(b"Upgrade")
    assert NAMES.index(b"WWW-Authenticate") < NAMES.index(b"Want-Digest")


def mixed(name: bytes) -> bytes:
    return bytes(c ^ 0x20 if chr(c).isalpha() and i % 2 else c for i, c in enumerate(name.lower()))


@pytest.mark.parametrize("index, name", list(enumerate(NAMES)), ids=[n.decode() for n in NAMES])
def test_every_name_in_every_case(index, name):
    for variant in (name, name.lower(), name.upper(), mixed(name), name.swapcase()):
        assert find(variant) == index, variant


@pytest.mark.parametrize(
    "raw, index",
    [
        (b"Content-Length", 21),
        (b"CONTENT-length", 21),
        (b"Content_Length", -1),
        (b" Host", -1),
        (b"Host ", -1),
        (b"Ho st", -1),
        (b"Accep", -1),
        (b"Accept", 0),
        (b"Accept-", -1),
        (b"Accept-Charset", 1),
        (b"Accept-Charsets", -1),
        (b"Accept\rCharset", -1),
        (b"Accept\nCharset", -1),
        (b"Sec-WebSocket-Key", 57),
        (b"Sec-WebSocket-Key1", 58),
        (b"Sec-WebSocket-Key2", -1),
        (b"Content-MD5", 23),
        (b"Content-MD%", -1),
        (b"te", 63),
        (b"tE", 63),
        (b"t", -1),
        (b"X-\xff", -1),
        (b"H\xefst", -1),
        (b"\xc8ost", -1),  # "H" with the high bit set
        (b"Host\x00", -1),
        (b"-", -1),
        (b"Hos", -1),
    ],
)
def test_near_misses(raw, index):
    assert find(raw) == index


def test_count_zero_reads_nothing():
    assert find.find(None, 0) == -1
    assert find.find(find.base + find.page, 0) == -1  # the inaccessible page itself
    assert find.find(None, -1) == -1


@pytest.mark.parametrize("index, name", list(enumerate(NAMES)), ids=[n.decode() for n in NAMES])
def test_prefixes_extensions_and_substitutions(index, name):
    for cut in range(1, len(name)):
        assert find(name[:cut]) == expected(name[:cut])
    for extra in (b"-", b"1", b"s", b"\x00", b"\xff"):
        assert find(name + extra) == expected(name + extra)
    for pos, byte in enumerate(name):
        # Flipping 0x20 turns a letter into its other case and "-" into CR; the high bit
        # and the underscore never match.
        for other in (byte ^ 0x20, byte | 0x80, ord("_")):
            raw = name[:pos] + bytes([other]) + name[pos + 1 :]
            assert find(raw) == expected(raw), raw


@given(st.sampled_from(NAMES), st.data())
def test_random_case_and_mutation(name, data):
    flips = data.draw(st.lists(st.booleans(), min_size=len(name), max_size=len(name)))
    raw = bytes(c ^ 0x20 if flip and chr(c).isalpha() else c for c, flip in zip(name, flips))
    assert find(raw) == NAMES.index(name)
    pos = data.draw(st.integers(0, len(raw) - 1))
    byte = data.draw(st.integers(0, 255))
    mutated = raw[:pos] + bytes([byte]) + raw[pos + 1 :]
    assert find(mutated) == expected(mutated)


@given(st.binary(max_size=40))
def test_arbitrary_bytes(raw):
    assert find(raw) == expected(raw)

