import gc
import pickle
import sys
import traceback
import weakref

import pytest

from korvel._helpers import _unpickle_reify, reify
from leakcheck import assert_no_leak, raises_each_time, requires_block_count

TAG = 0x770CB8F

CLASS_DOC = (
    "Use as a class method decorator.  It operates almost exactly like\n"
    "    the Python `@property` decorator, but it puts the result of the\n"
    "    method it decorates into the instance dict after the first call,\n"
    "    effectively replacing the function it decorates with an instance\n"
    "    variable.  It is, in Python parlance, a data descriptor.\n"
    "\n"
    "    "
)


def compute(self):
    """Computes the value."""
    self.calls += 1
    return ("value", self.calls)


class Owner:
    prop = reify(compute)

    def __init__(self, cache=None):
        self._cache = {} if cache is None else cache
        self.calls = 0


class SubReify(reify):
    pass


class Mapping:
    """A cache that is not a dict: item access only."""

    def __init__(self):
        self.data = {}

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value

    def __delitem__(self, key):
        del self.data[key]


class Missing(dict):
    def __missing__(self, key):
        return "from __missing__"


def owner_with(method):
    class Local:
        prop = reify(method)

        def __init__(self):
            self._cache = {}

    return Local


def failing(self):
    raise ValueError("boom")


Failing = owner_with(failing)


def tb_names(exc):
    return [frame.name for frame in traceback.extract_tb(exc.__traceback__)]


# Reading


@pytest.mark.parametrize("make_cache", [dict, Mapping], ids=["dict", "mapping"])
def test_computes_once_and_recomputes_after_eviction(make_cache):
    obj = Owner(make_cache())
    assert obj.prop == ("value", 1)
    assert obj.prop == ("value", 1)
    assert obj._cache["compute"] == ("value", 1)
    del obj._cache["compute"]
    assert obj.prop == ("value", 2)
    assert obj.calls == 2


class SlotOwner:
    __slots__ = ("_cache", "calls")
    prop = reify(compute)

    def __init__(self, cache=None):
        self._cache = {} if cache is None else cache
        self.calls = 0


SLOT = SlotOwner.__dict__["_cache"]


class HookOwner(SlotOwner):
    """The slot is there, but attribute lookup is the class's own."""

    __slots__ = ("other",)

    def __getattribute__(self, name):
        if name == "_cache":
            return object.__getattribute__(self, "other")
        return object.__getattribute__(self, name)

    def __init__(self):
        super().__init__()
        self.other = {}


class PropertyOwner(SlotOwner):
    """A property named _cache on a subclass hides the slot."""

    __slots__ = ("other",)
    _cache = property(lambda self: self.other)

    def __init__(self):
        SLOT.__set__(self, {})
        self.other = {}
        self.calls = 0


@pytest.mark.parametrize(
    "cls, where",
    [(Owner, "_cache"), (SlotOwner, "_cache"), (HookOwner, "other"), (PropertyOwner, "other")],
)
def test_cache_is_whatever_the_attribute_lookup_gives(cls, where):
    obj = cls()
    assert obj.prop == ("value", 1)
    assert obj.prop == ("value", 1)
    assert getattr(obj, where) == {"compute": ("value", 1)}
    if where == "other":  # the slot itself is left alone
        assert SLOT.__get__(obj, SlotOwner) == {}


def test_slot_cache_follows_class_changes():
    class Local:
        __slots__ = ("_cache", "store")
        prop = reify(compute)

    obj = Local()
    obj._cache = {"compute": "slot"}
    obj.store = {"compute": "property"}
    assert obj.prop == "slot"
    Local._cache = property(lambda self: self.store)  # replaces the slot's descriptor
    assert obj.prop == "property"


class ForeignSlots:
    __slots__ = ("a", "b", "_cache")


class BorrowsForeignSlot:
    """Holds another class's slot descriptor as _cache; its own slots lie where that one's would."""

    __slots__ = ("x", "y", "z")
    _cache = ForeignSlots.__dict__["_cache"]
    prop = reify(compute)

    def __init__(self):
        self.x = self.y = self.z = {"compute": "read from the wrong slot"}


def test_foreign_slot_descriptor_is_refused_as_attribute_access_does():
    obj = BorrowsForeignSlot()
    message = (
        "descriptor '_cache' for 'ForeignSlots' objects doesn't apply to a 'BorrowsForeignSlot' object"
    )
    with pytest.raises(TypeError) as info:
        obj._cache
    assert str(info.value) == message
    for _ in range(2):  # learning the type, then what it learnt
        with pytest.raises(TypeError) as info:
            obj.prop
        assert str(info.value) == message


