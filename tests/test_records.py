"""RawRequestMessage and RawResponseMessage: construction, checks, _replace, pickling, pool."""

import gc
import pickle
import subprocess
import sys
import textwrap
import weakref

import pytest

from korvel import _ravelin
from leakcheck import assert_no_leak, raises_each_time, requires_block_count

Request = _ravelin.RawRequestMessage
Response = _ravelin.RawResponseMessage

REQUEST_FIELDS = (
    "method", "path", "version", "headers", "raw_headers",
    "should_close", "compression", "upgrade", "chunked", "url",
)
RESPONSE_FIELDS = (
    "version", "code", "reason", "headers", "raw_headers",
    "should_close", "compression", "upgrade", "chunked",
)
REQUEST_MISMATCH = (
    "Incompatible checksums (0x{:x} vs (0x1408252, 0xf602a9f, 0x03e51e3) = (chunked, "
    "compression, headers, method, path, raw_headers, should_close, upgrade, url, version))"
)
RESPONSE_MISMATCH = (
    "Incompatible checksums (0x{:x} vs (0xc7706dc, 0xcb2b2ba, 0x4febc0e) = (chunked, code, "
    "compression, headers, raw_headers, reason, should_close, upgrade, version))"
)


class Text(str):
    pass


class IntLike:
    def __init__(self, value):
        self.value = value

    def __int__(self):
        return self.value


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


class BadRepr:
    def __repr__(self):
        raise ZeroDivisionError("no repr")


# Module level so that pickle finds them by name.
class RequestChild(Request):
    pass


class ResponseChild(Response):
    pass


class SlottedRequest(Request):
    __slots__ = ()


def request_args():
    """Ten distinct objects, one per field, the text fields as str."""
    return ["GET", "/index?x=1", object(), object(), (), object(), "gzip", object(), object(), object()]


def response_args():
    return [object(), 404, "Not Found", object(), (), object(), None, object(), object()]


def fields(record, names):
    return [getattr(record, name) for name in names]


def same_objects(a, b):
    return len(a) == len(b) and all(x is y for x, y in zip(a, b))


# --- construction -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "cls, names", [(Request, REQUEST_FIELDS), (Response, RESPONSE_FIELDS)]
)
def test_new_alone_leaves_fields_none(cls, names):
    record = cls.__new__(cls)
    assert fields(record, [n for n in names if n != "code"]) == [None] * (len(names) - ("code" in names))
    if cls is Response:
        assert record.code == 0


@pytest.mark.parametrize(
    "cls, names, make", [(Request, REQUEST_FIELDS, request_args), (Response, RESPONSE_FIELDS, response_args)]
)
def test_positional_and_keyword_construction_agree(cls, names, make):
    args = make()
    by_position = cls(*args)
    by_keyword = cls(**dict(reversed(list(zip(names, args)))))
    for record in (by_position, by_keyword):
        for name, value in zip(names, args):
            stored = getattr(record, name)
            assert stored == value if name == "code" else stored is value


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Request(*range(9)), "__init__() takes exactly 10 positional arguments (9 given)"),
        (lambda: Request(*range(11)), "__init__() takes exactly 10 positional arguments (11 given)"),
        (lambda: Response(*range(8)), "__init__() takes exactly 9 positional arguments (8 given)"),
        (lambda: Request(*range(10), url=1), "__init__() got multiple values for keyword argument 'url'"),
        (lambda: Request(*range(9), uri=1), "__init__() got an unexpected keyword argument 'uri'"),
        (lambda: Response(*range(9), reason="x"), "__init__() got multiple values for keyword argument 'reason'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "cls, make, index",
    [(Request, request_args, 0), (Request, request_args, 1), (Response, response_args, 2)],
)
@pytest.mark.parametrize("value, type_name", [(b"GET", "bytes"), (Text("GET"), "Text"), (1, "int")])
def test_text_fields_take_exact_str_or_none(cls, make, index, value, type_name):
    args = make()
    args[index] = value
    with pytest.raises(TypeError) as info:
        cls(*args)
    assert str(info.value) == f"Expected unicode, got {type_name}"
    args[index] = None
    assert cls(*args) is not None


def test_init_assigns_in_order_up_to_the_failing_field():
    record = Request(*request_args())
    args = request_args()
    args[0], args[1] = "PUT", b"/bad"
    old_version = record.version
    with pytest.raises(TypeError):
        record.__init__(*args)
    assert record.method == "PUT"
    assert record.path == "/index?x=1"
    assert record.version is old_version


