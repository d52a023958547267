import os

import pytest
from hypothesis import HealthCheck, settings
from parser_support import recording

SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))

settings.register_profile(
    "default", deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
# Sanitized builds run many times slower: fewer examples, same properties.
settings.register_profile(
    "sanitize", deadline=None, max_examples=25, suppress_health_check=list(HealthCheck)
)
# Long runs by hand: KORVEL_HYPOTHESIS_PROFILE=fuzz make sanitize PYTEST_ARGS=...
settings.register_profile(
    "fuzz", deadline=None, max_examples=20000, suppress_health_check=list(HealthCheck)
)
settings.load_profile(
    os.environ.get("KORVEL_HYPOTHESIS_PROFILE") or ("sanitize" if SANITIZED else "default")
)


@pytest.fixture
def recorder():
    """Records every call the parser makes on the service classes (parser_support.recording)."""
    with recording() as rec:
        yield rec


# Figures tests measure on the way (throughput under load, memory), shown once after the
# run instead of among the progress dots.
_MEASURED: list[str] = []


@pytest.fixture
def measured():
    """Append a line to report it in the run's summary."""
    return _MEASURED


def pytest_terminal_summary(terminalreporter):
    if _MEASURED:
        terminalreporter.write_sep("-", "measured")
        for line in _MEASURED:
            terminalreporter.write_line(line)
