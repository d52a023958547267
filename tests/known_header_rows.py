"""The known-header table as the parser exports it: its rows and their order are fixed
(find_header returns a row's index), so the tests hold the generator's table, fieldnames
and its stub to this copy."""

# (fieldnames constant, header text) of every row, in table order: the byte order of the texts.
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


def differences(what: str, expected: list, found: list) -> str:
    """What differs between two sequences of rows, for a failure message; "" when nothing does."""
    if expected == found:
        return ""
    missing = [row for row in expected if row not in found]
    extra = [row for row in found if row not in expected]
    lines = [f"{what} differs from the known-header table:"]
    if missing:
        lines.append(f"  missing: {missing}")
    if extra:
        lines.append(f"  not in the table: {extra}")
    if not missing and not extra:
        at = next(i for i, (a, b) in enumerate(zip(expected, found)) if a != b)
        lines.append(f"  out of order from index {at}: the table has {expected[at]!r} there, "
                     f"{what} {found[at]!r}")
    if len(expected) != len(found):
        lines.append(f"  {len(found)} rows instead of {len(expected)}")
    return "\n".join(lines)
