"""URLs as immutable values: parsing, building from parts, percent-encoding and decoding."""

from typing import Any

from plurimap import PlurimapProxy

__all__ = ("URL",)

DEFAULT_PORTS: dict[str, int]

class URL:
    """An immutable URL: scheme, authority, path, query string and fragment, kept encoded."""

    def __init__(self, text: str | URL = "", encoded: bool = False) -> None: ...
    @classmethod
    def build(
        cls,
        *,
        scheme: str = "",
        authority: str = "",
        user: str | None = None,
        password: str | None = None,
        host: str = "",
        port: int | None = None,
        path: str = "",
        query_string: str = "",
        fragment: str = "",
        encoded: bool = False,
    ) -> URL:
        """Make a URL from its parts; with encoded=True they are taken as percent-encoded."""
    def __eq__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...
    def __reduce__(self) -> Any: ...
    @property
    def scheme(self) -> str: ...
    @property
    def raw_authority(self) -> str: ...
    @property
    def authority(self) -> str:
        """The authority, percent-decoded."""
    @property
    def user(self) -> str | None: ...
    @property
    def password(self) -> str | None: ...
    @property
    def host(self) -> str | None:
        """Host in lower case, without the brackets of an IPv6 address; None without authority."""
    @property
    def explicit_port(self) -> int | None:
        """The port written in the URL, or None."""
    @property
    def port(self) -> int | None:
        """The port written in the URL, else the scheme's default port, else None."""
    @property
    def raw_path(self) -> str: ...
    @property
    def path(self) -> str:
        """The path, percent-decoded."""
    @property
    def raw_query_string(self) -> str: ...
    @property
    def query_string(self) -> str:
        """The query string, percent-decoded."""
    @property
    def query(self) -> PlurimapProxy:
        """The query's name=value pairs, decoded, as a read-only multi-valued mapping."""
    @property
    def raw_fragment(self) -> str: ...
    @property
    def fragment(self) -> str:
        """The fragment, percent-decoded."""
    @property
    def raw_path_qs(self) -> str:
        """The encoded path with the query string, as in a request line."""
    @property
    def path_qs(self) -> str:
        """The decoded path with the decoded query string."""
    def is_absolute(self) -> bool:
        """True when the URL has an authority (a host)."""
