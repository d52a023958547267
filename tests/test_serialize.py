"""korvel._quillet._serialize_headers: the bytes of a message head and its refusals."""

import os
import pathlib
import subprocess
import sys
import threading
import time
import traceback
import tracemalloc
from collections.abc import Mapping

import plurimap
import pytest
from hypothesis import given
from hypothesis import strategies as st
from leakcheck import assert_no_leak, raises_each_time, requires_block_count
from plurimap import CIPlurimap, istr

from korvel import _quillet
from korvel._quillet import _serialize_headers

NEWLINE_ERROR = (
    "Newline or carriage return character detected in HTTP status message or header. "
    "This is a potential security issue."
)
STATUS = "HTTP/1.1 200 OK"
CHUNK = 16384
BYTES_OVERHEAD = sys.getsizeof(b"")


def reference(status: str, pairs) -> bytes:
    """The head as plain Python builds it; lone surrogates are dropped."""
    lines = [status, "\r\n"]
    for name, value in pairs:
        lines += [str(name), ": ", str(value), "\r\n"]
    lines.append("\r\n")
    return "".join(lines).encode("utf-8", "ignore")


def head_of(size: int) -> dict:
    """Headers that make a head of exactly `size` bytes after STATUS."""
    return {"X": "a" * (size - len(STATUS) - 9)}


def heap_bytes_during(func) -> int:
    """Peak bytes allocated while `func()` runs, beyond the bytes object it returns."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        before = tracemalloc.get_traced_memory()[0]
        result = func()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    return peak - before - (len(result) + BYTES_OVERHEAD)


def assert_shared_storage_free() -> None:
    """A head that fits the shared storage is built without any heap block."""
    headers = head_of(CHUNK)
    assert heap_bytes_during(lambda: _serialize_headers(STATUS, headers)) == 0


class Items:
    """Pairs behind items(), counting the calls."""

    def __init__(self, pairs):
        self.pairs = pairs
        self.calls = 0

    def items(self):
        self.calls += 1
        return self.pairs


class Fresh:
    """items() hands out a new one-shot iterator each time."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


