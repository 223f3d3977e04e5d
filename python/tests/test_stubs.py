"""The type stubs describe what the package really offers, so editors complete it right."""

import ast
import inspect
from pathlib import Path

import pytest

import tessel
from tessel import beacon, fec, gates, link

PACKAGE = Path(tessel.__file__).parent


def stub_names(path: Path):
    """Top-level functions and classes of a stub, each class with its public members."""
    tree = ast.parse(path.read_text())
    names = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            names[node.name] = None
        elif isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
    return names


@pytest.mark.parametrize("module", [tessel, fec, beacon, gates, link], ids=lambda m: m.__name__)
def test_stub_matches_the_module(module):
    stub = PACKAGE / (("__init__" if module is tessel else module.__name__.split(".")[-1]) + ".pyi")
    names = stub_names(stub)
    for name, members in names.items():
        obj = getattr(module, name)
        assert obj.__doc__, f"{name} has no docstring"
        for member in members or ():
            if member.startswith("__"):
                continue
            assert hasattr(obj, member), f"{name}.{member} is in the stub but not in the module"
    compiled = {n for n, o in vars(module).items()
                if not n.startswith("_") and (inspect.isbuiltin(o) or (inspect.isclass(o) and o.__module__.startswith("tessel._tessel")))}
    assert compiled <= set(names), f"missing from the stub: {compiled - set(names)}"
    for name in names:
        obj = getattr(module, name)
        if inspect.isclass(obj) and obj.__module__.startswith("tessel._tessel"):
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert public <= names[name], f"{name} members missing from the stub: {public - names[name]}"
