"""The proxy a str-only mapping keeps out of the collector with it: freed, re-bound and
re-used in every order before and after the mapping goes under the collector."""

import gc

from plurimap import CIPlurimap, CIPlurimapProxy


class Holder:
    pass


# The view goes first; the mapping is tracked afterwards and must not reach for it.
m = CIPlurimap(a="1")
view = CIPlurimapProxy(m)
del view
m.add("list", [])
assert gc.is_tracked(m)

# Re-bound away and back: tracked once, never twice.
first, second = CIPlurimap(a="1"), CIPlurimap(b="2")
view = CIPlurimapProxy(first)
assert not gc.is_tracked(view)
view.__init__(second)
assert gc.is_tracked(view)
view.__init__(first)
first.add("holder", Holder())
second.add("holder", Holder())
assert gc.is_tracked(view) and view["A"] == "1"

# Many views of one mapping, dropped in any order, then the mapping tracked.
m = CIPlurimap(a="1")
views = [CIPlurimapProxy(m) for _ in range(5)]
assert [gc.is_tracked(v) for v in views] == [False, True, True, True, True]
del views[0]
again = CIPlurimapProxy(m)  # takes the free place
assert not gc.is_tracked(again)
del views
m.add("h", Holder())
assert gc.is_tracked(again)

# A cycle closed through the untracked view's holder, collected.
for _ in range(200):
    m = CIPlurimap(a="1")
    h = Holder()
    h.view = CIPlurimapProxy(m)
    m.add("h", h)
    del m, h
gc.collect()
assert not [o for o in gc.get_objects() if isinstance(o, Holder) and hasattr(o, "view")]
print("ok")
