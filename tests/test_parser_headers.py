"""Start line and header collection: the size limits, the header count, known header
names, decoding, raw pairs and the Content-Encoding value."""

import gc
import subprocess
import sys
import textwrap

import pytest

from korvel import brooklet, fieldnames, wirefaults
from parser_support import feed, heads_added_line_by_line, one, request_parser, response_parser

LONG = 8190


def request_line(target):
    return b"GET /" + target + b" HTTP/1.1\r\n"


def status_line(reason):
    return b"HTTP/1.1 200 " + reason + b"\r\n"


# (parser, pieces of the head, error arguments or None). The limit counts the whole start
# line collected so far, however the client splits it.
START_LINES = [
    (request_parser, [request_line(b"a" * (LONG - 1))], None),
    (request_parser, [request_line(b"a" * LONG)], ("Status line is too long", LONG, LONG + 1)),
    (request_parser, [b"GET /" + b"a" * 5000, b"a" * 3189 + b" HTTP/1.1\r\n"], None),
    (request_parser, [b"GET /" + b"a" * 5000, b"a" * 3190 + b" HTTP/1.1\r\n"],
     ("Status line is too long", LONG, LONG + 1)),
    (request_parser, [b"GET /" + b"a" * 4000, b"a" * 4000, b"a" * 4000],
     ("Status line is too long", LONG, 12001)),
    (response_parser, [status_line(b"r" * LONG)], None),
    (response_parser, [status_line(b"r" * (LONG + 1))], ("Status line is too long", LONG, LONG + 1)),
    (response_parser, [b"HTTP/1.1 200 " + b"r" * 8000, b"r" * 191 + b"\r\n"],
     ("Status line is too long", LONG, LONG + 1)),
]


@pytest.mark.parametrize("make, pieces, error", START_LINES)
def test_start_line_limit(make, pieces, error):
    p = make()
    pieces = [*pieces, b"Content-Length: 0\r\n\r\n"]
    if error is None:
        assert len(feed(p, *pieces)) == 1
        return
    with pytest.raises(wirefaults.LineTooLong) as info:
        feed(p, *pieces)
    assert type(info.value) is wirefaults.LineTooLong and info.value.args == error


NAME = b"X-" + b"n" * (LONG - 2)

# (header lines in pieces, error arguments or None)
FIELDS = [
    ([b"X: " + b"v" * LONG + b"\r\n"], None),
    ([b"X: " + b"v" * (LONG + 1) + b"\r\n"], ("Header value is too long", LONG, LONG + 1)),
    ([b"X: " + b"v" * 4000, b"v" * 4000, b"v" * 191 + b"\r\n"], ("Header value is too long", LONG, LONG + 1)),
    ([b"X: " + b"v" * 4000, b"v" * 4190 + b"\r\n"], None),
    ([NAME + b": 1\r\n", NAME[:-1] + b"m: 2\r\n"], None),
    ([NAME + b"n: 1\r\n"], ("Header name is too long", LONG, LONG + 1)),
    ([NAME[:4000], NAME[4000:] + b"n: 1\r\n"], ("Header name is too long", LONG, LONG + 1)),
    ([NAME[:4000], NAME[4000:] + b": 1\r\n"], None),
]


@pytest.mark.parametrize("make", [request_parser, response_parser])
@pytest.mark.parametrize("pieces, error", FIELDS)
def test_header_name_and_value_limits(make, pieces, error):
    start = request_line(b"") if make is request_parser else status_line(b"OK")
    pieces = [start, *pieces, b"\r\n"]
    p = make()
    if error is None:
        (record, _), = feed(p, *pieces)
        assert b"".join(pieces).count(b"\r\n") - 2 == len(record.raw_headers)
        return
    with pytest.raises(wirefaults.LineTooLong) as info:
        feed(p, *pieces)
    assert info.value.args == error


