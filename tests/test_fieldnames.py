import importlib

import pytest

from korvel import fieldnames
from plurimap import istr

# (constant, header text) for the known names, in the byte order of their texts.
KNOWN = [
    ("ACCEPT", "Accept"), ("ACCEPT_CHARSET", "Accept-Charset"),
    ("ACCEPT_ENCODING", "Accept-Encoding"), ("ACCEPT_LANGUAGE", "Accept-Language"),
    ("ACCEPT_RANGES", "Accept-Ranges"),
    ("ACCESS_CONTROL_ALLOW_CREDENTIALS", "Access-Control-Allow-Credentials"),
    ("ACCESS_CONTROL_ALLOW_HEADERS", "Access-Control-Allow-Headers"),
    ("ACCESS_CONTROL_ALLOW_METHODS", "Access-Control-Allow-Methods"),
    ("ACCESS_CONTROL_ALLOW_ORIGIN", "Access-Control-Allow-Origin"),
    ("ACCESS_CONTROL_EXPOSE_HEADERS", "Access-Control-Expose-Headers"),
    ("ACCESS_CONTROL_MAX_AGE", "Access-Control-Max-Age"),
    ("ACCESS_CONTROL_REQUEST_HEADERS", "Access-Control-Request-Headers"),
    ("ACCESS_CONTROL_REQUEST_METHOD", "Access-Control-Request-Method"),
    ("AGE", "Age"), ("ALLOW", "Allow"), ("AUTHORIZATION", "Authorization"),
    ("CACHE_CONTROL", "Cache-Control"), ("CONNECTION", "Connection"),
    ("CONTENT_DISPOSITION", "Content-Disposition"), ("CONTENT_ENCODING", "Content-Encoding"),
    ("CONTENT_LANGUAGE", "Content-Language"), ("CONTENT_LENGTH", "Content-Length"),
    ("CONTENT_LOCATION", "Content-Location"), ("CONTENT_MD5", "Content-MD5"),
    ("CONTENT_RANGE", "Content-Range"),
    ("CONTENT_TRANSFER_ENCODING", "Content-Transfer-Encoding"),
    ("CONTENT_TYPE", "Content-Type"), ("COOKIE", "Cookie"), ("DATE", "Date"),
    ("DESTINATION", "Destination"), ("DIGEST", "Digest"), ("ETAG", "ETag"),
    ("EXPECT", "Expect"), ("EXPIRES", "Expires"), ("FORWARDED", "Forwarded"),
    ("FROM", "From"), ("HOST", "Host"), ("IF_MATCH", "If-Match"),
    ("IF_MODIFIED_SINCE", "If-Modified-Since"), ("IF_NONE_MATCH", "If-None-Match"),
    ("IF_RANGE", "If-Range"), ("IF_UNMODIFIED_SINCE", "If-Unmodified-Since"),
    ("KEEP_ALIVE", "Keep-Alive"), ("LAST_EVENT_ID", "Last-Event-ID"),
    ("LAST_MODIFIED", "Last-Modified"), ("LINK", "Link"), ("LOCATION", "Location"),
    ("MAX_FORWARDS", "Max-Forwards"), ("ORIGIN", "Origin"), ("PRAGMA", "Pragma"),
    ("PROXY_AUTHENTICATE", "Proxy-Authenticate"), ("PROXY_AUTHORIZATION", "Proxy-Authorization"),
    ("RANGE", "Range"), ("REFERER", "Referer"), ("RETRY_AFTER", "Retry-After"),
    ("SEC_WEBSOCKET_ACCEPT", "Sec-WebSocket-Accept"),
    ("SEC_WEBSOCKET_EXTENSIONS", "Sec-WebSocket-Extensions"),
    ("SEC_WEBSOCKET_KEY", "Sec-WebSocket-Key"), ("SEC_WEBSOCKET_KEY1", "Sec-WebSocket-Key1"),
    ("SEC_WEBSOCKET_PROTOCOL", "Sec-WebSocket-Protocol"),
    ("SEC_WEBSOCKET_VERSION", "Sec-WebSocket-Version"), ("SERVER", "Server"),
    ("SET_COOKIE", "Set-Cookie"), ("TE", "TE"), ("TRAILER", "Trailer"),
    ("TRANSFER_ENCODING", "Transfer-Encoding"), ("URI", "URI"), ("UPGRADE", "Upgrade"),
    ("USER_AGENT", "User-Agent"), ("VARY", "Vary"), ("VIA", "Via"),
    ("WWW_AUTHENTICATE", "WWW-Authenticate"), ("WANT_DIGEST", "Want-Digest"),
    ("WARNING", "Warning"), ("X_FORWARDED_FOR", "X-Forwarded-For"),
    ("X_FORWARDED_HOST", "X-Forwarded-Host"), ("X_FORWARDED_PROTO", "X-Forwarded-Proto"),
]


def test_table_is_complete_and_ordered():
    texts = [t for _, t in KNOWN]
    assert len(KNOWN) == 77 and texts == sorted(texts, key=str.encode)
    assert all(t.upper() == c.replace("_", "-") for c, t in KNOWN)


@pytest.mark.parametrize("name, text", KNOWN)
def test_constant_is_istr_with_its_text(name, text):
    value = getattr(fieldnames, name)
    assert type(value) is istr
    assert str(value) == text and type(str(value)) is str


def test_module_exports_only_the_constants_one_object_each():
    assert set(fieldnames.__all__) == {c for c, _ in KNOWN}
    assert len(fieldnames.__all__) == len(set(fieldnames.__all__))
    values = [getattr(fieldnames, c) for c, _ in KNOWN]
    assert len({id(v) for v in values}) == 77


def test_reads_give_the_same_object():
    first = fieldnames.CONTENT_ENCODING
    assert importlib.import_module("korvel.fieldnames").CONTENT_ENCODING is first
    from korvel.fieldnames import CONTENT_ENCODING
    assert CONTENT_ENCODING is first
