"""Builds the extension tessel._tessel through the repository's CMake build.

pip runs this (pip install --no-build-isolation ./python). It configures the
repository one level up with -DTESSEL_PYTHON=ON, builds only the extension and
its SDK libraries, and places the module into the package. Nothing is fetched:
CMake, a C++20 compiler, pybind11-dev and libsodium-dev come from the system.

pip shows the build's own lines (each step, and CMake's [ NN%] progress) with -v; without it
only its spinner turns. Without pybind11 it stops at once with one line saying what to install.

Environment:
  TESSEL_PY_BUILD_DIR  CMake build directory (default: <repository>/build/python)
  TESSEL_PY_WERROR     ON to treat warnings as errors (the repository's checks do)
  CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs (default: the number of processors)
  pybind11_DIR, CMAKE_PREFIX_PATH  where CMake looks for pybind11, as for any CMake build
"""

import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
PYBIND11_MISSING = "pybind11 is missing: apt-get install pybind11-dev"


def pybind11_dir() -> "str | None":
    """The folder of pybind11Config.cmake that CMake will find, or None when there is none.

    Looks where find_package(pybind11 CONFIG) looks on Debian and in the usual prefixes, then
    asks a pybind11 Python module (pip's ships the CMake files), whose folder is passed on."""
    if os.environ.get("pybind11_DIR"):
        return os.environ["pybind11_DIR"]
    prefixes = [p for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(os.pathsep) if p]
    prefixes += ["/usr", "/usr/local", sys.prefix, sys.base_prefix]
    for prefix in prefixes:
        for sub in ("lib/cmake/pybind11", "lib/*/cmake/pybind11", "lib64/cmake/pybind11",
                    "share/cmake/pybind11"):
            for found in Path(prefix).glob(sub + "/pybind11Config.cmake"):
                return str(found.parent)
    try:
        import pybind11  # type: ignore[import-not-found]
    except ImportError:
        return None
    cmake_dir = Path(pybind11.get_cmake_dir())
    return str(cmake_dir) if (cmake_dir / "pybind11Config.cmake").is_file() else None


def step(text: str) -> None:
    """A line of the build's own progress (pip shows it with -v)."""
    print(f"tessel: {text}", flush=True)


# Checked before pip asks for the build's requirements, so that nothing else runs or prints.
if shutil.which("cmake") is None:
    sys.exit("cmake is missing: apt-get install cmake")
PYBIND11_DIR = pybind11_dir()
if PYBIND11_DIR is None:
    sys.exit(PYBIND11_MISSING)


def run(command: "list[str]", failure: str) -> None:
    """Runs a build step with its output passed on line by line; a failure ends the build with
    one line of its own after the step's output, not a traceback."""
    if subprocess.run(command).returncode != 0:
        sys.exit(f"tessel: {failure} (the lines above say why)")


class CMakeExtension(Extension):
    def __init__(self, name: str) -> None:
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext: Extension) -> None:
        if not (ROOT / "CMakeLists.txt").is_file() or not (ROOT / "sdk").is_dir():
            raise RuntimeError(f"the repository is not found above {HERE}: "
                               "install from a checkout (pip install ./python)")
        out_dir = Path(self.get_ext_fullpath(ext.name)).resolve().parent
        build_dir = Path(os.environ.get("TESSEL_PY_BUILD_DIR", ROOT / "build" / "python"))
        build_dir.mkdir(parents=True, exist_ok=True)
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build_dir),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DTESSEL_PYTHON=ON", "-DTESSEL_TESTS=OFF", "-DTESSEL_BENCH=OFF",
            "-DTESSEL_WERROR=" + os.environ.get("TESSEL_PY_WERROR", "OFF"),
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DTESSEL_PYTHON_OUTPUT_DIR=" + str(build_dir / "module"),
        ]
        if shutil.which("ccache"):
            configure += ["-DCMAKE_C_COMPILER_LAUNCHER=ccache",
                          "-DCMAKE_CXX_COMPILER_LAUNCHER=ccache"]
        configure.append("-Dpybind11_DIR=" + PYBIND11_DIR)
        step(f"configuring the extension's CMake build in {build_dir}")
        run(configure, "configuring with CMake failed")
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        step(f"building the SDK libraries and the extension with {jobs} jobs (the first build "
             "takes minutes; later ones only rebuild what changed)")
        run(["cmake", "--build", str(build_dir), "--target", "_tessel", "--parallel", jobs],
            "building the extension failed")
        step("built")
        built = [p for p in (build_dir / "module").glob("_tessel*") if p.suffix == ".so"]
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build_dir / 'module'}, found {built}")
        out_dir.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], self.get_ext_fullpath(ext.name))


setup(ext_modules=[CMakeExtension("tessel._tessel")], cmdclass={"build_ext": CMakeBuild})
