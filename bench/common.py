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


def read_now(payload) -> bytes:
    """The whole body of a payload whose end has been fed: read() completes without waiting."""
    reading = payload.read()
    try:
        reading.send(None)
    except StopIteration as done:
        return done.value
    reading.close()
    raise AssertionError("the body was not all there")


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


# A typical browser GET: 10 header lines, about 420 bytes.
BROWSER_GET = (
    b"GET /articles/2024/parsers?page=2&sort=new HTTP/1.1\r\n"
    b"Host: www.example.com\r\n"
    b"User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:125.0) Gecko/20100101 Firefox/125.0\r\n"
    b"Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    b"Accept-Language: en-US,en;q=0.5\r\n"
    b"Accept-Encoding: gzip, deflate, br\r\n"
    b"Referer: https://www.example.com/articles/\r\n"
    b"Connection: keep-alive\r\n"
    b"Cookie: session=3f2a9c81d7e64b05\r\n"
    b"Upgrade-Insecure-Requests: 1\r\n"
    b"Cache-Control: max-age=0\r\n"
    b"\r\n"
)


class NullTransport:
    """A transport that takes every write and drops it: a protocol's own cost, alone."""

    def write(self, data):
        pass

    def writelines(self, pieces):
        pass

    def close(self):
        pass

    def is_closing(self):
        return False

    def get_write_buffer_size(self):
        return 0