class PairIters:
    """items() gives each pair as a fresh iterator rather than a tuple."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return [iter(pair) for pair in self.pairs]


class ReadOnly(Mapping):
    def __init__(self, pairs):
        self._d = dict(pairs)

    def __getitem__(self, key):
        return self._d[key]

    def __iter__(self):
        return iter(self._d)

    def __len__(self):
        return len(self._d)


class Reversed(dict):
    def items(self):
        return list(reversed(list(dict.items(self))))


class Counted(str):
    """A str subclass with its own __str__, which counts its calls."""

    def __new__(cls, text, shown):
        self = super().__new__(cls, text)
        self.shown = shown
        self.calls = 0
        return self

    def __str__(self):
        self.calls += 1
        return self.shown


class OnCall(str):
    """Runs `action(call_number)` in each __str__ call and shows what it returns, else itself."""

    def __new__(cls, text, action):
        self = super().__new__(cls, text)
        self.action = action
        self.calls = 0
        return self

    def __str__(self):
        self.calls += 1
        shown = self.action(self.calls)
        return str.__str__(self) if shown is None else shown


class Sub(str):
    pass


def cplurimap(pairs):
    m = CIPlurimap()
    for name, value in pairs:
        m.add(name, value)
    return m


# --- output --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "status, headers, expected",
    [
        (STATUS, {"Content-Length": "0"}, b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"),
        (STATUS, {}, b"HTTP/1.1 200 OK\r\n\r\n"),
        ("", {"A": "b"}, b"\r\nA: b\r\n\r\n"),
        ("GET / HTTP/1.1", {"Host": "a", "Accept": "*/*", "X": ""},
         b"GET / HTTP/1.1\r\nHost: a\r\nAccept: */*\r\nX: \r\n\r\n"),
        (STATUS, {"V": "\u00e9"}, b"HTTP/1.1 200 OK\r\nV: \xc3\xa9\r\n\r\n"),
        (STATUS, {"V": "caf\u00e9 \u00ff"}, b"HTTP/1.1 200 OK\r\nV: caf\xc3\xa9 \xc3\xbf\r\n\r\n"),
        (STATUS, {"V": "\u20ac"}, b"HTTP/1.1 200 OK\r\nV: \xe2\x82\xac\r\n\r\n"),
        (STATUS, {"V": "\U0001f600"}, b"HTTP/1.1 200 OK\r\nV: \xf0\x9f\x98\x80\r\n\r\n"),
        (STATUS, {"V": "a\ud800b"}, b"HTTP/1.1 200 OK\r\nV: ab\r\n\r\n"),
        (STATUS, {"V": "\U0001f600\udfffz"}, b"HTTP/1.1 200 OK\r\nV: \xf0\x9f\x98\x80z\r\n\r\n"),
        (STATUS, {"V": "\ud83d\ude00"}, b"HTTP/1.1 200 OK\r\nV: \r\n\r\n"),
        (STATUS, {"N\udc80": "v"}, b"HTTP/1.1 200 OK\r\nN: v\r\n\r\n"),
        (STATUS, {"V": "a\x00\tb\x0b\x0c\x7f"},
         b"HTTP/1.1 200 OK\r\nV: a\x00\tb\x0b\x0c\x7f\r\n\r\n"),
        ("HTTP/1.1 200 \u00c7a va", {}, b"HTTP/1.1 200 \xc3\x87a va\r\n\r\n"),
    ],
)
def test_output(status, headers, expected):
    assert _serialize_headers(status, headers) == expected


@pytest.mark.parametrize(
    "cp", [0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF]
)
@pytest.mark.parametrize("context", ["ab", "\u00e9", "\u20ac", "\U0001f600"])
def test_code_point_boundaries(cp, context):
    # The context decides the string's internal width; each width has its own loop.
    value = f"{context}{chr(cp)}{context}"
    assert _serialize_headers(STATUS, {chr(cp): value}) == reference(STATUS, [(chr(cp), value)])


def test_keywords():
    assert _serialize_headers(headers={"A": "b"}, status_line="S") == b"S\r\nA: b\r\n\r\n"


def test_istr_and_str_subclasses():
    name = Counted("x-name", "X-Shown")
    value = Counted("value", "shown value")
    headers = {istr("Content-Type"): istr("text/plain"), name: value, Sub("Plain"): Sub("sub")}
    assert _serialize_headers(STATUS, headers) == (
        b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-Shown: shown value\r\n"
        b"Plain: sub\r\n\r\n"
    )
    assert (name.calls, value.calls) == (2, 2)  # once per pass


def test_istr_own_conversion_is_used(monkeypatch):
    calls = []

    def shown(self):
        calls.append(self)
        return "Other"

    monkeypatch.setattr(istr, "__str__", shown)
    assert _serialize_headers("S", {istr("name"): "v"}) == b"S\r\nOther: v\r\n\r\n"
    assert len(calls) == 2


def test_istr_is_the_one_captured_at_load(monkeypatch):
    class Other(str):
        def __str__(self):
            return Sub("other")

    monkeypatch.setattr(istr, "__str__", lambda self: Sub("istr"))
    monkeypatch.setattr(_quillet, "istr", Other)
    # Other is a plain str subclass to the module: its result is taken as it is.
    assert _serialize_headers("S", {Other("n"): "v"}) == b"S\r\nother: v\r\n\r\n"
    with pytest.raises(TypeError, match="^Expected unicode, got Sub$"):
        _serialize_headers("S", {istr("n"): "v"})


PAIRS = [
    ("Host", "example.com"), (istr("Content-Type"), "text/html"), ("X-\u00e9", "\u20ac\U0001f600")
]


@pytest.mark.parametrize(
    "make",
    [
        dict,
        Items,
        lambda p: Items([list(pair) for pair in p]),
        PairIters,
        Fresh,
        ReadOnly,
        cplurimap,
        lambda p: Reversed(reversed(p)),
    ],
    ids=["dict", "tuples", "lists", "iterators", "fresh-iterator", "mapping", "cplurimap",
         "dict-subclass-items"],
)
def test_containers(make):
    assert _serialize_headers(STATUS, make(PAIRS)) == reference(STATUS, PAIRS)


def test_items_called_once_per_pass():
    headers = Items(PAIRS)
    _serialize_headers(STATUS, headers)
    assert headers.calls == 2


def test_successive_calls_are_independent():
    big = _serialize_headers(STATUS, head_of(40000))
    small = _serialize_headers("S", {})
    assert (len(big), small) == (40000, b"S\r\n\r\n")


# --- growth --------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "size, heap",
    [(100, 0), (CHUNK, 0), (CHUNK + 1, 2 * CHUNK), (2 * CHUNK, 2 * CHUNK),
     (2 * CHUNK + 1, 3 * CHUNK), (40000, 3 * CHUNK), (100000, 7 * CHUNK)],
)
def test_growth_in_storage_steps(size, heap):
    headers = head_of(size)
    result = _serialize_headers(STATUS, headers)
    assert len(result) == size
    assert result == reference(STATUS, headers.items())
    assert heap_bytes_during(lambda: _serialize_headers(STATUS, headers)) == heap


@pytest.mark.parametrize("char", ["\u00e9", "\u20ac", "\U0001f600"])
@pytest.mark.parametrize("boundary", [CHUNK, 2 * CHUNK])
@pytest.mark.parametrize("shift", range(-4, 2))
def test_multibyte_character_across_growth(char, boundary, shift):
    value = "a" * (boundary - len(STATUS) - 5 + shift) + char * 3 + "z"
    headers = {"X": value, "Y": char}
    assert _serialize_headers(STATUS, headers) == reference(STATUS, headers.items())


# --- refusals ------------------------------------------------------------------------------


def values(n):
    return (str(i) for i in range(n))


ERRORS = [
    ("one-arg", lambda: _serialize_headers(STATUS), TypeError,
     "_serialize_headers() takes exactly 2 positional arguments (1 given)"),
    ("no-args", lambda: _serialize_headers(), TypeError,
     "_serialize_headers() takes exactly 2 positional arguments (0 given)"),
    ("three-args", lambda: _serialize_headers(STATUS, {}, 1), TypeError,
     "_serialize_headers() takes exactly 2 positional arguments (3 given)"),
    ("unknown-keyword", lambda: _serialize_headers(STATUS, {}, x=1), TypeError,
     "_serialize_headers() got an unexpected keyword argument 'x'"),
    ("twice", lambda: _serialize_headers(STATUS, status_line=STATUS), TypeError,
     "_serialize_headers() got multiple values for keyword argument 'status_line'"),
    ("status-int", lambda: _serialize_headers(1, {}), TypeError,
     "Argument 'status_line' has incorrect type (expected str, got int)"),
    ("status-bytes", lambda: _serialize_headers(b"S", {}), TypeError,
     "Argument 'status_line' has incorrect type (expected str, got bytes)"),
    ("status-istr", lambda: _serialize_headers(istr("S"), {}), TypeError,
     "Argument 'status_line' has incorrect type (expected str, got istr)"),
    ("status-subclass", lambda: _serialize_headers(Sub("S"), {}), TypeError,
     "Argument 'status_line' has incorrect type (expected str, got Sub)"),
    ("headers-none", lambda: _serialize_headers(STATUS, None), AttributeError,
     "'NoneType' object has no attribute 'items'"),
    ("no-items", lambda: _serialize_headers(STATUS, [("a", "b")]), AttributeError,
     "'list' object has no attribute 'items'"),
    ("items-not-iterable", lambda: _serialize_headers(STATUS, Items(5)), TypeError,
     "'int' object is not iterable"),
    ("item-none", lambda: _serialize_headers(STATUS, Items([None])), TypeError,
     "'NoneType' object is not iterable"),
    ("item-int", lambda: _serialize_headers(STATUS, Items([7])), TypeError,
     "'int' object is not iterable"),
    ("tuple-3", lambda: _serialize_headers(STATUS, Items([("a", "b", "c")])), ValueError,
     "too many values to unpack (expected 2)"),
    ("tuple-1", lambda: _serialize_headers(STATUS, Items([("a",)])), ValueError,
     "need more than 1 value to unpack"),
    ("tuple-0", lambda: _serialize_headers(STATUS, Items([()])), ValueError,
     "need more than 0 values to unpack"),
    ("list-3", lambda: _serialize_headers(STATUS, Items([["a", "b", "c"]])), ValueError,
     "too many values to unpack (expected 2)"),
    ("list-1", lambda: _serialize_headers(STATUS, Items([["a"]])), ValueError,
     "need more than 1 value to unpack"),
    ("str-3", lambda: _serialize_headers(STATUS, Items(["abc"])), ValueError,
     "too many values to unpack (expected 2)"),
    ("iter-0", lambda: _serialize_headers(STATUS, Items([values(0)])), ValueError,
     "need more than 0 values to unpack"),
    ("iter-5", lambda: _serialize_headers(STATUS, Items([values(5)])), ValueError,
     "too many values to unpack (expected 2)"),
    ("name-int", lambda: _serialize_headers(STATUS, {5: "v"}), TypeError,
     "Cannot serialize non-str key 5"),
    ("value-int", lambda: _serialize_headers(STATUS, {"A": 5}), TypeError,
     "Cannot serialize non-str key 5"),
    ("value-none", lambda: _serialize_headers(STATUS, {"A": None}), TypeError,
     "Cannot serialize non-str key None"),
    ("value-bytes", lambda: _serialize_headers(STATUS, {"A": b"v"}), TypeError,
     "Cannot serialize non-str key b'v'"),
    ("name-cr", lambda: _serialize_headers(STATUS, {"A\rB": "v"}), ValueError, NEWLINE_ERROR),
    ("name-lf", lambda: _serialize_headers(STATUS, {"A\nB": "v"}), ValueError, NEWLINE_ERROR),
    ("last-value-lf", lambda: _serialize_headers(STATUS, {"A": "1", "B": "2", "C": "3\n"}),
     ValueError, NEWLINE_ERROR),
    ("istr-value-cr", lambda: _serialize_headers(STATUS, {"A": istr("x\r")}), ValueError,
     NEWLINE_ERROR),
    ("subclass-shows-lf", lambda: _serialize_headers(STATUS, {"A": Counted("ok", "x\ny")}),
     ValueError, NEWLINE_ERROR),
    ("wide-value-cr", lambda: _serialize_headers(STATUS, {"A": "\u20ac\r"}), ValueError,
     NEWLINE_ERROR),
    ("astral-value-lf", lambda: _serialize_headers(STATUS, {"A": "\U0001f600\n"}), ValueError,
     NEWLINE_ERROR),
    ("status-none", lambda: _serialize_headers(None, {"A": "b"}), TypeError,
     "'NoneType' is not iterable"),
    ("status-cr", lambda: _serialize_headers("GET /\r\nX: y HTTP/1.1", {}), ValueError,
     NEWLINE_ERROR),
    ("status-lf", lambda: _serialize_headers("HTTP/1.1 200 \u20ac\n", {}), ValueError,
     NEWLINE_ERROR),
    ("header-error-before-status-none", lambda: _serialize_headers(None, {"A": 1}), TypeError,
     "Cannot serialize non-str key 1"),
    ("header-error-before-status-cr", lambda: _serialize_headers("S\r", {"A": "\n"}), ValueError,
     NEWLINE_ERROR),
    ("header-type-error-before-status-cr", lambda: _serialize_headers("S\r", {"A": 1}), TypeError,
     "Cannot serialize non-str key 1"),
]


@pytest.mark.parametrize("call, exc, message", [row[1:] for row in ERRORS],
                         ids=[row[0] for row in ERRORS])
def test_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert info.type is exc
    assert info.value.args == (message,)


def test_dict_changing_size():
    headers = {}
    headers["A"] = OnCall("v", lambda n: headers.update(B="x"))
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        _serialize_headers(STATUS, headers)

    # Changed while the writing pass walks it.
    headers = {}
    headers["A"] = OnCall("v", lambda n: headers.pop("Z") if n == 2 else None)
    headers["Z"] = "z"
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        _serialize_headers(STATUS, headers)


def test_dict_entry_replaced_under_the_walk():
    # The name's conversion drops the dict's references to the name and the value being
    # checked (same size, so the walk goes on); the sanitizer build sees any use after free.
    def replace(n):
        headers.clear()
        headers["Q"] = "q"
        return "Shown"

    headers = {OnCall("Name", replace): OnCall("val", lambda n: None)}
    assert _serialize_headers(STATUS, headers) == b"HTTP/1.1 200 OK\r\nQ: q\r\n\r\n"


def test_callers_exceptions_pass_unchanged():
    boom = KeyError("boom")

    def fail(n):
        raise boom

    class BadItems:
        def items(self):
            raise boom

    class BadIter:
        def items(self):
            return self

        def __iter__(self):
            return self

        def __next__(self):
            raise boom

    for headers in ({"A": OnCall("v", fail)}, BadItems(), BadIter(), Items([iter(BadIter())])):
        with pytest.raises(KeyError) as info:
            _serialize_headers(STATUS, headers)
        assert info.value is boom


class Answers:
    """items() gives the next of several answers: each pass may see other pairs."""

    def __init__(self, *answers):
        self.answers = list(answers)

    def items(self):
        return self.answers.pop(0)


def turns_bad(text):
    """Shows `text` to the validation pass and a line break to the writing pass."""
    return OnCall(text, lambda n: text + "\r\nInjected: 1" if n == 2 else None)


def dict_replaced_in_writing_pass():
    # Same size, so the walk goes on over the new value, an exact str.
    headers = {}
    headers["A"] = OnCall("v", lambda n: headers.update(Z="z\r\nInjected: 1") if n == 2 else None)
    headers["Z"] = "z"
    return headers


@pytest.mark.parametrize(
    "make",
    [
        lambda: {turns_bad("Name"): "v"},
        lambda: {"A": turns_bad("value")},
        lambda: Items([("A", "1"), ("B", turns_bad("2"))]),
        lambda: Answers([("A", "b")], [("A", "b\r\nInjected: 1")]),
        lambda: Answers([("A", "b")], [("A\n", "b")]),
        dict_replaced_in_writing_pass,
    ],
    ids=["name-str", "value-str", "items-value-str", "items-value-changes", "items-name-changes",
         "dict-value-replaced"],
)
def test_writing_pass_refuses_what_it_converts(make):
    with pytest.raises(ValueError) as info:
        _serialize_headers(STATUS, make())
    assert info.value.args == (NEWLINE_ERROR,)
    entries = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    assert entries[-2:] == ["korvel._quillet._serialize_headers", "korvel._quillet._safe_header"]
    assert_shared_storage_free()


def test_writing_pass_refuses_istr_conversion_turning_bad(monkeypatch):
    calls = []

    def shown(self):
        calls.append(self)
        return "Name" if len(calls) == 1 else "Name\r\nInjected: 1"

    monkeypatch.setattr(istr, "__str__", shown)
    with pytest.raises(ValueError) as info:
        _serialize_headers(STATUS, {istr("name"): "v"})
    assert info.value.args == (NEWLINE_ERROR,)
    assert len(calls) == 2


@pytest.mark.parametrize(
    "status, last",
    [(STATUS, {"Z": "\n"}), (STATUS, {"Z": 1}), (None, {}), ("S\r\n", {}), (STATUS, {1: "z"})],
)
def test_nothing_written_before_everything_is_checked(status, last):
    # A conversion that runs Python code shows which passes ran before the failure.
    first = Counted("a", "A")
    with pytest.raises((TypeError, ValueError)):
        _serialize_headers(status, {first: "1", **last})
    assert first.calls == 1


def late(n):
    if n == 2:  # the writing pass
        raise OSError("late")


def test_failure_in_writing_pass_frees_storage():
    for size in (100, 40000):
        value = OnCall("v", late)
        headers = {**head_of(size), "Late": value}
        with pytest.raises(OSError, match="late"):
            _serialize_headers(STATUS, headers)
        assert_shared_storage_free()


@pytest.mark.parametrize(
    "call, names",
    [
        (lambda: _serialize_headers(STATUS, {"A": 5}), ["to_str"]),
        (lambda: _serialize_headers(STATUS, {"A": "\r"}), ["_safe_header"]),
        (lambda: _serialize_headers("\n", {}), ["_safe_header"]),
        (lambda: _serialize_headers(None, {}), []),
        (lambda: _serialize_headers(STATUS, Items([None])), []),
        (lambda: _serialize_headers(1, {}), []),
        (lambda: _serialize_headers(STATUS, {"A": OnCall("v", lambda n: 1 / 0)}),
         ["to_str", "__str__", "<lambda>"]),
    ],
)
def test_traceback_names(call, names):
    with pytest.raises(Exception) as info:
        call()
    entries = [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]
    start = entries.index("korvel._quillet._serialize_headers")
    expected = ["korvel._quillet." + n if n in ("to_str", "_safe_header") else n for n in names]
    assert entries[start + 1:] == expected


SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[1]


def source_statement(entry) -> str:
    """The source statement that ends on a traceback entry's line."""
    lines = (SOURCE_ROOT / entry.filename).read_text().splitlines()[:entry.lineno]
    start = len(lines) - 1
    while start > 0 and not lines[start - 1].rstrip().endswith((";", "{", "}")):
        start -= 1
    return " ".join(line.strip() for line in lines[start:])


