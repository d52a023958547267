"""Leak checks: the interpreter's block count must stay flat over many calls."""

import gc
import os
import sys

import pytest

# Under the sanitizer build the interpreter allocates with malloc and keeps no count.
requires_block_count = pytest.mark.skipif(
    bool(os.environ.get("KORVEL_SANITIZE")), reason="no block count with PYTHONMALLOC=malloc"
)


def assert_no_leak(func, *, rounds: int = 5, calls: int = 2000, slack: int = 20) -> None:
    """Fail when `func()` leaves interpreter blocks behind, round after round."""
    for _ in range(calls):  # warm caches, pools and interned strings
        func()
    gc.collect()
    counts = []
    for _ in range(rounds):
        for _ in range(calls):
            func()
        gc.collect()
        counts.append(sys.getallocatedblocks())
    growth = counts[-1] - counts[0]
    assert growth <= slack, f"allocated blocks grew by {growth} over {rounds - 1} rounds: {counts}"


def raises_each_time(exc, func):
    """A callable for assert_no_leak that expects `func()` to raise `exc` every call."""

    def call():
        try:
            func()
        except exc:
            return
        raise AssertionError(f"{func!r} did not raise {exc.__name__}")

    return call
