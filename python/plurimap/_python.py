"""The pure-Python plurimap: the reference the native types in `plurimap` are checked against.

Ordered multi-valued mappings, case-sensitive and case-insensitive, with read-only views."""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Mapping, MutableMapping
from typing import Any

__all__ = (
    "istr",
    "Plurimap",
    "PlurimapProxy",
    "CIPlurimap",
    "CIPlurimapProxy",
)

# Folded forms of istr texts, so that adding a header under a shared name constant costs one
# dict probe instead of a lower-casing. Bounded: istr objects made on the fly past the bound
# simply fold on each use.
_FOLDS: dict[str, str] = {}
_FOLDS_MAX = 4096
_lower = str.lower
_MISSING: Any = object()


class istr(str):
    """A str that marks a case-insensitive name (a header name); compares like a plain str."""

    __slots__ = ()

    def __new__(cls, value: object = "") -> "istr":
        self = str.__new__(cls, value)
        if len(_FOLDS) < _FOLDS_MAX:
            _FOLDS.setdefault(self, _lower(self))
        return self


class Plurimap:
    """An ordered mapping that keeps every value added under a key, in insertion order."""

    # _items: list of (folded key, key as given, value); _first: folded key -> its first value.
    __slots__ = ("_items", "_first")

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        self._items: list[tuple[str, str, Any]] = []
        self._first: dict[str, Any] = {}
        if args or kwargs:
            self._extend("__init__", args, kwargs)

    # Key folding: identity here, lower-casing in the case-insensitive subclass.
    @staticmethod
    def _fold(key: object) -> str:
        if not isinstance(key, str):
            raise TypeError(f"keys must be str, not {type(key).__name__}")
        return key

    @staticmethod
    def _fold_lookup(key: object) -> Any:
        return key if isinstance(key, str) else _MISSING

    def _reindex(self) -> None:
        first: dict[str, Any] = {}
        for f, _, v in self._items:
            first.setdefault(f, v)
        self._first = first

    def add(self, key: str, value: Any) -> None:
        """Append a value under key, keeping earlier values of the same key."""
        f = self._fold(key)
        self._items.append((f, key, value))
        self._first.setdefault(f, value)

    def _extend(self, name: str, args: tuple, kwargs: dict) -> None:
        if len(args) > 1:
            raise TypeError(f"{name}() takes at most 1 positional argument ({len(args)} given)")
        pairs: Iterable[Any]
        if args:
            arg = args[0]
            if isinstance(arg, (Plurimap, PlurimapProxy)):
                pairs = list(arg.items())
            elif isinstance(arg, Mapping):
                pairs = arg.items()
            elif hasattr(arg, "keys"):
                pairs = [(k, arg[k]) for k in arg.keys()]
            else:
                pairs = arg
            for pair in pairs:
                try:
                    k, v = pair
                except (TypeError, ValueError):
                    raise TypeError(
                        f"{name}() expects a mapping or an iterable of key-value pairs"
                    ) from None
                self.add(k, v)
        for k, v in kwargs.items():
            self.add(k, v)

    def extend(self, *args: Any, **kwargs: Any) -> None:
        """Add every pair of a mapping, an iterable of pairs or keywords."""
        self._extend("extend", args, kwargs)

    def copy(self) -> "Plurimap":
        new = type(self)()
        new._items = self._items.copy()
        new._first = self._first.copy()
        return new

    __copy__ = copy

    # Reading

    def __getitem__(self, key: str) -> Any:
        v = self._first.get(self._fold_lookup(key), _MISSING)
        if v is _MISSING:
            raise KeyError(key)
        return v

    def get(self, key: str, default: Any = None) -> Any:
        """First value of key, or default."""
        v = self._first.get(self._fold_lookup(key), _MISSING)
        return default if v is _MISSING else v

    def getone(self, key: str, default: Any = _MISSING) -> Any:
        """First value of key; KeyError (or default) when absent."""
        v = self._first.get(self._fold_lookup(key), _MISSING)
        if v is _MISSING:
            if default is _MISSING:
                raise KeyError(key)
            return default
        return v

    def getall(self, key: str, default: Any = _MISSING) -> Any:
        """List of all values of key; KeyError (or default) when absent."""
        f = self._fold_lookup(key)
        if f in self._first:
            return [v for k, _, v in self._items if k == f]
        if default is _MISSING:
            raise KeyError(key)
        return default

    def __contains__(self, key: object) -> bool:
        return self._fold_lookup(key) in self._first

    def __len__(self) -> int:
        return len(self._items)

    def __iter__(self) -> Iterator[str]:
        return (k for _, k, _ in self._items)

    def keys(self) -> "_KeysView":
        return _KeysView(self)

    def values(self) -> "_ValuesView":
        return _ValuesView(self)

    def items(self) -> "_ItemsView":
        return _ItemsView(self)

    def _grouped(self) -> dict[str, list[Any]]:
        groups: dict[str, list[Any]] = {}
        for f, _, v in self._items:
            groups.setdefault(f, []).append(v)
        return groups

    def __eq__(self, other: object) -> bool:
        if isinstance(other, PlurimapProxy):
            other = other._m
        if isinstance(other, Plurimap):
            if len(self._items) != len(other._items):
                return False
            if type(self)._fold_lookup is not type(other)._fold_lookup:
                # Compare under this map's folding.
                other = type(self)(other)
            return self._grouped() == other._grouped()
        if isinstance(other, Mapping):
            if len(self._items) != len(other):
                return False
            groups: dict[str, list[Any]] = {}
            for k, v in other.items():
                f = self._fold_lookup(k)
                if f is _MISSING:
                    return False
                groups.setdefault(f, []).append(v)
            return self._grouped() == groups
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        body = ", ".join(f"{k!r}: {v!r}" for _, k, v in self._items)
        return f"<{type(self).__name__}({body})>"

    # Writing

    def __setitem__(self, key: str, value: Any) -> None:
        """Replace all values of key by one, kept at the place of the first."""
        f = self._fold(key)
        if f not in self._first:
            self.add(key, value)
            return
        items = []
        seen = False
        for entry in self._items:
            if entry[0] == f:
                if not seen:
                    items.append((f, key, value))
                    seen = True
            else:
                items.append(entry)
        self._items = items
        self._first[f] = value

    def __delitem__(self, key: str) -> None:
        f = self._fold_lookup(key)
        if f not in self._first:
            raise KeyError(key)
        self._items = [e for e in self._items if e[0] != f]
        del self._first[f]

    def popone(self, key: str, default: Any = _MISSING) -> Any:
        """Remove and return the first value of key; KeyError (or default) when absent."""
        f = self._fold_lookup(key)
        if f not in self._first:
            if default is _MISSING:
                raise KeyError(key)
            return default
        items = self._items
        for i, entry in enumerate(items):
            if entry[0] == f:
                del items[i]
                break
        self._reindex()
        return entry[2]

    pop = popone

    def popall(self, key: str, default: Any = _MISSING) -> Any:
        """Remove key and return the list of its values; KeyError (or default) when absent."""
        f = self._fold_lookup(key)
        if f not in self._first:
            if default is _MISSING:
                raise KeyError(key)
            return default
        values = [e[2] for e in self._items if e[0] == f]
        del self[key]
        return values

    def clear(self) -> None:
        self._items = []
        self._first = {}


