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
    def feed_eof(self, /) -> RawRequestMessage | None: ...
    def set_upgraded(self, val: object, /) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

class HttpResponseParser:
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
    def feed_eof(self, /) -> RawResponseMessage | None: ...
    def set_upgraded(self, val: object, /) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: object, /) -> None: ...

def _unpickle_RawRequestMessage(
    type: type[RawRequestMessage], checksum: int, state: tuple[Any, ...] | None
) -> RawRequestMessage: ...
def _unpickle_RawResponseMessage(
    type: type[RawResponseMessage], checksum: int, state: tuple[Any, ...] | None
) -> RawResponseMessage: ...
