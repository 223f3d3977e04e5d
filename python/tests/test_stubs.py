"""The type stubs describe what the package really offers, so editors complete it right."""

import ast
import inspect
from pathlib import Path

import pytest

import tessel
from tessel import beacon, fec, gates, link

PACKAGE = Path(tessel.__file__).parent


def stub_names(path: Path):
    """Top-level functions and classes of a stub, each class with its public members, and the
    names of its annotated constants."""
    tree = ast.parse(path.read_text())
    names = {}
    constants = set()
    for node in tree.body:
        if isinstance(node, ast.FunctionDef) and node.name != "__getattr__":
            names[node.name] = None
        elif isinstance(node, ast.ClassDef):
            names[node.name] = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            constants.add(node.target.id)
    return names, constants


# Each module with the stub that describes it; tessel.link is pure Python (annotated in place)
# over the compiled tessel._tessel.link, which its stub describes.
STUBS = [(tessel, "__init__.pyi"), (fec, "fec.pyi"), (beacon, "beacon.pyi"), (gates, "gates.pyi"),
         (link._link, "_tessel/link.pyi")]


@pytest.mark.parametrize("module, stub_file", STUBS, ids=lambda v: getattr(v, "__name__", None) or str(v))
def test_stub_matches_the_module(module, stub_file):
    names, constants = stub_names(PACKAGE / stub_file)
    for name in constants:
        assert hasattr(module, name), f"{name} is in the stub but not in the module"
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
    if module.__name__.startswith("tessel._tessel"):
        values = {n for n, o in vars(module).items() if not n.startswith("_") and isinstance(o, (int, float))}
        assert values <= constants, f"constants missing from the stub: {values - constants}"
    for name in names:
        obj = getattr(module, name)
        if inspect.isclass(obj) and obj.__module__.startswith("tessel._tessel"):
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert public <= names[name], f"{name} members missing from the stub: {public - names[name]}"


def test_the_pure_python_link_module_is_annotated():
    public = [getattr(link, n) for n in link.__all__]
    functions = [f for f in public if inspect.isfunction(f)]
    functions += [m for c in public if inspect.isclass(c) and c.__module__ == link.__name__
                  for m in vars(c).values() if inspect.isfunction(m)]
    assert {f.__name__ for f in functions} >= {"read", "encode", "__next__"}
    for f in functions:
        sig = inspect.signature(f)
        missing = [p.name for p in sig.parameters.values() if p.name != "self" and p.annotation is p.empty]
        assert not missing and sig.return_annotation is not sig.empty, f"{f.__name__} lacks annotations: {missing}"
    assert not (PACKAGE / "link.pyi").exists(), "link.py is annotated in place; a link.pyi would shadow it"
