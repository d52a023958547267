"""What the native plurimap adds to the Python reference's behaviour: the module and its
C-level entry, the collector, changes during iteration, failing keys, subclasses, leaks."""

import copy
import ctypes
import gc
import importlib
import os
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

import plurimap
from plurimap import CIPlurimap, CIPlurimapProxy, Plurimap, PlurimapProxy, istr
from plurimap import _python as reference

from leakcheck import assert_no_leak, raises_each_time, requires_block_count

NATIVE = plurimap._plurimap


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=os.environ, timeout=60)


# --- the module -------------------------------------------------------------------------


def test_package_gives_the_native_types():
    for name in plurimap.__all__:
        assert getattr(plurimap, name) is getattr(NATIVE, name)
        assert getattr(plurimap, name).__module__ == "plurimap"
    assert NATIVE.__file__.endswith(".so") and NATIVE.__name__ == "plurimap._plurimap"
    assert NATIVE.__package__ == "plurimap"


def test_no_fallback_when_the_extension_is_missing():
    result = run_python("""
        import sys
        sys.modules["plurimap._plurimap"] = None
        try:
            import plurimap
        except ImportError as error:
            print("ImportError", "_plurimap" in str(error))
        else:
            print("imported", plurimap.CIPlurimap)
    """)
    assert result.stdout.split() == ["ImportError", "True"], result.stderr


def test_second_import_returns_the_first_module():
    del sys.modules["plurimap._plurimap"]
    try:
        assert importlib.import_module("plurimap._plurimap") is NATIVE
    finally:
        sys.modules["plurimap._plurimap"] = NATIVE


def test_second_interpreter_is_refused():
    result = run_python("""
        import _xxsubinterpreters as interpreters
        import plurimap
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import plurimap")
        except interpreters.RunFailedError as exc:
            print(exc)
    """)
    assert result.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into "
        "one interpreter per process."), result.stderr


def test_types_are_mutable_like_python_classes(monkeypatch):
    calls = []
    monkeypatch.setattr(CIPlurimap, "add", lambda self, k, v: calls.append((k, v)))
    CIPlurimap([("a", "1")], b="2")
    assert calls == [("a", "1"), ("b", "2")]


# --- the C-level entry ----------------------------------------------------------------------


class CAPI(ctypes.Structure):
    _fields_ = [
        ("api_version", ctypes.c_int),
        ("istr_type", ctypes.c_void_p),
        ("plurimap_type", ctypes.c_void_p),
        ("ciplurimap_type", ctypes.c_void_p),
        ("proxy_type", ctypes.c_void_p),
        ("ciproxy_type", ctypes.c_void_p),
        ("new_mapping", ctypes.PYFUNCTYPE(ctypes.c_void_p)),
        ("add", ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object, ctypes.py_object,
                                  ctypes.py_object)),
        ("new_proxy", ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.py_object)),
    ]


class MapLayout(ctypes.Structure):
    """The documented head of a mapping object: what the serializer reads in place."""

    _fields_ = [
        ("ob_refcnt", ctypes.c_ssize_t),
        ("ob_type", ctypes.c_void_p),
        ("entries", ctypes.c_void_p),
        ("size", ctypes.c_ssize_t),
        ("capacity", ctypes.c_ssize_t),
        ("version", ctypes.c_uint64),
    ]


class EntryLayout(ctypes.Structure):
    _fields_ = [("hash", ctypes.c_ssize_t), ("fold", ctypes.c_void_p), ("key", ctypes.c_void_p),
                ("value", ctypes.c_void_p)]


def c_api() -> CAPI:
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype = ctypes.c_void_p
    get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return CAPI.from_address(get_pointer(NATIVE._C_API, b"plurimap._plurimap._C_API"))


def take(address: int):
    """The object of a new reference returned as an address, the reference released."""
    obj = ctypes.cast(address, ctypes.py_object).value
    ctypes.pythonapi.Py_DecRef(ctypes.py_object(obj))
    return obj


