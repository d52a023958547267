"""Mutation from inside a walk over the entries: loops over the mapping, its views and its
proxy raise RuntimeError at the next step; repr() of a value that changes the mapping shows
the entries as they were when repr() began."""

from plurimap import CIPlurimap, CIPlurimapProxy

CHANGES = {
    "add": lambda m: m.add("more", "x"),
    "grow": lambda m: m.extend((f"n{i}", "v") for i in range(300)),
    "clear": lambda m: m.clear(),
    "setitem": lambda m: m.__setitem__("b", "new"),
    "popall": lambda m: m.popall("a", None),
    "reinit": lambda m: m.__init__(z="1"),
}
WALKS = {
    "iter": iter,
    "keys": lambda m: iter(m.keys()),
    "values": lambda m: iter(m.values()),
    "items": lambda m: iter(m.items()),
    "proxy": lambda m: iter(CIPlurimapProxy(m).items()),
}

for change_name, change in CHANGES.items():
    for walk_name, walk in WALKS.items():
        m = CIPlurimap([("a", "1"), ("b", "2"), ("A", "3")])
        seen = []
        try:
            for item in walk(m):
                seen.append(item)
                change(m)
        except RuntimeError as error:
            assert str(error) == "CIPlurimap changed during iteration", error
        else:
            raise AssertionError(f"{walk_name} with {change_name}: no error")
        assert len(seen) == 1, seen
        assert len(list(m.items())) == len(m)


class Loud:
    def __init__(self, m, change):
        self.m, self.change = m, change

    def __repr__(self):
        self.change(self.m)
        return "loud"


for change_name, change in CHANGES.items():
    m = CIPlurimap([("a", "1")])
    m.add("b", Loud(m, change))
    m.add("c", "3")
    assert repr(m) == "<CIPlurimap('a': '1', 'b': loud, 'c': '3')>", repr(m)
    assert repr(CIPlurimapProxy(m)).startswith("<CIPlurimapProxy(")
    assert len(list(m.items())) == len(m)
print("ok")
