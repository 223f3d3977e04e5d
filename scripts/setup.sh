# Shared set-up of ./tessel and ./check: Debian packages and CMake builds.
# Sourced, not run. Build output goes to build/<name>.log and is shown only on failure.

TESSEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Packages the build and the tests need. clang and its runtime are for the fuzz targets.
TESSEL_PACKAGES=(cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev
  libsodium-dev libzstd-dev zlib1g-dev liblzma-dev libbrotli-dev clang libclang-rt-14-dev
  valgrind netpbm)

tessel_install_packages() {
  local missing=() p
  for p in "${TESSEL_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# tessel_build NAME BUILD_TYPE [CMAKE ARGS...]: configure once, then build incrementally.
tessel_build() {
  local name="$1" type="$2"
  shift 2
  local dir="$TESSEL_ROOT/build/$name" log="$TESSEL_ROOT/build/$name.log"
  mkdir -p "$TESSEL_ROOT/build"
  if [ ! -f "$dir/CMakeCache.txt" ] || [ $# -gt 0 ]; then
    if ! cmake -S "$TESSEL_ROOT" -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@" >"$log" 2>&1; then
      cat "$log"
      echo "Configuring $name failed (log: $log)"
      return 1
    fi
  fi
  if ! cmake --build "$dir" --parallel "$(nproc)" >>"$log" 2>&1; then
    tail -n 60 "$log"
    echo "Building $name failed (log: $log)"
    return 1
  fi
}
