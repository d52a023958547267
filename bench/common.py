"""Shared timing helpers: medians over repeats, printed side by side."""

import statistics
import timeit
from typing import Callable


def median_seconds(func: Callable[[], object], *, number: int, repeat: int = 15) -> float:
    """Median wall time of one call of `func`, over `repeat` runs of `number` calls."""
    timer = timeit.Timer(func)
    runs = timer.repeat(repeat=repeat, number=number)
    return statistics.median(runs) / number


def compare(candidates: dict[str, Callable[[], object]], *, repeat: int = 21,
            target: float = 0.01) -> dict[str, float]:
    """Median seconds per call of each candidate, measured round-robin so that load on
    the machine falls on all of them alike."""
    timers = {name: (timeit.Timer(func), calls_for(func, target)) for name, func in candidates.items()}
    runs: dict[str, list[float]] = {name: [] for name in candidates}
    for _ in range(repeat):
        for name, (timer, number) in timers.items():
            runs[name].append(timer.timeit(number) / number)
    return {name: statistics.median(values) for name, values in runs.items()}


def calls_for(func: Callable[[], object], target: float = 0.02) -> int:
    """How many calls make one timed run of about `target` seconds."""
    number, _ = timeit.Timer(func).autorange()
    per_call = _ / number
    return max(1, int(target / per_call))


def table(title: str, header: list[str], rows: list[list[str]]) -> None:
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    print(title)
    for row in [header, *rows]:
        print("  ".join(str(c).rjust(w) for c, w in zip(row, widths)))
    print()


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


def target(name: str, ratio: float, goal: float) -> bool:
    """Prints one target line in the form `make bench` collects for its verdict."""
    met = ratio >= goal
    print(f"target: {name}: {ratio:.2f}x (goal >= {goal:g}x) [{'met' if met else 'MISSED'}]")
    return met
