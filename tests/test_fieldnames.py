import ast
import importlib
from pathlib import Path

import pytest

from korvel import fieldnames
from known_header_rows import KNOWN, differences
from plurimap import istr

STUB = Path(__file__).resolve().parent.parent / "python" / "korvel" / "fieldnames.pyi"


def test_table_is_complete_and_ordered():
    texts = [t for _, t in KNOWN]
    assert len(KNOWN) == 77 and texts == sorted(texts, key=str.encode)
    assert all(t.upper() == c.replace("_", "-") for c, t in KNOWN)


@pytest.mark.parametrize("name, text", KNOWN)
def test_constant_is_istr_with_its_text(name, text):
    value = getattr(fieldnames, name)
    assert type(value) is istr
    assert str(value) == text and type(str(value)) is str


def test_module_exports_only_the_constants_one_object_each():
    assert set(fieldnames.__all__) == {c for c, _ in KNOWN}
    assert len(fieldnames.__all__) == len(set(fieldnames.__all__))
    values = [getattr(fieldnames, c) for c, _ in KNOWN]
    assert len({id(v) for v in values}) == len(KNOWN)


def test_reads_give_the_same_object():
    first = fieldnames.CONTENT_ENCODING
    assert importlib.import_module("korvel.fieldnames").CONTENT_ENCODING is first
    from korvel.fieldnames import CONTENT_ENCODING
    assert CONTENT_ENCODING is first


def test_the_module_names_the_table_in_its_order():
    exported = [(c, str(getattr(fieldnames, c, None))) for c in fieldnames.__all__]
    assert not differences("fieldnames.__all__", KNOWN, exported), differences(
        "fieldnames.__all__", KNOWN, exported)


def stub_names():
    """The stub's __all__, and the names it declares as Final[istr], in order."""
    tree = ast.parse(STUB.read_text())
    exported, declared = [], []
    for node in tree.body:
        if isinstance(node, ast.Assign) and [t.id for t in node.targets] == ["__all__"]:
            exported = [element.value for element in node.value.elts]
        elif isinstance(node, ast.AnnAssign) and ast.unparse(node.annotation) == "Final[istr]":
            declared.append(node.target.id)
    return exported, declared


@pytest.mark.parametrize("part", ["__all__", "declarations"])
def test_the_stub_names_the_table_in_its_order(part):
    exported, declared = stub_names()
    found = exported if part == "__all__" else declared
    constants = [c for c, _ in KNOWN]
    message = differences(f"fieldnames.pyi's {part}", constants, found)
    assert not message, message


def test_the_difference_is_named():
    """The failure text says which rows are missing, added or moved, not just that they differ."""
    rows = [("A", "a"), ("B", "b"), ("C", "c")]
    assert differences("x", rows, rows) == ""
    assert "missing: [('B', 'b')]" in differences("x", rows, [rows[0], rows[2]])
    assert "not in the table: [('D', 'd')]" in differences("x", rows, rows + [("D", "d")])
    moved = differences("x", rows, [rows[1], rows[0], rows[2]])
    assert "out of order from index 0: the table has ('A', 'a') there, x ('B', 'b')" in moved
