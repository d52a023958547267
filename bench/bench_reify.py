"""A cached reify read against the cache subscript it stands for and its peers."""

import functools
import statistics
import timeit

from common import fmt_time, table

from korvel._helpers import reify

UNROLL = 50  # reads per timed statement, so the loop's own cost hardly counts
NUMBER = 20000
REPEAT = 101


class PyReify:
    """The same descriptor written in Python."""

    def __init__(self, wrapped):
        self.wrapped = wrapped
        self.name = wrapped.__name__

    def __get__(self, inst, owner):
        try:
            try:
                return inst._cache[self.name]
            except KeyError:
                val = self.wrapped(inst)
                inst._cache[self.name] = val
                return val
        except AttributeError:
            if inst is None:
                return self
            raise

    def __set__(self, inst, value):
        raise AttributeError("reified property is read-only")


def value(self):
    return 1


class DictOwner:
    """Attributes in the instance dict."""

    native = reify(value)
    python = PyReify(value)

    def __init__(self):
        self._cache = {}
        self.plain = 1


class SlotOwner:
    """Attributes in __slots__, as the package's own classes keep their _cache."""

    __slots__ = ("_cache", "plain")
    native = reify(value)
    python = PyReify(value)

    def __init__(self):
        self._cache = {}
        self.plain = 1


class CachedOwner:
    @functools.cached_property
    def value(self):
        return 1


READS = {
    "reify": "o.native",
    '_cache["value"]': 'o._cache["value"]',
    "plain attribute": "o.plain",
    "Python descriptor": "o.python",
}


def measure(exprs: dict[str, object]) -> dict[str, float]:
    """Median seconds per read of each (expression, object), timed round-robin so
    that load on the machine falls on all alike."""
    timers = {}
    for label, (expr, obj) in exprs.items():
        eval(expr, {"o": obj})  # fill the caches first: cached reads only
        timers[label] = timeit.Timer("; ".join([expr] * UNROLL), setup="o = obj",
                                     globals={"obj": obj})
    runs: dict[str, list[float]] = {label: [] for label in timers}
    for _ in range(REPEAT):
        for label, timer in timers.items():
            runs[label].append(timer.timeit(NUMBER) / (NUMBER * UNROLL))
    return {label: statistics.median(values) for label, values in runs.items()}


def main() -> None:
    layouts = {"dict": DictOwner(), "slots": SlotOwner()}
    exprs = {(layout, name): (expr, obj) for layout, obj in layouts.items()
             for name, expr in READS.items()}
    exprs[("dict", "functools.cached_property")] = ("o.value", CachedOwner())
    # What the interpreter spends reaching any native data descriptor, whose reads it
    # never specialises: a getter that only returns a field.
    exprs[("-", "function.__name__ getter")] = ("o.__name__", value)
    times = measure(exprs)

    rows = []
    for (layout, name), t in times.items():
        native = times[(layout if layout != "-" else "slots", "reify")]
        rows.append([layout, name, fmt_time(t), f"{native / t:.2f}"])
    table("cached attribute read (medians per read)", ["instance", "read", "time", "reify/this"],
          rows)
    for layout in layouts:
        native = times[(layout, "reify")]
        floor = times[(layout, '_cache["value"]')]
        python = times[(layout, "Python descriptor")]
        print(f"{layout:>5}: reify / _cache subscript {native / floor:.2f} (target <= 1.20), "
              f"reify / Python descriptor {native / python:.2f} (target <= 0.60)")

if __name__ == "__main__":
    main()