class CIPlurimap(Plurimap):
    """A Plurimap whose str keys match regardless of letter case; keys keep their spelling."""

    __slots__ = ()

    @staticmethod
    def _fold(key: object) -> str:
        f = _FOLDS.get(key)  # type: ignore[call-overload]
        return _lower(key) if f is None else f  # type: ignore[arg-type]

    @staticmethod
    def _fold_lookup(key: object) -> Any:
        if isinstance(key, str):
            f = _FOLDS.get(key)
            return _lower(key) if f is None else f
        return _MISSING

    def add(self, key: str, value: Any) -> None:
        """Append a value under key, keeping earlier values of the same key."""
        # Runs once per header of every parsed message: one probe or one lower-casing.
        f = _FOLDS.get(key)
        if f is None:
            f = _lower(key)  # TypeError for anything but a str
        self._items.append((f, key, value))
        self._first.setdefault(f, value)

    def __contains__(self, key: object) -> bool:
        if isinstance(key, str):
            f = _FOLDS.get(key)
            return (_lower(key) if f is None else f) in self._first
        return False


def _read_only(self: Any, *args: Any, **kwargs: Any) -> None:
    raise TypeError(f"{type(self).__name__} is read-only")


class PlurimapProxy:
    """A read-only live view of a Plurimap."""

    __slots__ = ("_m",)
    _wraps: type = Plurimap

    def __init__(self, m: Plurimap) -> None:
        if not isinstance(m, self._wraps):
            raise TypeError(
                f"{type(self).__name__} requires a {self._wraps.__name__} instance,"
                f" not {type(m).__name__}"
            )
        self._m = m

    def __getitem__(self, key: str) -> Any:
        return self._m[key]

    def get(self, key: str, default: Any = None) -> Any:
        """First value of key, or default."""
        return self._m.get(key, default)

    def getone(self, key: str, default: Any = _MISSING) -> Any:
        """First value of key; KeyError (or default) when absent."""
        return self._m.getone(key, default)

    def getall(self, key: str, default: Any = _MISSING) -> Any:
        """List of all values of key; KeyError (or default) when absent."""
        return self._m.getall(key, default)

    def __contains__(self, key: object) -> bool:
        return key in self._m

    def __len__(self) -> int:
        return len(self._m._items)

    def __iter__(self) -> Iterator[str]:
        return iter(self._m)

    def keys(self) -> "_KeysView":
        return _KeysView(self._m)

    def values(self) -> "_ValuesView":
        return _ValuesView(self._m)

    def items(self) -> "_ItemsView":
        return _ItemsView(self._m)

    def copy(self) -> Plurimap:
        """A mutable copy of the underlying mapping."""
        return self._m.copy()

    def __eq__(self, other: object) -> bool:
        return self._m == other

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        body = ", ".join(f"{k!r}: {v!r}" for _, k, v in self._m._items)
        return f"<{type(self).__name__}({body})>"

    def __reduce__(self) -> Any:
        raise TypeError(f"cannot pickle {type(self).__name__!r} object")

    add = extend = popone = pop = popall = clear = setdefault = update = _read_only
    __setitem__ = __delitem__ = _read_only


