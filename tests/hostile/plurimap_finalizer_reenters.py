"""Values whose finalizer uses the mapping that is dropping them: the mapping is consistent
before any removed value is released, so the finalizer sees a whole mapping."""

import gc

from plurimap import CIPlurimap, Plurimap


class Reenter:
    def __init__(self, m, action):
        self.m, self.action = m, action

    released = 0

    def __del__(self):
        Reenter.released += 1
        self.action(self.m)


def fill(m, key, count, action):
    for _ in range(count):
        m.add(key, Reenter(m, action))


def adds(m):
    m.add("from-del", str(len(m)))


def reads(m):
    assert len(list(m.items())) == len(m)
    for key in list(m):
        m.getall(key)


def clears(m):
    m.clear()


for cls in (CIPlurimap, Plurimap):
    for action in (adds, reads, clears):
        cases = {
            "delitem": lambda m: m.__delitem__("a"),
            "clear": lambda m: m.clear(),
            "setitem": lambda m: m.__setitem__("a", "new"),
            "popall": lambda m: m.popall("a"),
            "popone": lambda m: m.popone("a"),
            "reinit": lambda m: m.__init__(b="1"),
        }
        for name, case in cases.items():
            m = cls(keep="1")
            fill(m, "a", 5, action)
            before = Reenter.released
            case(m)
            # The removed values went during the call (popall returns them: after it).
            assert Reenter.released > before or name == "popone", name
            reads(m)
            assert "a" not in m or name in ("setitem", "popone"), name
            # Break the cycles each Reenter makes through its mapping.
            for value in list(m.values()):
                if isinstance(value, Reenter):
                    value.action = lambda m: None
            m.clear()

    # The collector clears a mapping in a cycle whose values add to it from __del__.
    m = cls()
    fill(m, "a", 5, adds)
    del m
    gc.collect()

# A copy whose own __init__ empties the mapping being copied: the copy takes what is there
# after it ran, as the Python class does.
class Sub(CIPlurimap):
    victim = None

    def __init__(self, *args):
        super().__init__(*args)
        if Sub.victim is not None:
            Sub.victim.clear()


source = Sub([("a", Reenter(None, lambda m: None)), ("b", "2")])
Sub.victim = source
copied = source.copy()
assert type(copied) is Sub and len(copied) == 0 and len(source) == 0
print("ok")