def test_limits_are_constructor_arguments():
    p = request_parser(max_line_size=4, max_field_size=3)
    assert len(feed(p, b"GET /abc HTTP/1.1\r\nabc: xyz\r\n\r\n")) == 1
    with pytest.raises(wirefaults.LineTooLong) as info:
        feed(p, b"GET /abc HTTP/1.1\r\nabcd: x\r\n\r\n")
    assert info.value.args == ("Header name is too long", 3, 4)


CHUNKED = (b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"1\r\nx\r\n0\r\nT1: 1\r\nT2: 2\r\n\r\n")


@pytest.mark.parametrize("data, max_headers, ok", [
    (b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 3, True),
    (b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", 2, False),
    (b"GET / HTTP/1.1\r\nA: 1\r\nA: \r\nA:\r\n\r\n", 2, False),
    (b"GET / HTTP/1.1\r\n\r\n", 0, True),
    (b"GET / HTTP/1.1\r\nA: 1\r\n\r\n", 0, False),
    (CHUNKED, 4, True),
    (CHUNKED, 3, False),  # trailer lines count with the head's
    (b"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n" * 3, 2, True),  # per message
])
def test_header_count_limit(data, max_headers, ok):
    p = request_parser(max_headers=max_headers)
    if ok:
        assert feed(p, data)
        return
    with pytest.raises(wirefaults.BadHttpMessage) as info:
        feed(p, data)
    assert type(info.value) is wirefaults.BadHttpMessage and info.value.args == ("Too many headers",)


HEAD = (b"GET / HTTP/1.1\r\ncontent-TYPE: text/plain\r\nX-Custom: \xff\xfeok\r\nEmpty:\r\n"
        b"Via: a\r\nvia: b\r\nContent_Length: 3\r\n\r\n")


def test_headers_names_values_and_raw_pairs():
    record, _ = one(request_parser(), HEAD)
    assert list(record.headers.items()) == [
        ("Content-Type", "text/plain"), ("X-Custom", "\udcff\udcfeok"), ("Empty", ""),
        ("Via", "a"), ("Via", "b"), ("Content_Length", "3")]
    assert record.raw_headers == (
        (b"content-TYPE", b"text/plain"), (b"X-Custom", b"\xff\xfeok"), (b"Empty", b""),
        (b"Via", b"a"), (b"via", b"b"), (b"Content_Length", b"3"))
    keys = list(record.headers.keys())
    assert keys[0] is fieldnames.CONTENT_TYPE
    assert keys[3] is fieldnames.VIA and keys[4] is fieldnames.VIA
    assert type(keys[1]) is str and type(keys[5]) is str


def test_known_names_are_the_same_objects_in_every_message():
    p = request_parser()
    (a, _), (b, _) = feed(p, HEAD + HEAD.replace(b"content-TYPE", b"CONTENT-type"))
    assert list(a.headers)[0] is list(b.headers)[0] is fieldnames.CONTENT_TYPE


def test_repeated_lines_may_share_objects_but_every_message_keeps_its_own_bytes():
    # Lines that come again with each request may be given the objects made last time;
    # whatever differs (letter case, one byte, a value past the size kept) must not.
    long = b"v" * 300
    heads = [(b"Host", b"a"), (b"host", b"a"), (b"Host", b"b"), (b"Host", b"a"), (b"Host", b""),
             (b"Host", long), (b"Host", long + b"w"), (b"Host", long), (b"X-Y", b"a"), (b"x-y", b"a")]
    p = request_parser()
    got = feed(p, b"".join(b"GET / HTTP/1.1\r\n%s: %s\r\n\r\n" % line for line in heads))
    assert [record.raw_headers for record, _ in got] == [(line,) for line in heads]
    assert [list(record.headers.items()) for record, _ in got] == [
        [("Host" if name.lower() == b"host" else name.decode(), value.decode())] for name, value in heads]
    for record, _ in got:
        (raw_name, raw_value), = record.raw_headers
        assert type(raw_name) is bytes and type(raw_value) is bytes


def test_a_head_repeated_in_part_keeps_its_own_lines():
    # A head as the previous one may be given its pairs; one that differs at any place,
    # has a line more or fewer, or holds a line past the shared ones must not be.
    base = [(b"Host", b"a"), (b"Accept", b"*/*"), (b"Cookie", b"c=1")]
    heads = [base, base, base[:2], base, base + [(b"Via", b"x")], base,
             [(b"Accept", b"*/*"), (b"Host", b"a"), (b"Cookie", b"c=1")], base,
             [(b"Host", b"a"), (b"Accept", b"*/*"), (b"Cookie", b"c=2")], base,
             [(b"Host", b"a"), (b"X-Own", b"1"), (b"Cookie", b"c=1")], base, base, []]
    p = request_parser()
    wire = b"".join(b"GET / HTTP/1.1\r\n" + b"".join(b"%s: %s\r\n" % line for line in head) + b"\r\n"
                    for head in heads)
    got = [record for record, _ in feed(p, wire)]
    assert [record.raw_headers for record in got] == [tuple(head) for head in heads]
    assert [list(record.headers.items()) for record in got] == [
        [(name.decode(), value.decode()) for name, value in head] for head in heads]
    # and the same split into one read per byte
    pieces = [wire[i:i + 1] for i in range(len(wire))]
    assert [r.raw_headers for r, _ in feed(request_parser(), *pieces)] == [tuple(h) for h in heads]


@pytest.mark.parametrize("at", range(16, len(HEAD) - 2))
def test_a_head_split_anywhere_gives_the_same_headers(at):
    whole, _ = one(request_parser(), HEAD)
    (split, _), = feed(request_parser(), HEAD[:at], HEAD[at:])
    assert list(split.headers.items()) == list(whole.headers.items())
    assert split.raw_headers == whole.raw_headers


def test_a_buffer_changed_while_it_is_parsed_leaves_the_header_as_received(monkeypatch):
    # The last trailer is still pending when the body stream hears of the chunk's end, and code
    # it runs may change a piece that is not a bytes object: the header is what was received.
    wire = bytearray(b"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: kept\r\n\r\n")
    at = wire.index(b"kept")
    original = brooklet.StreamReader.end_http_chunk_receiving

    def scribble(self):
        wire[at:at + 4] = b"LOST"
        return original(self)

    monkeypatch.setattr(brooklet.StreamReader, "end_http_chunk_receiving", scribble)
    record, _ = one(request_parser(), wire)
    assert wire[at:at + 4] == b"LOST"
    assert record.headers.getall("X-Trailer") == ["kept"]


OUT_OF_MEMORY_PENDING = textwrap.dedent(
    """
    import _testcapi
    from korvel._ravelin import HttpRequestParser

    # The piece ends inside a value: the name and the value so far are kept for the next one.
    for k in range(80):
        p = HttpRequestParser(None, None, 2**16)
        _testcapi.set_nomemory(k, k + 1)
        try:
            p.feed_data(b"GET / HTTP/1.1\\r\\nHost: a\\r\\nX-Long-Name: val")
            failed = False
        except MemoryError:
            failed = True
        finally:
            _testcapi.remove_mem_hooks()
        try:
            messages, _, _ = p.feed_data(b"ue\\r\\n\\r\\n")
        except Exception as exc:
            assert failed, (k, exc)
            continue
        assert not failed, (k, messages)
        (record, _), = messages
        assert record.raw_headers == ((b"Host", b"a"), (b"X-Long-Name", b"value")), (k, record)
    """
)


def test_out_of_memory_keeping_a_pending_header_fails_the_parser():
    # A header cut short by a failed copy must never complete as another header.
    pytest.importorskip("_testcapi")
    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_PENDING], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("lines, compression", [
    (b"content-encoding: GZIP\r\n", "gzip"),
    (b"Content-ENCODING: gzip\r\n", "gzip"),
    (b"Content-Encoding: DeFlate\r\n", "deflate"),
    (b"Content-Encoding: br\r\n", "br"),
    (b"Content-Encoding: br\r\nContent-Encoding: gzip\r\n", "gzip"),
    (b"Content-Encoding: gzip, br\r\n", None),
    (b"Content-Encoding: x-gzip\r\n", None),
    (b"Content-Encoding: identity\r\n", None),
    (b"Content-Encoding: gzip \r\n", None),
    (b"X-Content-Encoding: gzip\r\n", None),
])
def test_content_encoding_sets_the_compression(lines, compression):
    p = request_parser(auto_decompress=False)
    record, _ = one(p, b"GET / HTTP/1.1\r\n" + lines + b"\r\n")
    assert record.compression == compression
    # consumed by its own head: the next message starts without it
    record, _ = one(p, b"GET / HTTP/1.1\r\n\r\n")
    assert record.compression is None


