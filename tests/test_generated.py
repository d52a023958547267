"""The committed known-header files are what their generator makes of its table, and the
table is the fixed one."""

import importlib.util
import subprocess
import sys
from pathlib import Path

import pytest

from known_header_rows import KNOWN, differences

ROOT = Path(__file__).resolve().parent.parent
GENERATOR_PATH = ROOT / "tools" / "gen_known_headers.py"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_known_headers", GENERATOR_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


generator = load_generator()


@pytest.mark.parametrize("path", list(generator.outputs()), ids=lambda p: p.name)
def test_generator_reproduces_the_committed_file(path):
    assert path.read_text() == generator.outputs()[path]


def test_the_check_mode_passes_on_the_committed_files():
    result = subprocess.run([sys.executable, str(GENERATOR_PATH), "--check"],
                            capture_output=True, text=True, timeout=60)
    assert (result.returncode, result.stderr) == (0, "")


def test_generator_rows_are_the_fixed_table():
    rows = [(constant, text) for text, constant in generator.rows()]
    assert not differences("the generator's table", KNOWN, rows), differences(
        "the generator's table", KNOWN, rows)


def test_the_count_follows_from_the_rows():
    header = generator.outputs()[generator.SOURCE_DIR / generator.COUNT_HEADER]
    assert f"inline constexpr int kKnownHeaderCount = {len(KNOWN)};" in header.splitlines()


TEXTS = generator.TEXTS


@pytest.mark.parametrize("texts, named", [
    (TEXTS[:3] + TEXTS[2:], "row 3 'Accept-Encoding' repeats row 2 'Accept-Encoding'"),
    (TEXTS[:3] + ("accept-encoding",) + TEXTS[3:],
     "row 3 'accept-encoding' repeats row 2 'Accept-Encoding' (letter case aside)"),
    ((TEXTS[1], TEXTS[0]) + TEXTS[2:],
     "row 0 'Accept-Charset' must come after row 1 'Accept': the rows are in ascending byte order"),
    (TEXTS + ("X_Forwarded_Port",), "row 77 'X_Forwarded_Port': a text is an ASCII letter"),
    (("1X",), "row 0 '1X': a text is an ASCII letter"),
    ((), "0 rows: the table holds 1 to 255"),
    (("Abcdef", "Abzdef"), "two rows agree in their count and the bytes the hash reads"),
    (("A",), "row 0 'A': a text has 2 to 32 bytes"),
], ids=["repeated", "repeated-in-other-case", "out-of-order", "underscore", "digit-first", "empty",
        "same-hash-bytes", "too-short"])
def test_a_broken_table_is_refused_naming_the_fault(texts, named):
    with pytest.raises(generator.TableError) as caught:
        generator.outputs(texts)
    assert named in str(caught.value)


def test_the_command_names_a_stale_file(tmp_path):
    stale_dir = tmp_path / "src"
    stale_dir.mkdir()
    files = generator.outputs()
    (stale_dir / generator.MATCHER).write_text(files[generator.SOURCE_DIR / generator.MATCHER])
    (stale_dir / generator.COUNT_HEADER).write_text("// old\n")
    moved = {stale_dir / path.name: text for path, text in files.items()}
    assert generator.stale(moved) == [f"{generator.COUNT_HEADER} differs from line 1 on"]
    (stale_dir / generator.COUNT_HEADER).unlink()
    assert generator.stale(moved) == [f"{generator.COUNT_HEADER} is missing"]
