"""What every native module shares: loading, the import guards and the entry names."""

import ctypes
import importlib
import os
import pathlib
import shlex
import subprocess
import sys
import sysconfig
import textwrap
import types

import pytest

MODULES = ["korvel._websocket", "korvel._helpers", "korvel._quillet", "korvel._ravelin"]
# Every module built on the frame, the decoder and the mapping types included.
FRAMED = MODULES + ["korvel._brotli", "plurimap._plurimap"]
FUNCTIONS = {
    "korvel._websocket": ["_websocket_mask_velmar"],
    "korvel._helpers": ["_unpickle_reify"],
    "korvel._quillet": ["_serialize_headers"],
    "korvel._ravelin": ["_unpickle_RawRequestMessage", "_unpickle_RawResponseMessage"],
}


def run_python(code: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=os.environ, timeout=60)


@pytest.mark.parametrize("name", MODULES)
def test_second_import_returns_the_first_module(name):
    first = importlib.import_module(name)
    del sys.modules[name]
    try:
        again = importlib.import_module(name)
    finally:
        sys.modules[name] = first
    assert again is first


@pytest.mark.parametrize("name", MODULES)
def test_module_attributes_come_from_the_spec(name):
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert module.__package__ == "korvel"
    assert module.__file__ == module.__spec__.origin
    assert module.__file__.endswith(".so")
    assert type(module.__loader__).__name__ == "ExtensionFileLoader"
    assert not hasattr(module, "__path__")
    assert module.__doc__ is None


@pytest.mark.parametrize("name", MODULES)
def test_functions_are_builtins_of_the_full_module_name(name):
    module = importlib.import_module(name)
    for func_name in FUNCTIONS[name]:
        func = getattr(module, func_name)
        assert isinstance(func, types.BuiltinFunctionType)
        assert func.__module__ == name


@pytest.mark.parametrize("name", FRAMED)
def test_executing_another_module_object_is_refused(name):
    module = importlib.import_module(name)
    api = ctypes.pythonapi
    api.PyModule_GetDef.restype = ctypes.c_void_p
    api.PyModule_GetDef.argtypes = [ctypes.py_object]
    api.PyModule_ExecDef.restype = ctypes.c_int
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    definition = api.PyModule_GetDef(module)
    # Executing the loaded module again is a no-op ...
    assert api.PyModule_ExecDef(module, definition) == 0
    # ... and executing a different module object is refused.
    short = name.split(".")[1]
    with pytest.raises(RuntimeError) as info:
        api.PyModule_ExecDef(types.ModuleType(name), definition)
    assert str(info.value) == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported."
    )


@pytest.mark.parametrize("name", MODULES)
def test_second_interpreter_is_refused(name):
    result = run_python(f"""
        import _xxsubinterpreters as interpreters
        import {name}
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import {name}")
        except interpreters.RunFailedError as exc:
            print(exc)
        else:
            print("loaded")
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "<class 'ImportError'>: Interpreter change detected - this module can only be loaded into one "
        "interpreter per process."
    )


def test_failed_load_is_named_dropped_and_retried():
    result = run_python("""
        import sys, traceback, types
        import plurimap
        sys.modules["plurimap"] = types.ModuleType("plurimap")   # lacks istr
        try:
            import korvel._quillet
        except ImportError as exc:
            print(exc)
            print([f.name for f in traceback.extract_tb(exc.__traceback__)][-1])
        print("korvel._quillet" in sys.modules)
        sys.modules["plurimap"] = plurimap
        import korvel._quillet
        print(korvel._quillet.istr is plurimap.istr)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:4] == [
        "cannot import name istr", "init korvel._quillet", "False", "True"]


# --- a host that finalizes the interpreter and starts a new one -----------------------------

EMBED_HOST = r"""
#include <Python.h>

/* Runs the code in argv[1] in two interpreters, one after the other. */
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    for (int round = 1; round <= 2; ++round) {
        Py_Initialize();
        if (PyRun_SimpleString(argv[1]) != 0) return 10 + round;
        if (Py_FinalizeEx() < 0) return 20 + round;
    }
    return 0;
}
"""

# What each module's first life does with it, to show that it worked.
EMBED_USE = {
    "korvel._websocket":
        "(m._websocket_mask_velmar(b'\\x01\\x02\\x03\\x04', d := bytearray(b'ab')), d.hex())",
    "korvel._helpers": "m.reify.__name__",
    "korvel._quillet": "m._serialize_headers('S', {'A': 'b'})",
    "korvel._ravelin": "m.HttpRequestParser.__name__",
}
SANITIZED = bool(os.environ.get("KORVEL_SANITIZE"))
RESTART_ERROR = (
    "Interpreter restart detected - this module cannot be loaded again once the interpreter "
    "that loaded it has been finalized."
)


@pytest.fixture(scope="module")
def embed_host(tmp_path_factory):
    """A program that embeds this interpreter's library, finalizing and starting it again."""
    tmp = tmp_path_factory.mktemp("embed")
    (tmp / "host.c").write_text(EMBED_HOST)
    version = sysconfig.get_config_var("VERSION")
    config = os.path.join(sysconfig.get_config_var("BINDIR"), f"python{version}-config")
    flags = subprocess.run([config, "--embed", "--cflags", "--ldflags"], check=True,
                           capture_output=True, text=True).stdout
    subprocess.run(["gcc", str(tmp / "host.c"), "-o", str(tmp / "host"), *shlex.split(flags)],
                   check=True, capture_output=True, text=True)
    host = str(tmp / "host")
    # The sanitizer runtimes preloaded for the suite must let the host start on its own.
    probe = subprocess.run([host, "print('up')"], capture_output=True, text=True, timeout=60)
    if SANITIZED and probe.stdout.split() != ["up", "up"]:
        pytest.skip(f"the embedding host does not run with the sanitizer runtimes preloaded: "
                    f"exit {probe.returncode}, {probe.stderr[-300:]}")
    assert probe.returncode == 0 and probe.stdout.split() == ["up", "up"], probe.stderr
    return host


@pytest.mark.parametrize("name", MODULES)
def test_module_refuses_to_load_into_a_restarted_interpreter(embed_host, name):
    module = importlib.import_module(name)
    # The directory holding the installed package, as the host's interpreter cannot know it.
    site = str(pathlib.Path(module.__file__).resolve().parents[1])
    code = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {site!r})
        for attempt in range(2):
            try:
                import {name} as m
            except ImportError as exc:
                print("ImportError", exc)
            else:
                print("loaded", {EMBED_USE[name]})
    """)
    done = subprocess.run([embed_host, code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"exit {done.returncode}\n{done.stdout}\n{done.stderr}"
    used = eval(EMBED_USE[name], {"m": module})
    assert done.stdout.splitlines() == [f"loaded {used}"] * 2 + [f"ImportError {RESTART_ERROR}"] * 2
