"""URLs as immutable values: parsing, building from parts, percent-encoding and decoding."""

from __future__ import annotations

from typing import Any, ClassVar, Optional

from plurimap import Plurimap, PlurimapProxy

__all__ = ("URL",)

_ALPHA = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")
_DIGITS = frozenset("0123456789")
_HEX = frozenset("0123456789abcdefABCDEF")
_SCHEME_CHARS = _ALPHA | _DIGITS | frozenset("+-.")
_UNRESERVED = _ALPHA | _DIGITS | frozenset("-._~")
_SUB_DELIMS = frozenset("!$&'()*+,;=")
_PCHAR = _UNRESERVED | _SUB_DELIMS | frozenset(":@")
_SAFE_PATH = _PCHAR | frozenset("/")
_SAFE_QUERY = _PCHAR | frozenset("/?")
_SAFE_USERINFO = _UNRESERVED | _SUB_DELIMS
_SAFE_HOST = _UNRESERVED | _SUB_DELIMS | frozenset(":[]")

DEFAULT_PORTS = {"http": 80, "https": 443, "ws": 80, "wss": 443, "ftp": 21}


def _quote(text: str, safe: frozenset) -> str:
    """Percent-encode every character outside safe; valid %XX escapes are kept."""
    for ch in text:
        if ch not in safe:
            break
    else:
        return text
    out = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch in safe:
            out.append(ch)
        elif ch == "%" and i + 2 < n and text[i + 1] in _HEX and text[i + 2] in _HEX:
            out.append(text[i:i + 3])
            i += 3
            continue
        else:
            try:
                raw = ch.encode("utf-8", "surrogateescape")
            except UnicodeEncodeError:
                raw = ch.encode("utf-8", "surrogatepass")
            out.append("".join(f"%{b:02X}" for b in raw))
        i += 1
    return "".join(out)


def _unquote(text: str, plus: bool = False) -> str:
    """Decode %XX escapes (UTF-8, undecodable bytes kept as surrogates); "+" is a space if plus."""
    if plus and "+" in text:
        text = text.replace("+", " ")
    if "%" not in text:
        return text
    pieces = text.split("%")
    out = bytearray(pieces[0].encode("utf-8", "surrogateescape"))
    for piece in pieces[1:]:
        if len(piece) >= 2 and piece[0] in _HEX and piece[1] in _HEX:
            out.append(int(piece[:2], 16))
            out += piece[2:].encode("utf-8", "surrogateescape")
        else:
            out += b"%"
            out += piece.encode("utf-8", "surrogateescape")
    return out.decode("utf-8", "surrogateescape")


def _check_port(port: Any) -> Optional[int]:
    if port is None:
        return None
    if type(port) is not int:
        raise TypeError(f"port must be an int or None, not {type(port).__name__}")
    if not 0 <= port <= 65535:
        raise ValueError(f"Port out of range 0-65535: {port}")
    return port


def _split_authority(auth: str) -> tuple[Optional[str], Optional[str], str, Optional[int]]:
    """(user, password, host, port) of an authority text; ValueError when malformed."""
    user = password = None
    if "@" in auth:
        userinfo, _, hostport = auth.rpartition("@")
        user, colon, pw = userinfo.partition(":")
        if colon:
            password = pw
    else:
        hostport = auth
    if hostport.startswith("["):
        end = hostport.find("]")
        if end < 0:
            raise ValueError(f"Invalid IPv6 host in URL authority {auth!r}")
        host = hostport[1:end]
        rest = hostport[end + 1:]
        if rest and rest[0] != ":":
            raise ValueError(f"Invalid URL authority {auth!r}")
        port_text = rest[1:] if rest else None
    else:
        host, colon, port_text = hostport.rpartition(":")
        if not colon:
            host, port_text = hostport, None
        elif "]" in hostport:
            raise ValueError(f"Invalid IPv6 host in URL authority {auth!r}")
    port = None
    if port_text:
        if not (port_text.isascii() and port_text.isdigit()):
            raise ValueError(f"Invalid port {port_text!r} in URL authority {auth!r}")
        port = int(port_text)
        if port > 65535:
            raise ValueError(f"Port out of range 0-65535: {port}")
    return user, password, host, port


def _join_authority(user: Optional[str], password: Optional[str], host: str, port: Optional[int]) -> str:
    if ":" in host and not host.startswith("["):
        host = f"[{host}]"
    text = host if port is None else f"{host}:{port}"
    if user is not None or password is not None:
        userinfo = user or ""
        if password is not None:
            userinfo += ":" + password
        text = f"{userinfo}@{text}"
    return text


def _encode_host(host: str) -> str:
    host = host.lower()
    if host.isascii():
        return _quote(host, _SAFE_HOST)
    try:
        return host.encode("idna").decode("ascii")
    except UnicodeError as err:
        raise ValueError(f"Invalid host {host!r}: {err}") from None