def test_empty_slot_raises():
    obj = SlotOwner.__new__(SlotOwner)
    with pytest.raises(AttributeError, match="_cache"):
        obj.prop
    obj._cache = {"compute": 7}
    assert obj.prop == 7
    del obj._cache
    with pytest.raises(AttributeError, match="_cache"):
        obj.prop


def test_hand_stored_value_is_returned_without_calling():
    obj = Owner()
    obj._cache["compute"] = sentinel = object()
    assert obj.prop is sentinel
    assert obj.calls == 0


def test_mapping_semantics_kept_for_dict_subclass():
    obj = Owner(Missing())
    assert obj.prop == "from __missing__"
    assert obj.calls == 0


def test_class_level_read_returns_descriptor():
    descr = Owner.__dict__["prop"]
    assert Owner.prop is descr
    assert descr.__get__(None, Owner) is descr
    assert Owner.prop.__doc__ == "Computes the value."


def test_doc_on_class_and_instances():
    assert reify.__doc__ == CLASS_DOC
    assert reify(compute).__doc__ == "Computes the value."

    def undocumented(self):
        pass

    descr = reify(undocumented)
    assert descr.__doc__ is None
    undocumented.__doc__ = "changed later"
    assert descr.__doc__ == "changed later"


def test_cache_key_is_the_method_name():
    def shared(self):
        return "first"

    def other(self):
        return "second"

    other.__name__ = "shared"

    class Both:
        a = reify(shared)
        b = reify(other)

        def __init__(self):
            self._cache = {}

    obj = Both()
    assert (obj.a, obj.b) == ("first", "first")
    assert obj._cache == {"shared": "first"}


def test_store_reads_cache_again():
    # The method replaces the cache: the result goes into the new one.
    def method(self):
        self._cache = {}
        return 42

    obj = owner_with(method)()
    first = obj._cache
    assert obj.prop == 42
    assert first == {}
    assert obj._cache == {"method": 42}


class ReinitKey(str):
    """A cache key whose hashing re-initialises `descr` with another method, once."""

    descr = None

    def __hash__(self):
        descr, ReinitKey.descr = ReinitKey.descr, None
        if descr is not None:
            descr.__init__(other_method)
        return str.__hash__(self)


def other_method(self):
    return "other"


def test_read_keeps_the_key_and_method_it_started_with():
    def method(self):
        return "first"

    method.__name__ = ReinitKey("method")
    descr = reify(method)
    obj = owner_with(method)()
    obj._cache = Mapping()  # hashes the key inside __getitem__ and __setitem__
    ReinitKey.descr = descr
    assert descr.__get__(obj, type(obj)) == "first"
    assert obj._cache.data == {"method": "first"}
    assert descr.__reduce__()[2] == ("other_method", other_method)


def test_data_descriptor_wins_over_instance_dict():
    obj = Owner()
    obj.__dict__["prop"] = "shadow"
    assert obj.prop == ("value", 1)


def test_method_runs_while_miss_is_handled():
    seen = []

    def method(self):
        seen.append(sys.exc_info()[1])
        return 1

    obj = owner_with(method)()
    obj.prop
    assert isinstance(seen[0], KeyError) and seen[0].args == ("method",)
    assert sys.exc_info() == (None, None, None)

    del obj._cache["method"]
    try:
        raise RuntimeError("outer")
    except RuntimeError as outer:
        obj.prop
        assert sys.exc_info()[1] is outer


def test_generator_keeps_no_outer_exception():
    # A read inside a generator resumed from an except block must not leave the
    # caller's exception in the generator once that block is over.
    def gen():
        obj.prop
        yield
        yield sys.exc_info()[1]

    obj = Owner()
    it = gen()
    try:
        raise RuntimeError("caller")
    except RuntimeError:
        next(it)
    assert next(it) is None


# Failures


@pytest.mark.parametrize(
    "make_obj, exc_type, message",
    [
        (lambda: object(), AttributeError, "'object' object has no attribute '_cache'"),
        (lambda: Owner(cache=[]), TypeError, "list indices must be integers or slices, not str"),
        (lambda: Owner(cache=5), TypeError, "'int' object is not subscriptable"),
    ],
    ids=["no-cache", "list-cache", "int-cache"],
)
def test_lookup_errors_propagate(make_obj, exc_type, message):
    obj = make_obj()
    with pytest.raises(exc_type) as info:
        Owner.prop.__get__(obj, type(obj))
    assert str(info.value) == message
    assert info.value.__context__ is None
    assert tb_names(info.value)[1] == "korvel._helpers.reify.__get__"
    if isinstance(obj, Owner):
        assert obj.calls == 0


