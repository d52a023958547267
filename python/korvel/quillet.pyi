"""HTTP protocol versions."""

from typing import NamedTuple

__all__ = ("HttpVersion", "HttpVersion10", "HttpVersion11")

class HttpVersion(NamedTuple):
    """An HTTP version as (major, minor); compares and orders like a tuple."""

    major: int
    minor: int

HttpVersion10: HttpVersion
HttpVersion11: HttpVersion
