"""The type stubs describe what the compiled module really offers, so editors complete it right.

Stubs exist only where Python cannot see the types itself: for the compiled module
tessel._tessel (tessel/_tessel/*.pyi, one file per submodule) and for tessel.link. The
package's pure-Python modules re-export the compiled objects and carry no stub of their own.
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
    link: PACKAGE / "link.pyi",
}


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


@pytest.mark.parametrize("module", list(STUBS), ids=lambda m: m.__name__)
def test_stub_matches_the_module(module):
    names = stub_names(STUBS[module])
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


@pytest.mark.parametrize("name", ["fec", "beacon", "gates"])
def test_python_modules_re_export_the_compiled_objects(name):
    python_module = getattr(tessel, name)
    compiled = getattr(_tessel, name)
    for attr in stub_names(STUBS[compiled]):
        assert getattr(python_module, attr) is getattr(compiled, attr), f"tessel.{name}.{attr}"
    assert not (PACKAGE / f"{name}.pyi").exists(), f"{name}.pyi would hide the compiled module's stub"
