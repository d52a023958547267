"""A parsed head keeps its lines, and its record makes the pairs tuple and the mapping from
them when raw_headers or headers is first read. Whatever is read, in whatever order and
whenever (after the parser went on or was freed, during a collection, through repr,
_replace or pickling), the record holds what adding each line to the mapping as it came
gives, and once read a field stays the same object."""

import contextlib
import gc
import sys

import pytest
from hypothesis import given, settings, strategies as st

from korvel import fieldnames
from leakcheck import assert_no_leak, requires_block_count
from parser_support import MESSAGES, PARSERS, feed, heads_added_line_by_line, request_parser

KNOWN = [getattr(fieldnames, n) for n in dir(fieldnames) if n.isupper()]

# Names as clients spell them: known ones in any case, and others.
names = st.one_of(
    st.sampled_from(["Host", "ACCEPT", "user-agent", "Cookie", "Content-Encoding", "Referer",
                     "Content-Type", "Authorization", "X-Request-Id", "X-Custom", "DNT",
                     "x-forwarded-for"]),
    st.text("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", min_size=1,
            max_size=12),
)
values = st.one_of(
    st.sampled_from(["", "*/*", "gzip", "br", "a" * 300, "caf\xe9", "\xff\xfe"]),
    st.text("abcdefghijklmnopqrstuvwxyz0123456789 ;=,/", max_size=40),
)


def head(lines, target="/p"):
    block = b"".join(n.encode("latin-1") + b": " + v.encode("latin-1") + b"\r\n" for n, v in lines)
    return b"GET " + target.encode() + b" HTTP/1.1\r\n" + block + b"\r\n"


def records(kind, data, *, line_by_line=False, options=None):
    with heads_added_line_by_line() if line_by_line else contextlib.nullcontext():
        return [r for r, _ in feed(PARSERS[kind](**(options or {})), data)]


def fields(record):
    """What a reader sees of a record, and which of the mapping's keys are the shared
    constants of the known names."""
    items = list(record.headers.items())
    return record.raw_headers, items, [any(k is c for c in KNOWN) for k, _ in items], repr(record)


READS = {
    "headers, then raw_headers": lambda r: (r.headers, r.raw_headers),
    "raw_headers, then headers": lambda r: (r.raw_headers, r.headers),
    "repr": repr,
    "reduced for pickling": lambda r: r.__reduce__(),
    "nothing until the parser is gone": lambda r: None,
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("name", sorted(MESSAGES))
def test_the_corpus_reads_as_when_each_line_is_added_as_it_comes(name, read):
    kind, options, data = MESSAGES[name]
    options = {k: int(v) for k, v in options.items()}
    late = records(kind, data, options=options)
    first = [read(r) for r in late]
    gc.collect()  # the parser is gone
    assert [fields(r) for r in late] == [fields(r) for r in records(kind, data, line_by_line=True,
                                                                      options=options)]
    if read is READS["reduced for pickling"]:
        # The state holds the fields the record reads as.
        for (_, _, state), r in zip(first, late):
            assert any(f is r.headers for f in state) and any(f is r.raw_headers for f in state)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.lists(st.tuples(names, values), max_size=12), min_size=1, max_size=4))
def test_heads_of_any_lines_read_as_when_each_line_is_added_as_it_comes(heads):
    data = b"".join(head(lines, f"/{i}") for i, lines in enumerate(heads))
    assert [fields(r) for r in records("request", data)] == \
        [fields(r) for r in records("request", data, line_by_line=True)]


def test_a_read_field_stays_the_same_object_and_shares_the_lines_kept_for_repeats():
    first, again = records("request", head([("Accept", "*/*"), ("X-Id", "12")]) * 2)
    assert first.headers is first.headers and first.raw_headers is first.raw_headers
    # The repeated known line is the parser's kept objects in both heads, the other is not.
    assert again.raw_headers[0][1] is first.raw_headers[0][1]
    assert again.headers["Accept"] is first.headers["Accept"]
    assert again.raw_headers[1][1] == first.raw_headers[1][1] == b"12"
    assert again.raw_headers[1][1] is not first.raw_headers[1][1]


def test_a_changed_value_of_a_known_name_reads_as_it_came():
    heads = [head([("Host", h), ("Accept", a)]) for h, a in (("a", "x"), ("b", "x"), ("a", "y"))]
    got = [(r.raw_headers, list(r.headers.items())) for r in records("request", b"".join(heads))]
    assert got == [(((b"Host", h.encode()), (b"Accept", a.encode())), [("Host", h), ("Accept", a)])
                   for h, a in (("a", "x"), ("b", "x"), ("a", "y"))]


