"""Incremental HTTP/1.x request and response parsing over llhttp."""

from collections.abc import Sequence
from typing import Any, TypeAlias, overload

from plurimap import CIPlurimap as _CIPlurimap
from plurimap import CIPlurimapProxy
from plurimap import CIPlurimapProxy as _CIPlurimapProxy
from tessel import URL
from tessel import URL as _URL

from . import fieldnames as fieldnames
from .brooklet import EMPTY_PAYLOAD as _EMPTY_PAYLOAD
from .brooklet import EmptyStreamReader, StreamReader
from .brooklet import StreamReader as _StreamReader
from .quillet import HttpVersion
from .quillet import HttpVersion as _HttpVersion
from .quillet import HttpVersion10 as _HttpVersion10
from .quillet import HttpVersion11 as _HttpVersion11
from .ravelin import DeflateBuffer as _DeflateBuffer
from .wirefaults import BadHttpMessage as BadHttpMessage
from .wirefaults import BadStatusLine as BadStatusLine
from .wirefaults import ContentLengthError as ContentLengthError
from .wirefaults import InvalidHeader as InvalidHeader
from .wirefaults import InvalidURLError as InvalidURLError
from .wirefaults import LineTooLong as LineTooLong
from .wirefaults import PayloadEncodingError as PayloadEncodingError
from .wirefaults import TransferEncodingError as TransferEncodingError
from .wirefaults import UnsupportedTransferCoding as UnsupportedTransferCoding

__all__ = ("HttpRequestParser", "HttpResponseParser", "RawRequestMessage", "RawResponseMessage")

# The stream a message's body is read from: a new StreamReader, or the shared EMPTY_PAYLOAD
# for a message without a body.
_Payload: TypeAlias = StreamReader | EmptyStreamReader
_RawHeaders: TypeAlias = tuple[tuple[bytes, bytes], ...]

class RawRequestMessage:
    """The head of a received request, read-only: method, path (the target as received),
    version, headers (a read-only case-insensitive multi-valued view), raw_headers (the
    (name, value) bytes lines as received), should_close, compression ('gzip', 'deflate',
    'br' or None), upgrade, chunked and url (the target as a tessel.URL).

    _replace(**changes) returns a changed copy; records pickle.
    """

    def __init__(
        self,
        method: str | None,
        path: str | None,
        version: HttpVersion,
        headers: CIPlurimapProxy,
        raw_headers: _RawHeaders,
        should_close: bool,
        compression: str | None,
        upgrade: bool,
        chunked: bool,
        url: URL,
    ) -> None: ...
    @property
    def method(self) -> str | None: ...
    @property
    def path(self) -> str | None: ...
    @property
    def version(self) -> HttpVersion: ...
    @property
    def headers(self) -> CIPlurimapProxy: ...
    @property
    def raw_headers(self) -> _RawHeaders: ...
    @property
    def should_close(self) -> bool: ...
    @property
    def compression(self) -> str | None: ...
    @property
    def upgrade(self) -> bool: ...
    @property
    def chunked(self) -> bool: ...
    @property
    def url(self) -> URL: ...
    def _replace(self, **changes: Any) -> RawRequestMessage: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

class RawResponseMessage:
    """The head of a received response, read-only: version, code (the status as an int),
    reason ('' when there is none), and headers to chunked as in RawRequestMessage.
    Records pickle.
    """

    def __init__(
        self,
        version: HttpVersion,
        code: int,
        reason: str | None,
        headers: CIPlurimapProxy,
        raw_headers: _RawHeaders,
        should_close: bool,
        compression: str | None,
        upgrade: bool,
        chunked: bool,
    ) -> None: ...
    @property
    def version(self) -> HttpVersion: ...
    @property
    def code(self) -> int: ...
    @property
    def reason(self) -> str | None: ...
    @property
    def headers(self) -> CIPlurimapProxy: ...
    @property
    def raw_headers(self) -> _RawHeaders: ...
    @property
    def should_close(self) -> bool: ...
    @property
    def compression(self) -> str | None: ...
    @property
    def upgrade(self) -> bool: ...
    @property
    def chunked(self) -> bool: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

# feed_data's result: the completed (record, payload) pairs (a list, or () when there are
# none), whether the connection switched protocol, and the bytes after the switch (in the
# argument's own type; b'' when there was none).
_RequestPairs: TypeAlias = Sequence[tuple[RawRequestMessage, _Payload]]
_ResponsePairs: TypeAlias = Sequence[tuple[RawResponseMessage, _Payload]]

