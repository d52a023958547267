"""The owner class holds, as `_cache`, the __slots__ member descriptor of an unrelated
class. Reading it on an owner instance must fail as attribute access does, never read a
slot of a layout the instance does not have."""

from korvel._helpers import reify


class Foreign:
    __slots__ = ("a", "b", "c", "d", "e", "f", "g", "h", "_cache")


def compute(self):
    return "computed"


class Owner:
    """No slots of its own: the foreign slot lies past the end of an instance."""

    __slots__ = ()
    _cache = Foreign.__dict__["_cache"]
    prop = reify(compute)


class Wide:
    """Slots of its own at the foreign slot's offset: reading there would find `x`'s dict."""

    __slots__ = ("p", "q", "r", "s", "t", "u", "v", "w", "x")
    _cache = Foreign.__dict__["_cache"]
    prop = reify(compute)

    def __init__(self):
        for name in self.__slots__:
            setattr(self, name, {"compute": "from " + name})


EXPECTED = "descriptor '_cache' for 'Foreign' objects doesn't apply to a '{}' object"

for cls in (Owner, Wide, Owner, Wide):
    obj = cls()
    try:
        obj._cache
    except TypeError as exc:
        assert str(exc) == EXPECTED.format(cls.__name__), exc
    else:
        raise AssertionError("attribute access accepted the foreign descriptor")
    for _ in range(3):  # the first read learns the type, the later ones use what it learnt
        try:
            value = obj.prop
        except TypeError as exc:
            assert str(exc) == EXPECTED.format(cls.__name__), exc
        else:
            raise AssertionError(f"read through a foreign slot: {value!r}")

# An instance the descriptor does apply to still takes its slot.
class Sub(Foreign):
    __slots__ = ()
    prop = reify(compute)


obj = Sub()
obj._cache = {"compute": "cached"}
assert obj.prop == "cached"
obj._cache = {}
assert obj.prop == "computed" and obj._cache == {"compute": "computed"}
