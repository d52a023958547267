"""The native plurimap against its pure-Python reference, on what the parser does per
request: a CIPlurimap of 10 headers added under header-name constants, its view, one lookup."""

import statistics
import timeit

from common import target
from types import MappingProxyType

import plurimap
from plurimap import _python as reference

TARGET = 4.0
TARGET_CASE = "10 adds, view, one lookup"

HEADERS = [
    ("Host", "example.com"),
    ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0"),
    ("Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"),
    ("Accept-Language", "en-US,en;q=0.5"),
    ("Accept-Encoding", "gzip, deflate, br"),
    ("Connection", "keep-alive"),
    ("Cookie", "session=0123456789abcdef; theme=dark"),
    ("Upgrade-Insecure-Requests", "1"),
    ("Sec-Fetch-Dest", "document"),
    ("Cache-Control", "max-age=0"),
]


def calls_for(timer: timeit.Timer, target: float = 0.02) -> int:
    number, elapsed = timer.autorange()
    return max(1, int(number * target / elapsed))


def side_by_side(native: timeit.Timer, python: timeit.Timer, rounds: int = 21):
    """Median seconds per call of each, and the median ratio, timed in alternating rounds
    so that a busy machine slows both alike."""
    n_native, n_python = calls_for(native), calls_for(python)
    a, b = [], []
    for _ in range(rounds):
        a.append(native.timeit(n_native) / n_native)
        b.append(python.timeit(n_python) / n_python)
    ratio = statistics.median(y / x for x, y in zip(a, b))
    return statistics.median(a), statistics.median(b), ratio


def fmt(seconds: float) -> str:
    return f"{seconds * 1e9:.0f} ns" if seconds < 1e-5 else f"{seconds * 1e6:.1f} us"


# The target: a mapping, one add per header driven from C (as the parser calls them, and
# without a Python loop or function call around them), its view, the parser's one lookup.
REQUEST_HEAD = """
m = CIPlurimap()
any(map(m.add, names, values))
key1 in CIPlurimapProxy(m)
"""


def cases(impl) -> dict[str, timeit.Timer]:
    """The timed calls over one implementation, each with the header-name constants made
    once by that implementation's own istr, as the fieldnames module makes them."""
    names = [impl.istr(name) for name, _ in HEADERS]
    values = [value for _, value in HEADERS]
    pairs = list(zip(names, values))
    key1 = impl.istr("Sec-WebSocket-Key1")
    host = names[0]
    CIPlurimap, CIPlurimapProxy = impl.CIPlurimap, impl.CIPlurimapProxy

    def request_head_python_loop():
        m = CIPlurimap()
        add = m.add
        for name, value in pairs:
            add(name, value)
        return key1 in CIPlurimapProxy(m)

    built = CIPlurimap(pairs)
    view = CIPlurimapProxy(built)
    big = CIPlurimap((f"X-Header-{i}", str(i)) for i in range(40))
    namespace = {"CIPlurimap": CIPlurimap, "CIPlurimapProxy": CIPlurimapProxy, "names": names,
                 "values": values, "key1": key1}
    exec(REQUEST_HEAD, dict(namespace))  # runs as written
    return {
        TARGET_CASE: timeit.Timer(REQUEST_HEAD, globals=namespace),
        "the same, adds from a Python loop": timeit.Timer(request_head_python_loop),
        "lookup by constant": timeit.Timer(lambda: view[host]),
        "lookup by plain str": timeit.Timer(lambda: view.get("accept-encoding")),
        "items() walk": timeit.Timer(lambda: list(built.items())),
        "40 headers, lookup": timeit.Timer(lambda: big.get("x-header-39")),
    }


def dict_floor() -> timeit.Timer:
    """The target's calls on a dict and its read-only view: what the calls themselves cost."""
    namespace = {"CIPlurimap": dict, "CIPlurimapProxy": MappingProxyType,
                 "names": [name for name, _ in HEADERS],
                 "values": [value for _, value in HEADERS], "key1": "Sec-WebSocket-Key1"}
    return timeit.Timer(REQUEST_HEAD.replace("m.add", "m.setdefault").replace("any(", "all("),
                        globals=namespace)


def main() -> None:
    native, python = cases(plurimap), cases(reference)
    rows = [("case", "native", "plurimap._python", "python/native")]
    ratios = {}
    for label in native:
        t_native, t_python, ratio = side_by_side(native[label], python[label])
        ratios[label] = ratio
        rows.append((label, fmt(t_native), fmt(t_python), f"{ratio:.1f}x"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    print("plurimap (medians per call)")
    for row in rows:
        print("  ".join(cell.rjust(w) for cell, w in zip(row, widths)))
    t_native, t_dict, ratio = side_by_side(native[TARGET_CASE], dict_floor())
    # The harness's own share: a dict driven by the same calls is no faster than native.
    print(f"the same calls on a dict and its MappingProxyType: {fmt(t_dict)} "
          f"({ratio:.2f}x the native time)")
    figure = ratios[TARGET_CASE]
    target("10-header CIPlurimap, its view and one lookup, vs the Python reference", figure, TARGET)


if __name__ == "__main__":
    main()
