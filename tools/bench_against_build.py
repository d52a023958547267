"""Times the installed parser against another build of it in one process, in
alternating rounds: end to end on a typical 10-header GET, one request per feed_data
call and 1000 pipelined, a chunked POST with a body, and varied traffic (bench/traffic.py:
requests one per call and pipelined, responses with Content-Length and chunked bodies
read through their streams); then requests whose headers are read as a server reads them,
among them a keep-alive client repeating its head but for the target and a request id, and
requests of which only three headers are looked up in the mapping, as most servers do.

    .venv/bin/python tools/bench_against_build.py OTHER/_ravelin.cpython-311-x86_64-linux-gnu.so

The other build's shared library has statics of its own, so both load side by side; it
must be built from sources whose Python layers match the installed ones."""

import importlib.machinery
import importlib.util
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "bench"))

from common import BROWSER_GET, compare, fmt_time, read_now, table  # noqa: E402
from traffic import requests, responses  # noqa: E402

from korvel import _ravelin  # noqa: E402

REQUEST = BROWSER_GET
PIPELINED = REQUEST * 1000
VARIED = requests(1000)
VARIED_PIPELINED = b"".join(VARIED)
LENGTH_RESPONSES = b"".join(wire for wire, _ in responses(1000, chunked=False))
CHUNKED_RESPONSES = b"".join(wire for wire, _ in responses(1000, chunked=True))
# A keep-alive client repeating its head but for the target and a request id.
KEEP_ALIVE = [REQUEST.replace(b"?page=2", b"?page=%d" % i).replace(
    b"\r\n\r\n", b"\r\nX-Request-Id: %032x\r\n\r\n" % (i * 7919)) for i in range(100)]
CHUNKED = (b"POST /upload HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
           + (b"400;ext=1\r\n" + b"x" * 1024 + b"\r\n") * 16 + b"0\r\n\r\n")


def load_other(path):
    loader = importlib.machinery.ExtensionFileLoader("korvel._ravelin", path)
    spec = importlib.util.spec_from_file_location("korvel._ravelin", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    assert module.HttpRequestParser is not _ravelin.HttpRequestParser
    return module


def cases(module):
    def one_per_feed():
        p = module.HttpRequestParser(None, None, 2**16)
        for _ in range(100):
            p.feed_data(REQUEST)

    def pipelined():
        assert len(module.HttpRequestParser(None, None, 2**16).feed_data(PIPELINED)[0]) == 1000

    def chunked():
        module.HttpRequestParser(None, None, 2**20).feed_data(CHUNKED)

    def varied_one_per_feed():
        p = module.HttpRequestParser(None, None, 2**16)
        for request in VARIED:
            for _, payload in p.feed_data(request)[0]:
                read_now(payload)

    def varied_pipelined():
        for _, payload in module.HttpRequestParser(None, None, 2**16).feed_data(VARIED_PIPELINED)[0]:
            read_now(payload)

    # What a server reads of every request: its mapping, one header, its pairs.
    def read(messages):
        for record, payload in messages:
            record.headers.get("host"), record.raw_headers
            read_now(payload)

    # What most servers read: the mapping and a few headers, never the pairs.
    def mapping_only(messages):
        for record, payload in messages:
            headers = record.headers
            headers.get("host"), headers.get("cookie"), headers.get("content-type")
            read_now(payload)

    def varied_one_per_feed_mapping():
        p = module.HttpRequestParser(None, None, 2**16)
        for request in VARIED:
            mapping_only(p.feed_data(request)[0])

    def keep_alive_mapping():
        p = module.HttpRequestParser(None, None, 2**16)
        for request in KEEP_ALIVE:
            mapping_only(p.feed_data(request)[0])

    def one_per_feed_read():
        p = module.HttpRequestParser(None, None, 2**16)
        for _ in range(100):
            read(p.feed_data(REQUEST)[0])

    def keep_alive_read():
        p = module.HttpRequestParser(None, None, 2**16)
        for request in KEEP_ALIVE:
            read(p.feed_data(request)[0])

    def varied_one_per_feed_read():
        p = module.HttpRequestParser(None, None, 2**16)
        for request in VARIED:
            read(p.feed_data(request)[0])

    def varied_pipelined_read():
        read(module.HttpRequestParser(None, None, 2**16).feed_data(VARIED_PIPELINED)[0])

    def varied_responses(wire):
        def run():
            for _, payload in module.HttpResponseParser(None, None, 2**16).feed_data(wire)[0]:
                read_now(payload)
        return run

    return {"100 GETs, one per feed": one_per_feed, "1000 GETs pipelined": pipelined,
            "chunked POST, 16 KiB": chunked, "1000 varied requests, one per feed": varied_one_per_feed,
            "1000 varied requests pipelined": varied_pipelined,
            "1000 varied responses, Content-Length": varied_responses(LENGTH_RESPONSES),
            "1000 varied responses, chunked": varied_responses(CHUNKED_RESPONSES),
            "100 GETs, one per feed, headers read": one_per_feed_read,
            "keep-alive client, 100 GETs, headers read": keep_alive_read,
            "1000 varied requests, one per feed, headers read": varied_one_per_feed_read,
            "1000 varied requests pipelined, headers read": varied_pipelined_read,
            "keep-alive client, 100 GETs, three headers looked up": keep_alive_mapping,
            "1000 varied requests, one per feed, three headers looked up": varied_one_per_feed_mapping}


def main():
    other = load_other(sys.argv[1])
    mine, theirs = cases(_ravelin), cases(other)
    rows = []
    for name in mine:
        times = compare({"installed": mine[name], "other": theirs[name]}, repeat=31)
        rows.append([name, fmt_time(times["installed"]), fmt_time(times["other"]),
                     f"{times['installed'] / times['other']:.3f}"])
    table("installed build against the other, medians of alternating rounds",
          ["case", "installed", "other", "installed / other"], rows)


if __name__ == "__main__":
    main()