@pytest.mark.parametrize(
    "call, failing",
    [
        (lambda: _serialize_headers(STATUS), "parse_fastcall("),
        (lambda: _serialize_headers(1, {}), "check_arg_type("),
        (lambda: _serialize_headers(STATUS, {"A": 5}), "recheck < 0"),
        (lambda: _serialize_headers(STATUS, {"A": OnCall("v", late)}), "write_headers("),
    ],
    ids=["arguments", "status-type", "validation", "writing"],
)
def test_traceback_entry_names_source_and_failing_line(call, failing):
    with pytest.raises(Exception) as info:
        call()
    entries = traceback.extract_tb(info.value.__traceback__)
    ours = [e for e in entries if e.name.startswith("korvel._quillet.")]
    assert ours and all(e.filename == "src/_quillet/serialize.cpp" for e in ours)
    (entry,) = [e for e in ours if e.name == "korvel._quillet._serialize_headers"]
    assert "traced.fail" in source_statement(entry)
    assert failing in source_statement(entry)


# --- concurrency ---------------------------------------------------------------------------


def nested(depth: int, size: int, results: list):
    """A value whose __str__, in the writing pass, serializes a head of its own."""
    inner_headers = {**head_of(size), "Tag": f"inner {depth}"}
    if depth > 1:
        inner_headers["Deeper"] = nested(depth - 1, size, results)

    def action(n):
        if n == 2:
            results.append((_serialize_headers(f"INNER {depth}", inner_headers),
                            reference(f"INNER {depth}", inner_headers.items())))

    return OnCall("outer value", action)


