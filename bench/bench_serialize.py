"""Message-head serialization against a plain-Python serializer doing the same checks."""

import statistics
import timeit

from common import target

from plurimap import CIPlurimap, istr

from korvel._quillet import _serialize_headers

_NEWLINE_ERROR = (
    "Newline or carriage return character detected in HTTP status message or header. "
    "This is a potential security issue."
)


def _py_to_str(s: object) -> str:
    if type(s) is istr:
        return str(s)
    if not isinstance(s, str):
        raise TypeError(f"Cannot serialize non-str key {s!r}")
    return str(s)


def py_serialize_headers(status_line: str, headers) -> bytes:
    """The fastest plain Python with the same checks: one pass, "".join and .encode()."""
    if type(status_line) is not str:
        raise TypeError("status_line must be a str")
    if "\r" in status_line or "\n" in status_line:
        raise ValueError(_NEWLINE_ERROR)
    parts = [status_line, "\r\n"]
    append = parts.append
    for name, value in headers.items():
        if type(name) is not str:
            name = _py_to_str(name)
        if type(value) is not str:
            value = _py_to_str(value)
        if "\r" in name or "\n" in name or "\r" in value or "\n" in value:
            raise ValueError(_NEWLINE_ERROR)
        append(name)
        append(": ")
        append(value)
        append("\r\n")
    append("\r\n")
    return "".join(parts).encode()


TYPICAL = [
    (istr("Server"), "korvel/0.1 Python/3.11"),
    (istr("Date"), "Mon, 22 Dec 2025 10:00:00 GMT"),
    (istr("Content-Type"), "text/html; charset=utf-8"),
    (istr("Content-Length"), "5120"),
    (istr("Connection"), "keep-alive"),
    (istr("Cache-Control"), "no-cache, no-store, must-revalidate"),
    (istr("ETag"), '"5f3a-1b2c3d4e"'),
    (istr("Vary"), "Accept-Encoding"),
    (istr("X-Content-Type-Options"), "nosniff"),
    (istr("Set-Cookie"), "session=0123456789abcdef; Path=/; HttpOnly"),
]
FORTY = TYPICAL + [
    (f"X-Extra-Header-{i}", f"value number {i} of the extra headers") for i in range(30)
]
BIG = [(f"X-Big-{i}", "v" * 1000) for i in range(64)]  # about 64 KiB


def calls_for(func, target: float = 0.02) -> int:
    number, elapsed = timeit.Timer(func).autorange()
    return max(1, int(number * target / elapsed))


def side_by_side(native, python, rounds: int = 21):
    """Median seconds per call of each, and the median ratio, timed in alternating rounds
    so that a busy machine slows both alike."""
    t_native, t_python = timeit.Timer(native), timeit.Timer(python)
    n_native, n_python = calls_for(native), calls_for(python)
    a, b = [], []
    for _ in range(rounds):
        a.append(t_native.timeit(n_native) / n_native)
        b.append(t_python.timeit(n_python) / n_python)
    ratio = statistics.median(y / x for x, y in zip(a, b))
    return statistics.median(a), statistics.median(b), ratio


def fmt(seconds: float) -> str:
    return f"{seconds * 1e9:.0f} ns" if seconds < 1e-5 else f"{seconds * 1e6:.1f} us"


def main() -> None:
    status = "HTTP/1.1 200 OK"
    cases = []
    for label, pairs in (("10 headers", TYPICAL), ("40 headers", FORTY), ("64 KiB head", BIG)):
        cases.append((f"{label}, dict", dict(pairs)))
        mapping = CIPlurimap()
        for name, value in pairs:
            mapping.add(name, value)
        cases.append((f"{label}, CIPlurimap", mapping))

    rows = [("head", "bytes", "_serialize_headers", "pure Python", "python/native")]
    for label, headers in cases:
        native = _serialize_headers(status, headers)
        assert native == py_serialize_headers(status, headers)
        t_native, t_python, ratio = side_by_side(
            lambda: _serialize_headers(status, headers),
            lambda: py_serialize_headers(status, headers))
        rows.append((label, str(len(native)), fmt(t_native), fmt(t_python), f"{ratio:.1f}x"))
        if label == "10 headers, CIPlurimap":
            ten_native = ratio

    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    print("_serialize_headers (medians per call)")
    for row in rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))
    print()
    target("serializer, 10 headers in a native CIPlurimap, vs pure Python", ten_native, 4.0)


if __name__ == "__main__":
    main()