@pytest.mark.parametrize(
    "code, stored",
    [(True, 1), (200.9, 200), (IntLike(301), 301), (-(2**31), -(2**31)), (2**31 - 1, 2**31 - 1)],
)
def test_code_conversion(code, stored):
    args = response_args()
    args[1] = code
    record = Response(*args)
    assert record.code == stored and type(record.code) is int


@pytest.mark.parametrize(
    "code, error, message",
    [
        ("200", TypeError, "an integer is required"),
        (None, TypeError, "an integer is required"),
        (2**31, OverflowError, None),
        (-(2**31) - 1, OverflowError, None),
        (2**80, OverflowError, None),
    ],
)
def test_code_conversion_errors(code, error, message):
    args = response_args()
    args[1] = code
    with pytest.raises(error) as info:
        Response(*args)
    if message is not None:
        assert str(info.value) == message


# --- attributes, identity, repr -----------------------------------------------------------


@pytest.mark.parametrize(
    "record, names",
    [(Request(*request_args()), REQUEST_FIELDS), (Response(*response_args()), RESPONSE_FIELDS)],
)
def test_attributes_are_read_only_and_no_others_exist(record, names):
    for name in names:
        with pytest.raises(AttributeError):
            setattr(record, name, None)
        with pytest.raises(AttributeError):
            delattr(record, name)
    with pytest.raises(AttributeError):
        record.extra = 1
    assert not hasattr(record, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(record)


@pytest.mark.parametrize("cls, make", [(Request, request_args), (Response, response_args)])
def test_identity_equality_and_hash(cls, make):
    args = make()
    a, b = cls(*args), cls(*args)
    assert a != b and not a == b
    assert a == a
    assert hash(a) == object.__hash__(a)


def test_repr_of_uninitialised_request():
    expected = "<RawRequestMessage(" + ", ".join(f"{n}=None" for n in REQUEST_FIELDS) + ")>"
    assert repr(Request.__new__(Request)) == expected


def test_repr_lists_field_reprs_in_order():
    record = Response((1, 1), 200, "OK", {"a": "b"}, ((b"a", b"b"),), False, "br", 0, True)
    assert repr(record) == (
        "<RawResponseMessage(version=(1, 1), code=200, reason='OK', headers={'a': 'b'}, "
        "raw_headers=((b'a', b'b'),), should_close=False, compression='br', upgrade=0, chunked=True)>"
    )
    assert repr(RequestChild.__new__(RequestChild)).startswith("<RawRequestMessage(method=None,")


def test_repr_propagates_field_errors():
    args = request_args()
    args[9] = BadRepr()
    with pytest.raises(ZeroDivisionError):
        repr(Request(*args))


# --- _replace -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "flags, truth",
    [((1, [], None), (True, False, False)), (("", [0], 0.0), (False, True, False)), ((None, 0, "x"), (False, False, True))],
)
def test_replace_copies_with_flags_by_truth(flags, truth):
    args = request_args()
    args[5], args[7], args[8] = flags
    record = Request(*args)
    copy = record._replace()
    assert copy is not record and type(copy) is Request
    expected = list(args)
    expected[5], expected[7], expected[8] = truth
    assert same_objects(fields(copy, REQUEST_FIELDS), expected)
    assert same_objects(fields(record, REQUEST_FIELDS), args)


def test_replace_overrides_without_conversion():
    record = Request(*request_args())
    url = object()
    copy = record._replace(should_close=1, upgrade=[], path=None, url=url, unknown=5)
    assert copy.should_close == 1 and type(copy.should_close) is int
    assert copy.upgrade == [] and copy.path is None and copy.url is url
    assert copy.chunked is True
    assert record.path == "/index?x=1"


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"path": 5}, "Expected unicode, got int"),
        ({"method": Text("GET")}, "Expected unicode, got Text"),
    ],
)
def test_replace_checks_text_fields(kwargs, message):
    with pytest.raises(TypeError) as info:
        Request(*request_args())._replace(**kwargs)
    assert str(info.value) == message


def test_replace_refuses_positional_arguments():
    with pytest.raises(TypeError) as info:
        Request(*request_args())._replace({"path": "/"})
    assert str(info.value) == "_replace() takes exactly 0 positional arguments (1 given)"
    assert not hasattr(Response, "_replace")


def test_replace_propagates_truth_errors():
    args = request_args()
    args[8] = BadBool()
    with pytest.raises(ZeroDivisionError):
        Request(*args)._replace(chunked=True)


# --- pickling -----------------------------------------------------------------------------


