"""Properties over many inputs: however the bytes are split the parser reports the same
messages, headers, bodies and payload calls; arbitrary bytes never crash it and raise only
the package's parse errors or what the URL class raises; nothing leaks."""

import gzip

import pytest
from hypothesis import given, strategies as st

from korvel import wirefaults
from leakcheck import assert_no_leak, raises_each_time, requires_block_count
from parser_support import MESSAGES, PARSERS, recording, request_parser, response_parser

# A message after which llhttp ignores the rest of the input may only come last.
CLOSING = {"get_http10", "response_until_eof", "response_http10"}


def names_of(kind):
    return sorted(n for n, (k, _, _) in MESSAGES.items() if k == kind and n not in CLOSING)


@st.composite
def conversations(draw):
    """(kind, parser options, bytes) of one or more messages of one connection."""
    kind = draw(st.sampled_from(["request", "response"]))
    names = draw(st.lists(st.sampled_from(names_of(kind)), min_size=1, max_size=3))
    closing = [n for n in sorted(CLOSING) if MESSAGES[n][0] == kind]
    if draw(st.booleans()):
        names.append(draw(st.sampled_from(closing)))
    options = {}
    for name in names:
        options.update({k: int(v) for k, v in MESSAGES[name][1].items()})
    return kind, options, b"".join(MESSAGES[n][2] for n in names)


def describe(record):
    fields = {f: getattr(record, f) for f in ("version", "headers", "raw_headers", "should_close",
                                              "compression", "upgrade", "chunked")}
    fields["headers"] = list(record.headers.items())  # taken after the end: trailers included
    if hasattr(record, "url"):
        fields.update(method=record.method, path=record.path, url=str(record.url))
    else:
        fields.update(code=record.code, reason=record.reason)
    return fields


def observe(kind, options, data, cuts, pieces=(bytes,)):
    """Feeds `data` cut at `cuts`, the pieces made by the types in `pieces` in turn, then ends
    the input; returns what the package saw."""
    bounds = [0, *cuts, len(data)]
    with recording() as rec:
        p = PARSERS[kind](**options)
        pairs, flags = [], []
        for start, end in zip(bounds, bounds[1:]):
            piece = pieces[len(flags) % len(pieces)](data[start:end])
            messages, upgraded, tail = p.feed_data(piece)
            pairs.extend(messages)
            flags.append((upgraded, tail))
        p.feed_eof()
        streams = sorted({who for who, _, _ in rec.log})
        payload = {who: (rec.body(who), [c for c in rec.calls(who) if c[0] not in ("feed_data", "__init__")])
                   for who in streams}
    assert all(f == (False, b"") for f in flags)
    return [describe(r) for r, _ in pairs], payload


@given(conversations(), st.data())
def test_any_split_gives_the_same_messages_and_payload_calls(conversation, data):
    kind, options, raw = conversation
    whole = observe(kind, options, raw, [])
    assert whole[0], "the corpus messages all complete"
    cuts = data.draw(st.lists(st.integers(0, len(raw)), max_size=12).map(sorted))
    assert observe(kind, options, raw, cuts) == whole
    # A bytes piece is read in place while it is parsed, other buffers are copied from; a
    # text may begin in a piece of one kind and end in one of another.
    kinds = data.draw(st.lists(st.sampled_from([bytes, bytearray, memoryview]), min_size=1, max_size=4))
    assert observe(kind, options, raw, cuts, kinds) == whole


@pytest.mark.parametrize("name", sorted(MESSAGES))
def test_byte_by_byte_gives_the_same_messages_and_payload_calls(name):
    kind, options, raw = MESSAGES[name]
    options = {k: int(v) for k, v in options.items()}
    assert observe(kind, options, raw, range(1, len(raw))) == observe(kind, options, raw, [])


def test_a_compressed_chunked_body_decodes_the_same_in_any_pieces():
    body = b"zipped and chunked " * 40
    packed = gzip.compress(body)
    chunks = b"".join(b"%x\r\n%s\r\n" % (len(packed[i:i + 100]), packed[i:i + 100]) for i in range(0, len(packed), 100))
    raw = b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks + b"0\r\n\r\n"
    whole = observe("response", {}, raw, [])
    assert whole[1]["s0"][0] == body
    assert observe("response", {}, raw, range(1, len(raw), 7)) == whole


# Parse errors of the package, and what tessel's URL raises for targets it refuses.
ALLOWED = (wirefaults.BadHttpMessage, ValueError)


def parse_anything(kind, data, cuts):
    p = PARSERS[kind]()
    bounds = [0, *cuts, len(data)]
    try:
        for start, end in zip(bounds, bounds[1:]):
            p.feed_data(data[start:end])
        p.feed_eof()
    except ALLOWED:
        pass


@given(st.sampled_from(["request", "response"]), st.binary(max_size=300),
       st.lists(st.integers(0, 300), max_size=4).map(sorted))
def test_random_bytes_raise_only_parse_errors(kind, data, cuts):
    parse_anything(kind, data, [c for c in cuts if c <= len(data)])


@st.composite
def mutated(draw):
    name = draw(st.sampled_from(sorted(MESSAGES)))
    kind, _, raw = MESSAGES[name]
    raw = bytearray(raw)
    for _ in range(draw(st.integers(1, 4))):
        at = draw(st.integers(0, len(raw)))
        action = draw(st.sampled_from(["flip", "insert", "delete"]))
        byte = draw(st.sampled_from([0, 9, 10, 13, 32, 35, 47, 58, 63, 127, 255]) | st.integers(0, 255))
        if action == "insert" or at == len(raw):
            raw[at:at] = bytes([byte])
        elif action == "flip":
            raw[at] = byte
        else:
            del raw[at]
    return kind, bytes(raw)


@given(mutated(), st.lists(st.integers(0, 600), max_size=4).map(sorted))
def test_mutated_messages_raise_only_parse_errors(case, cuts):
    kind, data = case
    parse_anything(kind, data, [c for c in cuts if c <= len(data)])


# --- leaks --------------------------------------------------------------------------

CORPUS = [(PARSERS[k], {o: int(v) for o, v in opts.items()}, raw) for k, opts, raw in MESSAGES.values()]


@requires_block_count
def test_successful_parses_leak_nothing():
    def parse_all():
        for make, options, raw in CORPUS:
            p = make(**options)
            p.feed_data(raw[:17])
            p.feed_data(raw[17:])
            p.feed_eof()

    assert_no_leak(parse_all, calls=300)


FAILING = [
    (request_parser, {}, b"G@T / HTTP/1.1\r\n\r\n"),
    (request_parser, {"max_line_size": 4}, b"GET /abcdef HTTP/1.1\r\n"),
    (request_parser, {"max_headers": 1}, b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n"),
    (request_parser, {}, b"GET / HTTP/1.1\r\nSec-WebSocket-Key1: 1\r\n\r\n"),
    (response_parser, {}, b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"),
    (response_parser, {}, b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"),
]


@requires_block_count
@pytest.mark.parametrize("make, options, data", FAILING)
def test_failing_parses_leak_nothing(make, options, data):
    def parse():
        p = make(**options)
        p.feed_data(data)
        p.feed_data(data)  # the failed state raises again
        p.feed_eof()

    assert_no_leak(raises_each_time(wirefaults.BadHttpMessage, parse), calls=500)
