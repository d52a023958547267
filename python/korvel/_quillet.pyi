"""Serialization of an outgoing message head."""

from collections.abc import Iterable
from typing import Protocol

from plurimap import istr as istr

class _HasItems(Protocol):
    def items(self) -> Iterable[tuple[str, str]]: ...

def _serialize_headers(status_line: str, headers: _HasItems) -> bytes: ...