def test_c_api_table():
    api = c_api()
    assert api.api_version == 1
    assert [api.istr_type, api.plurimap_type, api.ciplurimap_type, api.proxy_type,
            api.ciproxy_type] == [id(t) for t in (istr, Plurimap, CIPlurimap, PlurimapProxy,
                                                  CIPlurimapProxy)]
    m = take(api.new_mapping())
    assert type(m) is CIPlurimap and not gc.is_tracked(m)
    assert api.add(m, istr("Host"), "a") == 0 and api.add(m, "host", "b") == 0
    with pytest.raises(TypeError, match="doesn't apply to a 'int' object"):
        api.add(m, 1, "x")
    view = take(api.new_proxy(m))
    assert type(view) is CIPlurimapProxy and view.getall("HOST") == ["a", "b"]
    m.add("Via", "c")
    assert len(view) == 3
    with pytest.raises(TypeError, match="^CIPlurimapProxy requires a CIPlurimap instance, not dict$"):
        api.new_proxy({})
    with pytest.raises(TypeError, match="^CIPlurimapProxy requires a CIPlurimap instance, not "):
        api.new_proxy(Plurimap())


def test_layout_and_version_seen_in_place():
    m = CIPlurimap([("A", "1")])
    head = MapLayout.from_address(id(m))
    seen = [head.version]

    def changed():
        assert head.version not in seen
        seen.append(head.version)

    for mutate in (lambda: m.add("b", "2"), lambda: m.__setitem__("a", "3"),
                   lambda: m.extend([("c", "4")]), lambda: m.popone("c"),
                   lambda: m.add("b", "5"), lambda: m.popall("b"), lambda: m.__delitem__("a"),
                   lambda: m.__init__([("d", "6")]), lambda: m.clear()):
        mutate()
        changed()
    m.add(k := istr("Key"), v := "value")
    changed()
    for read in (lambda: m["key"], lambda: list(m.items()), lambda: repr(m), lambda: m == {}):
        read()
    assert head.version == seen[-1] and head.size == len(m) == 1
    entry = EntryLayout.from_address(head.entries)
    assert (entry.key, entry.value) == (id(k), id(v)) and entry.hash == hash("key")


# --- the collector ----------------------------------------------------------------------------


class Holder:
    pass


def test_str_only_mapping_stays_untracked():
    m = CIPlurimap([("a", "1")], b="2")
    m.add(istr("Host"), "x")
    m["a"] = "y"
    m.extend({"c": "3"})
    assert not gc.is_tracked(m) and not gc.is_tracked(m.copy())
    view, other = CIPlurimapProxy(m), CIPlurimapProxy(m)
    assert not gc.is_tracked(view) and gc.is_tracked(other)  # one view stays out with it
    m.add("list", [])
    assert gc.is_tracked(m) and gc.is_tracked(view)


class CIChild(CIPlurimap):
    pass


class ProxyChild(CIPlurimapProxy):
    pass


def test_released_mappings_and_views_come_back_as_new_objects():
    # Released exact mappings and views are reused: each must come back empty, of the type
    # asked for, in the collector's books exactly when it should be, and still collectable
    # in a cycle; subclass instances are never reused.
    def count(cls):
        return sum(1 for o in gc.get_objects() if type(o) is cls)

    gc.collect()
    before = {cls: count(cls) for cls in (CIPlurimap, Plurimap, CIPlurimapProxy, PlurimapProxy, CIChild, ProxyChild)}
    for _ in range(4):
        maps = [(CIPlurimap, Plurimap, CIChild)[i % 3]() for i in range(300)]
        assert all(len(m) == 0 and list(m.items()) == [] for m in maps)
        assert [type(m) for m in maps[:3]] == [CIPlurimap, Plurimap, CIChild]
        for i, m in enumerate(maps):
            m.add("k", [] if i % 2 else "v")  # a list puts it under the collector
        assert all(gc.is_tracked(m) == (i % 2 == 1 or type(m) is CIChild) for i, m in enumerate(maps))
        views = [(CIPlurimapProxy if isinstance(m, CIPlurimap) else PlurimapProxy)(m) for m in maps]
        views += [ProxyChild(maps[0]) for _ in range(20)]
        assert all(v["k"] == m["k"] for v, m in zip(views, maps))
        holder = Holder()
        holder.view = views[1]
        maps[1].add("cycle", holder)
        alive = weakref.ref(holder)
        del maps, views, holder, m
        gc.collect()
        assert alive() is None
        assert {cls: count(cls) for cls in before} == before