def _check_scheme(scheme: str) -> str:
    if scheme and (scheme[0] not in _ALPHA or not all(c in _SCHEME_CHARS for c in scheme)):
        raise ValueError(f"Invalid URL scheme {scheme!r}")
    return scheme.lower()


class URL:
    """An immutable URL: scheme, authority, path, query string and fragment, kept encoded."""

    # Parts are stored percent-encoded; _authority is None when the URL has none.
    # Everything derived is computed on first use and kept in _cache.
    __slots__ = ("_scheme", "_authority", "_path", "_query", "_fragment", "_cache")
    _origin_factory: ClassVar[tuple[Any, ...]]  # set below the class

    def __init__(self, text: str = "", encoded: bool = False) -> None:
        if type(text) is not str:
            if isinstance(text, URL):
                text = str(text)
                encoded = True
            elif isinstance(text, str):
                text = str(text)
            else:
                raise TypeError(f"URL text must be str, not {type(text).__name__}")
        rest = text
        scheme = ""
        colon = rest.find(":")
        if colon > 0:
            head = rest[:colon]
            if head[0] in _ALPHA and all(c in _SCHEME_CHARS for c in head):
                scheme = head.lower()
                rest = rest[colon + 1:]
        authority = None
        if rest.startswith("//"):
            end = len(rest)
            for delim in "/?#":
                i = rest.find(delim, 2)
                if 0 <= i < end:
                    end = i
            authority = rest[2:end]
            rest = rest[end:]
        fragment = ""
        h = rest.find("#")
        if h >= 0:
            rest, fragment = rest[:h], rest[h + 1:]
        query = ""
        q = rest.find("?")
        if q >= 0:
            rest, query = rest[:q], rest[q + 1:]
        path = rest
        cache: Optional[dict[str, Any]] = None  # made on first use
        if authority is not None:
            user, password, host, port = _split_authority(authority)
            if not encoded:
                user = None if user is None else _quote(user, _SAFE_USERINFO)
                password = None if password is None else _quote(password, _SAFE_USERINFO)
                host = _encode_host(host)
                authority = _join_authority(user, password, host, port)
            cache = {"_parts": (user, password, host, port)}
        if not encoded:
            path = _quote(path, _SAFE_PATH)
            query = _quote(query, _SAFE_QUERY)
            fragment = _quote(fragment, _SAFE_QUERY)
        self._scheme = scheme
        self._authority = authority
        self._path = path
        self._query = query
        self._fragment = fragment
        self._cache = cache

    @classmethod
    def build(
        cls,
        *,
        scheme: str = "",
        authority: str = "",
        user: Optional[str] = None,
        password: Optional[str] = None,
        host: str = "",
        port: Optional[int] = None,
        path: str = "",
        query_string: str = "",
        fragment: str = "",
        encoded: bool = False,
    ) -> "URL":
        """Make a URL from its parts; with encoded=True they are taken as percent-encoded."""
        if encoded and not (scheme or authority or host or user or password or port is not None):
            # The origin-form target of every parsed request: store and go.
            return _origin_url(cls, path, query_string, fragment)
        self = object.__new__(cls)
        self._cache = None
        if authority and (host or user is not None or password is not None or port is not None):
            raise ValueError('Can\'t mix "authority" with "host", "user", "password" or "port"')
        if not host and (user is not None or password is not None or port is not None):
            raise ValueError('Can\'t build a URL with "user", "password" or "port" but without "host"')
        self._scheme = _check_scheme(scheme)
        auth: Optional[str] = None
        parts = None
        if authority:
            user, password, host, port = _split_authority(authority)
            auth = authority
        elif host:
            port = _check_port(port)
        if authority or host:
            if not encoded:
                user = None if user is None else _quote(user, _SAFE_USERINFO)
                password = None if password is None else _quote(password, _SAFE_USERINFO)
                host = _encode_host(host)
                auth = None
            if auth is None:
                auth = _join_authority(user, password, host, port)
            parts = (user, password, host, port)
            if path and path[0] != "/":
                raise ValueError("A path in a URL with an authority must start with '/'")
        if not encoded:
            path = _quote(path, _SAFE_PATH)
            query_string = _quote(query_string, _SAFE_QUERY)
            fragment = _quote(fragment, _SAFE_QUERY)
        self._authority = auth
        self._path = path
        self._query = query_string
        self._fragment = fragment
        if parts is not None:
            self._cache = {"_parts": parts}
        return self

    def _cached(self) -> dict[str, Any]:
        cache = self._cache
        if cache is None:
            cache = self._cache = {}
        return cache

    def _parts(self) -> tuple[Optional[str], Optional[str], str, Optional[int]]:
        if self._authority is None:
            return (None, None, "", None)
        cache = self._cached()
        parts = cache.get("_parts")
        if parts is None:
            parts = cache["_parts"] = _split_authority(self._authority)
        return parts

    # Text

    def __str__(self) -> str:
        cache = self._cached()
        text = cache.get("_text")
        if text is None:
            pieces = []
            if self._scheme:
                pieces.append(self._scheme + ":")
            path = self._path
            if self._authority is not None:
                pieces.append("//" + self._authority)
                if path and path[0] != "/":
                    path = "/" + path
            pieces.append(path)
            if self._query:
                pieces.append("?" + self._query)
            if self._fragment:
                pieces.append("#" + self._fragment)
            text = cache["_text"] = "".join(pieces)
        return text

    def __repr__(self) -> str:
        return f"URL({str(self)!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, URL):
            return NotImplemented
        return str(self) == str(other)

    def __hash__(self) -> int:
        return hash(str(self))

    def __reduce__(self) -> Any:
        return (URL, (str(self), True))

    # Parts

    @property
    def scheme(self) -> str:
        return self._scheme

    @property
    def raw_authority(self) -> str:
        return self._authority or ""

    @property
    def authority(self) -> str:
        """The authority, percent-decoded."""
        return _unquote(self._authority or "")

    @property
    def user(self) -> Optional[str]:
        u = self._parts()[0]
        return None if u is None else _unquote(u)

    @property
    def password(self) -> Optional[str]:
        p = self._parts()[1]
        return None if p is None else _unquote(p)

    @property
    def host(self) -> Optional[str]:
        """Host in lower case, without the brackets of an IPv6 address; None without authority."""
        if self._authority is None:
            return None
        return _unquote(self._parts()[2].lower())

    @property
    def explicit_port(self) -> Optional[int]:
        """The port written in the URL, or None."""
        return self._parts()[3]

    @property
    def port(self) -> Optional[int]:
        """The port written in the URL, else the scheme's default port, else None."""
        port = self._parts()[3]
        return DEFAULT_PORTS.get(self._scheme) if port is None else port

    @property
    def raw_path(self) -> str:
        path = self._path
        if self._authority is not None and not path:
            return "/"
        return path

    @property
    def path(self) -> str:
        """The path, percent-decoded."""
        return _unquote(self.raw_path)

    @property
    def raw_query_string(self) -> str:
        return self._query

    @property
    def query_string(self) -> str:
        """The query string, percent-decoded."""
        return _unquote(self._query)

    @property
    def query(self) -> PlurimapProxy:
        """The query's name=value pairs, decoded, as a read-only multi-valued mapping."""
        cache = self._cached()
        q = cache.get("_query")
        if q is None:
            m = Plurimap()
            for pair in self._query.split("&"):
                if pair:
                    name, _, value = pair.partition("=")
                    m.add(_unquote(name, True), _unquote(value, True))
            q = cache["_query"] = PlurimapProxy(m)
        return q

    @property
    def raw_fragment(self) -> str:
        return self._fragment

    @property
    def fragment(self) -> str:
        """The fragment, percent-decoded."""
        return _unquote(self._fragment)

    @property
    def raw_path_qs(self) -> str:
        """The encoded path with the query string, as in a request line."""
        return f"{self.raw_path}?{self._query}" if self._query else self.raw_path

    @property
    def path_qs(self) -> str:
        """The decoded path with the decoded query string."""
        return f"{self.path}?{self.query_string}" if self._query else self.path

    def is_absolute(self) -> bool:
        """True when the URL has an authority (a host)."""
        return self._authority is not None


def _origin_url(cls: type[URL], path: str, query_string: str, fragment: str) -> URL:
    """A URL of the encoded parts of an origin-form target (a path, its query and fragment).

    What build(path=, query_string=, fragment=, encoded=True) makes, and what URL(path,
    encoded=True) makes of a path alone (no ":", "?" or "#", not starting with "//")."""
    self = object.__new__(cls)
    self._scheme = ""
    self._authority = None
    self._path = path
    self._query = query_string
    self._fragment = fragment
    self._cache = None
    return self


def _origin_factory() -> tuple[Any, ...]:
    build = URL.__dict__["build"].__func__
    init = URL.__dict__["__init__"]
    # What _origin_url does, as data: each slot with its fixed value, then the slots that
    # take the path, the query string and the fragment.
    fixed = (("_scheme", ""), ("_authority", None), ("_cache", None))
    parts = ("_path", "_query", "_fragment")
    return (_origin_url, build, build.__code__, init, init.__code__, fixed, parts)


# For callers that make many origin-form URLs (the request parser): the factory, the
# functions it stands in for with their code as defined here, and what it does as data, for
# a caller that makes the same object natively. It may stand in for URL.build or URL only
# while they still are these functions running this code.
URL._origin_factory = _origin_factory()
