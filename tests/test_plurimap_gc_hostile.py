"""Collections that change a mapping in the middle of a native operation.

Any allocation of a tracked object (a list, a tuple, a mapping) can start a collection, and a
collection runs gc.callbacks and finalizers. Here one of them clears or grows the mapping at
the first, the second, ... collection during each operation, until the operation runs out
of collections. Every run must end in a refusal (RuntimeError, the mapping changed) or in
what the reference gives with the change made before or after the operation, and leave a
whole mapping: never a crash, a negative len() or a missing item."""

import functools
import gc
import re

import pytest

import plurimap
from plurimap import _python as reference

PAIRS = [("ab", "v1"), ("cd", "v2"), ("AB", "v3"), ("ef", "v4")]
GROWN = [("ab", "grown")] + [(f"n{i}", f"v{i}") for i in range(40)]  # moves the array

FREED = set()  # id() of every Value freed in the current run


class Value(str):
    """A value that tells when it is freed."""

    def __del__(self):
        FREED.add(id(self))


def fresh(text):
    return (text + ".")[:-1]  # a new str object (not a cached one-character str)


def fresh_pairs():
    """PAIRS in objects that only the mapping made from them holds, so that removing an
    entry frees its key and value."""
    return [(fresh(k), Value(v)) for k, v in PAIRS]


def alive(values):
    """The values, checked to be none that was freed: a result must hold its own references.
    (id() reads no freed memory; a freed Value's address is not reused by a value here.)"""
    values = list(values)
    assert not FREED.intersection(map(id, values)), "a result holds a freed value"
    return values


def values_of(pairs):
    alive(pair[1] for pair in pairs)
    return pairs


CHANGES = {
    "clear": lambda m: m.clear(),
    "grow": lambda m: m.extend(GROWN),
}


def proxy_of(impl, m):
    return (impl.CIPlurimapProxy if isinstance(m, impl.CIPlurimap) else impl.PlurimapProxy)(m)


def other_folding(impl, m):
    return (impl.Plurimap if isinstance(m, impl.CIPlurimap) else impl.CIPlurimap)(PAIRS)


class Site:
    def __init__(self, name, op, prepare=None, ref_op=None, between=None):
        self.name = name
        self.op = op  # op(m, *prepared): plain data
        self.prepare = prepare or (lambda impl, m: ())  # what op needs, made before the run
        self.ref_op = ref_op or op  # the same on the reference, where its API differs
        # Also sound: the change made between the operation's first part and its adds
        # (between(m, *prepared) does those adds on the changed reference mapping).
        self.between = between


SITES = [
    Site("popall", lambda m: alive(m.popall("ab"))),
    Site("getall", lambda m: alive(m.getall("ab"))),
    Site("proxy-getall", lambda m, p: alive(p.getall("ab")), lambda impl, m: (proxy_of(impl, m),)),
    Site("reduce", lambda m: values_of(m.__reduce__()[1][0]), ref_op=lambda m: list(m.items())),
    Site("extend-self", lambda m: m.extend(m), between=lambda m: m.extend(PAIRS)),
    Site("extend-proxy", lambda m, p: m.extend(p), lambda impl, m: (proxy_of(impl, m),),
         between=lambda m, p: m.extend(PAIRS)),
    Site("init-self", lambda m: m.__init__(m)),
    Site("construct-same", lambda m, cls: list(cls(m).items()),
         lambda impl, m: (type(m),)),
    Site("construct-other", lambda m, cls: list(cls(m).items()),
         lambda impl, m: (type(other_folding(impl, m)),)),
    Site("copy", lambda m: list(m.copy().items())),
    Site("proxy-copy", lambda m, p: list(p.copy().items()), lambda impl, m: (proxy_of(impl, m),)),
    Site("repr", lambda m: repr(m)),
    Site("proxy-repr", lambda m, p: repr(p), lambda impl, m: (proxy_of(impl, m),)),
    Site("eq-same", lambda m, other: m == other, lambda impl, m: (type(m)(PAIRS),)),
    Site("eq-other-folding", lambda m, other: m == other,
         lambda impl, m: (other_folding(impl, m),)),
    Site("eq-dict", lambda m, other: m == other, lambda impl, m: (dict(PAIRS),)),
    Site("proxy-eq", lambda m, p, other: p == other,
         lambda impl, m: (proxy_of(impl, m), type(m)(PAIRS))),
    Site("items", lambda m: values_of(list(m.items()))),
    Site("items-walk", lambda m: [values_of([pair])[0] for pair in m.items()]),
    Site("keys", lambda m: list(m)),
    Site("values", lambda m: alive(m.values())),
    Site("values-walk", lambda m: [alive([value])[0] for value in m.values()]),
    Site("items-repr", lambda m: repr(m.items())),
    Site("proxy-items", lambda m, p: [values_of([pair])[0] for pair in p.items()], lambda impl, m: (proxy_of(impl, m),)),
]

CLASSES = ["CIPlurimap", "Plurimap"]
REFUSED = re.compile(r"^(CI)?Plurimap changed during ")


def outcome(call):
    try:
        return ("value", call())
    except RuntimeError as error:
        if REFUSED.match(str(error)):
            return ("refused",)
        return ("error", RuntimeError, str(error))
    except Exception as error:
        return ("error", type(error), str(error))


