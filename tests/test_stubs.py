"""The installed package carries its type stubs, and they agree with the native signatures.

mypy's stubtest (make lint) compares the stubs with the runtime, but it reads a type's
constructor from its __init__ slot, which takes anything; here the stubs' parameters are
compared with the text signatures that inspect reads from the types and functions."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

from korvel import _helpers, _quillet, _ravelin, _websocket

NATIVE = ["korvel._ravelin", "korvel._quillet", "korvel._helpers", "korvel._websocket",
          "plurimap._plurimap"]
PYTHON = ["korvel.fieldnames", "korvel.wirefaults", "korvel.quillet", "plurimap", "tessel"]
PACKAGES = ["korvel", "plurimap", "tessel"]


def stub_path(name):
    origin = Path(importlib.import_module(name).__file__)
    if origin.name == "__init__.py":
        return origin.with_suffix(".pyi")
    return origin.parent / (name.rpartition(".")[2] + ".pyi")


@pytest.mark.parametrize("name", NATIVE + PYTHON)
def test_each_module_is_installed_with_its_stub(name):
    assert stub_path(name).is_file()


@pytest.mark.parametrize("package", PACKAGES)
def test_each_package_is_marked_typed(package):
    assert (Path(importlib.import_module(package).__file__).parent / "py.typed").is_file()


@pytest.mark.parametrize("obj, params", [
    (_quillet._serialize_headers, ["status_line", "headers"]),
    (_websocket._websocket_mask_velmar, ["mask", "data"]),
    (_helpers.reify, ["wrapped"]),
    (_helpers._unpickle_reify, ["type", "checksum", "state"]),
    (_ravelin._unpickle_RawRequestMessage, ["type", "checksum", "state"]),
    (_ravelin._unpickle_RawResponseMessage, ["type", "checksum", "state"]),
])
def test_module_callables_have_text_signatures(obj, params):
    parameters = inspect.signature(obj).parameters.values()
    assert [p.name for p in parameters] == params
    assert {p.kind for p in parameters} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}


def stub_params(func, method):
    """(name, kind, default) of a stub function's parameters, self left out."""
    args = func.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for (arg, kind), default in zip(positional, defaults):
        name = arg.arg
        if name.startswith("__") and not name.endswith("__"):  # the older positional-only form
            name, kind = name[2:], inspect.Parameter.POSITIONAL_ONLY
        out.append((name, kind, default))
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, None))
    out += [(a.arg, inspect.Parameter.KEYWORD_ONLY, d) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, None))
    return out[1:] if method else out


def runtime_params(obj, method):
    try:
        parameters = list(inspect.signature(obj).parameters.values())
    except ValueError:  # no text signature: nothing to compare
        return None
    if method:
        parameters = parameters[1:]
    return [(p.name, p.kind, p.default) for p in parameters]


def signature_pairs():
    """(label, stub parameters, runtime parameters) of every stubbed native callable."""
    for name in NATIVE:
        module = importlib.import_module(name)
        tree = ast.parse(stub_path(name).read_text())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                yield f"{name}.{node.name}", stub_params(node, False), runtime_params(
                    getattr(module, node.name), False)
            elif isinstance(node, ast.ClassDef) and hasattr(module, node.name):
                cls = getattr(module, node.name)  # helper protocols of the stub are not there
                for item in node.body:
                    if not isinstance(item, ast.FunctionDef):
                        continue
                    if any(isinstance(d, ast.Name) and d.id == "property" for d in item.decorator_list):
                        continue
                    if item.name in ("__init__", "__new__"):
                        yield f"{name}.{node.name}", stub_params(item, True), runtime_params(cls, False)
                    else:
                        yield f"{name}.{node.name}.{item.name}", stub_params(item, True), \
                            runtime_params(getattr(cls, item.name), True)


PAIRS = [pair for pair in signature_pairs() if pair[2] is not None]


def test_the_comparison_covers_the_parsers_and_records():
    labels = {label for label, _, _ in PAIRS}
    assert {"korvel._ravelin.HttpRequestParser", "korvel._ravelin.RawResponseMessage",
            "korvel._helpers.reify", "korvel._quillet._serialize_headers"} <= labels


@pytest.mark.parametrize("label, stub, runtime", PAIRS, ids=[p[0] for p in PAIRS])
def test_stub_parameters_are_the_runtime_ones(label, stub, runtime):
    def shape(params):  # a positional-only parameter's name is not part of the interface
        only = inspect.Parameter.POSITIONAL_ONLY
        return [(None if kind == only else name, kind) for name, kind, _ in params]

    assert shape(stub) == shape(runtime)
    for (name, _, stub_default), (_, _, default) in zip(stub, runtime):
        if stub_default is None:
            assert default is inspect.Parameter.empty, name
        elif not (isinstance(stub_default, ast.Constant) and stub_default.value is Ellipsis):
            assert ast.literal_eval(stub_default) == default, name