@pytest.mark.parametrize("data", [
    b"POST / HTTP/1.1\r\nA: 1\r\nContent-Length: 5\r\n\r\nab",
    b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\nX-T: 1\r\nX-U: 2\r\n",
    b"GET / HTTP/1.1\r\nHost: a\r\nX-Cut: ",
], ids=["in a body", "in the trailers", "in a head"])
def test_a_message_completed_again_by_the_end_of_input_after_a_new_init(data):
    """A parser initialised afresh in the middle of a message still holds that message's
    lines, and the end of the input makes its head from them again."""
    def run():
        p = request_parser()
        first = [r for r, _ in p.feed_data(data)[0]]
        p.__init__(None, None, 2**16)
        return first, p.feed_eof()

    with heads_added_line_by_line():
        first, again = run()
        expected = [fields(r) for r in first], fields(again)
    first, again = run()
    assert ([fields(r) for r in first], fields(again)) == expected


# --- chunked heads: the trailers join the mapping of the head ----------------------------

TRAILED = {
    "request": b"POST /t HTTP/1.1\r\nHost: a\r\nX-Head: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
               b"3\r\nabc\r\n0\r\nX-Sum: 12\r\nExpires: never\r\n\r\n"
               b"GET /next HTTP/1.1\r\nHost: a\r\n\r\n",
    "response": b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nETag: \"e\"\r\n\r\n"
                b"2\r\nok\r\n0\r\nX-Trailer: done\r\n\r\n"
                b"HTTP/1.1 204 No Content\r\nServer: s\r\n\r\n",
}

# The fields read of each record as soon as its piece is parsed.
EARLY = {"headers": ("headers",), "raw_headers": ("raw_headers",),
         "both": ("headers", "raw_headers"), "nothing": ()}


@pytest.mark.parametrize("early", EARLY.values(), ids=EARLY.keys())
@pytest.mark.parametrize("kind", sorted(TRAILED))
def test_a_chunked_head_read_before_its_trailers_shows_them_as_they_come(kind, early):
    """Cut anywhere, with the head's records read as each piece is parsed: the mapping read
    before the trailers came shows them once they have (the one object, read once), and
    everything reads as when each line is added as it comes."""
    data = TRAILED[kind]
    for cut in range(1, len(data)):
        def run():
            parser = PARSERS[kind]()
            got = feed(parser, data[:cut])
            early_reads = [{f: getattr(r, f) for f in early} for r, _ in got]
            got += feed(parser, data[cut:])
            return [r for r, _ in got], early_reads

        with heads_added_line_by_line():
            expected = [fields(r) for r in run()[0]]
        records_, early_reads = run()
        assert [fields(r) for r in records_] == expected, cut
        assert all(getattr(r, f) is v for r, read in zip(records_, early_reads)
                   for f, v in read.items()), cut


def test_the_end_of_input_after_a_new_init_shares_the_mapping_a_chunked_head_made():
    """A chunked message completed again by the end of the input after a new init: without
    trailers both of its records show the one mapping, made by whichever read came first."""
    data = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n2\r\nab\r\n"
    p = request_parser()
    (first, _), = p.feed_data(data)[0]
    early = first.headers
    p.__init__(None, None, 2**16)
    again = p.feed_eof()
    assert list(again.headers.items()) == list(early.items()) == \
        [("Transfer-Encoding", "chunked"), ("X-A", "1")]
    assert again.raw_headers == first.raw_headers


@pytest.mark.parametrize("chunked", [False, True], ids=["a head", "a chunked head"])
def test_the_mapping_read_lives_with_its_record_and_a_chunked_one_until_its_message_ends(chunked):
    """An idle connection holds no mapping of its last request once its record is gone; the
    parser keeps a chunked head's, which its trailers would go to, until its message ends."""
    parser = request_parser()
    head_ = b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" if chunked else \
        b"GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    (record, _), = parser.feed_data(head_)[0]
    headers = record.headers
    mapping, = [m for m in gc.get_referents(headers) if type(m).__name__ == "CIPlurimap"]
    del record, headers
    assert sys.getrefcount(mapping) == (3 if chunked else 2)
    if chunked:
        parser.feed_data(b"2\r\nab\r\n")
        assert sys.getrefcount(mapping) == 3
        parser.feed_data(b"0\r\n\r\n")
    assert sys.getrefcount(mapping) == 2
    parser.feed_data(b"GET /next HTTP/1.1\r\n")
    assert sys.getrefcount(mapping) == 2


# --- code run by a collection while a record makes its fields ---------------------------

MANY = head([(f"X-Line-{i}", f"v{i}") for i in range(30)])  # unknown names: objects to make


def reinit(record):
    record.__init__("PUT", "/x", None, "mapping", "pairs", True, None, False, False, None)