@pytest.mark.parametrize("exc_type", [ValueError, KeyError, AttributeError])
def test_method_error_chains_miss_and_stores_nothing(exc_type):
    raised = []

    def method(self):
        raised.append(exc_type("from method"))
        raise raised[0]

    obj = owner_with(method)()
    with pytest.raises(exc_type) as info:
        obj.prop
    assert info.value is raised[0]
    assert isinstance(info.value.__context__, KeyError)
    assert info.value.__context__.args == ("method",)
    assert obj._cache == {}
    assert tb_names(info.value)[1:] == ["korvel._helpers.reify.__get__", "method"]


def test_store_error_propagates():
    class ReadOnly(dict):
        def __setitem__(self, key, value):
            raise PermissionError("read-only cache")

    obj = Owner(ReadOnly())
    with pytest.raises(PermissionError) as info:
        obj.prop
    assert obj.calls == 1
    assert isinstance(info.value.__context__, KeyError)


def test_missing_cache_does_not_call():
    class NoCache:
        prop = reify(compute)
        calls = 0

    with pytest.raises(AttributeError, match="_cache"):
        NoCache().prop
    assert NoCache.calls == 0


@pytest.mark.parametrize(
    "action, exc_type, message",
    [
        (lambda o: setattr(o, "prop", 1), AttributeError, "reified property is read-only"),
        (lambda o: delattr(o, "prop"), NotImplementedError, "__delete__"),
    ],
    ids=["assign", "delete"],
)
def test_assignment_and_deletion_refused(action, exc_type, message):
    obj = Owner()
    with pytest.raises(exc_type) as info:
        action(obj)
    assert str(info.value) == message
    assert obj._cache == {} and "prop" not in obj.__dict__
    assert tb_names(info.value)[-1] == "korvel._helpers.reify.__set__"


def test_doc_error_propagates():
    class NoDoc:
        __name__ = "nodoc"

        @property
        def __doc__(self):
            raise AttributeError("no doc here")

    descr = reify(NoDoc())
    with pytest.raises(AttributeError, match="no doc here") as info:
        descr.__doc__
    assert tb_names(info.value)[1] == "korvel._helpers.reify.__doc__.__get__"


# Construction


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "__init__() takes exactly 1 positional argument (0 given)"),
        ((compute, compute), {}, "__init__() takes exactly 1 positional argument (2 given)"),
        ((), {"func": compute}, "__init__() got an unexpected keyword argument 'func'"),
        ((compute,), {"wrapped": compute},
         "__init__() got multiple values for keyword argument 'wrapped'"),
        ((), {1: compute}, "__init__() keywords must be strings"),
    ],
)
def test_init_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError) as info:
        reify(*args, **kwargs)
    assert str(info.value) == message
    assert tb_names(info.value)[-1] == "korvel._helpers.reify.__init__"


def test_init_by_keyword():
    descr = reify(wrapped=compute)
    assert descr.__reduce__()[2] == ("compute", compute)


def test_init_without_name_keeps_wrapped():
    descr = reify(compute)
    with pytest.raises(AttributeError, match="__name__") as info:
        descr.__init__(42)
    assert tb_names(info.value)[-1] == "korvel._helpers.reify.__init__"
    assert descr.__reduce__()[2] == ("compute", 42)
    with pytest.raises(AttributeError):
        reify(42)


# Pickling


def test_reduce_layouts():
    descr = reify(compute)
    assert descr.__reduce__() == (_unpickle_reify, (reify, TAG, None), ("compute", compute))
    blank = reify.__new__(reify)
    assert blank.__reduce__() == (_unpickle_reify, (reify, TAG, (None, None)))
    sub = SubReify.__new__(SubReify)
    assert sub.__reduce__() == (_unpickle_reify, (SubReify, TAG, None), (None, None, {}))


@pytest.mark.parametrize("protocol", [0, 2, pickle.HIGHEST_PROTOCOL])
def test_pickle_round_trip(protocol):
    copy = pickle.loads(pickle.dumps(Owner.prop, protocol))
    assert type(copy) is reify
    assert copy.__reduce__()[2] == ("compute", compute)
    obj = Owner()
    assert copy.__get__(obj, Owner) == ("value", 1)


def test_pickle_round_trip_subclass_with_dict():
    descr = SubReify(compute)
    descr.extra = [1, 2]
    copy = pickle.loads(pickle.dumps(descr))
    assert type(copy) is SubReify
    assert copy.extra == [1, 2]
    assert copy.__reduce__()[2] == ("compute", compute, {"extra": [1, 2]})


