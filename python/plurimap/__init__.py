"""Ordered multi-valued mappings, case-sensitive and case-insensitive, with read-only views.

The types are native (plurimap._plurimap); plurimap._python is the pure-Python reference
they are tested against. There is no fallback: without the extension this import fails."""

from collections.abc import Mapping, MutableMapping

from ._plurimap import (
    CIPlurimap,
    CIPlurimapProxy,
    Plurimap,
    PlurimapProxy,
    _ItemsView,
    _KeysView,
    _ValuesView,
    istr,
)

__all__ = (
    "istr",
    "Plurimap",
    "PlurimapProxy",
    "CIPlurimap",
    "CIPlurimapProxy",
)

# The view types, reachable from the package as the reference's are.
_VIEW_TYPES = (_KeysView, _ValuesView, _ItemsView)

MutableMapping.register(Plurimap)
Mapping.register(PlurimapProxy)