@pytest.mark.parametrize("outer", [100, 20000])
@pytest.mark.parametrize("inner", [100, 20000])
@pytest.mark.parametrize("depth", [1, 2])
def test_reentrant_calls_keep_their_bytes_apart(outer, inner, depth):
    results = []
    headers = {**head_of(outer), "Nested": nested(depth, inner, results)}
    result = _serialize_headers(STATUS, headers)
    assert result == reference(STATUS, headers.items())
    assert len(results) == depth
    for got, expected in results:
        assert got == expected
    assert_shared_storage_free()


def test_threads_with_slow_conversion():
    def slow(n):
        time.sleep(0.0005)  # lets the other threads run while this call is half written

    failures = []
    barrier = threading.Barrier(8)

    def work(k):
        barrier.wait()
        fill = chr(ord("A") + k) * (50 + 3000 * k)
        for _ in range(15):
            headers = {"Before": fill, "Slow": OnCall("s", slow), "After": fill.lower()}
            status = f"HTTP/1.1 {200 + k} OK"
            got = _serialize_headers(status, headers)
            if got != reference(status, headers.items()):
                failures.append(k)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
    assert_shared_storage_free()


# --- module --------------------------------------------------------------------------------


def test_namespace():
    assert _quillet.istr is plurimap.istr
    assert _serialize_headers.__module__ == "korvel._quillet"
    assert _serialize_headers.__name__ == "_serialize_headers"
    assert _serialize_headers.__doc__ is None