PICKLABLE_REQUEST = ("GET", "/a", (1, 1), {"Host": "a"}, ((b"Host", b"a"),), False, None, True, False, "http://a/a")
PICKLABLE_RESPONSE = ((1, 0), 204, "No Content", {"A": "b"}, ((b"A", b"b"),), True, "gzip", False, True)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize(
    "cls, args, names",
    [
        (Request, PICKLABLE_REQUEST, REQUEST_FIELDS),
        (Response, PICKLABLE_RESPONSE, RESPONSE_FIELDS),
        (RequestChild, PICKLABLE_REQUEST, REQUEST_FIELDS),
        (ResponseChild, PICKLABLE_RESPONSE, RESPONSE_FIELDS),
    ],
)
def test_pickle_round_trip(protocol, cls, args, names):
    record = cls(*args)
    if cls in (RequestChild, ResponseChild):
        record.note = ["kept"]
    back = pickle.loads(pickle.dumps(record, protocol))
    assert type(back) is cls and back is not record
    assert fields(back, names) == list(args)
    assert getattr(back, "__dict__", {}) == getattr(record, "__dict__", {})


@pytest.mark.parametrize(
    "cls, function, checksum, names",
    [
        (Request, _ravelin._unpickle_RawRequestMessage, 0x1408252, REQUEST_FIELDS),
        (Response, _ravelin._unpickle_RawResponseMessage, 0xC7706DC, RESPONSE_FIELDS),
    ],
)
def test_reduce_forms(cls, function, checksum, names):
    empty = cls.__new__(cls)
    reduced = empty.__reduce__()
    assert reduced[0] is function and len(reduced) == 2
    assert reduced[1][:2] == (cls, checksum)
    assert reduced[1][2] == tuple(0 if n == "code" else None for n in sorted(names))

    args = PICKLABLE_REQUEST if cls is Request else PICKLABLE_RESPONSE
    full = cls(*args)
    function_, (type_, checksum_, none), state = full.__reduce__()
    assert (function_, type_, checksum_, none) == (function, cls, checksum, None)
    assert state == tuple(getattr(full, n) for n in sorted(names))

    child_cls = RequestChild if cls is Request else ResponseChild
    child = child_cls.__new__(child_cls)
    child.x = 1
    _, (_, _, none), state = child.__reduce__()
    assert none is None and state[-1] == {"x": 1}


def test_response_code_alone_does_not_force_setstate():
    record = Response.__new__(Response)
    record.__setstate__((None, 301) + (None,) * 7)
    reduced = record.__reduce__()
    assert len(reduced) == 2 and reduced[1][2][1] == 301
    assert pickle.loads(pickle.dumps(record)).code == 301


@pytest.mark.parametrize(
    "function, cls, accepted, mismatch",
    [
        (_ravelin._unpickle_RawRequestMessage, Request, (0x1408252, 0xF602A9F, 0x03E51E3), REQUEST_MISMATCH),
        (_ravelin._unpickle_RawResponseMessage, Response, (0xC7706DC, 0xCB2B2BA, 0x4FEBC0E), RESPONSE_MISMATCH),
    ],
)
def test_checksums(function, cls, accepted, mismatch):
    for checksum in accepted:
        assert type(function(cls, checksum, None)) is cls
        assert type(function(cls, IntLike(checksum), None)) is cls
    for wrong in (0, 0x1408253, 0xABCDEF12, accepted[0] + 1):
        if wrong in accepted:
            continue
        with pytest.raises(pickle.PickleError) as info:
            function(cls, wrong, None)
        assert str(info.value) == mismatch.format(wrong)


@pytest.mark.parametrize(
    "wrong",
    [2**70, -(2**70), -5, 2**64 + 0x1408252, 2**64 + 0xC7706DC, IntLike(2**70), IntLike(-1)],
    ids=["2**70", "-2**70", "-5", "2**64+request", "2**64+response", "__int__ 2**70", "__int__ -1"],
)
@pytest.mark.parametrize(
    "function, cls, mismatch",
    [
        (_ravelin._unpickle_RawRequestMessage, Request, REQUEST_MISMATCH),
        (_ravelin._unpickle_RawResponseMessage, Response, RESPONSE_MISMATCH),
    ],
    ids=["request", "response"],
)
def test_checksum_of_any_size_is_named_in_hex(function, cls, mismatch, wrong):
    # Python's own '%x': a negative checksum shows its sign after the prefix, as 0x-5.
    with pytest.raises(pickle.PickleError) as info:
        function(cls, wrong, None)
    assert str(info.value) == mismatch.format(int(wrong))


