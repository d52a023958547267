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

# Each replaces, for good, an attribute a module watches, after the module used it, by a
# function nothing else refers to, so the module's watch may hold its last reference.
REPLACED = {
    "URL.build": "tessel.URL.build = classmethod(replacement)",
    "URL slot": "tessel.URL._query = property(replacement)",
    "URL.__init__": "tessel.URL.__init__ = replacement",
    "URL factory": "tessel.URL._origin_factory = (replacement,)",
    "CIPlurimap.__init__": "plurimap.CIPlurimap.__init__ = replacement",
    "CIPlurimap.add": "plurimap.CIPlurimap.add = replacement",
    "CIPlurimapProxy.__init__": "plurimap.CIPlurimapProxy.__init__ = replacement",
    "EMPTY_PAYLOAD.feed_eof": "brooklet.EmptyStreamReader.feed_eof = replacement",
    "EMPTY_PAYLOAD flag": "brooklet.EmptyStreamReader._feed_eof_does_nothing = replacement",
    "CIPlurimap.items": "plurimap.CIPlurimap.items = replacement",
    "Plurimap.items": "plurimap.Plurimap.items = replacement",
}


@pytest.mark.parametrize("name", REPLACED)
def test_a_replaced_watched_attribute_leaves_a_clean_exit(name):
    code = "\n".join([
        "import plurimap, tessel",
        "from korvel import brooklet",
        USE_PARSER, USE_SERIALIZER,
        "def replacement(*args, **kwargs): pass",
        REPLACED[name],
        "del replacement",
    ])
    # The environment carries the sanitizer runtimes and options when the suite runs under them.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=os.environ, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")


def test_the_fast_paths_let_go_when_the_interpreter_begins_to_exit():
    # Exit callbacks run last registered first: this one runs after the parser's own.
    code = textwrap.dedent("""
        import atexit, sys

        def parse(label):
            from korvel import _ravelin
            made = []
            sys.setprofile(lambda frame, event, arg: event == "call" and
                           frame.f_code.co_name == "_origin_url" and made.append(label))
            (record, _), = _ravelin.HttpRequestParser(None, None, 2**16).feed_data(
                b"GET /a HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")[0]
            sys.setprofile(None)
            print(label, made, record.url.raw_path, record.headers["Host"], flush=True)

        atexit.register(parse, "at exit")
        parse("running")
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=os.environ, timeout=120)
    assert (done.returncode, done.stderr) == (0, "")
    # Running, tessel's factory is followed natively; at exit, URL.build (and with it the
    # factory's Python code) is called.
    assert done.stdout.splitlines() == ["running [] /a h", "at exit ['at exit'] /a h"]