@pytest.mark.parametrize("close", [
    lambda m, view, holder: m.add("view", view),
    lambda m, view, holder: m.add("holder", holder),
    lambda m, view, holder: view.__init__(CIPlurimap(holder=holder)),
], ids=["view-in-its-mapping", "through-a-holder", "rebound"])
def test_cycle_through_an_untracked_view_is_collected(close):
    m = CIPlurimap(a="1")
    view = CIPlurimapProxy(m)
    holder = Holder()
    holder.view = view
    close(m, view, holder)
    assert gc.is_tracked(view)
    alive = weakref.ref(holder)
    del m, view, holder
    gc.collect()
    assert alive() is None


def replace_duplicates(m, value):
    m.add("k", "old")
    m.add("k", "dup")
    m["k"] = value


@pytest.mark.parametrize("store", [
    lambda m, v: m.add("k", v),
    lambda m, v: m.__setitem__("k", v),
    replace_duplicates,
    lambda m, v: m.extend([("k", v)]),
    lambda m, v: m.__init__(k=v),
    lambda m, v: m.add("k", (v,)),
], ids=["add", "setitem-new", "setitem-replacing", "extend", "init", "tuple"])
@pytest.mark.parametrize("cls", [CIPlurimap, Plurimap])
def test_cycle_through_a_tracked_value_is_collected(store, cls):
    m = cls()
    m.add("plain", "str")
    holder = Holder()
    holder.m = m
    store(m, holder)
    assert gc.is_tracked(m)
    alive = weakref.ref(holder)
    del m, holder
    gc.collect()
    assert alive() is None


def test_untracked_dict_value_tracks_the_mapping():
    # An empty dict is untracked while empty, and may hold the mapping later.
    value = {}
    m = CIPlurimap(k=value)
    assert gc.is_tracked(m)
    value["m"] = m
    value["h"] = holder = Holder()
    alive = weakref.ref(holder)
    del m, value, holder
    gc.collect()
    assert alive() is None


def test_copy_of_a_tracked_mapping_is_tracked():
    m = CIPlurimap(k=Holder())
    c = m.copy()
    c["k"].c = c
    alive = weakref.ref(c["k"])
    del m, c
    gc.collect()
    assert alive() is None


# --- changes during iteration --------------------------------------------------------------

MUTATIONS = [
    ("add", lambda m: m.add("new", "1")),
    ("setitem", lambda m: m.__setitem__("a", "2")),
    ("delitem", lambda m: m.__delitem__("b")),
    ("popone", lambda m: m.popone("a")),
    ("popall", lambda m: m.popall("a")),
    ("clear", lambda m: m.clear()),
    ("extend", lambda m: m.extend(x="1")),
]
WALKS = [lambda m: iter(m), lambda m: iter(m.keys()), lambda m: iter(m.values()),
         lambda m: iter(m.items()), lambda m: iter(CIPlurimapProxy(m))]


