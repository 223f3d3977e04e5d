# Shared set-up of ./tessel and ./check: Debian packages and CMake builds.
# Sourced, not run. Build output goes to build/<name>.log; the terminal gets CMake's progress
# lines, and the end of the log on failure.
#
# Both steps keep a stamp under build/ so that a run with nothing to do costs a few file tests:
#   build/.stamps/packages-<sum>    the package list <sum> was found installed; checked again
#                                   (one dpkg-query) when dpkg's status file is newer
#   build/<name>/.stamp-<sum>       the build with these settings and targets succeeded; built
#                                   again when a file under the build's inputs is newer

TESSEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages the build and the tests need. clang and its runtime are for the fuzz targets; time
# gives /usr/bin/time, through which the tests bound the tools' peak memory.
TESSEL_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libzstd-dev zlib1g-dev liblzma-dev libbrotli-dev clang libclang-rt-14-dev
  valgrind netpbm time)

# Everything a configuration reads, relative to TESSEL_ROOT. A change, addition or removal
# under one of these (a removal changes its folder's time) makes the next build run.
TESSEL_BUILD_INPUTS=(CMakeLists.txt cmake sdk cli selftest tests examples bench fuzz
  python/CMakeLists.txt python/src)

# _tessel_sum VAR WORDS...: sets VAR to a short checksum of the words (32-bit FNV-1a over their
# bytes), to name a stamp. Plain shell arithmetic: the fast path starts no process for it.
_tessel_sum() {
  local -n _sum_out="$1"
  shift
  local LC_ALL=C s="$*" h=2166136261 i c
  for ((i = 0; i < ${#s}; i++)); do
    printf -v c '%d' "'${s:i:1}"
    h=$(( ((h ^ (c & 255)) * 16777619) & 0xFFFFFFFF ))
  done
  _sum_out="$h"
}

tessel_install_packages() {
  local stamp_dir="$TESSEL_ROOT/build/.stamps"
  local sum
  _tessel_sum sum "${TESSEL_PACKAGES[@]}"
  local stamp="$stamp_dir/packages-$sum"
  local status=/var/lib/dpkg/status
  [ -f "$stamp" ] && [ "$stamp" -nt "$status" ] && return 0
  local installed missing=() p
  # One query for the whole list; a package dpkg does not know is simply absent from the answer.
  installed=" $({ dpkg-query -W -f='${Package} ${Status}\n' "${TESSEL_PACKAGES[@]}" 2>/dev/null || true; } |
    awk '$(NF-1) == "ok" && $NF == "installed" { printf "%s ", $1 }') "
  for p in "${TESSEL_PACKAGES[@]}"; do
    [[ "$installed" == *" $p "* ]] || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing missing packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  mkdir -p "$stamp_dir"
  touch "$stamp"
}

# _tessel_inputs_newer STAMP: succeeds when a build input is newer than STAMP.
_tessel_inputs_newer() {
  local found
  found="$(find "${TESSEL_BUILD_INPUTS[@]/#/$TESSEL_ROOT/}" -newer "$1" -print -quit 2>/dev/null)"
  [ -n "$found" ]
}

# tessel_build NAME BUILD_TYPE [CMAKE ARGS...] [--target TARGET]...: configures build/NAME
# (on the first run, and whenever CMAKE ARGS are given), then builds the TARGETs, or everything
# when none is given. Returns at once when the same build succeeded and no input changed since.
tessel_build() {
  local name="$1" type="$2"
  shift 2
  local args=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = --target ]; then
      targets+=("${2:?--target needs a target}")
      shift 2
    else
      args+=("$1")
      shift
    fi
  done
  local dir="$TESSEL_ROOT/build/$name" log="$TESSEL_ROOT/build/$name.log"
  local sum
  _tessel_sum sum "$type" "${args[@]}" -- "${targets[@]}"
  local stamp="$dir/.stamp-$sum"
  if [ -f "$stamp" ] && [ -f "$dir/CMakeCache.txt" ] && ! [ "$dir/CMakeCache.txt" -nt "$stamp" ] &&
     ! _tessel_inputs_newer "$stamp"; then
    return 0
  fi
  rm -f "$stamp"
  mkdir -p "$TESSEL_ROOT/build"
  : >"$log"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ ${#args[@]} -gt 0 ]; then
    echo "Configuring build/$name (log: build/$name.log)"
    if ! cmake -S "$TESSEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "${args[@]}" >>"$log" 2>&1; then
      cat "$log"
      echo "Configuring $name failed (log: $log)"
      return 1
    fi
  fi
  # The stamp takes the time the build starts: a file saved during the build is newer.
  touch "$stamp.new"
  local - target_args=()
  set -o pipefail
  [ ${#targets[@]} -gt 0 ] && target_args=(--target "${targets[@]}")
  echo "Building build/$name${targets[*]:+ (${targets[*]})} (log: build/$name.log)"
  if ! cmake --build "$dir" --parallel "$(nproc)" "${target_args[@]}" 2>&1 | tee -a "$log" |
      awk '/^\[( *[0-9]+%|[0-9]+\/[0-9]+)\]/ { print; fflush() }'; then
    tail -n 60 "$log"
    echo "Building $name failed (log: $log)"
    return 1
  fi
  mv "$stamp.new" "$stamp"
}

# tessel_forget_build NAME: the next tessel_build NAME runs the build tool whatever the stamps say.
tessel_forget_build() {
  rm -f "$TESSEL_ROOT/build/$1"/.stamp-*
}
