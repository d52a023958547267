"""The reify descriptor: a property computed once per instance and kept in its _cache."""

from typing import Any, Callable, Generic, NoReturn, TypeVar, overload

_T = TypeVar("_T")

class reify(Generic[_T]):
    """A property computed once per instance: decorate a method with it.

    The first read of the attribute calls the method and stores the result in the
    instance's `_cache` mapping under the method's name (the class provides `_cache`, a
    dict in a slot, say); later reads return the stored value. Assigning or deleting the
    attribute raises AttributeError; removing the entry from `_cache` makes the next read
    compute it again. Read on the class, it gives the descriptor, whose __doc__ is the
    method's. An instance without `_cache` raises AttributeError on the read.
    """

    def __init__(self, wrapped: Callable[[Any], _T]) -> None: ...
    @overload
    def __get__(self, instance: None, owner: type[Any] | None = None, /) -> reify[_T]: ...
    @overload
    def __get__(self, instance: object, owner: type[Any] | None = None, /) -> _T: ...
    def __set__(self, instance: object, value: object, /) -> NoReturn: ...
    def __delete__(self, instance: object, /) -> NoReturn: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __setstate__(self, state: tuple[Any, ...], /) -> None: ...

def _unpickle_reify(type: type[reify[Any]], checksum: int, state: tuple[Any, ...] | None) -> reify[Any]: ...
