"""The committed known-header matcher is what its generator produces from its table."""

import importlib.util
import subprocess
import sys
from pathlib import Path

from korvel import fieldnames

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "tools" / "gen_known_headers.py"
GENERATED = ROOT / "src" / "_ravelin" / "known_headers_match.cpp"


def test_generator_reproduces_the_committed_file():
    result = subprocess.run(
        [sys.executable, str(GENERATOR), "-"], capture_output=True, text=True, check=True
    )
    assert result.stdout == GENERATED.read_text()


def test_generator_rows_are_the_fieldnames_constants():
    spec = importlib.util.spec_from_file_location("gen_known_headers", GENERATOR)
    generator = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(generator)
    rows = generator.rows()
    assert [constant for _, constant in rows] == list(fieldnames.__all__)
    assert [text for text, _ in rows] == [str(getattr(fieldnames, c)) for c in fieldnames.__all__]
