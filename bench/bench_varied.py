"""The parser on varied traffic (traffic.py: 1000 requests and 1000 responses of each
framing, no two alike), pipelined and one per feed_data call, against httptools with
minimal callbacks (the URL or status, a list of header pairs, body bytes into a list) and
httptools building the objects korvel hands out. Bodies are read through the payload
stream; the peers collect theirs. Also the memory of 1000 live request records, read as a
server reads them and as parsed."""

import gc
import sys
import tracemalloc

import httptools
from bench_parser import SameDataCollector
from common import compare, fmt_time, read_now, table, target
from traffic import requests, responses

from korvel import _ravelin
from korvel.brooklet import EMPTY_PAYLOAD, StreamReader
from korvel.quillet import HttpVersion10, HttpVersion11
from plurimap import CIPlurimap, CIPlurimapProxy

COUNT = 1000
REQUESTS = requests(COUNT)
REQUEST_BODY_BYTES = sum(len(r.partition(b"\r\n\r\n")[2]) for r in REQUESTS)
LENGTH_RESPONSES = responses(COUNT, chunked=False)
CHUNKED_RESPONSES = responses(COUNT, chunked=True)


class Protocol:
    """What a stream asks of its connection."""

    def pause_reading(self):
        pass

    def resume_reading(self):
        pass


PROTOCOL = Protocol()


# korvel

def korvel(parser, pieces, body_bytes, look_up=()):
    def run():
        p = parser(PROTOCOL, None, 2**16)
        got = body = 0
        for piece in pieces:
            messages, _, _ = p.feed_data(piece)
            for record, payload in messages:
                if look_up:
                    headers = record.headers
                    for name in look_up:
                        headers.get(name)
                body += len(read_now(payload))
            got += len(messages)
        assert got == COUNT and body == body_bytes
    return run


# What a server looks up in most heads.
LOOKED_UP = ("host", "cookie", "content-type")


# httptools, minimal callbacks

class MinimalRequests:
    __slots__ = ("parser", "url", "headers", "body", "messages")

    def __init__(self):
        self.messages = []
        self.parser = httptools.HttpRequestParser(self)

    def on_message_begin(self):
        self.url = b""
        self.headers = []
        self.body = []

    def on_url(self, url):
        self.url += url

    def on_header(self, name, value):
        self.headers.append((name, value))

    def on_body(self, body):
        self.body.append(body)

    def on_message_complete(self):
        self.messages.append((self.url, self.headers, self.body))


class MinimalResponses:
    __slots__ = ("parser", "headers", "body", "messages")

    def __init__(self):
        self.messages = []
        self.parser = httptools.HttpResponseParser(self)

    def on_message_begin(self):
        self.headers = []
        self.body = []

    def on_header(self, name, value):
        self.headers.append((name, value))

    def on_body(self, body):
        self.body.append(body)

    def on_message_complete(self):
        self.messages.append((self.parser.get_status_code(), self.headers, self.body))


# httptools building korvel's objects: records, mappings, URLs and a payload stream

class StreamedBody:
    """A body fed into a payload stream made with its first bytes, which replaces the
    message's EMPTY_PAYLOAD."""

    __slots__ = ()

    def on_body(self, body):
        if self.stream is None:
            self.stream = StreamReader(PROTOCOL, 2**16)
            self.records[-1] = (self.records[-1][0], self.stream)
        self.stream.feed_data(body)

    def on_message_complete(self):
        if self.stream is not None:
            self.stream.feed_eof()


class SameRequests(StreamedBody, SameDataCollector):
    __slots__ = ("stream",)

    def on_message_begin(self):
        super().on_message_begin()
        self.stream = None


class SameResponses(StreamedBody):
    __slots__ = ("parser", "reason", "headers", "raw", "stream", "records")

    def __init__(self):
        self.records = []
        self.parser = httptools.HttpResponseParser(self)

    def on_message_begin(self):
        self.headers = CIPlurimap()
        self.raw = []
        self.reason = b""
        self.stream = None

    def on_status(self, reason):
        self.reason += reason

    def on_header(self, name, value):
        self.raw.append((name, value))
        self.headers.add(name.decode("utf-8", "surrogateescape"), value.decode("utf-8", "surrogateescape"))

    def on_headers_complete(self):
        p = self.parser
        version = HttpVersion11 if p.get_http_version() == "1.1" else HttpVersion10
        chunked = any(n.lower() == b"transfer-encoding" for n, _ in self.raw)
        record = _ravelin.RawResponseMessage(
            version, p.get_status_code(), self.reason.decode("utf-8", "surrogateescape"),
            CIPlurimapProxy(self.headers), tuple(self.raw), not p.should_keep_alive(), None,
            p.should_upgrade(), chunked)
        self.records.append((record, EMPTY_PAYLOAD))


