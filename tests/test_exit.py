"""The modules at interpreter exit: what their fast paths hold is released while the
interpreter still runs, also after the watched attributes were replaced for good."""

import os
import subprocess
import sys
import textwrap

import pytest

USE_PARSER = """
from korvel import _ravelin
p = _ravelin.HttpRequestParser(None, None, 2**16)
p.feed_data(b"GET /a?b HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")
p.feed_data(b"GET / HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")
"""
USE_SERIALIZER = """
from korvel import _quillet
_quillet._serialize_headers("GET / HTTP/1.1", plurimap.CIPlurimap(a="1"))
_quillet._serialize_headers("GET / HTTP/1.1", plurimap.Plurimap(a="1"))
"""

WRAP = """
def wrap(cls, name):
    original = getattr(cls, name)
    setattr(cls, name, lambda self, *args, **kwargs: original(self, *args, **kwargs))
"""

# Each replaces, for good, an attribute a module watches, after the module used it.
REPLACED = {
    "URL.build": "tessel.URL.build = classmethod(lambda cls, **parts: object())",
    "URL slot": (
        "class Slot:\n"
        "    def __init__(self, d): self.d = d\n"
        "    def __get__(self, o, t=None): return self if o is None else self.d.__get__(o, t)\n"
        "    def __set__(self, o, v): self.d.__set__(o, v)\n"
        "tessel.URL._query = Slot(tessel.URL._query)"),
    "URL.__init__": "wrap(tessel.URL, '__init__')",
    "URL factory": "del tessel.URL._origin_factory",
    "CIPlurimap.__init__": "wrap(plurimap.CIPlurimap, '__init__')",
    "CIPlurimap.add": "wrap(plurimap.CIPlurimap, 'add')",
    "CIPlurimapProxy.__init__": "wrap(plurimap.CIPlurimapProxy, '__init__')",
    "EMPTY_PAYLOAD.feed_eof": "brooklet.EmptyStreamReader.feed_eof = lambda self: None",
    "EMPTY_PAYLOAD flag": "brooklet.EmptyStreamReader._feed_eof_does_nothing = False",
    "CIPlurimap.items": "wrap(plurimap.CIPlurimap, 'items')",
    "Plurimap.items": "wrap(plurimap.Plurimap, 'items')",
}


@pytest.mark.parametrize("name", REPLACED)
def test_a_replaced_watched_attribute_leaves_a_clean_exit(name):
    code = "\n".join([
        "import plurimap, tessel",
        "from korvel import brooklet",
        WRAP,
        USE_PARSER, USE_SERIALIZER,
        REPLACED[name],
        USE_PARSER, USE_SERIALIZER,
    ])
    # The environment carries the sanitizer runtimes and options when the suite runs under them.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=os.environ, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
