"""Exceptions raised for malformed HTTP messages and broken message bodies."""

from __future__ import annotations

from typing import Any, Optional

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

    code = 400
    default_message = "Bad HTTP message"
    # Set by a parser's feed_data() on the failures it raises itself: the (record, payload)
    # pairs completed before the failure, in order, to be answered first.
    messages: list[tuple[Any, Any]]

    def __init__(self, message: str = "", *, headers: Optional[Any] = None) -> None:
        super().__init__(message)
        self.message = message
        self.headers = headers

    def __str__(self) -> str:
        return self.message or self.default_message


class BadStatusLine(BadHttpMessage):
    """A malformed request line or status line (method, version or status code)."""

    default_message = "Bad status line"


class InvalidURLError(BadHttpMessage):
    """A request target that cannot be a URL."""

    default_message = "Invalid URL"


class LineTooLong(BadHttpMessage):
    """A start line, header name or header value longer than its limit."""

    default_message = "Line is too long"

    def __init__(self, message: str, limit: int, size: int) -> None:
        Exception.__init__(self, message, limit, size)
        self.message = message
        self.headers = None
        self.limit = limit
        self.size = size

    def __str__(self) -> str:
        return f"{self.message or self.default_message}: limit is {self.limit} bytes, got {self.size}"


class InvalidHeader(BadHttpMessage):
    """A header that the package refuses to accept."""

    default_message = "Invalid HTTP header"

    def __init__(self, name: Any) -> None:
        Exception.__init__(self, name)
        if isinstance(name, bytes):
            name = name.decode("utf-8", "surrogateescape")
        self.name = name
        self.message = f"Invalid HTTP header: {name!r}"
        self.headers = None


class UnsupportedTransferCoding(BadHttpMessage):
    """A request whose body has a transfer coding other than chunked; answered with a 501."""

    code = 501
    default_message = "Unsupported transfer coding"

    def __init__(self, coding: str) -> None:
        Exception.__init__(self, coding)
        self.coding = coding
        self.message = f"Unsupported transfer coding: {coding!r}"
        self.headers = None


class PayloadError(BadHttpMessage):
    """A message body that cannot be read to its end; base of the body failures."""

    default_message = "Bad message body"


class TransferEncodingError(PayloadError):
    """A chunked body that is malformed or ends early."""

    default_message = "Bad chunked transfer encoding"


class ContentLengthError(PayloadError):
    """A body that ends before its Content-Length."""

    default_message = "Body shorter than its Content-Length"


class PayloadEncodingError(PayloadError):
    """A body whose encoding cannot be undone."""

    default_message = "Bad payload encoding"


class ContentEncodingError(PayloadEncodingError):
    """A compressed body (Content-Encoding) that is corrupt, truncated or not supported."""

    default_message = "Bad content encoding"