def httptools_minimal(kind, pieces, body_bytes):
    def run():
        c = kind()
        for piece in pieces:
            c.parser.feed_data(piece)
        assert len(c.messages) == COUNT
        assert sum(len(b) for m in c.messages for b in m[2]) == body_bytes
    return run


def httptools_same(kind, pieces, body_bytes):
    def run():
        c = kind()
        for piece in pieces:
            c.parser.feed_data(piece)
        assert len(c.records) == COUNT
        assert sum(len(read_now(payload)) for _, payload in c.records) == body_bytes
    return run


def live_records_memory():
    """Bytes per live request record (with its headers, raw pairs, URL and payload) for 1000
    varied requests parsed pipelined, against what the minimal peer keeps."""
    def held(make):
        gc.collect()
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        kept = make()
        after = tracemalloc.get_traced_memory()[0]
        tracemalloc.stop()
        del kept
        return (after - before) / COUNT

    def korvel(read=True):
        messages, _, _ = _ravelin.HttpRequestParser(PROTOCOL, None, 2**16).feed_data(b"".join(REQUESTS))
        if read:
            for record, _ in messages:  # what a server reads of each
                record.headers, record.raw_headers, record.url
        return messages

    def minimal():
        c = MinimalRequests()
        c.parser.feed_data(b"".join(REQUESTS))
        return c.messages

    return held(korvel), held(lambda: korvel(read=False)), held(minimal)


def main():
    cases = [
        ("requests", REQUESTS, REQUEST_BODY_BYTES, _ravelin.HttpRequestParser, MinimalRequests,
         SameRequests),
        ("responses, Content-Length", [w for w, _ in LENGTH_RESPONSES],
         sum(len(b) for _, b in LENGTH_RESPONSES), _ravelin.HttpResponseParser, MinimalResponses,
         SameResponses),
        ("responses, chunked", [w for w, _ in CHUNKED_RESPONSES],
         sum(len(b) for _, b in CHUNKED_RESPONSES), _ravelin.HttpResponseParser, MinimalResponses,
         SameResponses),
    ]
    ratios = {}
    for name, messages, body_bytes, parser, minimal, same in cases:
        for mode, pieces in (("pipelined", [b"".join(messages)]), ("one per feed", messages)):
            times = compare({"korvel": korvel(parser, pieces, body_bytes),
                             "httptools minimal": httptools_minimal(minimal, pieces, body_bytes),
                             "httptools, same objects": httptools_same(same, pieces, body_bytes)},
                            repeat=15)
            table(f"{COUNT} varied {name}, {mode} (medians per message)",
                  ["parser", "per message", "peer / korvel"],
                  [[k, fmt_time(v / COUNT), f"{v / times['korvel']:.2f}x"] for k, v in times.items()])
            ratios[name, mode] = times["httptools minimal"] / times["korvel"]
    # Reported, not a target: a record makes its mapping when first read, so a server that
    # reads its heads pays for that; the peers' work is the same as above.
    times = compare({"korvel": korvel(_ravelin.HttpRequestParser, REQUESTS, REQUEST_BODY_BYTES,
                                      LOOKED_UP),
                     "httptools minimal": httptools_minimal(MinimalRequests, REQUESTS,
                                                            REQUEST_BODY_BYTES),
                     "httptools, same objects": httptools_same(SameRequests, REQUESTS,
                                                               REQUEST_BODY_BYTES)},
                    repeat=15)
    table(f"{COUNT} varied requests, one per feed, korvel's records read as a server reads them "
          f"(the mapping, {len(LOOKED_UP)} headers looked up; medians per message)",
          ["parser", "per message", "peer / korvel"],
          [[k, fmt_time(v / COUNT), f"{v / times['korvel']:.2f}x"] for k, v in times.items()])
    target("varied requests, pipelined, vs httptools minimal", ratios["requests", "pipelined"], 1.0)
    target("varied requests, one per feed, vs httptools minimal", ratios["requests", "one per feed"], 1.5)
    ours, unread, theirs = live_records_memory()
    print(f"1000 live varied request records: {ours:.0f} bytes each with headers, raw pairs and "
          f"URL read, {unread:.0f} as parsed; httptools minimal's objects {theirs:.0f} bytes each "
          f"({ours / theirs:.2f}x and {unread / theirs:.2f}x)")


if __name__ == "__main__":
    sys.exit(main())