@pytest.mark.parametrize(
    "plurimap_source, message",
    [
        ("class Other(str): pass\n", "ImportError: cannot import name istr"),
        ("raise LookupError('plurimap is broken')\n", "LookupError: plurimap is broken"),
    ],
)
def test_load_failures(tmp_path, plurimap_source, message):
    (tmp_path / "plurimap").mkdir()
    (tmp_path / "plurimap" / "__init__.py").write_text(plurimap_source)
    proc = subprocess.run(
        [sys.executable, "-c", "import korvel._quillet"],
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
        capture_output=True, text=True, cwd=tmp_path,
    )
    assert proc.returncode == 1
    assert proc.stderr.rstrip().endswith(message)
    assert "init korvel._quillet" in proc.stderr


# --- properties ----------------------------------------------------------------------------

text = st.text(
    st.one_of(st.characters(blacklist_categories=()), st.sampled_from("\r\n:\x00\u00e9")),
    max_size=30,
)


@given(
    status=text,
    pairs=st.lists(st.tuples(text, text), max_size=8),
    padding=st.sampled_from([0, CHUNK - 40, CHUNK - 3, 40000]),
    container=st.sampled_from([dict, Items, cplurimap]),
    as_istr=st.booleans(),
)
def test_matches_reference(status, pairs, padding, container, as_istr):
    status = "s" * padding + status
    if as_istr:
        pairs = [(istr(name), value) for name, value in pairs]
    headers = container(pairs)
    walked = list(headers.items())
    texts = [status] + [s for pair in walked for s in pair]
    if any("\r" in s or "\n" in s for s in texts):
        with pytest.raises(ValueError, match="^Newline or carriage return"):
            _serialize_headers(status, headers)
    else:
        assert _serialize_headers(status, headers) == reference(status, walked)


