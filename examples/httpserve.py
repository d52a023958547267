"""HTTP/1.x serving for the demo server: routes, request checks and the connection protocol.

A request whose head and body are complete in the bytes received is answered at once from
data_received; a task runs only for a body still arriving and for a WebSocket session, and
requests behind it wait in order, so responses keep the order of the requests.
"""

from __future__ import annotations

import asyncio
import email.utils
import re
import sys
import time
from collections import deque
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any

from korvel._helpers import reify
from korvel._quillet import _serialize_headers
from korvel._ravelin import HttpRequestParser
from korvel.brooklet import EMPTY_PAYLOAD, StreamReader
from korvel.quillet import HttpVersion11
from korvel.fieldnames import ACCEPT, CONTENT_ENCODING, CONTENT_LENGTH, CONTENT_TYPE, COOKIE, EXPECT
from korvel.fieldnames import HOST as HOST_FIELD
from korvel.wirefaults import BadStatusLine, LineTooLong, UnsupportedTransferCoding

import homepage
import wsframes

STREAM_LIMIT = 2**16  # body streams pause the socket above twice this
MAX_BODY = 4 * 2**20  # largest decoded request body echoed, in bytes
MAX_QUEUED = 32  # requests waiting behind a streaming one before reading pauses
# A head is bounded three ways: the parser's line, field and count limits, and the bytes
# received since the last completed head.
MAX_LINE = 8190
MAX_FIELD = 8190
MAX_HEADERS = 100
MAX_HEAD = 64 * 2**10
# After an answer that closes the connection the input is read and dropped, so that unread
# bytes do not make the kernel reset the connection before the peer has read the answer:
# up to this many bytes and for Settings.linger_timeout seconds at most.
DISCARD_BYTES = 4 * MAX_BODY
# How a piece ends that ends a head or a chunked body: a piece ending otherwise after a
# request without a body holds the start of the next head (line ends between requests are
# skipped by the parser, and "\r\n" after a head ends in "\n\r\n").
HEAD_ENDS = (b"\n\r\n", b"\n\n")
DECODED = frozenset({"gzip", "x-gzip", "deflate", "br"})  # codings the parser undoes

# Methods llhttp knows: an unknown token in their place is a method we do not implement.
KNOWN_METHODS = frozenset(
    b"DELETE GET HEAD POST PUT CONNECT OPTIONS TRACE COPY LOCK MKCOL MOVE PROPFIND PROPPATCH "
    b"SEARCH UNLOCK BIND REBIND UNBIND ACL REPORT MKACTIVITY CHECKOUT MERGE M-SEARCH NOTIFY "
    b"SUBSCRIBE UNSUBSCRIBE PATCH PURGE MKCALENDAR LINK UNLINK SOURCE PRI".split()
)
TOKEN = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
REQUEST_LINE = re.compile(rb"([!#$%&'*+\-.^_`|~0-9A-Za-z]+) [^ \r\n]+ HTTP/(\d)\.(\d)\r?$")
HOST = re.compile(r"(?:\[[0-9A-Fa-f:.]+\]|(?:[-A-Za-z0-9._~!$&'()*+,;=]|%[0-9A-Fa-f]{2})*)(?::[0-9]*)?")


@dataclass
class Settings:
    head_timeout: float = 10.0
    body_timeout: float = 30.0
    keep_alive_timeout: float = 5.0
    max_connections: int = 1000
    linger_timeout: float = 2.0
    body_min_rate: float = 500.0  # bytes per second a body must average, past body_timeout
    graceful_timeout: float = 10.0
    # Connections of every kind the process may hold (each takes a descriptor): serving,
    # lingering after their last answer, and refused ones; None: no bound of its own.
    max_open: int | None = None
    # Descriptors the process may give connections (accepted ones waiting for a transport,
    # refused ones included); None: no bound of its own.
    max_descriptors: int | None = None


class Request:
    """One request: its head record, its body and values derived once."""

    __slots__ = ("message", "body", "_cache")

    def __init__(self, message, body: bytes) -> None:
        self.message = message
        self.body = body
        self._cache: dict = {}

    @reify
    def query(self):
        """The parsed query string, a read-only multimap."""
        return self.message.url.query


