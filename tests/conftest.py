import os

from hypothesis import HealthCheck, settings

SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))

settings.register_profile(
    "default", deadline=None, suppress_health_check=[HealthCheck.too_slow]
)
# Sanitized builds run many times slower: fewer examples, same properties.
settings.register_profile(
    "sanitize", deadline=None, max_examples=25, suppress_health_check=list(HealthCheck)
)
settings.load_profile("sanitize" if SANITIZED else "default")
