import os
import pathlib
import subprocess
import sys
import traceback

import pytest
from hypothesis import given, strategies as st

from korvel._websocket import _websocket_mask_velmar as mask_fn
from leakcheck import assert_no_leak, raises_each_time, requires_block_count


def reference(key: bytes, data: bytes) -> bytes:
    return bytes(b ^ key[i % 4] for i, b in enumerate(data))


KEY = b"\x01\x80\xfe\x37"


@pytest.mark.parametrize("n", [0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 1000, 4099])
def test_masks_in_place_like_the_reference(n):
    payload = bytes(range(256)) * (n // 256 + 1)
    data = bytearray(payload[:n])
    assert mask_fn(KEY, data) is None
    assert data == reference(KEY, payload[:n])
    mask_fn(KEY, data)
    assert data == payload[:n]


@pytest.mark.parametrize("n", [1, 2, 3])
def test_short_payload_uses_only_its_key_octets(n):
    data = bytearray(n)
    mask_fn(b"\x11\x22\x33\x44", data)
    assert data == b"\x11\x22\x33"[:n]


@given(key=st.binary(min_size=4, max_size=4), data=st.binary(max_size=300),
       skip=st.integers(0, 7))
def test_unaligned_buffers(key, data, skip):
    # Deleting leading octets moves the buffer start off word boundaries.
    buf = bytearray(b"x" * skip + data)
    del buf[:skip]
    mask_fn(key, buf)
    assert buf == reference(key, data)


@pytest.mark.parametrize("n", [64, 65, 100, 257, 1024, 1031, 4096 + 3])
@pytest.mark.parametrize("skip", [1, 2, 3])
def test_word_loop_on_unaligned_buffers(n, skip):
    # Long enough for the word loop, which starts past the octets before the first word
    # boundary: the key must line up with the payload octets there.
    data = os.urandom(n)
    buf = bytearray(b"x" * skip + data)
    del buf[:skip]
    mask_fn(KEY, buf)
    assert buf == reference(KEY, data)


@pytest.mark.parametrize("key", [bytearray(KEY), list(KEY), memoryview(KEY)])
def test_key_converted_with_bytes(key):
    data = bytearray(b"hello world")
    mask_fn(key, data)
    assert data == reference(KEY, b"hello world")


class SubBytes(bytes):
    pass


def test_bytes_subclass_key_used_directly():
    data = bytearray(b"abcdef")
    mask_fn(SubBytes(KEY), data)
    assert data == reference(KEY, b"abcdef")


@pytest.mark.parametrize("payload", [b"immutable", memoryview(b"view"), [1, 2, 3]])
def test_other_payload_types_mask_a_copy(payload):
    before = bytes(payload) if not isinstance(payload, list) else list(payload)
    assert mask_fn(KEY, payload) is None
    assert (bytes(payload) if not isinstance(payload, list) else payload) == before


class SubArray(bytearray):
    pass


def test_bytearray_subclass_refused_and_untouched():
    data = SubArray(b"abcdef")
    with pytest.raises(TypeError) as info:
        mask_fn(KEY, data)
    assert str(info.value) == "Expected bytearray, got SubArray"
    assert data == b"abcdef"


@pytest.mark.parametrize(
    "key, exc, message",
    [
        (b"abc", AssertionError, ""),
        (b"abcde", AssertionError, ""),
        (42, TypeError, "object of type 'int' has no len()"),
        ([256, 0, 0, 0], ValueError, "bytes must be in range(0, 256)"),
        # Converted by calling bytes(), not by the buffer protocol alone.
        ("abcd", TypeError, "string argument without an encoding"),
    ],
)
def test_bad_keys_leave_payload_untouched(key, exc, message):
    data = bytearray(b"payload")
    with pytest.raises(exc) as info:
        mask_fn(key, data)
    assert str(info.value) == message
    assert data == b"payload"


def test_unconvertible_payload():
    with pytest.raises(TypeError, match="cannot convert 'float' object to bytearray"):
        mask_fn(KEY, 1.5)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "_websocket_mask_velmar() takes exactly 2 positional arguments (0 given)"),
        ((KEY,), {}, "_websocket_mask_velmar() takes exactly 2 positional arguments (1 given)"),
        ((KEY, bytearray(), 3), {}, "_websocket_mask_velmar() takes exactly 2 positional arguments (3 given)"),
        ((KEY,), {"dat": bytearray()}, "_websocket_mask_velmar() got an unexpected keyword argument 'dat'"),
        ((KEY, bytearray()), {"mask": KEY}, "_websocket_mask_velmar() got multiple values for keyword argument 'mask'"),
        ((), {"data": bytearray()}, "_websocket_mask_velmar() takes exactly 2 positional arguments (0 given)"),
    ],
)
def test_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        mask_fn(*args, **kwargs)
    assert str(info.value) == message