class HttpRequestParser:
    """Incremental HTTP/1.x request parser over llhttp, for a server.

    One per connection, fed every received byte in order, in pieces of any size.
    feed_data(data) returns (messages, upgraded, tail): the (record, payload) pairs whose
    heads completed in this call (a list, or () when none), each payload the stream the
    body goes on flowing into (or EMPTY_PAYLOAD); whether the connection switched
    protocol; and then the bytes after the switch, in data's own type (else b'').
    Malformed input raises a korvel.wirefaults.BadHttpMessage subclass whose `messages`
    holds the pairs completed before it; the parser stays failed. feed_eof() marks the
    end of input. The methods must not be called from inside the parser's own callbacks
    (RuntimeError). docs/usage.md describes every option.

    limit is a body stream's flow-control window: the protocol is asked to pause reading
    above 2 * limit buffered bytes and to resume below limit. max_line_size bounds the
    target or reason phrase, max_field_size a header name and a header value,
    max_headers the header lines of one message (LineTooLong, BadHttpMessage).
    """

    def __init__(
        self,
        protocol: Any,
        loop: Any,
        limit: int,
        timer: Any = None,
        max_line_size: int = 8190,
        max_headers: int = 32768,
        max_field_size: int = 8190,
        payload_exception: type[BaseException] | None = None,
        response_with_body: bool = True,
        read_until_eof: bool = False,
        auto_decompress: bool = True,
    ) -> None: ...
    # bytearray and memoryview first: mypy takes either where bytes is asked for. The
    # argument is positional only.
    @overload
    def feed_data(self, __data: bytearray) -> tuple[_RequestPairs, bool, bytes | bytearray]: ...
    @overload
    def feed_data(self, __data: memoryview) -> tuple[_RequestPairs, bool, bytes | memoryview]: ...
    @overload
    def feed_data(self, __data: bytes) -> tuple[_RequestPairs, bool, bytes]: ...
    def feed_eof(self, /) -> RawRequestMessage | None:
        """Mark the end of input. Ends a body read to the end of input; inside a body with a
        length or chunking raises ContentLengthError or TransferEncodingError (hand it to
        the body's stream with set_exception); inside a head returns the record built from
        what came, else None."""
    def set_upgraded(self, val: object, /) -> None:
        """set_upgraded(False) declines a protocol switch: feed the tail back, and it is
        parsed as the next message."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

class HttpResponseParser:
    """Incremental HTTP/1.x response parser over llhttp, for a client.

    response_with_body=False ends every response with its head (the answers to HEAD
    requests); read_until_eof=True gives a response without Content-Length or chunking
    the bytes up to feed_eof() as its body (with False it has none, and should_close).

    One per connection, fed every received byte in order, in pieces of any size.
    feed_data(data) returns (messages, upgraded, tail): the (record, payload) pairs whose
    heads completed in this call (a list, or () when none), each payload the stream the
    body goes on flowing into (or EMPTY_PAYLOAD); whether the connection switched
    protocol; and then the bytes after the switch, in data's own type (else b'').
    Malformed input raises a korvel.wirefaults.BadHttpMessage subclass whose `messages`
    holds the pairs completed before it; the parser stays failed. feed_eof() marks the
    end of input. The methods must not be called from inside the parser's own callbacks
    (RuntimeError). docs/usage.md describes every option.

    limit is a body stream's flow-control window: the protocol is asked to pause reading
    above 2 * limit buffered bytes and to resume below limit. max_line_size bounds the
    target or reason phrase, max_field_size a header name and a header value,
    max_headers the header lines of one message (LineTooLong, BadHttpMessage).
    """

    def __init__(
        self,
        protocol: Any,
        loop: Any,
        limit: int,
        timer: Any = None,
        max_line_size: int = 8190,
        max_headers: int = 32768,
        max_field_size: int = 8190,
        payload_exception: type[BaseException] | None = None,
        response_with_body: bool = True,
        read_until_eof: bool = False,
        auto_decompress: bool = True,
    ) -> None: ...
    # bytearray and memoryview first: mypy takes either where bytes is asked for. The
    # argument is positional only.
    @overload
    def feed_data(self, __data: bytearray) -> tuple[_ResponsePairs, bool, bytes | bytearray]: ...
    @overload
    def feed_data(self, __data: memoryview) -> tuple[_ResponsePairs, bool, bytes | memoryview]: ...
    @overload
    def feed_data(self, __data: bytes) -> tuple[_ResponsePairs, bool, bytes]: ...
    def feed_eof(self, /) -> RawResponseMessage | None:
        """Mark the end of input. Ends a body read to the end of input; inside a body with a
        length or chunking raises ContentLengthError or TransferEncodingError (hand it to
        the body's stream with set_exception); inside a head returns the record built from
        what came, else None."""
    def set_upgraded(self, val: object, /) -> None:
        """set_upgraded(False) declines a protocol switch: feed the tail back, and it is
        parsed as the next message."""
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

def _unpickle_RawRequestMessage(
    type: type[RawRequestMessage], checksum: int, state: tuple[Any, ...] | None
) -> RawRequestMessage: ...
def _unpickle_RawResponseMessage(
    type: type[RawResponseMessage], checksum: int, state: tuple[Any, ...] | None
) -> RawResponseMessage: ...
