"""Builds the extension tessel._tessel through the repository's CMake build.

pip runs this (pip install --no-build-isolation ./python). It configures the
repository one level up with -DTESSEL_PYTHON=ON, builds only the extension and
its SDK libraries, and places the module into the package. Nothing is fetched:
CMake, a C++20 compiler, pybind11-dev and libsodium-dev come from the system.

Environment:
  TESSEL_PY_BUILD_DIR  CMake build directory (default: <repository>/build/python)
  TESSEL_PY_WERROR     ON to treat warnings as errors (the repository's checks do)
  CMAKE_BUILD_PARALLEL_LEVEL  parallel jobs (default: the number of processors)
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
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build_dir), "--target", "_tessel",
                        "--parallel", jobs], check=True)
        built = [p for p in (build_dir / "module").glob("_tessel*") if p.suffix == ".so"]
        if len(built) != 1:
            raise RuntimeError(f"expected one built module in {build_dir / 'module'}, found {built}")
        out_dir.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built[0], self.get_ext_fullpath(ext.name))


setup(ext_modules=[CMakeExtension("tessel._tessel")], cmdclass={"build_ext": CMakeBuild})
