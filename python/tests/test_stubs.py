"""The type stubs describe what the compiled module really offers, so editors complete it right.

Stubs exist only where Python cannot see the types itself: for the compiled module
tessel._tessel (tessel/_tessel/*.pyi, one file per submodule). The package's pure-Python
modules re-export the compiled objects or, as tessel.link, are annotated in place.
"""

import ast
import inspect
from pathlib import Path

import pytest

import tessel
from tessel import _tessel, link

PACKAGE = Path(tessel.__file__).parent
STUBS = {
    _tessel: PACKAGE / "_tessel" / "__init__.pyi",
    _tessel.fec: PACKAGE / "_tessel" / "fec.pyi",
    _tessel.beacon: PACKAGE / "_tessel" / "beacon.pyi",
    _tessel.gates: PACKAGE / "_tessel" / "gates.pyi",
    _tessel.link: PACKAGE / "_tessel" / "link.pyi",
}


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


@pytest.mark.parametrize("module", list(STUBS), ids=lambda m: m.__name__)
def test_stub_matches_the_module(module):
    names, constants = stub_names(STUBS[module])
    for name in constants:
        assert hasattr(module, name), f"{name} is in the stub but not in the module"
    for name, members in names.items():
        obj = getattr(module, name)
        assert obj.__doc__, f"{name} has no docstring"
        for member in members or ():
            if member.startswith("__"):
                continue
            assert hasattr(obj, member), f"{name}.{member} is in the stub but not in the module"
    if module.__name__.startswith("tessel._tessel"):
        values = {n for n, o in vars(module).items() if not n.startswith("_") and isinstance(o, (int, float))}
        assert values <= constants, f"constants missing from the stub: {values - constants}"
    compiled = {n for n, o in vars(module).items()
                if not n.startswith("_") and (inspect.isbuiltin(o) or (inspect.isclass(o) and o.__module__.startswith("tessel._tessel")))}
    assert compiled <= set(names), f"missing from the stub: {compiled - set(names)}"
    for name in names:
        obj = getattr(module, name)
        if inspect.isclass(obj) and obj.__module__.startswith("tessel._tessel"):
            public = {m for m in vars(obj) if not m.startswith("_")}
            assert public <= names[name], f"{name} members missing from the stub: {public - names[name]}"


@pytest.mark.parametrize("name", ["fec", "beacon", "gates"])
def test_python_modules_re_export_the_compiled_objects(name):
    python_module = getattr(tessel, name)
    compiled = getattr(_tessel, name)
    for attr in stub_names(STUBS[compiled])[0]:
        assert getattr(python_module, attr) is getattr(compiled, attr), f"tessel.{name}.{attr}"
    assert not (PACKAGE / f"{name}.pyi").exists(), f"{name}.pyi would hide the compiled module's stub"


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
