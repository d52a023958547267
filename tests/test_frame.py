"""What every native module shares: loading, the import guards and the entry names."""

import ctypes
import importlib
import os
import subprocess
import sys
import textwrap
import types

import pytest

MODULES = ["korvel._websocket", "korvel._helpers", "korvel._quillet", "korvel._ravelin"]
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


@pytest.mark.parametrize("name", MODULES)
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
