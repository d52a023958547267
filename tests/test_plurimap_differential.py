"""The native plurimap against its pure-Python reference, plurimap._python: the same random
sequence of operations on both, every result and every error (type and message) alike."""

import copy
import pickle

from hypothesis import given, settings, strategies as st

import plurimap
from plurimap import _python as reference

IMPLEMENTATIONS = {"reference": reference, "native": plurimap}


class BadHash(str):
    """A str key whose hash fails: both must raise it, and change nothing."""

    def __hash__(self):
        raise ValueError("hash refused")


class KeysOnly:
    """Not a Mapping, but with keys() and [] (the third kind of extend argument)."""

    def __init__(self, pairs):
        self._pairs = dict(pairs)

    def keys(self):
        return list(self._pairs)

    def __getitem__(self, key):
        return self._pairs[key]


# Few texts, so that operations keep meeting keys already there, in both letter cases.
TEXTS = ["a", "A", "b", "B", "\u00e9", "\u00c9"]
RARE_TEXTS = ["ab", "aB", "\u00df", "\u01c5", "", "x-Y"]
OBJECTS = [1, b"a", None, (1,), ("a",), 1.5]

# Keys are drawn as descriptions and made per implementation (each has its own istr).
texts = st.one_of(st.sampled_from(TEXTS), st.sampled_from(TEXTS), st.sampled_from(RARE_TEXTS))
hashable_keys = st.one_of(
    st.tuples(st.just("str"), texts),
    st.tuples(st.just("istr"), texts),
)
any_keys = st.one_of(
    hashable_keys,
    hashable_keys,
    st.tuples(st.just("obj"), st.sampled_from(range(len(OBJECTS)))),
    st.tuples(st.just("unhashable"), st.just(0)),
    st.tuples(st.just("badhash"), st.sampled_from(["a", "B"])),
)
values = st.sampled_from(["1", "2", "x", "", 0, None, ("t",), 2.5])
pairs = st.lists(st.tuples(hashable_keys, values), max_size=8)
maybe_default = st.one_of(st.just(()), st.tuples(values))


def make_key(impl, spec, ci):
    kind, arg = spec
    if kind == "str":
        return arg
    if kind == "istr":
        return impl.istr(arg)
    if kind == "obj":
        return OBJECTS[arg]
    if kind == "unhashable":
        return [arg]
    # The reference's case-sensitive add appends before it hashes, leaving its index behind:
    # a failing hash is compared on the case-insensitive class only.
    return BadHash(arg) if ci else arg


def make_pairs(impl, specs, ci):
    return [(make_key(impl, k, ci), v) for k, v in specs]


READ_ONLY = ["add", "extend", "popone", "pop", "popall", "clear", "setdefault", "update"]

target = st.sampled_from(["map", "proxy"])
operations = st.one_of(
    st.tuples(st.just("add"), any_keys, values),
    st.tuples(st.just("setitem"), any_keys, values),
    st.tuples(st.just("delitem"), any_keys),
    st.tuples(st.just("getitem"), target, any_keys),
    st.tuples(st.sampled_from(["get", "getone", "getall"]), target, any_keys, maybe_default),
    st.tuples(st.sampled_from(["popone", "pop", "popall"]), any_keys, maybe_default),
    st.tuples(st.just("contains"), target, any_keys),
    st.tuples(st.just("extend"),
              st.sampled_from(["list", "dict", "ci", "cs", "proxy", "self", "selfproxy", "keys",
                               "kwargs", "int", "short", "flat", "text"]),
              pairs),
    st.tuples(st.just("init"), pairs),
    st.tuples(st.just("clear")),
    st.tuples(st.sampled_from(["keys", "values", "items"]), target),
    st.tuples(st.just("in_view"), target, st.sampled_from(["keys", "values", "items"]),
              any_keys, values),
    st.tuples(st.just("in_items_odd"), st.sampled_from([(), ("a",), ("a", "1", "2"), "ab"])),
    st.tuples(st.sampled_from(["len", "list", "repr", "copy", "copy.copy", "pickle", "lt",
                               "hash"]), target),
    st.tuples(st.just("eq"), target,
              st.sampled_from(["ci", "cs", "ciproxy", "dict", "list", "none", "copy", "self"]),
              pairs),
    st.tuples(st.just("read_only"), st.sampled_from(READ_ONLY + ["__setitem__", "__delitem__"])),
    st.tuples(st.just("wrap"), st.sampled_from(["dict", "list", "cs", "ci", "proxy", "none"])),
    st.tuples(st.just("update")),
)