TOUCH = {
    "its headers read": lambda r: r.headers,
    "its raw_headers read": lambda r: r.raw_headers,
    "its repr taken": repr,
    "it is re-initialised": reinit,
    "its state replaced": lambda r: r.__setstate__(("c", None, "mapping", "GET", "/", "pairs",
                                                    False, False, None, None)),
}


# The mapping and its view come from plurimap's spare objects here, which start no
# collection; the pairs are new tuples.
@pytest.mark.parametrize("first_read", ["raw_headers"])
@pytest.mark.parametrize("touch", TOUCH.values(), ids=TOUCH.keys())
def test_a_record_touched_by_a_collection_while_it_makes_a_field(touch, first_read):
    record, = records("request", MANY)
    seen, reading = [], []

    def hook(phase, info):
        if phase == "start" and reading and not seen:
            seen.append(touch(record))

    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1)
    try:
        pad = []  # one tracked allocation counted: the next one starts a collection
        reading.append(pad)
        got = getattr(record, first_read)  # the only code that runs: the field being made
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(hook)
    assert seen, "no collection ran while the field was made"
    del reading[:]
    expected, = records("request", MANY, line_by_line=True)
    if touch in (reinit, TOUCH["its state replaced"]):
        # What the record was given meanwhile stays.
        assert got == {"headers": "mapping", "raw_headers": "pairs"}[first_read]
        assert (record.headers, record.raw_headers) == ("mapping", "pairs")
    else:
        assert got is getattr(record, first_read)
        assert fields(record) == fields(expected)


# A chunked head whose mapping is made twice at once: by the record's read and, from code a
# collection runs in its middle, by the first trailer (or the other way round). One of the two
# is kept, and both the record and the trailers have it, whichever collection runs the code.
CHUNKED_HEAD = (b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n"
                + b"".join(b"X-Line-%d: v%d\r\n" % (i, i) for i in range(30)) + b"\r\n1\r\na\r\n")
TRAILERS = b"0\r\nX-Sum: 1\r\nX-Late: 2\r\n\r\n"


# With the threshold at 1 every second tracked allocation starts a collection: the one
# counted before (or none) and the collection chosen put the code at each allocation in turn.
@pytest.mark.parametrize("counted", [0, 1])
@pytest.mark.parametrize("nth", [1, 2, 3])
@pytest.mark.parametrize("outer", ["the record's read", "the first trailer"])
def test_a_chunked_head_mapped_by_its_record_and_its_trailers_at_once(outer, nth, counted):
    parser = request_parser()
    (record, _), = parser.feed_data(CHUNKED_HEAD)[0]
    inner = (lambda: parser.feed_data(TRAILERS)) if outer == "the record's read" else \
        (lambda: record.headers)
    collections, reading = [], []

    def hook(phase, info):
        if phase == "start" and reading:
            collections.append(None)
            if len(collections) == nth:
                inner()

    threshold = gc.get_threshold()
    gc.collect()
    # The mappings and views kept for reuse are taken (after the collection, which may free
    # some), so that new ones are allocated and counted by the collector.
    drained = [r.headers for r, _ in request_parser().feed_data(b"GET / HTTP/1.1\r\nA: 1\r\n\r\n" * 130)[0]]
    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1)
    try:
        pad = [] if counted else None
        reading.append(pad)
        if outer == "the first trailer":
            parser.feed_data(TRAILERS)
        got = record.headers
    finally:
        gc.set_threshold(*threshold)
        gc.callbacks.remove(hook)
    del reading[:], drained
    assert collections, "no collection ran"
    if len(collections) < nth:
        inner()  # no such collection: the other side comes after
    with heads_added_line_by_line():
        expected, = records("request", CHUNKED_HEAD + TRAILERS)
    assert got is record.headers
    assert fields(record) == fields(expected)
    assert record.headers.getall("X-Late") == ["2"]


# --- heads of several connections gathered at once ---------------------------------------

STREAMS = [
    head([("Host", "a"), ("User-Agent", "one/1"), ("X-Id", "1")], "/a") + head([("Cookie", "c=1")]),
    b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-B: 2\r\n\r\n2\r\nab\r\n0\r\n"
    b"X-Sum: 3\r\nExpires: never\r\n\r\n" + head([("Host", "b"), ("Accept", "*/*")]),
]


@pytest.mark.parametrize("cut", range(1, max(map(len, STREAMS)), 3))
def test_connections_fed_in_turn_keep_their_lines_apart(cut):
    """Two parsers fed piece by piece in turn, a head of one cut off while the other parses
    whole heads and trailers, read as each alone."""
    def run():
        parsers = [request_parser() for _ in STREAMS]
        got = [[] for _ in STREAMS]
        for at in (0, cut):
            for i, (parser, data) in enumerate(zip(parsers, STREAMS)):
                got[i] += [r for r, _ in feed(parser, data[at:cut] if at == 0 else data[cut:])]
        return [[fields(r) for r in rs] for rs in got]

    with heads_added_line_by_line():
        expected = run()
    assert run() == expected