def pairs_list(parser):
    """The parser's list of the current message's pairs, which its traverse shows."""
    lists = [o for o in gc.get_referents(parser)
             if type(o) is list and o and type(o[0]) is tuple and type(o[0][0]) is bytes]
    assert len(lists) == 1, lists
    return lists[0]


@pytest.mark.parametrize("first, pairs", [
    (b"GET /1 HTTP/1.1\r\nHost: a\r\nX-One: 1\r\n\r\n", [(b"Host", b"a"), (b"X-One", b"1")]),
    # The trailer goes to the list after the head's tuple was made.
    (b"POST /1 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: t\r\n\r\n",
     [(b"Transfer-Encoding", b"chunked"), (b"X-Trailer", b"t")]),
])
def test_a_pairs_list_held_elsewhere_is_left_as_it_is(first, pairs):
    p = request_parser()
    with heads_added_line_by_line():
        feed(p, first)
        held = pairs_list(p)
        assert held == pairs
        (record, _), = feed(p, b"GET /2 HTTP/1.1\r\nHost: b\r\n\r\n")
        assert record.raw_headers == ((b"Host", b"b"),)
        assert held == pairs and pairs_list(p) is not held


AUTHORIZATION = b"GET / HTTP/1.1\r\nAuthorization: Bearer " + b"t" * 200 + b"\r\nHost: a\r\n\r\n"