@pytest.mark.parametrize(
    "function, cls, checksum, names, text_field",
    [
        (_ravelin._unpickle_RawRequestMessage, Request, 0x1408252, REQUEST_FIELDS, "path"),
        (_ravelin._unpickle_RawRequestMessage, Request, 0x1408252, REQUEST_FIELDS, "method"),
        (_ravelin._unpickle_RawResponseMessage, Response, 0xC7706DC, RESPONSE_FIELDS, "reason"),
    ],
)
def test_unpickle_state_checks(function, cls, checksum, names, text_field):
    size = len(names)
    with pytest.raises(TypeError) as info:
        function(cls, checksum, [None] * size)
    assert str(info.value) == "Expected tuple, got list"
    state = [0 if name == "code" else None for name in sorted(names)]
    state[sorted(names).index(text_field)] = b"x"
    with pytest.raises(TypeError) as info:
        function(cls, checksum, tuple(state))
    assert str(info.value) == "Expected unicode, got bytes"
    with pytest.raises(TypeError):
        function(int, checksum, None)
    with pytest.raises(TypeError):
        function(cls, checksum)
    # Items past the fields are ignored without an instance dict.
    state[sorted(names).index(text_field)] = "x"
    record = function(cls, checksum, tuple(state) + ({"x": 1},))
    assert type(record) is cls and getattr(record, text_field) == "x"


def test_response_state_converts_code():
    record = Response.__new__(Response)
    with pytest.raises(OverflowError):
        record.__setstate__((None, 2**31) + (None,) * 7)
    with pytest.raises(TypeError) as info:
        record.__setstate__((None, "1") + (None,) * 7)
    assert str(info.value) == "an integer is required"
    record.__setstate__((None, 7.5) + (None,) * 7)
    assert record.code == 7


def test_setstate_fills_alphabetical_order_and_instance_dict():
    record = RequestChild.__new__(RequestChild)
    state = tuple(f"v{i}" if name in ("method", "path") else i for i, name in enumerate(sorted(REQUEST_FIELDS)))
    record.__setstate__(state + ({"note": 1},))
    assert [getattr(record, n) for n in sorted(REQUEST_FIELDS)] == list(state)
    assert record.note == 1
    with pytest.raises(TypeError) as info:
        record.__setstate__(None)
    assert str(info.value) == "Expected tuple, got NoneType"


OUT_OF_MEMORY_REDUCE = textwrap.dedent(
    """
    import _testcapi
    from korvel._ravelin import RawRequestMessage, RawResponseMessage

    for cls in (RawRequestMessage, RawResponseMessage):
        child = type("Child", (cls,), {})
        record = child.__new__(child)
        record.note = 1
        # Each allocation of the first calls in turn fails once; every later call must
        # still find the instance dict.
        for k in range(100):
            _testcapi.set_nomemory(k, k + 1)
            try:
                record.__reduce__()
            except MemoryError:
                pass
            finally:
                _testcapi.remove_mem_hooks()
            state = record.__reduce__()[2]
            assert state[-1] == {"note": 1}, (k, state)
    """
)