@pytest.mark.parametrize("nth", [1, 2, 3, 4])
def test_a_parser_fed_by_a_collection_while_another_stages_its_trailers(nth):
    """Code run by a collection in the middle of one parser's trailers feeds another parser a
    cut head and later the rest: each gets its own lines."""
    data = STREAMS[1]
    trailers_at = data.index(b"0\r\nX-Sum")
    other = head([("Host", "o"), ("X-Other", "v" * 40), ("Accept", "text/plain")], "/o")
    collections, reading, fed = [], [], []

    def hook(phase, info):
        if phase == "start" and reading and not fed:
            collections.append(None)
            if len(collections) == nth:
                fed.append(feed(second, other[:30]))

    def run(hooked):
        nonlocal second
        first, second = request_parser(), request_parser()
        got = feed(first, data[:trailers_at])
        threshold = gc.get_threshold()
        gc.collect()
        drained = [r.headers for r, _ in
                   request_parser().feed_data(b"GET / HTTP/1.1\r\nA: 1\r\n\r\n" * 130)[0]]
        gc.collect()
        if hooked:
            gc.callbacks.append(hook)
            gc.set_threshold(1)
        try:
            reading.append(None)
            got += feed(first, data[trailers_at:])
        finally:
            del reading[:]
            gc.set_threshold(*threshold)
            if hooked:
                gc.callbacks.remove(hook)
        del drained
        if not fed:
            fed.append(feed(second, other[:30]))
        mine = fed.pop() + feed(second, other[30:])
        return [fields(r) for r, _ in got], [fields(r) for r, _ in mine]

    second = None
    with heads_added_line_by_line():
        expected = run(False)
    collections.clear()
    assert run(True) == expected
    assert collections, "no collection ran"


@pytest.mark.parametrize("nth", [1, 2, 3, 4])
def test_a_parser_fed_by_a_collection_while_another_refuses_a_head_it_staged(nth):
    """A head refused after some of its lines were staged: code a collection runs while the
    refusal is raised feeds another parser, whose head holds its own lines alone."""
    other = head([("Host", "o"), ("X-Other", "v"), ("Accept", "text/plain")], "/o")
    cut = other.index(b"X-Other") + 3  # its first line staged, the second begun
    collections, armed, fed = [], [], []

    def hook(phase, info):
        if phase == "start" and armed and not fed:
            collections.append(None)
            if len(collections) == nth:
                fed.append(feed(second, other[:cut]))

    first, second = request_parser(max_headers=3), request_parser()
    first.feed_data(b"GET /a HTTP/1.1\r\n")  # the objects of the request line are made
    threshold = gc.get_threshold()
    gc.collect()
    gc.callbacks.append(hook)
    gc.set_threshold(1)
    refusal = None
    try:
        armed.append(None)
        first.feed_data(b"Host: a\r\nX-A: 1\r\nUser-Agent: u\r\nX-B: 2\r\n\r\n")
    except Exception as exc:  # no context manager: its objects would start the collections
        refusal = exc
    finally:
        del armed[:]
        gc.set_threshold(*threshold)
        gc.callbacks.remove(hook)
    assert "Too many headers" in str(refusal)
    assert fed, "no collection ran while the refusal was raised"
    got = fed.pop() + feed(second, other[cut:])
    with heads_added_line_by_line():
        expected = feed(request_parser(), other)
    assert [fields(r) for r, _ in got] == [fields(r) for r, _ in expected]


# --- leaks ------------------------------------------------------------------------------

VARIED = b"".join(head([("Host", f"h{i % 3}"), ("Cookie", f"s={i}"), (f"X-{i % 5}", "v" * i),
                        ("Accept", "*/*")], f"/{i}") for i in range(20))


# Chunked heads among them, with trailers and without.
VARIED += b"".join(b"POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\nX-%d: v\r\n\r\n2\r\nab\r\n0\r\n"
                   % i + (b"X-Sum: %d\r\n" % i if i % 2 else b"") + b"\r\n" for i in range(4))


@requires_block_count
@pytest.mark.parametrize("read", [lambda r: None, lambda r: r.headers, lambda r: r.raw_headers,
                                  lambda r: (r.headers, r.raw_headers), repr],
                         ids=["nothing", "headers", "raw_headers", "both", "repr"])
def test_heads_read_or_not_leak_nothing(read):
    def parse():
        for record, _ in request_parser().feed_data(VARIED)[0]:
            read(record)

    assert_no_leak(parse, calls=200)