@pytest.mark.parametrize("length", [*range(1, 20), 31, 32, 33, 63, 64, 65, 200])
@pytest.mark.parametrize("width", ["a", "\u00e9", "\u20ac", "\U0001f600"])
def test_line_break_found_anywhere(length, width):
    base = width + "b" * (length - 1)
    assert _serialize_headers("S", {"A": base}) == reference("S", [("A", base)])
    for pos in range(length):
        for brk in "\r\n":
            value = base[:pos] + brk + base[pos + 1:]
            with pytest.raises(ValueError):
                _serialize_headers("S", {"A": value})
            with pytest.raises(ValueError):
                _serialize_headers("S", {value: "v"})


# --- leaks ---------------------------------------------------------------------------------


@requires_block_count
@pytest.mark.parametrize(
    "call",
    [
        lambda: _serialize_headers(STATUS, dict(PAIRS)),
        lambda: _serialize_headers(STATUS, Items(PAIRS)),
        lambda: _serialize_headers(STATUS, cplurimap(PAIRS)),
        lambda: _serialize_headers(STATUS, {Counted("n", "N"): Sub("v")}),
        lambda: _serialize_headers(STATUS, head_of(40000)),
        lambda: _serialize_headers(STATUS, {"N": nested(1, 20000, [])}),
    ],
    ids=["dict", "items", "cplurimap", "subclasses", "grown", "reentrant"],
)
def test_no_leak(call):
    assert_no_leak(call, calls=500)


