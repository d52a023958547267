"""Serialization of an outgoing message head."""

from collections.abc import Iterable
from typing import Protocol

from plurimap import istr as istr

class _HasItems(Protocol):
    def items(self) -> Iterable[tuple[str, str]]: ...

def _serialize_headers(status_line: str, headers: _HasItems) -> bytes:
    """The bytes of a message head: `status_line`, CR LF, a "name: value" line per header
    and the empty line, as UTF-8.

    `headers` is anything with items() giving (name, value) pairs: a dict, a plurimap
    mapping (a repeated name gives repeated lines). Names and values must be str (a
    subclass is written as its text), else TypeError. A CR or LF in the status line, a
    name or a value raises ValueError and nothing is produced: it would add a line to the
    head or end it early.
    """
