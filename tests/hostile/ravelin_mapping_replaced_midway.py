"""The header mapping's add, and URL.build, replaced by a callback in the middle of one
feed_data call: the parser honours the replacement from then on (it must not keep using
the native entries it started with), and nothing crashes."""

import plurimap
import tessel

from korvel import _ravelin, brooklet

added = []
built = []
original_add = plurimap.CIPlurimap.add
original_build = tessel.URL.__dict__["build"]
original_feed_eof = brooklet.StreamReader.feed_eof


def add(self, key, value):
    added.append(key)
    return original_add(self, key, value)


def build(cls, **kwargs):
    built.append(kwargs["path"])
    return original_build.__func__(cls, **kwargs)


def feed_eof(self):
    # The first message's body ends: replace the services for the messages after it.
    plurimap.CIPlurimap.add = add
    tessel.URL.build = classmethod(build)
    return original_feed_eof(self)


brooklet.StreamReader.feed_eof = feed_eof
try:
    data = (b"POST /one HTTP/1.1\r\nContent-Length: 1\r\nX-A: 1\r\n\r\nx"
            b"GET /two HTTP/1.1\r\nX-B: 2\r\n\r\n")
    messages, _, _ = _ravelin.HttpRequestParser(None, None, 2**16).feed_data(data)
    assert [m.path for m, _ in messages] == ["/one", "/two"], messages
    assert added == ["X-B"], added
    assert built == ["/two"], built
    assert list(messages[1][0].headers.items()) == [("X-B", "2")]
    assert messages[1][0].url == tessel.URL("/two")
finally:
    brooklet.StreamReader.feed_eof = original_feed_eof
    plurimap.CIPlurimap.add = original_add
    tessel.URL.build = original_build

# Restored: the parser goes back to its direct paths and still parses right.
messages, _, _ = _ravelin.HttpRequestParser(None, None, 2**16).feed_data(b"GET /three HTTP/1.1\r\nX-C: 3\r\n\r\n")
assert added == ["X-B"] and built == ["/two"]
assert list(messages[0][0].headers.items()) == [("X-C", "3")] and messages[0][0].url.path == "/three"
