"""Extending (or building) a mapping from sources that change it while they are read: the
pairs seen are added, and the mapping stays whole."""

from plurimap import CIPlurimap, CIPlurimapProxy

# A mapping extended by itself or its view doubles, once.
m = CIPlurimap(a="1", b="2")
m.extend(m)
m.extend(CIPlurimapProxy(m))
assert list(m.values()) == ["1", "2"] * 4


def clearing(m):
    yield ("a", "1")
    m.clear()
    yield ("b", "2")
    m.extend((f"n{i}", "v") for i in range(300))
    yield ("c", "3")


m = CIPlurimap(x="0")
m.extend(clearing(m))
assert list(m)[:1] == ["b"] and list(m)[-1] == "c" and len(m) == 302


class Keyed:
    """keys() and []; each read re-initialises the target."""

    def __init__(self, target):
        self.target = target

    def keys(self):
        return ["a", "b"]

    def __getitem__(self, key):
        self.target.__init__(reset="1")
        return key.upper()


m = CIPlurimap(x="0")
m.extend(Keyed(m))
assert list(m.items()) == [("reset", "1"), ("a", "A"), ("b", "B")]


class Pair:
    """An iterable pair whose iteration grows the target."""

    def __init__(self, target):
        self.target = target

    def __iter__(self):
        self.target.extend((f"p{i}", "v") for i in range(100))
        return iter(("k", "v"))


m = CIPlurimap()
m.extend([Pair(m), Pair(m)])
assert len(m) == 202 and m.getall("k") == ["v", "v"]

# An __init__ re-run from inside the source of that same __init__.
def reinit(m):
    yield ("a", "1")
    m.__init__(b="2")
    yield ("c", "3")


m = CIPlurimap()
m.__init__(reinit(m))
assert list(m.items()) == [("b", "2"), ("c", "3")]
print("ok")
