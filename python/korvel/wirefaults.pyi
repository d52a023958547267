"""Exceptions raised for malformed HTTP messages and broken message bodies."""

from typing import Any, ClassVar

from ._ravelin import _Payload

__all__ = (
    "BadHttpMessage",
    "BadStatusLine",
    "InvalidURLError",
    "LineTooLong",
    "InvalidHeader",
    "UnsupportedTransferCoding",
    "PayloadError",
    "TransferEncodingError",
    "ContentLengthError",
    "PayloadEncodingError",
    "ContentEncodingError",
)

class BadHttpMessage(Exception):
    """A message that breaks HTTP/1.x framing or syntax; answered with a 400."""

    code: ClassVar[int]
    default_message: ClassVar[str]
    message: str
    headers: Any
    # Set by a parser's feed_data() on the failures it raises itself: the (record, payload)
    # pairs that completed before the failure, in order, to be answered before it. The
    # records are the parser's kind, RawRequestMessage or RawResponseMessage.
    messages: list[tuple[Any, _Payload]]
    def __init__(self, message: str = "", *, headers: Any | None = None) -> None: ...

class BadStatusLine(BadHttpMessage):
    """A malformed request line or status line (method, version or status code)."""

class InvalidURLError(BadHttpMessage):
    """A request target that cannot be a URL."""

class LineTooLong(BadHttpMessage):
    """A start line, header name or header value longer than its limit."""

    limit: int
    size: int
    def __init__(self, message: str, limit: int, size: int) -> None: ...

class InvalidHeader(BadHttpMessage):
    """A header that the package refuses to accept."""

    name: Any
    def __init__(self, name: Any) -> None: ...

class UnsupportedTransferCoding(BadHttpMessage):
    """A request whose body has a transfer coding other than chunked; answered with a 501."""

    coding: str
    def __init__(self, coding: str) -> None: ...

class PayloadError(BadHttpMessage):
    """A message body that cannot be read to its end; base of the body failures."""

class TransferEncodingError(PayloadError):
    """A chunked body that is malformed or ends early."""

class ContentLengthError(PayloadError):
    """A body that ends before its Content-Length."""

class PayloadEncodingError(PayloadError):
    """A body whose encoding cannot be undone."""

class ContentEncodingError(PayloadEncodingError):
    """A compressed body (Content-Encoding) that is corrupt, truncated or not supported."""