@pytest.mark.parametrize("walk", WALKS, ids=["iter", "keys", "values", "items", "proxy"])
@pytest.mark.parametrize("name, mutate", MUTATIONS, ids=[n for n, _ in MUTATIONS])
def test_change_during_iteration_raises(walk, name, mutate):
    m = CIPlurimap([("a", "1"), ("b", "2"), ("A", "3")])
    it = walk(m)
    next(it)
    mutate(m)
    for _ in range(2):  # and stays raised
        with pytest.raises(RuntimeError, match="^CIPlurimap changed during iteration$"):
            next(it)


def test_exhausted_iterator_stays_exhausted():
    m = CIPlurimap(a="1")
    it = iter(m.items())
    assert list(it) == [("a", "1")]
    m.add("b", "2")
    assert list(it) == []


# --- keys whose __hash__ or __eq__ fail -------------------------------------------------------


class Refused(Exception):
    pass


class BadHash(str):
    def __hash__(self):
        raise Refused("hash")


class BadEq(str):
    __hash__ = str.__hash__

    def __eq__(self, other):
        raise Refused("eq")


CALLS = [
    ("add", lambda m, k: m.add(k, "v")),
    ("getitem", lambda m, k: m[k]),
    ("get", lambda m, k: m.get(k)),
    ("getall", lambda m, k: m.getall(k)),
    ("contains", lambda m, k: k in m),
    ("setitem", lambda m, k: m.__setitem__(k, "v")),
    ("delitem", lambda m, k: m.__delitem__(k)),
    ("popone", lambda m, k: m.popone(k)),
    ("popall", lambda m, k: m.popall(k)),
    ("proxy", lambda m, k: k in CIPlurimapProxy(m) if isinstance(m, CIPlurimap)
     else PlurimapProxy(m)[k]),
]


@pytest.mark.parametrize("name, call", CALLS, ids=[n for n, _ in CALLS])
@pytest.mark.parametrize("cls", [CIPlurimap, Plurimap])
def test_failing_key_hash_propagates_and_changes_nothing(cls, name, call):
    m = cls([("a", "1"), ("b", "2")])
    with pytest.raises(Refused, match="hash"):
        call(m, BadHash("a"))
    assert list(m.items()) == [("a", "1"), ("b", "2")]


@pytest.mark.parametrize("name, call", [c for c in CALLS if c[0] != "add"],
                         ids=[n for n, _ in CALLS if n != "add"])
def test_failing_key_eq_propagates_and_changes_nothing(name, call):
    # Case-sensitive keys compare by their own __eq__ once the hashes agree.
    m = Plurimap([("a", "1"), (BadEq("b"), "2"), ("b", "3")])
    with pytest.raises(Refused, match="eq"):
        call(m, "b")
    assert [v for v in m.values()] == ["1", "2", "3"] and len(m) == 3


# --- subclasses: the Python classes' dispatch through self ------------------------------------


@pytest.mark.parametrize("impl", [reference, plurimap], ids=["reference", "native"])
def test_subclass_add_and_getitem_are_used(impl):
    class Upper(impl.CIPlurimap):
        def add(self, key, value):
            super().add(key, value.upper())

        def __getitem__(self, key):
            return "<" + super().__getitem__(key) + ">"

    m = Upper([("a", "x")], b="y")
    m["c"] = "z"
    m.extend({"d": "w"})
    assert list(m.values()) == ["X", "Y", "Z", "W"]
    c = m.copy()
    assert type(c) is Upper and list(c.items()) == list(m.items())
    assert impl.CIPlurimapProxy(m)["A"] == "<X>" and m.get("a") == "X"
    assert copy.deepcopy(m) == m and type(copy.deepcopy(m)) is Upper


# --- the first-entry index of a large mapping -------------------------------------------------


