#!/usr/bin/env bash
# scripts/big-endian.sh [--install]: cross-builds the SDK, its unit tests, the examples and
# tessel_cli for s390x (64-bit, big-endian) and runs every test and `tessel_cli --self-test`
# under qemu-user. Proves that both ends of a link agree whatever their byte order: the golden
# streams, pieces and beacons of the tests must come out byte for byte the same there.
#
#   --install   install the cross tools first (g++-s390x-linux-gnu, qemu-user-static, dpkg-dev,
#               and a deb-src entry for Debian's libsodium source package)
#
# Output goes to build/big-endian/; GoogleTest and a minimal libsodium built for s390x are cached
# under build/cross-deps/s390x/. Exits 0 only when everything passed.
set -euo pipefail
# shellcheck source=scripts/cross-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-common.sh"

if [ "${1:-}" = "--install" ]; then
  tessel_cross_install g++-s390x-linux-gnu qemu-user-static dpkg-dev cmake make pkg-config \
    googletest
  shift
fi

for tool in s390x-linux-gnu-g++ qemu-s390x-static cmake pkg-config dpkg-source; do
  command -v "$tool" >/dev/null || { echo "big-endian: $tool is missing (run with --install)"; exit 2; }
done
[ -f /usr/src/googletest/CMakeLists.txt ] || { echo "big-endian: /usr/src/googletest is missing (run with --install)"; exit 2; }

toolchain="$TESSEL_ROOT/cmake/toolchain-s390x.cmake"
deps="$TESSEL_CROSS_DEPS/s390x"
out="$TESSEL_ROOT/build/big-endian"
log="$TESSEL_ROOT/build/big-endian.log"
mkdir -p "$deps"
: >"$log"

echo "== big-endian (s390x under qemu-user): dependencies"
if [ ! -f "$deps/gtest/lib/libgtest.a" ]; then
  tessel_cross_run "$log" cmake -S /usr/src/googletest -B "$deps/gtest-build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=ON \
    -DCMAKE_INSTALL_PREFIX="$deps/gtest" -DCMAKE_INSTALL_LIBDIR=lib
  tessel_cross_run "$log" cmake --build "$deps/gtest-build" --parallel "$TESSEL_CROSS_JOBS"
  tessel_cross_run "$log" cmake --install "$deps/gtest-build"
fi
tessel_sodium_minimal "$toolchain" "$deps/sodium"

# Tests run tessel_cli as a child process; the kernel starts that s390x program through binfmt_misc
# (Debian's qemu-user-static ships the entry, with argv[0] preserved). Register it when it is not
# active, as happens in containers without systemd-binfmt.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/qemu-s390x" ] && [ -f /usr/lib/binfmt.d/qemu-s390x.conf ]; then
  [ -e "$binfmt/register" ] || tessel_sudo mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
  if [ -e "$binfmt/register" ]; then
    tessel_sudo sh -c "cat /usr/lib/binfmt.d/qemu-s390x.conf > $binfmt/register" 2>/dev/null || true
  fi
fi
if [ ! -e "$binfmt/qemu-s390x" ]; then
  echo "big-endian: no binfmt_misc entry for s390x: tests that start tessel_cli will fail"
fi

echo "== big-endian: build"
# The SDK finds the target's libsodium through pkg-config, as on the host.
PKG_CONFIG_LIBDIR="$deps/sodium/lib/pkgconfig" PKG_CONFIG_PATH="" \
  tessel_cross_run "$log" cmake -S "$TESSEL_ROOT" -B "$out" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_FIND_ROOT_PATH="$deps/gtest;$deps/sodium" -DGTest_DIR="$deps/gtest/lib/cmake/GTest" \
  -DTESSEL_BENCH=OFF -DTESSEL_TESTS=ON -DTESSEL_CLI=ON
tessel_cross_run "$log" cmake --build "$out" --parallel "$TESSEL_CROSS_JOBS"

# A mistake in the set-up would run host programs and prove nothing: insist on big-endian ELF
# (byte 5 of the ELF header, EI_DATA, is 2 for most significant byte first).
cli="$out/cli/tessel_cli"
if [ "$(od -An -tx1 -j5 -N1 "$cli" | tr -d ' ')" != "02" ]; then
  echo "big-endian: $cli is not a big-endian program"
  exit 1
fi

echo "== big-endian: tests under qemu-s390x"
ctest --test-dir "$out" --output-on-failure --parallel "$TESSEL_CROSS_JOBS" --timeout 600

echo "== big-endian: tessel_cli --self-test under qemu-s390x"
self_out="$(qemu-s390x-static "$cli" --self-test)" || {
  status=$?
  printf '%s\n' "$self_out"
  echo "big-endian: self-test failed with status $status"
  exit 1
}
printf '%s\n' "$self_out"
last="$(printf '%s\n' "$self_out" | tail -n 1)"
if [ "$last" != "ALL TESSEL SELF-TESTS PASSED." ]; then
  echo "big-endian: self-test did not finish with its closing line"
  exit 1
fi
echo "== big-endian: all passed"
