"""What help() and inspect show of every module: its docstring, and the real
parameters of every public class and function, which are those its stub
names."""

import ast
import importlib
import inspect
import pathlib
import pydoc
import sys
import typing

import pytest

MODULES = [
    "veltrax.core",
    "veltrax.nodes.step_node",
    "veltrax.nodes.basic_nodes",
    "veltrax.nodes.flow_nodes",
    "veltrax.nodes.modifier_nodes",
    "veltrax.nodes.predicate_nodes",
    "veltrax.engine.serial_engine",
    "veltrax.engine.loop_engine",
    "veltrax.engine.worker_engine",
    "veltrax.engine.process_engine",
    "veltrax.engine.process_loop_engine",
    "veltrax.engine.loop_scheduler",
]

# What inspect shows when it cannot tell a callable's parameters, and what
# the binding library writes for a parameter of no declared type.
PLACEHOLDERS = ("*args, **kwargs", "object | None")


def stub_tree(module):
    path = pathlib.Path(module.__file__).parent / (module.__name__.rsplit(".", 1)[1] + ".pyi")
    return ast.parse(path.read_text(encoding="utf-8"))


def decorators(node):
    return {d.id for d in node.decorator_list if isinstance(d, ast.Name)}


def stub_parameters(fn, in_class):
    a = fn.args
    names = [p.arg for p in a.posonlyargs + a.args]
    if in_class and "staticmethod" not in decorators(fn):
        names = names[1:]  # self or cls
    if a.vararg:
        names.append(a.vararg.arg)
    names += [p.arg for p in a.kwonlyargs]
    if a.kwarg:
        names.append(a.kwarg.arg)
    return names


def stub_callables(tree):
    """(dotted name, stub parameter names, is an instance method) for every
    public function and method the stub defines; a class that the stub gives
    an __init__ stands for its construction too."""
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
            yield node.name, stub_parameters(node, False), False
        elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
            for item in node.body:
                if not isinstance(item, ast.FunctionDef) or "property" in decorators(item):
                    continue
                if item.name == "__init__":
                    yield node.name, stub_parameters(item, True), False
                elif not item.name.startswith("_"):
                    method = not decorators(item) & {"staticmethod", "classmethod"}
                    yield f"{node.name}.{item.name}", stub_parameters(item, True), method


def resolve(module, dotted):
    obj = module
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def runtime_parameters(obj, method):
    names = list(inspect.signature(obj).parameters)
    return names[1:] if method else names


@pytest.mark.parametrize("module_name", MODULES)
def test_the_stub_callables_show_the_stub_parameters(module_name):
    module = importlib.import_module(module_name)
    wrong = {}
    for dotted, expected, method in stub_callables(stub_tree(module)):
        obj = resolve(module, dotted)
        try:
            shown = str(inspect.signature(obj))
        except (ValueError, TypeError) as e:
            wrong[dotted] = f"no signature: {e}"
            continue
        if any(p in shown for p in PLACEHOLDERS):
            wrong[dotted] = f"placeholder signature {shown}"
        elif runtime_parameters(obj, method) != expected:
            wrong[dotted] = f"shows {shown}, the stub names {expected}"
        # help() reads the same signature: it must not fail either.
        inspect.getdoc(obj)
    assert wrong == {}


def is_protocol(cls):
    return getattr(cls, "_is_protocol", False) and typing.Protocol in cls.__mro__


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_runtime_callable_has_a_signature(module_name):
    # Also what the stub does not list: a module's own classes, their
    # methods, and its functions.
    module = importlib.import_module(module_name)
    constructible = {name for name, _, _ in stub_callables(stub_tree(module)) if "." not in name}
    missing = {}
    for name, obj in vars(module).items():
        if name.startswith("_") or inspect.ismodule(obj) or not callable(obj):
            continue
        targets = []
        if isinstance(obj, type):
            if obj.__module__ != module_name or issubclass(obj, Exception):
                continue
            # A Protocol's own signature is the one typing gives every
            # Protocol; a class the stub gives no __init__ is not built by
            # hosts (a tree comes from createTreeFromText).
            if name in constructible and not is_protocol(obj):
                targets.append((name, obj))
            for attr, value in vars(obj).items():
                if (
                    attr.startswith("_")
                    or isinstance(value, property)
                    or not callable(getattr(obj, attr))
                ):
                    continue
                targets.append((f"{name}.{attr}", getattr(obj, attr)))
        else:
            targets.append((name, obj))
        for dotted, target in targets:
            try:
                shown = str(inspect.signature(target))
            except (ValueError, TypeError) as e:
                missing[dotted] = str(e)
                continue
            if any(p in shown for p in PLACEHOLDERS):
                missing[dotted] = shown
    assert missing == {}


@pytest.mark.parametrize("module_name", MODULES)
def test_each_module_says_what_it_holds_as_its_stub_does(module_name):
    module = importlib.import_module(module_name)
    assert module.__doc__
    assert module.__doc__ == ast.get_docstring(stub_tree(module), clean=False)


# The functions each module defines at its top level (the names it takes
# from other modules are theirs).
MODULE_FUNCTIONS = {
    "veltrax.core": {"InputPort", "registerNodeType"},
    "veltrax.nodes.step_node": {"register_node"},
    "veltrax.engine.worker_engine": {"main"},
    "veltrax.engine.loop_scheduler": {"main"},
}


@pytest.mark.parametrize("module_name", MODULES)
def test_module_functions_read_as_functions_of_their_module(module_name):
    module = importlib.import_module(module_name)
    routines = {
        name: obj
        for name, obj in vars(module).items()
        if not name.startswith("_") and inspect.isroutine(obj)
    }
    assert {getattr(obj, "__module__", None) for obj in routines.values()} <= set(MODULES)
    own = {name for name, obj in routines.items() if obj.__module__ == module_name}
    assert own == MODULE_FUNCTIONS.get(module_name, set())
    for name in own:
        fn = routines[name]
        assert inspect.getmodule(fn) is module
        assert getattr(sys.modules[fn.__module__], fn.__qualname__) is fn
        lines = pydoc.render_doc(fn, renderer=pydoc.plaintext).splitlines()
        assert lines[0] == (
            f"Python Library Documentation: built-in function {name} in module {module_name}"
        )
        # the signature alone, not "... method of <type> instance"
        assert lines[2] == f"{name}{inspect.signature(fn)}"
    # No function or static method shown in the module's help is the
    # binding library's own object.
    assert "nb_func" not in pydoc.render_doc(module, renderer=pydoc.plaintext)
