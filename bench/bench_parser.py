"""The HTTP parser: pipelined requests end to end against httptools and h11, the parser's
own cost against a raw llhttp loop in C, and body throughput against copying in Python."""

import cProfile
import os
import pathlib
import pstats
import statistics
import subprocess
import sys
import tempfile

from common import BROWSER_GET, compare, fmt_time, table, target

import h11
import httptools

from korvel import _ravelin, fieldnames
from korvel.brooklet import EMPTY_PAYLOAD
from korvel.quillet import HttpVersion10, HttpVersion11
from plurimap import CIPlurimap, CIPlurimapProxy
from tessel import URL

# Known header names by their lower-cased bytes, as the native parser interns them.
FIND_NAME = {getattr(fieldnames, n).lower().encode(): getattr(fieldnames, n) for n in fieldnames.__all__}

REQUEST = BROWSER_GET
COPIES = 1000
PIPELINED = REQUEST * COPIES


def distinct(i):
    """REQUEST with every header value made its own by a number: no line repeats."""
    head, *lines = REQUEST[:-4].split(b"\r\n")
    return b"\r\n".join([head] + [b"%s%d" % (line, i) for line in lines]) + b"\r\n\r\n"


# The same requests with no header line repeated: the parser shares the objects of a line
# a connection sends again, which these never do.
PIPELINED_DISTINCT = b"".join(distinct(i) for i in range(COPIES))


def korvel_parse(data=PIPELINED):
    messages, _, _ = _ravelin.HttpRequestParser(None, None, 2**16).feed_data(data)
    assert len(messages) == COPIES
    return messages


class Collector:
    """httptools with Python callbacks collecting what korvel's record holds."""

    __slots__ = ("parser", "url", "headers", "records")

    def __init__(self):
        self.records = []
        self.parser = httptools.HttpRequestParser(self)

    def on_message_begin(self):
        self.headers = []
        self.url = b""

    def on_url(self, url):
        self.url += url

    def on_header(self, name, value):
        self.headers.append((name, value))

    def on_headers_complete(self):
        p = self.parser
        self.records.append((p.get_method(), self.url, p.get_http_version(), self.headers,
                             not p.should_keep_alive(), p.should_upgrade()))


def httptools_parse(data=PIPELINED):
    c = Collector()
    c.parser.feed_data(data)
    assert len(c.records) == COPIES


class SameDataCollector:
    """httptools with Python callbacks producing what korvel hands out: decoded target and
    values, the case-insensitive mapping and its view, raw pairs, a URL and a record, with
    the package's own service layers."""

    __slots__ = ("parser", "url", "headers", "raw", "records")

    def __init__(self):
        self.records = []
        self.parser = httptools.HttpRequestParser(self)

    def on_message_begin(self):
        self.headers = CIPlurimap()
        self.raw = []
        self.url = b""

    def on_url(self, url):
        self.url += url

    def on_header(self, name, value):
        self.raw.append((name, value))
        text = FIND_NAME.get(name.lower())
        self.headers.add(text if text is not None else name.decode("utf-8", "surrogateescape"),
                         value.decode("utf-8", "surrogateescape"))

    def on_headers_complete(self):
        p = self.parser
        target = self.url.decode("utf-8", "surrogateescape")
        path, _, query = target.partition("?")
        query, _, fragment = query.partition("#")
        url = URL.build(path=path, query_string=query, fragment=fragment, encoded=True)
        headers = CIPlurimapProxy(self.headers)
        version = HttpVersion11 if p.get_http_version() == "1.1" else HttpVersion10
        record = _ravelin.RawRequestMessage(
            p.get_method().decode(), target, version, headers, tuple(self.raw),
            not p.should_keep_alive(), None, p.should_upgrade(), False, url)
        self.records.append((record, EMPTY_PAYLOAD))


def httptools_same_data_parse(data=PIPELINED):
    c = SameDataCollector()
    c.parser.feed_data(data)
    assert len(c.records) == COPIES


def korvel_one_per_feed():
    p = _ravelin.HttpRequestParser(None, None, 2**16)
    got = 0
    for _ in range(COPIES):
        got += len(p.feed_data(REQUEST)[0])
    assert got == COPIES


def httptools_one_per_feed(collector):
    def parse():
        c = collector()
        for _ in range(COPIES):
            c.parser.feed_data(REQUEST)
        assert len(c.records) == COPIES

    return parse


def h11_parse():
    # An h11 server waits for its response before it reads the next pipelined request.
    conn = h11.Connection(h11.SERVER)
    conn.receive_data(PIPELINED)
    requests = 0
    while True:
        event = conn.next_event()
        if event is h11.NEED_DATA:
            break
        if type(event) is h11.Request:
            requests += 1
        elif type(event) is h11.EndOfMessage:
            conn.send(h11.Response(status_code=204, headers=[]))
            conn.send(h11.EndOfMessage())
            conn.start_next_cycle()
    assert requests == COPIES


