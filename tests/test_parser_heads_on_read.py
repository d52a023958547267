"""A parsed head keeps its lines, and its record makes the pairs tuple and the mapping from
them when raw_headers or headers is first read. Whatever is read, in whatever order and
whenever (after the parser went on or was freed, during a collection, through repr,
_replace or pickling), the record holds what adding each line to the mapping as it came
gives, and once read a field stays the same object."""

import contextlib
import gc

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


# --- leaks ------------------------------------------------------------------------------

VARIED = b"".join(head([("Host", f"h{i % 3}"), ("Cookie", f"s={i}"), (f"X-{i % 5}", "v" * i),
                        ("Accept", "*/*")], f"/{i}") for i in range(20))


@requires_block_count
@pytest.mark.parametrize("read", [lambda r: None, lambda r: r.headers, lambda r: r.raw_headers,
                                  lambda r: (r.headers, r.raw_headers), repr],
                         ids=["nothing", "headers", "raw_headers", "both", "repr"])
def test_heads_read_or_not_leak_nothing(read):
    def parse():
        for record, _ in request_parser().feed_data(VARIED)[0]:
            read(record)

    assert_no_leak(parse, calls=200)