def normalise(impl, result):
    """A comparable picture of a result: containers by content and class name."""
    if isinstance(result, (impl.Plurimap, impl.PlurimapProxy)):
        return (type(result).__name__, [(normalise(impl, k), v) for k, v in result.items()])
    if isinstance(result, (impl._KeysView, impl._ValuesView, impl._ItemsView)):
        return (type(result).__name__, len(result), [normalise(impl, x) for x in result])
    if isinstance(result, str):
        return (type(result).__name__, str(result))
    if isinstance(result, tuple):
        return tuple(normalise(impl, x) for x in result)
    if isinstance(result, list):
        return [normalise(impl, x) for x in result]
    return result


def apply(impl, ci, m, p, op):
    name = op[0]
    key = lambda spec: make_key(impl, spec, ci)  # noqa: E731
    where = lambda t: m if t == "map" else p  # noqa: E731
    if name == "add":
        return m.add(key(op[1]), op[2])
    if name == "setitem":
        m[key(op[1])] = op[2]
        return None
    if name == "delitem":
        del m[key(op[1])]
        return None
    if name == "getitem":
        return where(op[1])[key(op[2])]
    if name in ("get", "getone", "getall"):
        return getattr(where(op[1]), name)(key(op[2]), *op[3])
    if name in ("popone", "pop", "popall"):
        return getattr(m, name)(key(op[1]), *op[2])
    if name == "contains":
        return key(op[2]) in where(op[1])
    if name == "extend":
        kind, specs = op[1], make_pairs(impl, op[2], ci)
        source = {
            "list": lambda: specs,
            "dict": lambda: dict(specs),
            "ci": lambda: impl.CIPlurimap(specs),
            "cs": lambda: impl.Plurimap(specs),
            "proxy": lambda: impl.CIPlurimapProxy(impl.CIPlurimap(specs)),
            "self": lambda: m,
            "selfproxy": lambda: p,
            "keys": lambda: KeysOnly(specs),
            "int": lambda: 5,
            "short": lambda: [("a",)],
            "flat": lambda: [1],
            "text": lambda: "ab",
        }
        if kind == "kwargs":
            return m.extend(**{str(k): v for k, v in specs})
        return m.extend(source[kind]())
    if name == "init":
        return m.__init__(make_pairs(impl, op[1], ci))
    if name == "clear":
        return m.clear()
    if name in ("keys", "values", "items"):
        view = getattr(where(op[1]), name)()
        return (normalise(impl, view), repr(view))
    if name == "in_view":
        view = getattr(where(op[1]), op[2])()
        probe = {"keys": key(op[3]), "values": op[4], "items": (key(op[3]), op[4])}[op[2]]
        return probe in view
    if name == "in_items_odd":
        return op[1] in m.items()
    if name == "len":
        return len(where(op[1]))
    if name == "list":
        return list(where(op[1]))
    if name == "repr":
        return repr(where(op[1]))
    if name == "copy":
        return where(op[1]).copy()
    if name == "copy.copy":
        return copy.copy(where(op[1]))
    if name == "pickle":
        return pickle.loads(pickle.dumps(where(op[1])))
    if name == "lt":
        return where(op[1]) < m
    if name == "hash":
        return hash(where(op[1]))
    if name == "eq":
        specs = make_pairs(impl, op[3], ci)
        other = {
            "ci": lambda: impl.CIPlurimap(specs),
            "cs": lambda: impl.Plurimap(specs),
            "ciproxy": lambda: impl.CIPlurimapProxy(impl.CIPlurimap(specs)),
            "dict": lambda: dict(specs),
            "list": lambda: specs,
            "none": lambda: None,
            "copy": lambda: m.copy(),
            "self": lambda: m,
        }[op[2]]()
        subject = where(op[1])
        return (subject == other, subject != other, other == subject)
    if name == "read_only":
        return getattr(p, op[1])("a", "b") if op[1] == "__setitem__" else getattr(p, op[1])("a")
    if name == "wrap":
        wrapped = {
            "dict": {}, "list": [], "cs": impl.Plurimap(), "ci": impl.CIPlurimap(),
            "proxy": p, "none": None,
        }[op[1]]
        return (impl.CIPlurimapProxy(wrapped), impl.PlurimapProxy(wrapped))
    if name == "update":
        return m.update({})
    raise AssertionError(name)