@requires_block_count
@pytest.mark.parametrize("row", ERRORS, ids=[row[0] for row in ERRORS])
def test_no_leak_on_errors(row):
    _, call, exc, _ = row
    assert_no_leak(raises_each_time(exc, call), calls=500)


@requires_block_count
def test_no_leak_on_late_failure():
    assert_no_leak(raises_each_time(
        OSError, lambda: _serialize_headers(STATUS, {**head_of(40000), "L": OnCall("v", late)})),
        calls=300)


# --- native mappings, walked in place -------------------------------------------------------


NATIVE_PAIRS = [(istr("Content-Type"), "text/plain"), ("X-Tag", "a"), ("x-tag", "b"), ("Empty", "")]


@pytest.mark.parametrize("cls", [plurimap.CIPlurimap, plurimap.Plurimap])
def test_a_native_mapping_gives_the_bytes_of_its_items(cls):
    m = cls()
    for name, value in NATIVE_PAIRS:
        m.add(name, value)
    expected = _serialize_headers(STATUS, dict_free(m))
    assert _serialize_headers(STATUS, m) == expected


def dict_free(m):
    """The same pairs behind a plain Mapping, walked through items()."""

    class Pairs(Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

        def items(self):
            return list(m.items())

    return Pairs()


def test_a_value_that_changes_the_mapping_during_the_walk_is_refused():
    m = CIPlurimap()

    class Grows(str):
        def __str__(self):
            m.add("X-Late", "1")
            return str.__str__(self)

    m.add("A", Grows("x"))
    m.add("B", "y")
    with pytest.raises(RuntimeError, match="^CIPlurimap changed during iteration$"):
        _serialize_headers(STATUS, m)


def test_a_replaced_items_is_called(monkeypatch):
    m = cplurimap([("A", "1")])
    monkeypatch.setattr(CIPlurimap, "items", lambda self: [("B", "2")])
    assert _serialize_headers(STATUS, m) == b"HTTP/1.1 200 OK\r\nB: 2\r\n\r\n"
    monkeypatch.undo()
    assert _serialize_headers(STATUS, m) == b"HTTP/1.1 200 OK\r\nA: 1\r\n\r\n"


def test_a_subclass_goes_through_its_items():
    class Sub(CIPlurimap):
        def items(self):
            return [("Z", "9")]

    m = Sub()
    m.add("A", "1")
    assert _serialize_headers(STATUS, m) == b"HTTP/1.1 200 OK\r\nZ: 9\r\n\r\n"