def sound_outcomes(site, cls_name, change):
    """(result, items afterwards) for each sound order of the operation and the change."""
    cls = getattr(reference, cls_name)

    def run(first_change, extra=None):
        m = cls(PAIRS)
        args = site.prepare(reference, m)
        if first_change:
            change(m)
        result = outcome(lambda: (extra or site.ref_op)(m, *args))
        if not first_change:
            change(m)
        return result, list(m.items())

    changed = cls(PAIRS)
    change(changed)
    sound = [run(False), run(True), (("refused",), list(changed.items()))]
    if site.between is not None:
        sound.append(run(True, site.between))
    return sound


class Trigger:
    """Makes the change at the nth collection after it is armed: from a gc.callbacks hook, or
    from the finalizer of a cycle that turns to garbage just before that collection."""

    def __init__(self, how, nth, change):
        self.how, self.nth, self.change = how, nth, change
        self.armed = False
        self.fired = False
        self.collections = 0
        self.kept = []
        trigger = self

        class Hook(Exception):
            """The gc.callbacks entry. As an exception it keeps the tuple it is called with
            (and the info dict): freed, they would go to the free lists that the
            operation's next pair or dict is then taken from, with no collection."""

            def __init__(self, phase, info):
                trigger.kept.append(self)
                trigger.on_collection(phase)

        self.hook = Hook

    def charge(self, count=40):
        self.kept.append(fresh_objects(count))

    def plant(self):
        bomb = Bomb(self)
        bomb.cycle = bomb

    def fire(self):
        if self.armed and not self.fired:
            self.fired = True
            self.change()

    def on_collection(self, phase):
        if not self.armed:
            return
        if phase == "start":
            self.collections += 1
            if self.how == "callback" and self.collections == self.nth:
                self.fire()
            return
        if self.how == "finalizer" and self.collections == self.nth - 1:
            self.plant()
        self.charge()


class Tracked:
    pass


MAPPING_TYPES = (plurimap.CIPlurimap, plurimap.Plurimap)  # not a fresh tuple at each use


def fresh_objects(count):
    """Tracked objects to keep alive for a run. Each counts towards the next collection, so
    the next allocation of a tracked object starts one; and together they take the
    interpreter's free lists (and the mappings' own) empty, so that the operation's lists,
    dicts, tuples and mappings are new allocations too, which is what runs the collector."""
    return ([Tracked() for _ in range(count)], [[] for _ in range(count)],
            [{} for _ in range(count)], [(i,) for i in range(count)],
            [(i, i) for i in range(count)], [(i, i, i) for i in range(count)],
            [cls() for cls in MAPPING_TYPES for _ in range(min(count, 70))])


class Bomb:
    def __init__(self, trigger):
        self.trigger = trigger

    def __del__(self):
        self.trigger.fire()


def run_hostile(call, trigger):
    """call() with the trigger armed; its outcome."""
    thresholds, enabled = gc.get_threshold(), gc.isenabled()
    gc.disable()
    # Every collection a young one: the older generations' thresholds out of reach.
    gc.set_threshold(1, 1 << 30, 1 << 30)
    gc.callbacks.append(trigger.hook)
    try:
        if trigger.how == "finalizer" and trigger.nth == 1:
            trigger.plant()
        trigger.charge(2100)  # past the longest free list, the 2000 2-tuples
        trigger.armed = True
        # Nothing between enabling and the call allocates a tracked object.
        gc.enable()
        try:
            value = call()
        except RuntimeError as error:
            gc.disable()
            result = ("refused",) if REFUSED.match(str(error)) else (
                "error", RuntimeError, str(error))
        except Exception as error:
            gc.disable()
            result = ("error", type(error), str(error))
        else:
            gc.disable()
            result = ("value", value)
    finally:
        trigger.armed = False
        gc.callbacks.remove(trigger.hook)
        gc.set_threshold(*thresholds)
        if enabled:
            gc.enable()
    return result


def assert_whole(m):
    size = len(m)
    assert size >= 0
    items = list(m.items())
    assert len(items) == size == len(list(m)) == len(list(m.values()))
    for key, value in items:
        assert type(key) is str and isinstance(value, str)
        assert key in m and value in m.getall(key)


@pytest.mark.parametrize("how", ["callback", "finalizer"])
@pytest.mark.parametrize("change_name", sorted(CHANGES))
@pytest.mark.parametrize("cls_name", CLASSES)
@pytest.mark.parametrize("site", SITES, ids=[s.name for s in SITES])
def test_change_by_a_collection_during_the_call(site, cls_name, change_name, how):
    change = CHANGES[change_name]
    sound = sound_outcomes(site, cls_name, change)
    nth = 0
    while True:
        nth += 1
        FREED.clear()
        m = getattr(plurimap, cls_name)(fresh_pairs())
        call = functools.partial(site.op, m, *site.prepare(plurimap, m))
        trigger = Trigger(how, nth, lambda: change(m))
        result = run_hostile(call, trigger)
        if not trigger.fired:
            break
        assert_whole(m)
        assert (result, list(m.items())) in sound, f"change at collection {nth}"
        assert nth < 1000, "the operation never runs out of collections"
    # The operation allocates: the change did land inside it at least once.
    assert nth > 1
