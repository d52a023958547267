"""korvel._ravelin's namespace and load."""

import importlib
import inspect
import os
import subprocess
import sys
import textwrap
import types

import plurimap
import pytest
import tessel

import korvel
from korvel import _ravelin, brooklet, fieldnames, quillet, ravelin, wirefaults

STANDARD = {"__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}
EXCEPTIONS = (
    "BadHttpMessage", "BadStatusLine", "ContentLengthError", "InvalidHeader",
    "InvalidURLError", "LineTooLong", "PayloadEncodingError", "TransferEncodingError",
    "UnsupportedTransferCoding",
)
ALIASES = {
    "_CIPlurimap": (plurimap, "CIPlurimap"),
    "_CIPlurimapProxy": (plurimap, "CIPlurimapProxy"),
    "_URL": (tessel, "URL"),
    "_DeflateBuffer": (ravelin, "DeflateBuffer"),
    "_HttpVersion": (quillet, "HttpVersion"),
    "_HttpVersion10": (quillet, "HttpVersion10"),
    "_HttpVersion11": (quillet, "HttpVersion11"),
    "_EMPTY_PAYLOAD": (brooklet, "EMPTY_PAYLOAD"),
    "_StreamReader": (brooklet, "StreamReader"),
    **{name: (wirefaults, name) for name in EXCEPTIONS},
}
PUBLIC = ("HttpRequestParser", "HttpResponseParser", "RawRequestMessage", "RawResponseMessage")


def test_namespace_holds_exactly_its_names():
    expected = set(PUBLIC) | set(ALIASES) | {
        "fieldnames", "__all__", "_unpickle_RawRequestMessage", "_unpickle_RawResponseMessage",
    }
    assert set(dir(_ravelin)) - STANDARD == expected


def test_aliases_are_the_service_objects():
    for alias, (module, name) in ALIASES.items():
        assert getattr(_ravelin, alias) is getattr(module, name), alias
    assert _ravelin.fieldnames is fieldnames is korvel.fieldnames


def test_all_and_star_import():
    assert _ravelin.__all__ == PUBLIC
    namespace = {}
    exec("from korvel._ravelin import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(PUBLIC)


def test_types_and_functions():
    assert not hasattr(_ravelin, "HttpParser")
    base = _ravelin.HttpRequestParser.__base__
    assert base.__name__ == "HttpParser" and _ravelin.HttpResponseParser.__base__ is base
    for name in ("RawRequestMessage", "RawResponseMessage", "HttpRequestParser", "HttpResponseParser"):
        cls = getattr(_ravelin, name)
        assert cls.__module__ == "korvel._ravelin" and cls.__name__ == name
    for name in ("_unpickle_RawRequestMessage", "_unpickle_RawResponseMessage"):
        function = getattr(_ravelin, name)
        assert isinstance(function, types.BuiltinFunctionType)
        assert function.__module__ == "korvel._ravelin" and function.__name__ == name
    functions = [v for v in vars(_ravelin).values() if isinstance(v, types.BuiltinFunctionType)]
    assert len(functions) == 2


def test_second_import_returns_the_loaded_module():
    assert importlib.import_module("korvel._ravelin") is _ravelin
    saved = sys.modules.pop("korvel._ravelin")
    try:
        assert importlib.import_module("korvel._ravelin") is saved
    finally:
        sys.modules["korvel._ravelin"] = saved
    assert importlib.reload(_ravelin) is _ravelin
    assert _ravelin.RawRequestMessage.__new__(_ravelin.RawRequestMessage).method is None


def run_with(tmp_path, files, code):
    """Runs `code` in a fresh interpreter with `files` shadowing the installed packages."""
    for name, text in files.items():
        path = tmp_path / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(textwrap.dedent(text))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [str(tmp_path), os.environ.get("PYTHONPATH")])))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


def test_missing_name_fails_the_load(tmp_path):
    # A plurimap without CIPlurimapProxy; the header constants only need istr.
    result = run_with(
        tmp_path,
        {"plurimap/__init__.py": "istr = str\nclass CIPlurimap(dict): pass\n"},
        """
        import sys
        try:
            import korvel._ravelin
        except ImportError as e:
            print(type(e).__name__, e)
        print("korvel._ravelin" in sys.modules)
        """,
    )
    assert result.stdout.splitlines() == ["ImportError cannot import name CIPlurimapProxy", "False"], result.stderr


