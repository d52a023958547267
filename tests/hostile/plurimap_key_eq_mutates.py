"""Case-sensitive keys whose __eq__ changes the mapping in the middle of a lookup: the
operation refuses with RuntimeError, and the mapping is whole afterwards."""

from plurimap import Plurimap, PlurimapProxy


class Evil(str):
    action = None
    __hash__ = str.__hash__

    def __eq__(self, other):
        if Evil.action is not None:
            action, Evil.action = Evil.action, None
            action()
        return str.__eq__(self, other)


def consistent(m):
    pairs = list(m.items())
    assert len(pairs) == len(m)
    for key, _ in pairs:
        assert key in m and m.getall(key)


CHANGES = {
    "clear": lambda m: m.clear(),
    "grow": lambda m: m.extend((f"n{i}", "v") for i in range(200)),  # moves the array
    "reinit": lambda m: m.__init__([("b", "other")]),
    "delete": lambda m: m.__delitem__("a"),
}
OPERATIONS = {
    "getitem": lambda m, k: m[k],
    "get": lambda m, k: m.get(k),
    "contains": lambda m, k: k in m,
    "getall": lambda m, k: m.getall(k),
    "setitem": lambda m, k: m.__setitem__(k, "new"),
    "delitem": lambda m, k: m.__delitem__(k),
    "popone": lambda m, k: m.popone(k),
    "popall": lambda m, k: m.popall(k),
    "items-contains": lambda m, k: (k, "2") in m.items(),
    "proxy": lambda m, k: PlurimapProxy(m)[k],
}

for change_name, change in CHANGES.items():
    for op_name, op in OPERATIONS.items():
        for stored, probe in ((Evil("b"), "b"), ("b", Evil("b"))):
            m = Plurimap([("a", "1"), (stored, "2"), ("b", "3")])
            Evil.action = lambda: change(m)
            try:
                op(m, probe)
            except RuntimeError as error:
                assert str(error) == "Plurimap changed during a key comparison", error
            else:
                raise AssertionError(f"{op_name} after {change_name}: no error")
            assert Evil.action is None  # the change did run
            consistent(m)

# The only reference to the mapping is the proxy's, and the comparison re-binds the proxy.
holder = Plurimap([(Evil("b"), "kept")])
view = PlurimapProxy(holder)
del holder
Evil.action = lambda: view.__init__(Plurimap())
assert view.get("b") == "kept"
assert len(view) == 0
print("ok")
