"""Callers that run Python code at the wrong moment: re-entry, re-initialisation and
replacement from __repr__, __hash__, __dict__, callbacks and finalizers.

Each case is a script in hostile/, run in a fresh interpreter so that a crash, an abort
from the sanitizers or a corrupted interpreter fails that case alone. A script exits 0
when the module behaved soundly; it asserts what the sound behaviour is."""

import os
import pathlib
import subprocess
import sys

import pytest

CASES = sorted((pathlib.Path(__file__).parent / "hostile").glob("*.py"))


@pytest.mark.parametrize("script", CASES, ids=[c.stem for c in CASES])
def test_hostile_caller(script):
    done = subprocess.run(
        [sys.executable, str(script)],
        capture_output=True,
        text=True,
        timeout=120,
        env=os.environ,
    )
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"


def test_table_is_not_empty():
    assert CASES, "no hostile-caller scripts found"
