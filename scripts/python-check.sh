#!/usr/bin/env bash
# scripts/python-check.sh: installs the Python package (python/) the way its README says, into a
# throwaway virtual environment over Debian's Python, and runs its tests there.
#
#   scripts/python-check.sh            install missing Debian packages, build, install, test
#   scripts/python-check.sh --keep DIR keep the virtual environment in DIR afterwards
#   scripts/python-check.sh --sanitize the tests against an AddressSanitizer and
#                                      UndefinedBehaviorSanitizer build of the extension
#                                      (build/python-sanitize; no install, slower)
#
# The build goes through CMake into build/python (incremental from the second run) and uses
# only Debian's packages: pip runs with --no-build-isolation --no-index, so nothing is fetched.
# Warnings are errors here, as in the other builds. Pytest's options may follow "--"; it runs with
# -rs, so that its summary names each skipped test and the reason (./check lists them).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
keep=""
sanitize=0
pytest_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --keep) keep="${2:?--keep needs a directory}"; shift 2 ;;
    --sanitize) sanitize=1; shift ;;
    --) shift; pytest_args=("$@"); break ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) echo "unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done

# shellcheck source=scripts/setup.sh
source "$root/scripts/setup.sh"
# The README's Python prerequisites (one apt-get line there), with python3 itself.
TESSEL_PACKAGES=(cmake make g++ pkg-config libsodium-dev python3 python3-dev python3-venv
  python3-pip python3-setuptools python3-wheel pybind11-dev python3-numpy python3-matplotlib
  python3-pytest python3-hypothesis)
tessel_install_packages

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
link_tool="$root/build/release/cli/link/tessel_link"
[ -x "$link_tool" ] || link_tool=""

if [ "$sanitize" = 1 ]; then
  # The package's Python files beside a sanitized build of the module, with the sanitizer
  # runtimes preloaded into the interpreter (leak reports off: the interpreter keeps its memory).
  pkg="$work/site/tessel"
  mkdir -p "$pkg"
  cp "$root"/python/tessel/*.py "$root"/python/tessel/*.pyi "$root/python/tessel/py.typed" "$pkg/"
  cp -r "$root/python/tessel/_tessel" "$pkg/"  # the stubs of the compiled module
  tessel_build python-sanitize Debug -DTESSEL_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DTESSEL_PYTHON=ON -DTESSEL_TESTS=OFF -DPython_EXECUTABLE=/usr/bin/python3 \
    -DTESSEL_PYTHON_OUTPUT_DIR="$root/build/python-sanitize/module"
  cp "$root"/build/python-sanitize/module/_tessel*.so "$pkg/"
  cd "$work"
  LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1 PYTHONPATH="$work/site" \
    TESSEL_LINK_TOOL="$link_tool" \
    /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider "$root/python/tests" "${pytest_args[@]}"
  exit
fi
venv="${keep:-$work/venv}"
rm -rf "$venv"
/usr/bin/python3 -m venv --system-site-packages "$venv"
log="$root/build/python-install.log"
mkdir -p "$root/build"
echo "Building and installing the Python package (progress: $log)"
if ! TESSEL_PY_WERROR=ON "$venv/bin/pip" install -v --no-build-isolation --no-index "$root/python" \
    >"$log" 2>&1; then
  tail -n 60 "$log"
  echo "pip install of the Python package failed (log: $log)"
  exit 1
fi
# From an empty directory, so that the tests import the installed package, not the sources.
cd "$work"
TESSEL_LINK_TOOL="$link_tool" "$venv/bin/python" -m pytest -q -rs -p no:cacheprovider "$root/python/tests" "${pytest_args[@]}"