def test_failed_load_starts_afresh(tmp_path):
    # tessel fails once; the second import runs the whole load again and succeeds.
    result = run_with(
        tmp_path,
        {
            "sitecustomize.py": """
                import sys
                class FailOnce:
                    armed = True
                    @classmethod
                    def find_spec(cls, name, path=None, target=None):
                        if name == "tessel" and cls.armed:
                            cls.armed = False
                            raise ImportError("tessel unavailable")
                        return None
                sys.meta_path.insert(0, FailOnce)
            """,
        },
        """
        import sys
        try:
            import korvel._ravelin
        except ImportError as e:
            print("first:", e, "korvel._ravelin" in sys.modules)
        import korvel._ravelin as m
        import tessel
        print("second:", m._URL is tessel.URL, m.RawRequestMessage.__module__)
        """,
    )
    assert result.stdout.splitlines() == [
        "first: tessel unavailable False",
        "second: True korvel._ravelin",
    ], result.stderr


@pytest.mark.parametrize("obj, params", [
    (_ravelin.HttpRequestParser, ["protocol", "loop", "limit", "timer", "max_line_size",
                                  "max_headers", "max_field_size", "payload_exception",
                                  "response_with_body", "read_until_eof", "auto_decompress"]),
    (_ravelin.HttpResponseParser, ["protocol", "loop", "limit", "timer", "max_line_size",
                                   "max_headers", "max_field_size", "payload_exception",
                                   "response_with_body", "read_until_eof", "auto_decompress"]),
    (_ravelin.HttpRequestParser.feed_data, ["self", "data"]),
    (_ravelin.HttpRequestParser.feed_eof, ["self"]),
    (_ravelin.HttpRequestParser.set_upgraded, ["self", "val"]),
    (_ravelin.RawRequestMessage, ["method", "path", "version", "headers", "raw_headers",
                                  "should_close", "compression", "upgrade", "chunked", "url"]),
    (_ravelin.RawResponseMessage, ["version", "code", "reason", "headers", "raw_headers",
                                   "should_close", "compression", "upgrade", "chunked"]),
    (_ravelin.RawRequestMessage._replace, ["self", "changes"]),
])
def test_public_callables_have_signatures_and_docs(obj, params):
    assert list(inspect.signature(obj).parameters) == params
    assert obj.__doc__ and not obj.__doc__.startswith(obj.__name__ + "(")



def test_a_load_failing_after_its_body_releases_what_it_bound(tmp_path):
    # The last step of the load, registering for the interpreter's exit, fails once: the
    # references the body's fast paths took go with the module, the next import takes them
    # again, and the interpreter exits cleanly with the watched attributes replaced.
    result = run_with(
        tmp_path,
        {},
        """
        import sys
        import plurimap, tessel
        from korvel import brooklet, fieldnames, quillet, ravelin, wirefaults
        watched = [tessel.URL.__dict__["build"], tessel.URL._origin_factory,
                   brooklet.EmptyStreamReader.__dict__["feed_eof"]]
        counts = [sys.getrefcount(o) for o in watched]
        saved = sys.modules["atexit"]
        sys.modules["atexit"] = None
        try:
            import korvel._ravelin
        except ImportError as e:
            print("first:", "korvel._ravelin" in sys.modules, [sys.getrefcount(o) for o in watched] == counts)
        sys.modules["atexit"] = saved
        import korvel._ravelin as m
        p = m.HttpRequestParser(None, None, 2**16)
        (record, _), = p.feed_data(b"GET /a HTTP/1.1\\r\\nHost: h\\r\\n\\r\\n")[0]
        print("second:", type(record.url) is tessel.URL, record.url.raw_path)
        def replacement(*args, **kwargs): pass
        tessel.URL.build = classmethod(replacement)
        plurimap.CIPlurimap.__init__ = replacement
        """,
    )
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout.splitlines() == ["first: False True", "second: True /a"]
