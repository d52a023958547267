"""Ordered multi-valued mappings, case-sensitive and case-insensitive, with read-only views."""

from ._plurimap import CIPlurimap as CIPlurimap
from ._plurimap import CIPlurimapProxy as CIPlurimapProxy
from ._plurimap import Plurimap as Plurimap
from ._plurimap import PlurimapProxy as PlurimapProxy
from ._plurimap import _ItemsView as _ItemsView
from ._plurimap import _KeysView as _KeysView
from ._plurimap import _ValuesView as _ValuesView
from ._plurimap import istr as istr

__all__ = ("istr", "Plurimap", "PlurimapProxy", "CIPlurimap", "CIPlurimapProxy")