def test_repeated_lines_share_their_objects_within_one_parser_only():
    p, q = request_parser(), request_parser()
    (first, _), (again, _) = feed(p, AUTHORIZATION * 2)
    (other, _), = feed(q, AUTHORIZATION)
    assert again.raw_headers[0][1] is first.raw_headers[0][1]
    assert again.headers["Authorization"] is first.headers["Authorization"]
    assert other.raw_headers[0][1] is not first.raw_headers[0][1]
    assert other.headers["Authorization"] is not first.headers["Authorization"]


def test_the_objects_kept_for_repeated_lines_go_with_their_parser():
    p = request_parser()
    (record, _), = feed(p, AUTHORIZATION)
    raw, value = record.raw_headers[0][1], record.headers["Authorization"]
    del record
    # Besides ours and the call's own: the parser's table (and its last head's pairs).
    assert sys.getrefcount(raw) > 2 and sys.getrefcount(value) > 2
    del p
    assert sys.getrefcount(raw) == 2 and sys.getrefcount(value) == 2


def test_every_known_name_a_connection_uses_keeps_its_objects():
    # More known names than the table first makes room for.
    names = sorted({v for k, v in vars(fieldnames).items() if k.isupper() and isinstance(v, str)})
    names = [n for n in names if n.lower() not in ("content-length", "transfer-encoding", "upgrade",
                                                   "connection", "expect", "sec-websocket-key1",
                                                   "content-encoding")]
    assert len(names) > 40
    head = b"GET / HTTP/1.1\r\n" + b"".join(f"{n}: v-{n}\r\n".encode() for n in names) + b"\r\n"
    (first, _), (again, _) = feed(request_parser(max_headers=200), head * 2)
    assert len(first.raw_headers) == len(names)
    for (_, a), (_, b) in zip(first.raw_headers, again.raw_headers):
        assert a is b
    assert all(again.headers[n] is first.headers[n] for n in names)