# A cookie's name is a token; its value cookie-octets, bare or in double quotes (RFC 6265
# 4.1.1): no space, double quote, comma, semicolon or backslash, nothing beyond ASCII.
COOKIE_NAME = re.compile(r"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
COOKIE_VALUE = re.compile(r'"([\x21\x23-\x2B\x2D-\x3A\x3C-\x5B\x5D-\x7E]*)"|[\x21\x23-\x2B\x2D-\x3A\x3C-\x5B\x5D-\x7E]*')


def parse_cookies(values) -> dict[str, str]:
    """The name=value pairs of Cookie header values, each judged on its own: a malformed
    pair (another application's on the same host, say) is skipped, not the pairs after it.
    Of two pairs of one name the first is kept: user agents list the cookie of the longer
    path first (RFC 6265 5.4)."""
    jar: dict[str, str] = {}
    for value in values:
        for pair in value.split(";"):
            name, eq, text = pair.partition("=")
            name = name.strip(" \t")
            if not eq or name in jar or not COOKIE_NAME.fullmatch(name):
                continue
            match = COOKIE_VALUE.fullmatch(text.strip(" \t"))
            if match is not None:
                jar[name] = match.group(1) if match.group(1) is not None else match.group(0)
    return jar


def route(message, body: bytes) -> tuple[int, dict, bytes]:
    """Status, extra headers and body of the answer to one plain HTTP request."""
    method, target = message.method, message.path
    if target == "/" and (method == "GET" or method == "HEAD"):
        # The page most requests ask for, first: the greeting of the world unless a cookie
        # may be named "name" (most requests carry cookies, few such a one) or the client
        # states what it accepts.
        headers = message.headers
        if ACCEPT not in headers:
            for value in headers.getall(COOKIE, ()):
                if "name" in value:
                    break
            else:
                return HOME
    if target[:1] != "/" and target != "*" and has_userinfo(target):
        # The authority of an http(s) URI carries no user name or password (RFC 9110 4.2.4).
        return answer(400, text="userinfo in the request target")
    path = target if target in FIXED_TARGETS else message.url.path
    if path == "/":
        if method not in ("GET", "HEAD"):
            return answer(405, {"Allow": "GET, HEAD"})
        name = None
        if "?" in target:
            name = Request(message, body).query.get("name")
        if not name:
            # Most requests carry cookies, few one named "name": no pair is read for those.
            cookies = message.headers.getall(COOKIE, ())
            for value in cookies:
                if "name" in value:
                    name = parse_cookies(cookies).get("name")
                    break
        if ACCEPT in message.headers and homepage.prefers_html(message.headers.getall(ACCEPT)):
            return (200, homepage.HTML, homepage.page(name)) if name else HOME_PAGE
        return 200, HOME_TEXT, greeting(name) if name else HELLO_WORLD
    if path == "/echo":
        if method != "POST":
            return answer(405, {"Allow": "POST"})
        if not decodable(message):
            return answer(415, text="unsupported Content-Encoding")
        return 200, {"Content-Type": content_type(message)}, body
    if path == "/favicon.ico":
        if method not in ("GET", "HEAD"):
            return answer(405, {"Allow": "GET, HEAD"})
        return 200, homepage.ICON_HEADERS, homepage.ICON
    if method == "OPTIONS" and message.path == "*":
        return 200, {"Allow": "GET, HEAD, POST, OPTIONS"}, b""
    if path == "/ws":
        refused = wsframes.handshake_refusal(message) if wsframes.wants_websocket(message) else None
        if refused is not None:
            return answer(400, refused[1], refused[0])
        return answer(400, text="expected a WebSocket handshake")
    return answer(404)


def content_type(message) -> bytes:
    """The request's Content-Type as it came, parameters and letter case kept (a charset or a
    multipart boundary dropped would change what the echoed bytes mean), in its own bytes:
    the value's text gives them back exactly (bytes that are not UTF-8 came as surrogates)."""
    value = message.headers.get(CONTENT_TYPE)
    return b"application/octet-stream" if value is None else value.encode("utf-8", "surrogateescape")


def has_userinfo(target: str) -> bool:
    """Whether an absolute-form (or authority-form) target names a user before its host."""
    authority = target.partition("://")[2] if "://" in target else target
    return "@" in authority.split("/", 1)[0].split("?", 1)[0].split("#", 1)[0]


FIXED_TARGETS = frozenset({"/", "/echo", "/ws", "/favicon.ico"})
TEXT = {"Content-Type": "text/plain; charset=utf-8"}
# The home page answers in HTML or plain text by the request's Accept: a cache must know.
HOME_TEXT = {**TEXT, "Vary": "Accept"}


def greeting(name: str) -> bytes:
    text = f"Hello, {name}! This is the korvel demo server.\n"
    try:
        return text.encode()
    except UnicodeEncodeError:  # undecodable percent-escapes in the query: shown as U+FFFD
        return text.encode("utf-8", "surrogateescape").decode("utf-8", "replace").encode()


HELLO_WORLD = greeting("world")
HOME = (200, HOME_TEXT, HELLO_WORLD)
HOME_PAGE = (200, homepage.HTML, homepage.DEFAULT_PAGE)  # for clients that prefer HTML


def decodable(message) -> bool:
    """Whether the body arrives decoded: no Content-Encoding, identity, or one the parser undoes."""
    values = message.headers.getall(CONTENT_ENCODING, ())
    codings = [c.strip().lower() for v in values for c in v.split(",")]
    codings = [c for c in codings if c and c != "identity"]
    return not codings or (len(codings) == 1 and codings[0] in DECODED and message.compression is not None)


def answer(status: int, headers: dict | None = None, text: str = "") -> tuple[int, dict, bytes]:
    """A plain-text answer whose body defaults to the status phrase."""
    body = (text or HTTPStatus(status).phrase) + "\n"
    return status, {**TEXT, **headers} if headers else TEXT, body.encode()


def refusal(message) -> int:
    """The error status for a head this server will not serve, or 0.

    It runs for every request: a few look-ups in the head's mapping, which the routes read
    anyway, cost a third of a pass over the pairs in Python.
    """
    version = message.version
    headers = message.headers
    hosts = headers.getall(HOST_FIELD, ())
    if version is not HttpVersion11 or len(hosts) != 1 or hosts[0] not in _good_hosts:
        if version[0] != 1:
            return 505
        if len(hosts) > 1 or not hosts and version[1] >= 1:
            return 400
        if hosts and hosts[0] not in _good_hosts:
            host = hosts[0]
            if not HOST.fullmatch(host):
                return 400
            if len(_good_hosts) > 256:
                _good_hosts.clear()
            _good_hosts.add(host)
    if EXPECT in headers and any(value.strip().lower() != "100-continue" for value in headers.getall(EXPECT)):
        return 417
    if CONTENT_LENGTH in headers and int(headers[CONTENT_LENGTH]) > MAX_BODY:
        return 413
    return 0


_good_hosts: set[str] = set()


def error_status(exc: BaseException, recent: bytes = b"") -> int:
    """The status that answers input the parser or the body layer refused.

    `recent` holds the last bytes received, for a refused request line: llhttp reports an
    unknown method and a garbage line alike, and an unsupported version and a malformed one.
    """
    if isinstance(exc, UnsupportedTransferCoding):  # the parser undoes chunked alone
        return 501
    if isinstance(exc, LineTooLong):
        return 414 if exc.message.startswith("Status line") else 431
    if getattr(exc, "message", "") == "Too many headers":
        return 431
    if isinstance(exc, BadStatusLine) and recent:
        return request_line_status(recent)
    return 400


def request_line_status(recent: bytes) -> int:
    """501 for an unknown method token, 505 for an unsupported HTTP version, else 400."""
    line = failing_request_line(recent)
    token = line.split(b" ", 1)[0].rstrip(b"\r")
    if not TOKEN.fullmatch(token):
        return 400
    if token not in KNOWN_METHODS:
        # A valid token followed by a space, or all that has arrived so far.
        return 501 if len(token) < len(line) and line[len(token)] == 0x20 or token == line else 400
    match = REQUEST_LINE.match(line)
    if match and (match.group(2) != b"1" or match.group(3) not in b"01"):
        return 505
    return 400


def failing_request_line(recent: bytes) -> bytes:
    """The request line that stopped the parser: the last one starting a head that is not a
    request line llhttp accepts (requests before it were parsed; its own lines come after)."""
    starts = [0] + [m.end() for m in re.finditer(rb"\r?\n\r?\n", recent)]
    chosen = b""
    for start in starts:
        rest = recent[start:].lstrip(b"\r\n")
        line = rest.split(b"\n", 1)[0]
        match = REQUEST_LINE.match(line)
        if not (match and match.group(1) in KNOWN_METHODS and match.group(2) == b"1"
                and match.group(3) in b"01"):
            if line:
                chosen = line
    return chosen


# The Date of this second: (the second, its text); the serialized heads below hold it.
# The second ends at _date_expiry on the monotonic clock; the Hub's timer moves it on then,
# so that the home page's whole responses (_home_text, _home_page) need no clock reading.
_date = (0, "")
_date_expiry = 0.0


def http_date() -> str:
    if time.monotonic() >= _date_expiry:
        _new_second()
    return _date[1]


def _new_second() -> None:
    global _date, _date_expiry, _home_text, _home_page
    wall, now = time.time(), time.monotonic()
    second = int(wall)
    _date = (second, email.utils.formatdate(second, usegmt=True))
    _date_expiry = now + (second + 1 - wall)
    _heads.clear()
    _home_text = _home_page = b""


STATUS_LINES = {s.value: f"HTTP/1.1 {s.value} {s.phrase}" for s in HTTPStatus}
# Serialized heads of this second's Date, by (status, headers, length, connection).
_heads: dict = {}


def response_head(status: int, headers: dict, length: int, connection: str | None) -> bytes:
    date = http_date()
    if headers is TEXT or headers is HOME_TEXT or headers is homepage.HTML or headers is homepage.ICON_HEADERS:
        key: Any = (status, id(headers), length, connection)  # constant header sets, by identity
    elif len(headers) == 1:
        key = (status, headers.get("Content-Type"), length, connection)
    else:
        key = None
    if key is not None:
        head = _heads.get(key)
        if head is not None:
            return head
    fields: dict[str, Any] = {"Server": "korvel-demo", "Date": date, **headers, "Content-Length": str(length)}
    if connection is not None:
        fields["Connection"] = connection
    raw = fields.get("Content-Type")
    if isinstance(raw, bytes):
        # The echoed Content-Type goes out in the bytes it came in (they need not be UTF-8).
        del fields["Content-Type"]
        head = _serialize_headers(STATUS_LINES[status], fields)[:-2] + b"Content-Type: " + raw + b"\r\n\r\n"
    else:
        head = _serialize_headers(STATUS_LINES[status], fields)
    if key is not None and len(_heads) < 1024:
        _heads[key] = head
    return head


# GET / as most requests get it over HTTP/1.1 keep-alive, head and body, of this second:
# the greeting of the world (HOME) and the page for browsers (HOME_PAGE).
_home_text = _home_page = b""


def whole_response(home) -> bytes:
    """The whole response for HOME or HOME_PAGE, kept until the second ends."""
    global _home_text, _home_page
    status, headers, body = home
    whole = response_head(status, headers, len(body), None) + body
    if home is HOME:
        _home_text = whole
    else:
        _home_page = whole
    return whole


class BodyTooLarge(Exception):
    pass


async def read_body(payload, chunks: list | None = None, size: int = 0) -> bytes:
    """The whole body, read piece by piece: a decoder in front of the stream decodes no more
    than the stream's window ahead of the reads, so no more than MAX_BODY and one window is
    ever decoded. `chunks` and `size`: what read_now() took already."""
    if payload is EMPTY_PAYLOAD:
        return b""
    if chunks is None:
        chunks = []
    while chunk := await payload.readany():
        size += len(chunk)
        if size > MAX_BODY:
            raise BodyTooLarge()
        chunks.append(chunk)
    return b"".join(chunks)


def read_now(payload, chunks: list) -> int:
    """Read a payload the parser has ended without waiting, into `chunks`, as read_body()
    does (BodyTooLarge past MAX_BODY): the size read, or -1 if the end has been reached.
    A single read of everything would decode a compressed body to its end, however large."""
    size = 0
    while True:
        reading = payload.readany()
        try:
            reading.send(None)
        except StopIteration as done:
            chunk = done.value
        else:  # it would wait: the rest is read by a task
            reading.close()
            return size
        if not chunk:
            return -1
        size += len(chunk)
        if size > MAX_BODY:
            raise BodyTooLarge()
        chunks.append(chunk)
        if payload.at_eof():  # everything read: no read more to find that out
            return -1


class Hub:
    """What the connections of one process share: settings, the open set and the timer sweep."""

    def __init__(self, settings: Settings) -> None:
        self.settings = settings
        self.loop = asyncio.get_running_loop()
        self.connections: set[HttpProtocol] = set()  # serving: counted by max_connections
        self.lingering: set[HttpProtocol] = set()  # answered for the last time, closing soon
        self.rejected = 0
        self.stopping = False  # a graceful stop is under way: no connection is kept idle
        # Deadlines are checked by one periodic sweep rather than a timer per request.
        shortest = min(settings.head_timeout, settings.body_timeout, settings.keep_alive_timeout,
                       settings.linger_timeout)
        self.tick = min(1.0, max(0.02, shortest / 4))
        self._sweeper = self.loop.call_later(self.tick, self._sweep)
        # The Date of responses changes with the second, on the loop's (monotonic) clock.
        _new_second()
        self._clock = self.loop.call_at(_date_expiry, self._next_second)

    def _next_second(self) -> None:
        _new_second()
        self._clock = self.loop.call_at(_date_expiry, self._next_second)

    def _sweep(self) -> None:
        now = self.loop.time()
        expired = []
        for connection in self.lingering:
            if connection.deadline <= now:
                expired.append(connection)
        for connection in self.connections:
            if connection._answered:
                # Requests came while it was idle: idle from now on.
                connection._answered = False
                connection.deadline = now + connection._keep_alive
            elif connection.deadline <= now:
                expired.append(connection)
        for connection in expired:
            connection.expire()
        self._sweeper = self.loop.call_later(self.tick, self._sweep)

    def protocol(self) -> asyncio.Protocol:
        settings = self.settings
        if len(self.connections) >= settings.max_connections or settings.max_open is not None \
                and len(self.connections) + len(self.lingering) + self.rejected >= settings.max_open:
            return Refuser(self)
        return HttpProtocol(self)

    def stop_gracefully(self) -> None:
        """Serve what has been received, then close each connection as it falls idle."""
        self.stopping = True
        # After the input of this turn of the loop, which came before the signal.
        self.loop.call_later(0.05, self._close_idle)

    def _close_idle(self) -> None:
        for connection in list(self.connections):
            connection.stop_when_idle()

    def busy(self) -> bool:
        return bool(self.connections or self.lingering)

    def close(self) -> None:
        self._sweeper.cancel()
        self._clock.cancel()
        for connection in [*self.connections, *self.lingering]:
            connection.close()


class Refuser(asyncio.Protocol):
    """A connection over the limit: a 503, then closed once the peer has had time to read it."""

    def __init__(self, hub: Hub) -> None:
        self._hub = hub
        self._transport: asyncio.Transport | None = None
        self._timer: asyncio.TimerHandle | None = None

    def connection_made(self, transport) -> None:
        self._transport = transport
        self._hub.rejected += 1
        status, headers, body = answer(503, {"Retry-After": "1"}, "too many connections")
        head = {"Server": "korvel-demo", "Date": http_date(), **headers, "Content-Length": str(len(body)),
                "Connection": "close"}
        transport.writelines([_serialize_headers("HTTP/1.1 503 Service Unavailable", head), body])
        # A few linger so that a request already sent does not reset the answer away; in a
        # flood the rest close at once, each lingering one holds a descriptor.
        if self._hub.rejected > max(8, self._hub.settings.max_connections // 8) or not transport.can_write_eof():
            transport.close()
            return
        transport.write_eof()
        self._timer = self._hub.loop.call_later(0.5, transport.close)

    def data_received(self, data: bytes) -> None:
        pass

    def eof_received(self) -> bool:
        return False

    def connection_lost(self, exc) -> None:
        self._hub.rejected -= 1
        if self._timer is not None:
            self._timer.cancel()


IDLE, HEAD, BODY, WRITE, LINGER, NONE = "idle", "head", "body", "write", "linger", "none"
# Why reading is paused: a body stream is full, the peer does not read our answers, or
# requests wait behind a streaming one.
PAUSED_BY_BODY, PAUSED_BY_PEER, PAUSED_BY_QUEUE = 1, 2, 4
NEVER = float("inf")


class Refused:
    """An error answer waiting behind requests that came before it."""

    __slots__ = ("status",)

    def __init__(self, status: int) -> None:
        self.status = status


class HttpProtocol(asyncio.Protocol):
    """One connection: bytes go to the request parser; answers go out in request order."""

    # Slots: the attribute reads of the request path stay fast, and an idle connection
    # costs no instance dictionary.
    __slots__ = (
        "_answered", "_body_bytes", "_body_start", "_closed", "_deadline_kind", "_discarded", "_eof",
        "_head_bytes", "_hub", "_keep_alive", "_lingering", "_loop", "_parser", "_paused", "_paused_at",
        "_payload", "_pending", "_reading", "_recent", "_settings", "_stopped", "_switch", "_task",
        "_transport", "_websocket", "_write_ready", "deadline",
    )

    # Set by connection_made, which comes before any other event.
    _transport: asyncio.Transport
    _parser: HttpRequestParser

    def __init__(self, hub: Hub) -> None:
        self._hub = hub
        self._settings = hub.settings
        self._keep_alive = hub.settings.keep_alive_timeout
        self._loop = hub.loop
        self._closed = False  # the connection is gone or closing: nothing more is written
        self._stopped = False  # input is no longer parsed (an error, a close, a switch)
        self._lingering = False  # the last answer is out: input is dropped until the close
        self._eof = False  # the peer ended its input
        # (message, payload) pairs and Refused waiting for the task: a deque while any wait
        # (an empty one costs more than half a KiB per idle connection).
        self._pending: Any = ()
        self._task: asyncio.Task | None = None  # serves _pending in order; None when nothing waits
        self._payload: Any = None  # body stream of the newest request
        self._reading: Any = None  # the request whose body the task is reading
        self._switch: Any = None  # the WebSocket handshake accepted when the parser switches
        self._websocket: StreamReader | None = None  # stream of the bytes after the switch
        # The previous piece received, to classify a refused request line that began in it;
        # not kept when it ended a line (holding every piece would fragment the heap that
        # the socket's large receive buffers come from).
        self._recent = b""
        self._head_bytes = 0  # bytes received since the last completed head, outside bodies
        self._discarded = 0
        self._paused = 0  # why reading is paused: PAUSED_BY_ flags
        self._paused_at = 0.0  # when reading paused last
        # The body being received: when its deadline started (moved on by the time reading
        # was paused) and its bytes received so far, for the least rate a body must keep.
        self._body_start = 0.0
        self._body_bytes = 0
        self._write_ready: asyncio.Future | None = None
        self.deadline = NEVER
        self._deadline_kind = NONE
        self._answered = False  # answered while idle since the last sweep

    # Transport events

    def connection_made(self, transport) -> None:
        self._transport = transport
        self._parser = HttpRequestParser(self, self._loop, STREAM_LIMIT, max_line_size=MAX_LINE,
                                         max_headers=MAX_HEADERS, max_field_size=MAX_FIELD)
        self._hub.connections.add(self)
        self._set_deadline(HEAD, self._settings.head_timeout)

    def data_received(self, data: bytes) -> None:
        if self._stopped:  # after a switch, an error or a close (a switch sets _websocket)
            if self._websocket is not None:
                self._websocket.feed_data(data, len(data))
            else:
                self._discard(len(data))
            return
        recent = self._recent
        # Kept while it may hold the start of a request line a later piece refuses; a
        # piece that ends a line holds none (its lines were judged as they ended).
        ends_line = data[-1] == 10
        self._recent = b"" if ends_line else data
        if self._deadline_kind == BODY:  # progress; a head's deadline is set by _arm
            self._body_bytes += len(data)
            self._body_deadline()
        elif self._task is None and self._head_bytes + len(data) <= MAX_HEAD:
            # The common case is served here in full: one request without a body, nothing
            # waiting, and a head that needs no more than refusal()'s checks.
            try:
                parsed = self._parser.feed_data(data)
            except Exception as exc:  # the parser's own classes, the URL's ValueError, ...
                self._refused(exc, recent, data)
                return
            messages, upgraded, _ = parsed
            if len(messages) == 1 and not upgraded:
                message, payload = messages[0]
                # Neither a close (it follows from the headers and the version) nor a
                # graceful stop under way (it closes a connection as it falls idle: see
                # _arm); not a switch either: a head asking for an upgrade and CONNECT
                # switch the parser, which says so in `upgraded`.
                if payload is EMPTY_PAYLOAD and not (message.should_close or self._hub.stopping
                                                     or refusal(message)):
                    try:
                        result = route(message, b"")
                    except Exception:
                        result = answer(500)
                    if result is HOME and message.version is HttpVersion11 and message.method == "GET":
                        self._transport.write(_home_text or whole_response(HOME))
                    else:
                        self._answer_now(message, result)
                    self._payload = payload
                    # Not ending as a head does ("\n\r\n", "\n\n"): the next head began.
                    # (A piece of two bytes or one that ends a head holds no other.)
                    if not ends_line or len(data) > 2 and data[-3] != 10 and data[-2] != 10:
                        self._head_started()
                        return
                    self._head_bytes = 0
                    kind = self._deadline_kind
                    if kind == IDLE:
                        self._answered = True  # the next sweep restarts the idle time
                    elif kind != WRITE:
                        self._set_deadline(IDLE, self._keep_alive)
                    return
            self._receive(data, recent, parsed)
            return
        self._receive(data, recent)

    def _answer_now(self, message, result) -> None:
        """Answer a request data_received serves in full (it writes the text of GET / itself)."""
        if result is HOME_PAGE and message.version is HttpVersion11 and message.method == "GET":
            self._transport.write(_home_page or whole_response(HOME_PAGE))
            return
        status, headers, body = result
        head = response_head(status, headers, len(body), "keep-alive" if message.version[1] == 0 else None)
        self._transport.write(head if message.method == "HEAD" else head + body)

    def _receive(self, data: bytes, recent: bytes, parsed=None) -> None:
        """Input in general: any number of requests, bodies, switches and head bounds."""
        rest = b""  # input held back from the parser until the head under way has ended
        while True:
            # Bytes from inside a body count toward no head (the piece that ends one neither).
            in_body = parsed is None and self._in_body()
            if parsed is None:
                room = MAX_HEAD - self._head_bytes
                if len(data) > room and not in_body:
                    # The head under way must end within its bound: the parser gets the
                    # bytes up to it, and the rest only once a head has ended in them.
                    data, rest = data[:room], data[room:] + rest
                try:
                    parsed = self._parser.feed_data(data)
                except Exception as exc:
                    self._refused(exc, recent, data)
                    return
            messages, upgraded, tail = parsed
            parsed = None
            if messages:
                self._head_bytes = 0
                if len(data) > MAX_HEAD and any(head_size(m) > MAX_HEAD for m, _ in messages):
                    self._input_failed(None, 431)
                    return
                self._dispatch(messages)
                message, payload = messages[-1]
                if (payload is EMPTY_PAYLOAD or message.chunked and payload.is_eof()) \
                        and not data.endswith(HEAD_ENDS) and not self._stopped and not upgraded:
                    self._head_started()
            elif not in_body:
                self._head_bytes += len(data)
                if self._head_bytes > MAX_HEAD or rest:
                    self._input_failed(None, 431)
                    return
            if self._stopped:
                break
            if upgraded:
                if self._switch is not None:
                    self._websocket = StreamReader(self, STREAM_LIMIT, loop=self._loop)
                    self._stopped = True  # the HTTP side reads nothing more
                    tail += rest
                    if tail:
                        self._websocket.feed_data(tail, len(tail))
                    self._set_deadline(NONE)
                    return
                # An Upgrade we do not offer: the request was served as plain HTTP and the
                # bytes after it are the next request.
                self._parser.set_upgraded(False)
                data, rest = tail + rest, b""
            else:
                recent, data, rest = data, rest, b""
            if not data:
                break
        self._arm()

    def _head_started(self) -> None:
        """The piece that ended a request holds the start of the next head: its deadline runs
        from now. (Counted as one byte toward the head bound: how many is not known here.)"""
        self._head_bytes = 1
        if self._deadline_kind != WRITE:
            self._set_deadline(HEAD, self._settings.head_timeout)

    def _in_body(self) -> bool:
        """Whether the parser is inside the newest request's body."""
        payload = self._payload
        return payload is not None and payload is not EMPTY_PAYLOAD and not payload.is_eof()

    def _refused(self, exc: Exception, recent: bytes, data: bytes) -> None:
        """The parser refused input: what it completed before is answered, then the error."""
        self._dispatch(getattr(exc, "messages", ()))
        self._input_failed(exc, error_status(exc, recent[-MAX_LINE:] + data))

    def eof_received(self) -> bool:
        if self._websocket is not None:
            self._websocket.feed_eof()
            return True
        if self._lingering:
            return False
        self._eof = True
        if self._stopped:
            return True  # the task answers what came before the error, then closes
        try:
            truncated = self._parser.feed_eof()
        except Exception as exc:  # end of input inside a body
            self._input_failed(exc, error_status(exc))
            return True
        if truncated is not None:  # a head cut short by the end of input
            self._input_failed(None, 400)
            return True
        if self._task is None:
            self.close()
        return True  # stay open to answer what arrived

    def connection_lost(self, exc) -> None:
        self._closed = self._stopped = True
        self._hub.connections.discard(self)
        self._hub.lingering.discard(self)
        self.deadline = NEVER
        self._pending = ()
        if self._task is not None:
            self._task.cancel()
        if self._websocket is not None:
            self._websocket.feed_eof()
        if self._write_ready is not None and not self._write_ready.done():
            self._write_ready.set_result(None)

    # Flow control: body streams call pause_reading/resume_reading on their protocol;
    # the transport calls pause_writing/resume_writing around its buffer's high-water mark.

    def pause_reading(self) -> None:
        self._pause(PAUSED_BY_BODY)

    def resume_reading(self) -> None:
        self._resume(PAUSED_BY_BODY)

    def _pause(self, reason: int) -> None:
        if not self._paused and not self._closed:
            self._transport.pause_reading()
            self._paused_at = self._loop.time()
        self._paused |= reason

    def _resume(self, reason: int) -> None:
        if self._paused & reason:
            self._paused &= ~reason
            if not self._paused and not self._closed:
                self._transport.resume_reading()
                if self._deadline_kind == BODY:  # the pause is not the peer's time
                    self._body_start += self._loop.time() - self._paused_at
                    self._body_deadline()

    def pause_writing(self) -> None:
        # The peer is not reading what we write: read nothing more from it until it does.
        self._write_ready = self._loop.create_future()
        self._pause(PAUSED_BY_PEER)
        if self._deadline_kind != LINGER:
            self._set_deadline(WRITE, self._settings.body_timeout)

    def resume_writing(self) -> None:
        if self._write_ready is not None and not self._write_ready.done():
            self._write_ready.set_result(None)
        self._write_ready = None
        self._resume(PAUSED_BY_PEER)
        if self._deadline_kind == WRITE:
            self._set_deadline(NONE)
            self._arm()

    async def drain(self) -> None:
        if self._write_ready is not None:
            await self._write_ready
        if self._closed:
            raise ConnectionResetError("the connection is gone")

    def write(self, pieces: list) -> None:
        if self._closed or self._transport.is_closing():
            self._closed = self._stopped = True
        else:
            self._transport.writelines(pieces)

    # Deadlines

    def _set_deadline(self, kind: str, seconds: float = NEVER) -> None:
        self._deadline_kind = kind
        self._answered = False
        self.deadline = self._loop.time() + seconds

    def _arm(self) -> None:
        """Choose the deadline after input was handled or an answer went out."""
        kind = self._deadline_kind
        if self._stopped or kind == WRITE or kind == LINGER:
            return
        payload = self._payload
        if payload is not None and payload is not EMPTY_PAYLOAD and not payload.is_eof():
            if kind != BODY:
                self._set_deadline(BODY, self._settings.body_timeout)
                self._body_start = self.deadline - self._settings.body_timeout
                self._body_bytes = 0
        elif self._head_bytes:
            if kind != HEAD:
                self._set_deadline(HEAD, self._settings.head_timeout)
        elif self._task is None:
            if self._hub.stopping:
                self.close()
                return
            self._set_deadline(IDLE, self._settings.keep_alive_timeout)
        elif kind != NONE:
            self._set_deadline(NONE)

    def _body_deadline(self) -> None:
        """A body has --body-timeout to make progress, and as long in all plus a second for
        every --body-min-rate bytes received."""
        settings = self._settings
        now = self._loop.time()
        self.deadline = min(now + settings.body_timeout, self._body_start + settings.body_timeout
                            + self._body_bytes / settings.body_min_rate)

    def expire(self) -> None:
        """The deadline passed: a 408 for a request under way, silence for an idle connection."""
        kind = self._deadline_kind
        self.deadline = NEVER
        if kind == BODY and self._paused:
            return  # the server is not reading: the deadline is set again on resuming
        if kind == BODY or kind == HEAD and self._head_bytes:
            message = self._reading  # the request whose body stalled, if one did
            if self._task is not None:
                self._task.cancel()
                self._task = None
            self._fail(408, message)
        elif kind == WRITE or kind == LINGER:
            self._transport.abort()
        else:
            self.close()

    # Answering

    def _dispatch(self, messages) -> None:
        for message, payload in messages:
            if self._stopped:
                return
            self._payload = payload
            if message.upgrade and wsframes.wants_websocket(message) and message.url.path == "/ws" \
                    and wsframes.handshake_refusal(message) is None:
                self._switch = message
            elif self._task is None:
                if payload is EMPTY_PAYLOAD or message.method == "CONNECT":
                    self._serve(message, b"")
                    continue
                if payload.is_eof():
                    chunks: list = []
                    try:
                        size = read_now(payload, chunks)
                    except BodyTooLarge:
                        self._fail(413, message)
                        return
                    except Exception as exc:  # broken chunking or compression
                        self._fail(error_status(exc), message)
                        return
                    if size < 0:
                        self._serve(message, b"".join(chunks))
                        continue
                    if chunks:  # the task reads on from here
                        self._queue((message, payload, chunks, size))
                        if self._task is None:
                            self._task = self._loop.create_task(self._serve_pending())
                        continue
            self._queue((message, payload))
            if self._task is None:
                self._task = self._loop.create_task(self._serve_pending())
            elif len(self._pending) >= MAX_QUEUED:
                self._pause(PAUSED_BY_QUEUE)

    def _queue(self, item) -> None:
        if not self._pending:
            self._pending = deque()
        self._pending.append(item)

    def _serve(self, message, body: bytes) -> None:
        status = refusal(message)
        if status:
            self._fail(status, message)
            return
        self._answer(message, body)

    def _answer(self, message, body: bytes) -> None:
        """Answer a request whose head refusal() passed."""
        if len(body) > MAX_BODY:
            self._fail(413, message)
            return
        try:
            status, headers, body = route(message, body)
        except Exception:
            status, headers, body = answer(500)
        # After CONNECT the input is no longer HTTP; a refused Upgrade may not be HTTP either.
        keep_alive = not (message.should_close or message.method == "CONNECT"
                          or message.upgrade and status >= 400)
        self._respond(message, status, headers, body, keep_alive)
        if not keep_alive:
            self._linger()

    async def _serve_pending(self) -> None:
        try:
            while self._pending and not self._closed and not self._lingering:
                item = self._pending.popleft()
                if len(self._pending) < MAX_QUEUED // 2:
                    self._resume(PAUSED_BY_QUEUE)
                if type(item) is Refused:
                    self._fail(item.status)
                    return
                message, payload = item[0], item[1]
                if message is self._switch:
                    await self._websocket_session(message)
                    return
                status = refusal(message)
                if status:
                    self._fail(status, message)
                    return
                if message.version[1] >= 1 and not payload.is_eof() and EXPECT in message.headers:
                    self.write([b"HTTP/1.1 100 Continue\r\n\r\n"])
                self._reading = message
                try:
                    body = await (read_body(payload) if len(item) == 2 else read_body(payload, *item[2:]))
                except BodyTooLarge:
                    self._fail(413, message)
                    return
                except Exception as exc:  # broken chunking or compression, early end of input
                    self._fail(error_status(exc), message)
                    return
                finally:
                    self._reading = None
                self._answer(message, body)  # refusal() passed it above
                await self.drain()
        except ConnectionResetError:
            pass
        finally:
            if not self._pending:
                self._pending = ()
            if self._task is asyncio.current_task():
                self._task = None
            if self._eof and not self._closed and not self._lingering and self._websocket is None:
                self.close()
            self._arm()

    def _respond(self, message, status: int, headers: dict, body: bytes, keep_alive: bool) -> None:
        if self._closed or self._transport.is_closing():
            # A failed send closes the transport at once but reports the loss later: answer
            # nothing more to a peer that is gone.
            self._closed = self._stopped = True
            return
        if not keep_alive:
            connection = "close"
        elif message.version[1] == 0:
            connection = "keep-alive"
        else:
            connection = None
        head = response_head(status, headers, len(body), connection)
        if message is not None and message.method == "HEAD":
            body = b""
        self._transport.write(head + body)

    def _input_failed(self, exc: BaseException | None, status: int) -> None:
        """Input the parser or the head bounds refused: answered after what came before it."""
        if self._stopped:
            return
        self._stopped = True
        payload = self._payload
        if exc is not None and payload is not None and payload is not EMPTY_PAYLOAD and not payload.is_eof():
            payload.set_exception(exc)
        if self._task is None:
            self._fail(status)
        else:
            self._queue(Refused(status))

    def _fail(self, status: int, message: Any = None) -> None:
        """Answer refused input and close; `message`: the request refused, when it is known."""
        self._respond(message, *answer(status), keep_alive=False)
        self._linger()

    def _linger(self) -> None:
        """Close once the peer has seen our last bytes: its unread input would reset the
        connection, so it is read and dropped for a while, bounded in bytes and time."""
        self._stopped = self._lingering = True
        self._pending = ()
        if self._closed:
            return
        # No longer serving: its slot goes to the next connection; its descriptor still counts.
        self._hub.connections.discard(self)
        self._hub.lingering.add(self)
        self._paused = 0
        self._transport.resume_reading()
        if self._eof or not self._transport.can_write_eof():
            self.close()
            return
        self._transport.write_eof()
        self._set_deadline(LINGER, self._settings.linger_timeout)

    def _discard(self, size: int) -> None:
        self._discarded += size
        if self._discarded > DISCARD_BYTES:
            self._transport.abort()

    # WebSocket

    async def _websocket_session(self, message) -> None:
        head = {"Upgrade": "websocket", "Connection": "Upgrade",
                "Sec-WebSocket-Accept": wsframes.accept_value(message)}
        protocol = wsframes.subprotocol(message)
        if protocol is not None:
            head["Sec-WebSocket-Protocol"] = protocol
        self.write([_serialize_headers("HTTP/1.1 101 Switching Protocols", head)])
        self._set_deadline(NONE)
        try:
            await wsframes.echo(self._websocket, self)
        except wsframes.WebSocketError as exc:
            self.write(wsframes.close_frame(exc.code, exc.reason))
        except (asyncio.IncompleteReadError, ConnectionResetError):
            pass  # the peer went away without a close frame
        self._websocket = None
        self._linger()

    def stop_when_idle(self) -> None:
        """The server is stopping: close now if nothing is under way, else once idle (_arm)."""
        if self._closed or self._stopped and self._websocket is None:
            return
        if self._websocket is not None:
            self.write(wsframes.close_frame(1001, "the server is stopping"))
            self._websocket.feed_eof()
            self._websocket = None
            if self._task is not None:
                self._task.cancel()
                self._task = None
            self._linger()
        elif self._task is None and not self._pending and not self._head_bytes \
                and self._deadline_kind != WRITE:
            self.close()

    def close(self) -> None:
        self._closed = self._stopped = True
        self.deadline = NEVER
        self._transport.close()


def head_size(message) -> int:
    """The bytes of a head's request line and header lines (near enough: the line ends)."""
    size = len(message.path) + 16
    for name, value in message.raw_headers:
        size += len(name) + len(value) + 4
    return size


_last_logged: dict[str, float] = {}  # when each loop error line was last printed


def log_loop_errors(loop, context) -> None:
    """One line per loop error (a descriptor shortage would otherwise print a traceback per
    accept attempt)."""
    exc = context.get("exception")
    line = context.get("message", "error")
    if exc is not None:
        line += f": {type(exc).__name__}: {exc}"
    now = loop.time()
    if now - _last_logged.get(line, -NEVER) >= 1.0:
        _last_logged[line] = now
        print(f"korvel-demo: {line}", file=sys.stderr, flush=True)
