"""The cache key's __hash__ re-initialises the descriptor (through __init__ or
__setstate__), releasing the key and the wrapped function while the read still uses
them. The read goes on with the key and function it started with."""

import gc

from korvel._helpers import reify


class Key(str):
    """A str subclass name whose hashing re-initialises `descr` once."""

    descr = None
    how = None

    def __hash__(self):
        descr, Key.descr = Key.descr, None
        if descr is not None:
            Key.how(descr)
        return str.__hash__(self)

    def __eq__(self, other):
        return str.__eq__(self, other)


def other(self):
    return "other"


def reinit(descr):
    descr.__init__(other)


def setstate(descr):
    descr.__setstate__(("other", other))


class Mapping:
    """A cache that is not a dict: a dict inside, so the key is hashed there."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value


def make_descr():
    def method(self):
        return ["computed", self]

    method.__name__ = Key("prop")
    descr = reify(method)
    method.__name__ = "prop"  # now only the descriptor holds the Key
    return descr


class Owner:
    def __init__(self, cache):
        self._cache = cache


def read(descr, cache):
    owner = Owner(cache)
    return descr.__get__(owner, Owner), owner


for how in (reinit, setstate):
    for wrap in (lambda d: d, Mapping):
        # A hit: the cache holds an entry of the same hash, so the lookup compares keys.
        descr = make_descr()
        Key.descr, Key.how = descr, how
        value, _ = read(descr, wrap({"prop": "cached"}))
        gc.collect()
        assert value == "cached", value
        assert descr.__reduce__()[2] == ("other", other)

        # A miss: the method that ran is the one the read started with, stored under its key.
        descr = make_descr()
        Key.descr, Key.how = descr, how
        data = {}
        value, owner = read(descr, wrap(data))
        gc.collect()
        assert value == ["computed", owner], value
        assert list(data.values()) == [value] and list(data) == ["prop"], data
        assert type(next(iter(data))) is Key
        assert descr.__reduce__()[2] == ("other", other)