def test_absent_key_lookup_ends_at_every_size():
    # Past a few entries a lookup probes an open-addressing table, which must always keep an
    # empty slot for an absent key to end on: at 64 distinct keys and around every growth of
    # the table, built at once or one add at a time, and after removals. In a child
    # interpreter, so that a probe that never ends fails on the timeout.
    done = run_python("""
        from plurimap import CIPlurimap, Plurimap

        for cls in (CIPlurimap, Plurimap):
            grown = cls()
            for n in range(1, 300):
                grown.add(f"k{n}", "v")
                assert "absent" not in grown and grown.get("absent") is None, n
                at_once = cls((f"k{i}", "v") for i in range(n))
                assert at_once.getall("absent", None) is None, n
                assert "k0" in at_once and at_once.popall("absent", None) is None, n
            distinct = cls((f"key-{i}", "v") for i in range(64))
            for probe in ("absent", "KEY-1", "key-64", "", "k" * 300):
                assert (probe in distinct) == (probe == "KEY-1" and cls is CIPlurimap)
            for i in range(0, 64, 2):
                del distinct[f"key-{i}"]
                distinct.add(f"new-{i}", "v")
                assert "absent" not in distinct
        print("ok")
        """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "ok\n", "")


class Loose(str):
    """Equal to any str of its text in any letter case (its own __eq__), hashed to match."""

    def __hash__(self):
        return hash(self.lower())

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __ne__(self, other):
        return not self == other


def odd_keys_past_the_index(impl, cls_name):
    """What lookups answer in a mapping past the scan limit when stored keys or probes
    compare by their own __eq__, in order."""
    cls = getattr(impl, cls_name)
    seen = []
    m = cls((f"k{i}", str(i)) for i in range(30))
    m.add("plain", "p")
    seen.append(("k3" in m, m.get("k29")))  # the table is built here
    probes = ["plain", Loose("PLAIN"), impl.istr("plain"), "name", "NAME", Loose("nAmE"),
              "host", impl.istr("HOST"), "absent", Loose("absent")]
    seen.append([(p in m, m.get(p), m.getall(p, None)) for p in probes])
    m.add(Loose("Name"), "odd")  # a stored key with its own __eq__ from here on
    m.add(impl.istr("Host"), "istr")
    seen.append([(p in m, m.get(p), m.getall(p, None)) for p in probes])
    m[Loose("name")] = "replaced"
    seen.append((m.popall(Loose("PLAIN"), None), len(m), list(m.items())[-3:]))
    del m["Host"]
    seen.append([(p in m, m.get(p)) for p in probes])
    return seen


@pytest.mark.parametrize("cls_name", ["Plurimap", "CIPlurimap"])
def test_keys_with_their_own_eq_past_the_index(cls_name):
    native = odd_keys_past_the_index(plurimap, cls_name)
    assert native == odd_keys_past_the_index(reference, cls_name)
    found = dict(zip(["plain", "LOOSE-PLAIN", "istr-plain", "name", "NAME", "LOOSE-nAmE"],
                     native[2][:6]))
    # The probe's own __eq__ finds the plain key, and the stored key's own __eq__ is asked.
    assert found["LOOSE-PLAIN"] == (True, "p", ["p"])
    assert found["name"] == (True, "odd", ["odd"])
    assert found["LOOSE-nAmE"] == (True, "odd", ["odd"])


# --- what the native types do where the reference has no answer ------------------------------


def test_recursive_repr():
    m = CIPlurimap()
    m.add("self", m)
    m.add("view", CIPlurimapProxy(m))
    assert repr(m) == "<CIPlurimap('self': <CIPlurimap(...)>, 'view': <CIPlurimapProxy(...)>)>"


def test_views_copy_and_pickle_live():
    m = CIPlurimap(a="1")
    for view in (m.keys(), m.values(), m.items()):
        dup = copy.copy(view)
        assert type(dup) is type(view) and list(dup) == list(view)
        assert list(pickle.loads(pickle.dumps(view))) == list(view)
    keys = copy.copy(m.keys())
    m.add("b", "2")
    assert list(keys) == ["a", "b"]
    with pytest.raises(TypeError, match="^_KeysView requires a Plurimap instance, not dict$"):
        plurimap._KeysView({})


