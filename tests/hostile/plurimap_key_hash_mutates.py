"""Keys whose __hash__ changes the mapping (or fails) while it folds them: the key is folded
before the entries are read, so each operation works on the mapping as the hash left it."""

from plurimap import CIPlurimap, Plurimap


class Hashing(str):
    action = None

    def __hash__(self):
        if Hashing.action is not None:
            action, Hashing.action = Hashing.action, None
            action()
        return str.__hash__(self)


def grow(m):
    m.extend((f"n{i}", "v") for i in range(300))


for cls in (CIPlurimap, Plurimap):
    # add: the hash empties the mapping, then the entry goes into the new array.
    m = cls([("a", "1")] * 20)
    Hashing.action = m.clear
    m.add(Hashing("k"), "v")
    assert list(m.items()) == [("k", "v")]

    # __setitem__ of a key present only before the hash ran.
    m = cls([("k", "old"), ("k", "dup")])
    Hashing.action = lambda: m.__delitem__("k")
    m[Hashing("k")] = "new"
    assert list(m.items()) == [("k", "new")]

    # lookups after the array moved
    m = cls([("k", "1")])
    Hashing.action = lambda: grow(m)
    assert m[Hashing("k")] == "1" and len(m) == 301

    # deleting while the hash adds more of the same key
    m = cls([("k", "1")])
    Hashing.action = lambda: m.extend([("k", "2")] * 50)
    del m[Hashing("k")]
    assert "k" not in m and len(m) == 0

    m = cls([("k", "1"), ("k", "2")])
    Hashing.action = lambda: m.__init__([("k", "3")])
    assert m.popall(Hashing("k")) == ["3"] and len(m) == 0
print("ok")