class CIPlurimapProxy(PlurimapProxy):
    """A read-only live view of a CIPlurimap."""

    __slots__ = ()
    _wraps: type = CIPlurimap

    def __contains__(self, key: object) -> bool:
        # Tested once per parsed message (Sec-WebSocket-Key1), so skip one call level.
        if isinstance(key, str):
            f = _FOLDS.get(key)
            return (_lower(key) if f is None else f) in self._m._first
        return False


class _View:
    __slots__ = ("_m",)
    __iter__: Callable[[], Iterator[Any]]  # each view's own

    def __init__(self, m: Plurimap) -> None:
        self._m = m

    def __len__(self) -> int:
        return len(self._m._items)

    def __repr__(self) -> str:
        return f"<{type(self).__name__[1:]}({list(self)!r})>"


class _KeysView(_View):
    __slots__ = ()

    def __iter__(self) -> Iterator[str]:
        return (k for _, k, _ in self._m._items)

    def __contains__(self, key: object) -> bool:
        return key in self._m


class _ValuesView(_View):
    __slots__ = ()

    def __iter__(self) -> Iterator[Any]:
        return (v for _, _, v in self._m._items)

    def __contains__(self, value: object) -> bool:
        return any(v is value or v == value for _, _, v in self._m._items)


class _ItemsView(_View):
    __slots__ = ()

    def __iter__(self) -> Iterator[tuple[str, Any]]:
        return ((k, v) for _, k, v in self._m._items)

    def __contains__(self, item: object) -> bool:
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        f = self._m._fold_lookup(item[0])
        return any(k == f and (v is item[1] or v == item[1]) for k, _, v in self._m._items)


MutableMapping.register(Plurimap)
Mapping.register(PlurimapProxy)