@pytest.mark.parametrize("tag", [0x770CB8F, 0xEECF561, 0x545205D])
def test_unpickle_accepts_known_tags(tag):
    descr = _unpickle_reify(reify, tag, ("name", compute))
    assert descr.__reduce__()[2] == ("name", compute)
    assert _unpickle_reify(type=SubReify, checksum=tag, state=None).__reduce__()[2] == (
        None, None, {})


@pytest.mark.parametrize("tag, shown", [(0x1234, "0x1234"), (0, "0x0"), (-5, "0x-5")])
def test_unpickle_rejects_unknown_tag(tag, shown):
    with pytest.raises(pickle.PickleError) as info:
        _unpickle_reify(reify, tag, None)
    assert str(info.value) == (
        f"Incompatible checksums ({shown} vs (0x770cb8f, 0xeecf561, 0x545205d) = (name, wrapped))")
    assert tb_names(info.value)[-1] == "korvel._helpers._unpickle_reify"


def test_unpickle_rejects_non_subtype():
    with pytest.raises(TypeError, match="not a subtype"):
        _unpickle_reify(dict, TAG, None)


@pytest.mark.parametrize(
    "state, exc_type, message",
    [
        (["n", compute], TypeError, "Expected tuple, got list"),
        (("n",), IndexError, "tuple index out of range"),
    ],
)
def test_setstate_errors(state, exc_type, message):
    with pytest.raises(exc_type) as info:
        reify(compute).__setstate__(state)
    assert str(info.value) == message


def test_setstate_extra_state_ignored_without_dict():
    descr = reify.__new__(reify)
    descr.__setstate__(("n", compute, {"extra": 1}))
    assert descr.__reduce__()[2] == ("n", compute)


# Lifetime


def test_subclass_instance_has_dict_and_works():
    class Local:
        prop = SubReify(compute)

        def __init__(self):
            self._cache = {}
            self.calls = 0

    assert Local().prop == ("value", 1)
    assert isinstance(Local.prop, SubReify)


@pytest.mark.parametrize("through", ["wrapped", "name"])
def test_reference_cycle_is_collected(through):
    class Named:
        def __call__(self, inst):
            return None

    def func(self):
        pass

    gc.collect()
    gc.disable()
    try:
        if through == "wrapped":
            descr = reify(func)
            func.descr = descr  # descr -> func -> func.__dict__ -> descr
            probe = weakref.ref(func)
        else:
            holder = Named()
            wrapped = Named()
            wrapped.__name__ = holder
            descr = reify(wrapped)
            del wrapped.__name__  # only the field still leads to holder
            holder.descr = descr  # descr -> name -> holder.__dict__ -> descr
            probe = weakref.ref(holder)
            del wrapped, holder
        del descr, func
        assert probe() is not None
        gc.collect()
        assert probe() is None
    finally:
        gc.enable()


@requires_block_count
@pytest.mark.parametrize(
    "make_call",
    [
        pytest.param(lambda: (lambda obj=Owner(): obj.prop), id="hit"),
        pytest.param(lambda: (lambda obj=Owner(): (obj._cache.clear(), obj.prop)), id="miss"),
        pytest.param(lambda: (lambda obj=Owner(Mapping()): (obj._cache.data.clear(), obj.prop)),
                     id="miss-mapping"),
        pytest.param(lambda: (lambda obj=SlotOwner(): (obj._cache.clear(), obj.prop)),
                     id="miss-slots"),
        pytest.param(lambda: (lambda: Owner.prop), id="class"),
        pytest.param(lambda: (lambda: pickle.loads(pickle.dumps(SubReify(compute)))),
                     id="pickle"),
        pytest.param(lambda: raises_each_time(AttributeError, lambda: Owner.prop.__get__(object())),
                     id="no-cache"),
        pytest.param(lambda: raises_each_time(ValueError, lambda o=Failing(): o.prop),
                     id="method-error"),
        pytest.param(lambda: raises_each_time(AttributeError, lambda o=Owner(): setattr(o, "prop", 1)),
                     id="assign"),
        pytest.param(lambda: raises_each_time(NotImplementedError,
                                              lambda o=Owner(): delattr(o, "prop")), id="delete"),
        pytest.param(lambda: raises_each_time(AttributeError, lambda: reify(42)), id="init-error"),
        pytest.param(lambda: raises_each_time(pickle.PickleError,
                                              lambda: _unpickle_reify(reify, 1, None)),
                     id="bad-tag"),
    ],
)
def test_no_leaks(make_call):
    # A leak of one block per call grows by 8000; the interpreter's own jitter
    # (pickle and exception machinery) stays well under the slack.
    assert_no_leak(make_call(), calls=2000, slack=200)
