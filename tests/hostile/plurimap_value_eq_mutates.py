"""Values whose __eq__ changes the mapping while a view or an equality test compares them:
the views refuse with RuntimeError; equality compares the entries as they were."""

from plurimap import CIPlurimap, CIPlurimapProxy


class Shifty:
    action = None

    def __eq__(self, other):
        if Shifty.action is not None:
            action, Shifty.action = Shifty.action, None
            action()
        return other == "match"

    __hash__ = object.__hash__


CHANGES = {
    "clear": lambda m: m.clear(),
    "grow": lambda m: m.extend((f"n{i}", "v") for i in range(200)),
    "reinit": lambda m: m.__init__(a="x"),
}
PROBES = {
    "values": lambda m: "match" in m.values(),
    "items": lambda m: ("a", "match") in m.items(),
    "proxy-values": lambda m: "match" in CIPlurimapProxy(m).values(),
}

for change_name, change in CHANGES.items():
    for probe_name, probe in PROBES.items():
        m = CIPlurimap([("a", Shifty()), ("a", "match")])
        Shifty.action = lambda: change(m)
        try:
            probe(m)
        except RuntimeError as error:
            assert str(error) == "CIPlurimap changed during a value comparison", error
        else:
            raise AssertionError(f"{probe_name} after {change_name}: no error")
        assert len(list(m.items())) == len(m)

    # Equality works on its own snapshot of both sides.
    m = CIPlurimap([("a", Shifty())])
    Shifty.action = lambda: change(m)
    assert (m == {"a": "match"}) is True
    assert len(list(m.items())) == len(m)
    m = CIPlurimap([("a", Shifty())])
    other = CIPlurimap(a="match")
    Shifty.action = lambda: (change(m), change(other))
    assert (m == other) is True
print("ok")