def outcome(impl, ci, m, p, op):
    try:
        return ("ok", normalise(impl, apply(impl, ci, m, p, op)))
    except Exception as error:  # every error is compared, type and message
        return ("error", type(error).__name__, str(error))


@settings(max_examples=3 * settings().max_examples)
@given(
    ci=st.booleans(),
    start=st.lists(st.tuples(hashable_keys, values), min_size=2, max_size=8),
    ops=st.lists(operations, min_size=5, max_size=30),
)
def test_same_results_and_errors(ci, start, ops):
    states = {}
    for label, impl in IMPLEMENTATIONS.items():
        cls = impl.CIPlurimap if ci else impl.Plurimap
        m = cls(make_pairs(impl, start, ci))
        p = (impl.CIPlurimapProxy if ci else impl.PlurimapProxy)(m)
        states[label] = (impl, m, p)
    for step, op in enumerate(ops):
        seen = {label: outcome(impl, ci, m, p, op) for label, (impl, m, p) in states.items()}
        assert seen["native"] == seen["reference"], (step, op)
        pictures = {label: normalise(impl, m) for label, (impl, m, p) in states.items()}
        assert pictures["native"] == pictures["reference"], (step, op)


# Past a few entries lookups go through an index: many keys, many lookups between changes.
many_keys = st.tuples(st.sampled_from(["str", "istr"]),
                      st.sampled_from([f"k{i}" for i in range(25)] + [f"K{i}" for i in range(25)]))
large_operations = st.one_of(
    st.tuples(st.just("add"), many_keys, values),
    st.tuples(st.just("setitem"), many_keys, values),
    st.tuples(st.just("delitem"), many_keys),
    st.tuples(st.just("getitem"), target, many_keys),
    st.tuples(st.just("getall"), target, many_keys, st.just(())),
    st.tuples(st.sampled_from(["popone", "popall"]), many_keys, st.just(())),
    st.tuples(st.just("contains"), target, many_keys),
    st.tuples(st.just("eq"), target, st.sampled_from(["copy", "dict"]), st.just([])),
)


@given(
    ci=st.booleans(),
    start=st.lists(st.tuples(many_keys, values), min_size=17, max_size=60),
    ops=st.lists(large_operations, min_size=10, max_size=60),
)
def test_large_mappings_agree(ci, start, ops):
    test_same_results_and_errors.hypothesis.inner_test(ci, start, ops)


@given(st.lists(texts, max_size=4))
def test_istr_alike(texts):
    for text in texts:
        made = {label: impl.istr(text) for label, impl in IMPLEMENTATIONS.items()}
        assert [(type(s).__name__, str(s), hash(s), repr(s), s.lower()) for s in made.values()] \
            == [("istr", text, hash(text), repr(text), text.lower())] * 2
    assert reference.istr() == plurimap.istr() == ""
