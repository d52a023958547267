"""A parser's own callbacks (payload methods, the protocol's pause_reading, the header
mapping's add) call feed_data, feed_eof or __init__ on the same parser: the inner call
is refused with RuntimeError, and the outer call's view is released and its result
intact."""

import asyncio

import plurimap

from korvel import _ravelin, brooklet

REQUEST = b"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nbody"
inner_errors = []
parser = None


def reenter():
    for call in (lambda: parser.feed_data(b"DELETE / HTTP/1.0\r\n\r\n"), parser.feed_eof,
                 lambda: parser.__init__(None, None, 2**16)):
        try:
            call()
        except RuntimeError as exc:
            inner_errors.append(str(exc))
        else:
            raise AssertionError("a re-entrant call was not refused")


class Protocol:
    def pause_reading(self):
        reenter()

    def resume_reading(self):
        pass


def check(hook_cls, hook_name, expect_calls):
    global parser
    original = getattr(hook_cls, hook_name)

    def hooked(self, *args):
        reenter()
        return original(self, *args)

    setattr(hook_cls, hook_name, hooked)
    try:
        inner_errors.clear()
        parser = _ravelin.HttpRequestParser(Protocol(), None, 1)  # limit 1: the stream pauses
        data = bytearray(REQUEST)
        messages, upgraded, tail = parser.feed_data(data)
        data.extend(b"x")  # not exported any more: it can be resized
        del data[:]
        assert upgraded is False and tail == b"" and len(messages) == 1, messages
        record, payload = messages[0]
        assert (record.method, record.path, record.version) == ("POST", "/x", (1, 1)), record
        assert record.raw_headers == ((b"Host", b"a"), (b"Content-Length", b"4"))
        assert payload.exception() is None and payload.total_bytes == 4
        assert asyncio.run(payload.readany()) == b"body"
        assert len(inner_errors) >= expect_calls, inner_errors
        assert all("called from inside the parser's own callbacks" in e for e in inner_errors)
        # And the parser goes on parsing normally afterwards.
        setattr(hook_cls, hook_name, original)
        messages, _, _ = parser.feed_data(b"GET /y HTTP/1.1\r\n\r\n")
        assert [m.path for m, _ in messages] == ["/y"]
    finally:
        setattr(hook_cls, hook_name, original)


check(plurimap.CIPlurimap, "add", 3)
check(brooklet.StreamReader, "feed_data", 3)
check(brooklet.StreamReader, "feed_eof", 3)
check(Protocol, "pause_reading", 3)
