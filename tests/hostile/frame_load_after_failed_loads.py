"""First loads that run out of memory part way, at every allocation in turn, until one
succeeds: that load must set up everything a module uses, whatever the failed ones left."""

import _imp
import importlib.util
import sys

import _testcapi

import plurimap

importlib.import_module("korvel")  # the package itself is loaded first: it is not under test

KEY = b"\x01\x02\x03\x04"
NEWLINE_ERROR = (
    "Newline or carriage return character detected in HTTP status message or header. "
    "This is a potential security issue."
)


def load_under_failing_allocations(name: str):
    """Fails every allocation after the n-th, for n = 0, 1, 2, ... until a load succeeds:
    each allocation of the load is in turn the first to fail. The module's own create and
    exec are called directly, so that no retrying Python code of the import system runs
    out of memory with them."""
    spec = importlib.util.find_spec(name)
    failures = 0
    for n in range(10_000):
        _testcapi.set_nomemory(n, 0)
        try:
            module = _imp.create_dynamic(spec)
            _imp.exec_dynamic(module)
        except MemoryError:
            _testcapi.remove_mem_hooks()  # before anything here allocates
            failures += 1
        else:
            break
        finally:
            _testcapi.remove_mem_hooks()
        assert name not in sys.modules, f"{name}: a failed load left its module behind"
    assert failures > 10, f"{name}: only {failures} failed loads"
    assert sys.modules[name] is module
    return module


def check_quillet(m):
    class Items:
        def items(self):
            return [("A", "b")]

    assert m.istr is plurimap.istr
    assert m._serialize_headers("S", {plurimap.istr("Name"): "v"}) == b"S\r\nName: v\r\n\r\n"
    assert m._serialize_headers("S", Items()) == b"S\r\nA: b\r\n\r\n"
    try:
        m._serialize_headers("S", {"A": "b\r\n"})
    except ValueError as exc:
        assert exc.args == (NEWLINE_ERROR,)
    else:
        raise AssertionError("line break not refused")
    try:
        m._serialize_headers("S", {"A": 5})
    except TypeError as exc:
        assert exc.args == ("Cannot serialize non-str key 5",)


def check_websocket(m):
    data = bytearray(b"abcdefgh" * 8)
    m._websocket_mask_velmar(KEY, data)
    m._websocket_mask_velmar(list(KEY), data)
    assert data == b"abcdefgh" * 8


check_quillet(load_under_failing_allocations("korvel._quillet"))
check_websocket(load_under_failing_allocations("korvel._websocket"))
print("ok")