def where_time_goes():
    """cProfile split of one korvel parse: the parser (feed_data's own time, llhttp
    included) against the service-layer calls it makes."""
    prof = cProfile.Profile()
    prof.enable()
    for _ in range(20):
        korvel_parse()
    prof.disable()
    stats = pstats.Stats(prof).stats
    total = sum(tt for (_, _, _), (_, _, tt, _, _) in stats.items())
    rows = []
    for (file, line, func), (cc, nc, tt, ct, _) in sorted(stats.items(), key=lambda kv: -kv[1][2])[:8]:
        where = func if file == "~" else f"{pathlib.Path(file).parent.name}/{pathlib.Path(file).name}:{func}"
        rows.append([where, str(nc // 20), f"{100 * tt / total:.1f}%"])
    table("where a korvel parse spends its time (cProfile, own time; profiling inflates Python calls)",
          ["function", "calls/parse", "share"], rows)


# --- the parser's own cost ------------------------------------------------------------

STAND_INS = r'''
import sys, types

def module(name, **attrs):
    m = types.ModuleType(name)
    m.__dict__.update(attrs)
    sys.modules[name] = m
    return m

class CIPlurimap(dict):
    add = dict.setdefault              # a vectorcall C method: no Python frame per header

class URL:
    build = staticmethod(dict)         # URL.build(**parts) -> dict, in C

Empty = types.SimpleNamespace
empty = Empty(feed_eof=int, feed_data=max, begin_http_chunk_receiving=int,
              end_http_chunk_receiving=int, set_exception=id)
module("plurimap", CIPlurimap=CIPlurimap, CIPlurimapProxy=types.MappingProxyType, istr=str)
module("tessel", URL=URL)
import korvel
from korvel import fieldnames            # its constants are plain str with istr = str
errors = {n: type(n, (Exception,), {}) for n in (
    "BadHttpMessage", "BadStatusLine", "ContentLengthError", "InvalidHeader", "InvalidURLError",
    "LineTooLong", "PayloadEncodingError", "TransferEncodingError", "UnsupportedTransferCoding")}
for name, attrs in {"wirefaults": errors, "ravelin": {"DeflateBuffer": Empty},
                    "quillet": {"HttpVersion": tuple, "HttpVersion10": (1, 0), "HttpVersion11": (1, 1)},
                    "brooklet": {"StreamReader": Empty, "EMPTY_PAYLOAD": empty}}.items():
    setattr(korvel, name, module("korvel." + name, **attrs))
'''

# argv: copies, then "stand-ins" or "services"; prints the median seconds per request.
OWN_COST = r'''
import statistics, sys, timeit
if sys.argv[2] == "stand-ins":
    exec(STAND_INS)
from korvel import _ravelin, fieldnames
from korvel.brooklet import EMPTY_PAYLOAD
from korvel.quillet import HttpVersion10, HttpVersion11
from plurimap import CIPlurimap, CIPlurimapProxy
from tessel import URL

# Known header names by their lower-cased bytes, as the native parser interns them.
FIND_NAME = {getattr(fieldnames, n).lower().encode(): getattr(fieldnames, n) for n in fieldnames.__all__}
data = sys.stdin.buffer.read()
copies = int(sys.argv[1])
def parse():
    messages, _, _ = _ravelin.HttpRequestParser(None, None, 65536).feed_data(data)
    assert len(messages) == copies
runs = timeit.Timer(parse).repeat(repeat=7, number=20)
print(statistics.median(runs) / 20 / copies)
'''.replace("STAND_INS", repr(STAND_INS))


RAW_LLHTTP = r'''
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include "llhttp.h"

static int span(llhttp_t *p, const char *at, size_t n) { (void)p; (void)at; (void)n; return 0; }
static int event(llhttp_t *p) { (void)p; return 0; }
static int cmp(const void *a, const void *b) {
    double x = *(const double *)a, y = *(const double *)b;
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    int copies = atoi(argv[1]);
    static char data[1 << 20];
    size_t len = fread(data, 1, sizeof data, stdin);
    llhttp_settings_t s;
    llhttp_settings_init(&s);
    s.on_message_begin = event; s.on_url = span; s.on_status = span;
    s.on_header_field = span; s.on_header_value = span; s.on_headers_complete = event;
    s.on_body = span; s.on_message_complete = event; s.on_chunk_header = event;
    s.on_chunk_complete = event;
    double runs[21];
    for (int r = 0; r < 21; r++) {
        struct timespec t0, t1;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (int i = 0; i < 200; i++) {
            llhttp_t p;
            llhttp_init(&p, HTTP_REQUEST, &s);
            if (llhttp_execute(&p, data, len) != HPE_OK) return 1;
        }
        clock_gettime(CLOCK_MONOTONIC, &t1);
        runs[r] = ((t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) * 1e-9) / 200 / copies;
    }
    qsort(runs, 21, sizeof runs[0], cmp);
    printf("%.12f\n", runs[10]);
    return 0;
}
'''


def own_cost(rounds=7):
    """Medians per request of the raw llhttp loop, the parser with stand-ins and the parser
    with the package's service layers, the three programs run in turn so that changing
    load on the machine falls on all of them alike."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp, "raw.c")
        src.write_text(RAW_LLHTTP)
        exe = pathlib.Path(tmp, "raw")
        llhttp = [f"/usr/share/llhttp/{n}.c" for n in ("api", "http", "llhttp")]
        # -O3 as the module's own build of llhttp
        subprocess.run(["gcc", "-O3", "-w", "-I/usr/share/include/llhttp", str(src), *llhttp,
                        "-o", str(exe)], check=True)
        programs = {"raw": [str(exe), str(COPIES)],
                    "stand-ins": [sys.executable, "-c", OWN_COST, str(COPIES), "stand-ins"],
                    "services": [sys.executable, "-c", OWN_COST, str(COPIES), "services"]}
        runs = {name: [] for name in programs}
        for _ in range(rounds):
            for name, argv in programs.items():
                out = subprocess.run(argv, input=PIPELINED, capture_output=True, check=True).stdout
                runs[name].append(float(out))
    return {name: statistics.median(values) for name, values in runs.items()}


# --- bodies ---------------------------------------------------------------------------

MIB = 1 << 20
PIECE = 64 * 1024
BODY = os.urandom(MIB)


def pieces(data):
    return [data[i:i + PIECE] for i in range(0, len(data), PIECE)]


LENGTH_INPUT = pieces(b"POST /upload HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % MIB + BODY)
CHUNKED_INPUT = pieces(b"POST /upload HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                       + b"".join(b"%x\r\n%s\r\n" % (PIECE, BODY[i:i + PIECE]) for i in range(0, MIB, PIECE))
                       + b"0\r\n\r\n")


def body_parse(chunks):
    def run():
        p = _ravelin.HttpRequestParser(None, None, 2**16)
        for piece in chunks:
            p.feed_data(piece)
    return run


def python_copy():
    out = []
    for piece in pieces_of_body:
        out.append(bytearray(piece))


pieces_of_body = pieces(BODY)


def main():
    # 1. end to end, the package's own service layers; 2. the parser's own cost
    times = compare({"korvel": korvel_parse, "httptools, same data": httptools_same_data_parse,
                     "httptools, raw pairs": httptools_parse, "h11": h11_parse}, repeat=15)
    per = {k: v / COPIES for k, v in times.items()}
    split = own_cost()
    own, raw, services = split["stand-ins"], split["raw"], split["services"]
    table(f"{COPIES} pipelined {len(REQUEST)}-byte GETs with 10 headers (medians per request)",
          ["parser", "per request", "vs korvel"],
          [[k, fmt_time(v), f"{v / per['korvel']:.2f}x"] for k, v in per.items()])
    table("korvel's time split, measured in turn in subprocesses: the parser with the package's "
          "service layers, with builtin-only stand-ins for them, and a raw llhttp loop over the "
          "same bytes with empty callbacks (C, -O3)",
          ["with services", "with stand-ins", "service layers (difference)", "raw llhttp",
           "stand-ins / llhttp"],
          [[fmt_time(services), fmt_time(own), f"{fmt_time(services - own)} ({(services - own) / services:.0%})",
            fmt_time(raw), f"{own / raw:.2f}x"]])
    where_time_goes()
    unshared = compare({"korvel": lambda: korvel_parse(PIPELINED_DISTINCT),
                        "httptools, same data": lambda: httptools_same_data_parse(PIPELINED_DISTINCT),
                        "httptools, raw pairs": lambda: httptools_parse(PIPELINED_DISTINCT)}, repeat=15)
    table("the same, but no header line repeats (every value numbered): nothing to share",
          ["parser", "per request", "vs korvel"],
          [[k, fmt_time(v / COPIES), f"{v / unshared['korvel']:.2f}x"] for k, v in unshared.items()])

    one = compare({"korvel": korvel_one_per_feed,
                   "httptools, same data": httptools_one_per_feed(SameDataCollector),
                   "httptools, raw pairs": httptools_one_per_feed(Collector)}, repeat=15)
    table(f"{COPIES} GETs, one per feed_data call (medians per request)",
          ["parser", "per request", "vs korvel"],
          [[k, fmt_time(v / COPIES), f"{v / one['korvel']:.2f}x"] for k, v in one.items()])
    # Against the minimal peer the repeated request has floors a change must not go below.
    for label, measured, floor in (("pipelined", times, 1.6), ("one per feed", one, 2.2)):
        target(f"end to end, {label}, vs httptools building the same objects",
               measured["httptools, same data"] / measured["korvel"], 2.0)
        target(f"end to end, {label}, vs httptools with minimal callbacks",
               measured["httptools, raw pairs"] / measured["korvel"], floor)

    # 3. bodies
    times = compare({"content-length": body_parse(LENGTH_INPUT), "chunked": body_parse(CHUNKED_INPUT),
                     "copy in Python": python_copy}, repeat=15)
    copy = times["copy in Python"]
    table("1 MiB body fed in 64 KiB pieces (medians; throughput relative to copying the pieces)",
          ["case", "time", "MiB/s", "vs copy"],
          [[k, fmt_time(v), f"{1 / v:.0f}", f"{copy / v:.2f}"] for k, v in times.items()])


if __name__ == "__main__":
    main()