def test_uninitialised_proxy_refuses_cleanly():
    p = CIPlurimapProxy.__new__(CIPlurimapProxy)
    for call in (len, repr, iter, lambda p: p["a"], lambda p: "a" in p, lambda p: p.get("a"),
                 lambda p: p == {}, lambda p: p.keys(), lambda p: p.copy()):
        with pytest.raises(AttributeError, match="_m"):
            call(p)


# --- leaks ------------------------------------------------------------------------------------

NAMES = [istr(n) for n in ("Host", "User-Agent", "Accept", "Accept-Language", "Accept-Encoding",
                           "Connection", "Cookie", "Referer", "Cache-Control", "X-Forwarded-For")]


def build_request_headers():
    m = CIPlurimap()
    for name in NAMES:
        m.add(name, "value")
    p = CIPlurimapProxy(m)
    return p["host"], "Sec-WebSocket-Key1" in p


def big_mapping_round():
    m = CIPlurimap((f"k{i}", str(i)) for i in range(40))
    m.add("K3", "again")
    for key in ("k3", "K39", "absent"):
        m.get(key)
    del m["k5"]
    return m.getall("k3"), m.popone("k7"), m.popall("k3")


def cycle_round():
    m = CIPlurimap()
    h = Holder()
    h.m = m
    m.add("h", h)


def pickle_round():
    return pickle.loads(pickle.dumps(CIPlurimap([(istr("A"), "1"), ("a", "2")])))


def mutate_while_iterating():
    m = CIPlurimap(a="1", b="2")
    it = iter(m.items())
    next(it)
    m.add("c", "3")
    next(it)


@requires_block_count
@pytest.mark.parametrize("call", [
    build_request_headers,
    big_mapping_round,
    cycle_round,
    lambda: (repr(CIPlurimap(a=[1])), repr(CIPlurimap(a="1").items())),
    lambda: CIPlurimap(a="1", b="2") == {"A": "1", "b": "2"} != Plurimap(a="1"),
    pickle_round,
    lambda: copy.copy(CIPlurimap(a="1")).extend(CIPlurimapProxy(CIPlurimap(b="2"))),
    lambda: CIPlurimap(a="1", b="2", A="3").__setitem__("a", "x"),
    lambda: ("x", "1") in CIPlurimap(a="1").items() or "1" in CIPlurimap(a="1").values(),
    lambda: istr("Content-Type") in CIPlurimap({istr("content-type"): "x"}),
], ids=["request-headers", "big", "cycle", "repr", "eq", "pickle", "copy-extend", "setitem",
        "view-contains", "istr"])
def test_no_leak(call):
    # pickle fills caches of its own now and then: a leak per call would be thousands.
    assert_no_leak(call, slack=200 if call is pickle_round else 20)


@requires_block_count
@pytest.mark.parametrize("exc, call", [
    (KeyError, lambda: CIPlurimap(a="1")["b"]),
    (KeyError, lambda: Plurimap(a="1").popall("A")),
    (TypeError, lambda: CIPlurimap().add(b"x", "1")),
    (TypeError, lambda: Plurimap().add(1, "1")),
    (TypeError, lambda: CIPlurimap([("a",)])),
    (TypeError, lambda: CIPlurimapProxy(Plurimap())),
    (TypeError, lambda: CIPlurimapProxy(CIPlurimap()).add("a", "b")),
    (Refused, lambda: CIPlurimap(a="1").get(BadHash("a"))),
    (Refused, lambda: Plurimap([(BadEq("a"), "1")])["a"]),
    (RuntimeError, mutate_while_iterating),
], ids=["keyerror", "popall", "ci-non-str", "cs-non-str", "bad-pair", "wrap", "read-only",
        "hash", "eq", "iteration"])
def test_no_leak_on_errors(exc, call):
    assert_no_leak(raises_each_time(exc, call), calls=500)
