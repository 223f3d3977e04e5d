#!/usr/bin/env bash
# scripts/package-check.sh [BUILD_DIR]: installs the SDK into temporary prefixes and builds the
# small C program of tests/package/ against each install, the ways an integrator would:
#
#   with the gates     BUILD_DIR (default build/release) installed; the program built through
#                      find_package(CorvaneTessel CONFIG) and through pkg-config, all five libraries
#   without the gates  a build with -DTESSEL_GATES=OFF (build/gates-off), configured with
#                      libsodium hidden from pkg-config, installed; the program built through
#                      pkg-config and through find_package, with libsodium hidden again
#
# Each install must hold exactly the public headers, a CMake package and a pkg-config file per
# library; the one without the gates must mention libsodium nowhere and refuse a request for
# the gates' component. Every program must run and report the project's version. Exits 0 only
# when all of that held.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build/release}"
version="$(sed -n 's/^project(corvane_tessel VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")"
work="$(mktemp -d "${TMPDIR:-/tmp}/tessel-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
log="$work/log"
empty="$work/no-pkgconfig"   # a pkg-config search path with nothing in it: libsodium hidden
mkdir -p "$empty"

fail() {
  echo "package: $*"
  [ -s "$log" ] && tail -n 40 "$log"
  exit 1
}
run() { "$@" >>"$log" 2>&1 || fail "failed: $*"; }

# expect_headers PREFIX HEADER...: the installed include folder holds exactly these files.
expect_headers() {
  local prefix="$1"
  shift
  local got want
  got="$(cd "$prefix/include" && find . -type f | sed 's|^\./||' | sort | tr '\n' ' ')"
  want="$(printf '%s\n' "$@" | sort | tr '\n' ' ')"
  [ "$got" = "$want" ] || fail "$prefix/include holds [$got], expected [$want]"
}

# consumer_cmake NAME PREFIX [CMAKE ARGS...]: builds and runs the consumer through find_package.
consumer_cmake() {
  local name="$1" prefix="$2"
  shift 2
  run cmake -S "$root/tests/package" -B "$work/$name" -DCMAKE_PREFIX_PATH="$prefix" \
    -DTESSEL_VERSION="$version" "$@"
  run cmake --build "$work/$name"
  "$work/$name/consumer" || fail "$name: the consumer failed"
}

# consumer_pkgconfig NAME PREFIX PACKAGES [CFLAGS...]: builds and runs the consumer through
# pkg-config, with PKG_CONFIG_PATH as the caller set it.
consumer_pkgconfig() {
  local name="$1" prefix="$2" packages="$3"
  shift 3
  local flags got
  got="$(pkg-config --modversion qxpk_lite)" || fail "$name: pkg-config does not find qxpk_lite"
  [ "$got" = "$version" ] || fail "$name: pkg-config gives version $got, expected $version"
  # shellcheck disable=SC2086  # the flags are words
  flags="$(pkg-config --cflags --libs $packages)" || fail "$name: pkg-config --libs $packages failed"
  mkdir -p "$work/$name"
  # shellcheck disable=SC2086
  run cc -std=c99 -Wall -Wextra -Wpedantic -Werror -DEXPECT_VERSION="\"$version\"" "$@" \
    "$root/tests/package/consumer.c" -o "$work/$name/consumer" $flags
  "$work/$name/consumer" || fail "$name: the consumer failed"
}

echo "== Package: install with the gates, consumers through find_package and pkg-config"
full="$work/prefix-full"
run cmake --install "$build" --prefix "$full"
expect_headers "$full" cvn_gates.h qx_fec.h qx_link.h qx_sos.h qxpk_lite.h
for tool in tessel_cli tessel_link; do
  [ -x "$full/bin/$tool" ] || fail "$full/bin/$tool was not installed"
done
"$full/bin/tessel_link" --version >/dev/null || fail "the installed tessel_link does not run"
libdir="$(dirname "$(find "$full" -name qxpk_lite.pc)")"
consumer_cmake cmake-full "$full"
PKG_CONFIG_PATH="$libdir${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}" \
  consumer_pkgconfig pkgconfig-full "$full" "qxpk_lite qx_fec qx_link qx_sos cvn_gates" -DCONSUMER_GATES

echo "== Package: install without the gates, libsodium hidden"
off="$root/build/gates-off"
lean="$work/prefix-lean"
PKG_CONFIG_LIBDIR="$empty" PKG_CONFIG_PATH="" \
  run cmake -S "$root" -B "$off" -DCMAKE_BUILD_TYPE=Release -DTESSEL_GATES=OFF -DTESSEL_TESTS=OFF
run cmake --build "$off" --parallel "$(nproc)"
run cmake --install "$off" --prefix "$lean"
expect_headers "$lean" qx_fec.h qx_link.h qx_sos.h qxpk_lite.h
if grep -rli sodium "$lean" >"$work/mentions"; then
  fail "the install without the gates mentions libsodium: $(tr '\n' ' ' <"$work/mentions")"
fi
libdir="$(dirname "$(find "$lean" -name qxpk_lite.pc)")"
PKG_CONFIG_LIBDIR="$libdir" PKG_CONFIG_PATH="" \
  consumer_pkgconfig pkgconfig-lean "$lean" "qxpk_lite qx_fec qx_link qx_sos"
PKG_CONFIG_LIBDIR="$empty" PKG_CONFIG_PATH="" \
  consumer_cmake cmake-lean "$lean" -DCONSUMER_GATES=OFF
if PKG_CONFIG_LIBDIR="$empty" PKG_CONFIG_PATH="" cmake -S "$root/tests/package" \
  -B "$work/cmake-lean-gates" -DCMAKE_PREFIX_PATH="$lean" -DTESSEL_VERSION="$version" \
  >"$work/lean-gates.log" 2>&1; then
  fail "find_package asked for cvn_gates succeeded on an install without the gates"
fi
grep -q 'cvn_gates' "$work/lean-gates.log" ||
  fail "find_package refused the gates' component without naming it: $(tail -n 20 "$work/lean-gates.log")"
if readelf -d "$work/pkgconfig-lean/consumer" "$work/cmake-lean/consumer" | grep -q sodium; then
  fail "a consumer without the gates links libsodium"
fi
echo "== Package: all passed"