def test_keywords():
    data = bytearray(b"abcd")
    mask_fn(data=data, mask=KEY)
    assert data == reference(KEY, b"abcd")


def test_failure_names_the_function_in_the_traceback():
    with pytest.raises(TypeError) as info:
        mask_fn(KEY, SubArray())
    names = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert names[-1] == "korvel._websocket._websocket_mask_velmar"


SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[1]


def source_statement(entry) -> str:
    """The source statement that ends on a traceback entry's line."""
    lines = (SOURCE_ROOT / entry.filename).read_text().splitlines()[:entry.lineno]
    start = len(lines) - 1
    while start > 0 and not lines[start - 1].rstrip().endswith((";", "{", "}")):
        start -= 1
    return " ".join(line.strip() for line in lines[start:])


@pytest.mark.parametrize(
    "args, failing",
    [
        ((KEY,), "parse_fastcall("),
        ((42, bytearray()), "key_len < 0"),
        ((["a"] * 4, bytearray()), "!mask"),
        ((KEY, SubArray()), "check_value_type("),
    ],
    ids=["arguments", "key-length", "key-conversion", "payload-type"],
)
def test_traceback_entry_names_source_and_failing_line(args, failing):
    with pytest.raises(Exception) as info:
        mask_fn(*args)
    entry = traceback.extract_tb(info.value.__traceback__)[-1]
    assert entry.name == "korvel._websocket._websocket_mask_velmar"
    assert entry.filename == "src/_websocket/websocket.cpp"
    assert "traced.fail" in source_statement(entry)
    assert failing in source_statement(entry)


def test_docstring_and_module():
    assert mask_fn.__doc__ == "Note, this function mutates its `data` argument\n    "
    assert mask_fn.__module__ == "korvel._websocket"


OPTIMISED = """
from korvel._websocket import _websocket_mask_velmar as m
d = bytearray(b"abcdefgh")
m(b"\\x01\\x02\\x03\\x04\\x05", d)   # a longer key masks with its first four octets
print(d.hex())
try:
    m(b"\\x01\\x02", bytearray(b"abcdefgh"))
except ValueError as e:
    print("ValueError", e)
"""


def test_without_assertions_key_length_is_not_asserted():
    out = subprocess.run([sys.executable, "-O", "-c", OPTIMISED], capture_output=True,
                         text=True, check=True, env=os.environ).stdout.split("\n")
    assert out[0] == reference(b"\x01\x02\x03\x04", b"abcdefgh").hex()
    # A key shorter than four octets is never read past its end.
    assert out[1] == "ValueError the masking key must hold 4 octets"


@pytest.mark.parametrize(
    "key, shown",
    [
        # bytes(4) is four zero octets: masking changes nothing.
        ("4", "6162636465666768"),
        ("3", "ValueError the masking key must hold 4 octets"),
        ("'abcd'", "TypeError string argument without an encoding"),
        ("[1, 2, 3, 4]", reference(b"\x01\x02\x03\x04", b"abcdefgh").hex()),
    ],
)
def test_without_assertions_key_is_converted_by_calling_bytes(key, shown):
    code = (
        "from korvel._websocket import _websocket_mask_velmar as m\n"
        "d = bytearray(b'abcdefgh')\n"
        "try:\n"
        f"    m({key}, d)\n"
        "except Exception as e:\n"
        "    print(type(e).__name__, e)\n"
        "else:\n"
        "    print(d.hex())\n"
    )
    out = subprocess.run([sys.executable, "-O", "-c", code], capture_output=True, text=True,
                         check=True, env=os.environ).stdout
    assert out.strip() == shown


@requires_block_count
def test_no_leaks():
    data = bytearray(1000)
    assert_no_leak(lambda: mask_fn(KEY, data))
    assert_no_leak(lambda: mask_fn(list(KEY), b"copy me"))
    assert_no_leak(raises_each_time(TypeError, lambda: mask_fn(KEY, SubArray(b"x"))))
    assert_no_leak(raises_each_time(AssertionError, lambda: mask_fn(b"abc", data)))
    assert_no_leak(raises_each_time(TypeError, lambda: mask_fn(KEY)))