def test_out_of_memory_leaves_reduce_whole():
    pytest.importorskip("_testcapi")
    done = subprocess.run(
        [sys.executable, "-c", OUT_OF_MEMORY_REDUCE], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr


def test_slotted_subclass_pickles_without_dict():
    record = SlottedRequest(*PICKLABLE_REQUEST)
    back = pickle.loads(pickle.dumps(record))
    assert type(back) is SlottedRequest and fields(back, REQUEST_FIELDS) == list(PICKLABLE_REQUEST)


# --- collector and pool -------------------------------------------------------------------


class Marker:
    pass


@pytest.mark.parametrize("cls", [Request, RequestChild, Response, ResponseChild])
def test_cycles_through_fields_are_collected(cls):
    make = request_args if issubclass(cls, Request) else response_args
    for _ in range(2):  # the second round takes pooled records, if the type pools
        alive = []
        for _ in range(300):
            marker = Marker()
            alive.append(weakref.ref(marker))
            box = [marker]
            args = make()
            args[3] = box
            box.append(cls(*args))
        del marker, box, args
        gc.collect()
        assert all(ref() is None for ref in alive)


@pytest.mark.parametrize("cls, make", [(Request, request_args), (Response, response_args)])
def test_traverse_reports_object_fields(cls, make):
    args = make()
    referents = gc.get_referents(cls(*args))
    for value in args:
        if not isinstance(value, (str, int, type(None))):
            assert any(r is value for r in referents)


@pytest.mark.parametrize("cls, make", [(Request, request_args), (Response, response_args)])
def test_freed_record_releases_its_fields(cls, make):
    marker = Marker()
    alive = weakref.ref(marker)
    args = make()
    args[3] = marker
    record = cls(*args)
    del marker, args
    assert alive() is not None
    del record
    assert alive() is None


def live_records(cls):
    return sum(1 for o in gc.get_objects() if type(o) is cls)


@pytest.mark.parametrize("cls, child, make", [(Request, RequestChild, request_args), (Response, ResponseChild, response_args)])
def test_pool_reuse_keeps_collector_consistent(cls, child, make):
    gc.collect()
    base_count, child_count = live_records(cls), live_records(child)
    for round_ in range(4):
        records = [(cls if i % 3 else child)(*make()) for i in range(400)]
        records += [cls.__new__(cls) for _ in range(100)]
        assert all(gc.is_tracked(r) for r in records)
        assert live_records(cls) == base_count + sum(type(r) is cls for r in records)
        assert live_records(child) == child_count + sum(type(r) is child for r in records)
        fresh = cls.__new__(cls)
        assert all(v is None for n, v in vars_of(fresh).items() if n != "code")
        del records, fresh
        gc.collect()
        assert live_records(cls) == base_count and live_records(child) == child_count


def vars_of(record):
    names = REQUEST_FIELDS if isinstance(record, Request) else RESPONSE_FIELDS
    return {n: getattr(record, n) for n in names}


@pytest.mark.parametrize("cls, args", [(Request, PICKLABLE_REQUEST), (Response, PICKLABLE_RESPONSE)])
def test_pooled_records_pickle_round_trip(cls, args):
    names = REQUEST_FIELDS if cls is Request else RESPONSE_FIELDS
    for _ in range(3):
        del_these = [cls(*args) for _ in range(300)]
        del del_these  # fills the pool
        for record in [cls(*args) for _ in range(300)]:
            assert fields(pickle.loads(pickle.dumps(record)), names) == list(args)


@requires_block_count
@pytest.mark.parametrize("cls", [Request, Response])
def test_pool_holds_up_to_250_exact_instances(cls):
    records = [cls.__new__(cls) for _ in range(300)]
    del records  # the pool is full now
    gc.collect()
    before = sys.getallocatedblocks()
    records = [cls.__new__(cls) for _ in range(250)]
    from_pool = sys.getallocatedblocks() - before
    records += [cls.__new__(cls) for _ in range(200)]
    beyond_pool = sys.getallocatedblocks() - before - from_pool
    del records
    gc.collect()
    released = before - sys.getallocatedblocks()
    assert from_pool < 10  # the list only
    assert beyond_pool >= 195
    assert abs(released) < 10  # 250 back in the pool, the other 200 freed


@requires_block_count
@pytest.mark.parametrize("cls, child", [(Request, RequestChild), (Response, ResponseChild)])
def test_subclass_instances_never_pooled(cls, child):
    records = [cls.__new__(cls) for _ in range(300)]
    del records
    gc.collect()
    before = sys.getallocatedblocks()
    children = [child.__new__(child) for _ in range(200)]
    assert sys.getallocatedblocks() - before >= 195
    del children
    gc.collect()
    assert abs(sys.getallocatedblocks() - before) < 10


def child_with_dict():
    record = ResponseChild(*PICKLABLE_RESPONSE)
    record.note = 1
    return record


CHILD_STATE = child_with_dict().__reduce__()[2]


@requires_block_count
@pytest.mark.parametrize(
    "call",
    [
        lambda: Request(*request_args()),
        lambda: Response(*response_args()),
        lambda: RequestChild(*request_args()),
        lambda: Request(*request_args())._replace(path="/b", extra=1),
        lambda: repr(Response(*PICKLABLE_RESPONSE)),
        lambda: pickle.loads(pickle.dumps(Request(*PICKLABLE_REQUEST))),
        lambda: child_with_dict().__reduce__(),
        lambda: ResponseChild.__new__(ResponseChild).__setstate__(CHILD_STATE),
        raises_each_time(TypeError, lambda: Request(b"GET", *request_args()[1:])),
        raises_each_time(TypeError, lambda: Request(*range(9))),
        raises_each_time(OverflowError, lambda: Response(None, 2**40, *response_args()[2:])),
        raises_each_time(pickle.PickleError, lambda: _ravelin._unpickle_RawRequestMessage(Request, 1, None)),
        raises_each_time(TypeError, lambda: _ravelin._unpickle_RawResponseMessage(Response, 0xC7706DC, (None, 1, None, None, None, 5))),
    ],
)
def test_no_leaks(call):
    # A leak of one block per call grows by thousands per round; the slack absorbs the free
    # lists that each full collection empties and the calls then refill.
    assert_no_leak(call, slack=200)
