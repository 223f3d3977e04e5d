# shellcheck shell=bash
# Shared steps of scripts/big-endian.sh and scripts/cortex-m.sh. Sourced, not run.
# Dependencies built for a target are cached under build/cross-deps/ and reused until removed.

TESSEL_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
TESSEL_CROSS_DEPS="$TESSEL_ROOT/build/cross-deps"
TESSEL_CROSS_JOBS="${TESSEL_CROSS_JOBS:-2}"

tessel_sudo() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

# tessel_cross_install PACKAGES...: installs Debian packages, and adds a deb-src entry for the
# main archive so that `apt-get source libsodium` works (Debian images ship without one).
tessel_cross_install() {
  local src_list=/etc/apt/sources.list.d/tessel-deb-src.sources
  if ! grep -rqs '^Types:.*deb-src\|^deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    local suite
    suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
    printf 'Types: deb-src\nURIs: http://deb.debian.org/debian\nSuites: %s %s-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$suite" "$suite" | tessel_sudo tee "$src_list" >/dev/null
  fi
  tessel_sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive tessel_sudo apt-get install -y -qq --no-install-recommends "$@"
}

# tessel_cross_run LOG CMD...: runs CMD with its output in LOG, shown only when it fails.
tessel_cross_run() {
  local log="$1"
  shift
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log"
    echo "Failed: $* (log: $log)"
    return 1
  fi
}

# tessel_sodium_source: prints the directory of Debian's libsodium source package, unpacked
# (Debian patches applied) under build/cross-deps/src on first use.
tessel_sodium_source() {
  local dir="$TESSEL_CROSS_DEPS/src"
  if [ ! -f "$dir/libsodium/configure.ac" ]; then
    mkdir -p "$dir"
    rm -rf "$dir/libsodium" "$dir"/libsodium_*
    local log="$dir/fetch.log"
    : >"$log"
    (cd "$dir" && tessel_cross_run "$log" apt-get source --download-only libsodium) || {
      echo "apt-get source needs a deb-src entry: run this script with --install once" >&2
      return 1
    }
    (cd "$dir" && tessel_cross_run "$log" dpkg-source -x libsodium_*.dsc libsodium) || return 1
  fi
  echo "$dir/libsodium"
}

# tessel_sodium_minimal TOOLCHAIN PREFIX [CMAKE ARGS...]: builds and installs the minimal libsodium
# of embedded/sodium for a target into PREFIX; again only when its recipe or arguments change.
tessel_sodium_minimal() {
  local toolchain="$1" prefix="$2"
  shift 2
  local stamp
  stamp="$(cat "$TESSEL_ROOT/embedded/sodium/CMakeLists.txt" "$toolchain" - <<<"$*" | sha256sum)"
  if [ -f "$prefix/lib/libsodium.a" ] && [ "$(cat "$prefix/stamp" 2>/dev/null)" = "$stamp" ]; then
    return 0
  fi
  local src
  src="$(tessel_sodium_source)" || return 1
  local bdir="$prefix-build" log="$prefix-build.log"
  mkdir -p "$(dirname "$prefix")"
  rm -rf "$prefix" "$bdir"
  : >"$log"
  tessel_cross_run "$log" cmake -S "$TESSEL_ROOT/embedded/sodium" -B "$bdir" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DSODIUM_SOURCE_DIR="$src" "$@" &&
    tessel_cross_run "$log" cmake --build "$bdir" --parallel "$TESSEL_CROSS_JOBS" &&
    tessel_cross_run "$log" cmake --install "$bdir" &&
    echo "$stamp" >"$prefix/stamp"
}
