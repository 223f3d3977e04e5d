#!/usr/bin/env bash
# scripts/cortex-m.sh [--install]: builds the SDK's four libraries and a firmware image for a
# Cortex-M4 (MPS2 AN386 board; TESSEL_CORTEX_CPU=cortex-m3 selects AN385) with Debian's bare-metal
# Arm toolchain, at -Os, without exceptions, RTTI or heap, and runs it under qemu-system-arm. The
# firmware checks the engine's stream vectors in all three profiles, measures the stack of the
# main calls, and runs the four gate checks of the self-test, printing the same "[PASS]" lines
# through semihosting. Before the run, the libraries' external calls are checked against what the
# SDK may use, and the heap trap is shown to refuse a malloc call. Exits 0 only when everything
# passed and the device printed its four "[PASS]" lines and the closing line.
#
#   --install   install the tools first (gcc-arm-none-eabi, its newlib C and C++ libraries,
#               qemu-system-arm, dpkg-dev, and a deb-src entry for Debian's libsodium source)
#
# Output goes to build/cortex-m/ (firmware.elf, firmware.map, run.log); the minimal libsodium
# built for the core is cached under build/cross-deps/. scripts/footprint.sh reads them.
set -euo pipefail
# shellcheck source=scripts/cross-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-common.sh"

if [ "${1:-}" = "--install" ]; then
  tessel_cross_install gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
    qemu-system-arm dpkg-dev cmake make pkg-config
  shift
fi

for tool in arm-none-eabi-g++ arm-none-eabi-nm qemu-system-arm cmake pkg-config dpkg-source; do
  command -v "$tool" >/dev/null || { echo "cortex-m: $tool is missing (run with --install)"; exit 2; }
done

cpu="${TESSEL_CORTEX_CPU:-cortex-m4}"
case "$cpu" in
  cortex-m4) board=mps2-an386 ;;
  cortex-m3) board=mps2-an385 ;;
  *) echo "cortex-m: TESSEL_CORTEX_CPU must be cortex-m4 or cortex-m3"; exit 2 ;;
esac
export TESSEL_CORTEX_CPU="$cpu"
toolchain="$TESSEL_ROOT/cmake/toolchain-cortex-m4.cmake"
deps="$TESSEL_CROSS_DEPS/$cpu"
out="$TESSEL_ROOT/build/cortex-m"
[ "$cpu" = cortex-m4 ] || out="$TESSEL_ROOT/build/$cpu"
log="$out.log"
mkdir -p "$deps"
: >"$log"

echo "== $cpu: libsodium (minimal, from Debian's source package)"
tessel_sodium_minimal "$toolchain" "$deps/sodium" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DTESSEL_CORTEX_CPU="$cpu"

echo "== $cpu: SDK libraries and firmware"
PKG_CONFIG_LIBDIR="$deps/sodium/lib/pkgconfig" PKG_CONFIG_PATH="" \
  tessel_cross_run "$log" cmake -S "$TESSEL_ROOT/embedded" -B "$out" \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=MinSizeRel \
  -DTESSEL_CORTEX_CPU="$cpu" -DCMAKE_FIND_ROOT_PATH="$deps/sodium"
tessel_cross_run "$log" cmake --build "$out" --parallel "$TESSEL_CROSS_JOBS"
elf="$out/firmware.elf"

# What the firmware links must hold no allocation, printing, exceptions or floating-point library
# routines (soft-float ABI: any float or double arithmetic would appear as __aeabi_f*/__aeabi_d*).
forbidden='^(_?_?wrap_)?(malloc|calloc|realloc|free|_malloc_r|_free_r|_sbrk)$|printf|puts$|^__cxa_|^_Unwind_|^__gxx_personality|^__aeabi_[fd]|^__aeabi_(u?i|u?l)2[fd]$|^__(add|sub|mul|div)[sdt]f3$|^__float|^__fix|^__extend|^__trunc'
# Each library may call only libc's memory and string routines, the compiler's integer helpers,
# the other SDK libraries and libsodium's BLAKE2b, wipe and compare: checked on whole archives,
# functions the firmware does not use included. Then the linked image must hold nothing of the
# forbidden kinds.
allowed='^(memcpy|memmove|memset|memcmp|strlen|__aeabi_(u?ldivmod|u?idiv|u?idivmod|llsl|llsr|lasr|lmul|mem(cpy|move|set|clr)[48]?)|crypto_generichash_blake2b_(init|update|final)|crypto_verify_32|sodium_memzero)$'
libs=("$out"/tessel/sdk/*/lib*.a)
sdk_defined="$(arm-none-eabi-nm --defined-only "${libs[@]}" | awk 'NF == 3 { print $3 }' | sort -u)"
for lib in "${libs[@]}"; do
  extra="$(arm-none-eabi-nm -u "$lib" | awk 'NF == 2 { print $2 }' | sort -u |
    comm -23 - <(echo "$sdk_defined") | grep -Ev "$allowed" || true)"
  if [ -n "$extra" ]; then
    echo "cortex-m: $(basename "$lib") calls outside what the SDK may use:"
    echo "$extra"
    exit 1
  fi
done
found="$(arm-none-eabi-nm --defined-only "$elf" | awk '{print $3}' | grep -E "$forbidden" || true)"
if [ -n "$found" ]; then
  echo "cortex-m: the firmware links routines the SDK must not need:"
  echo "$found"
  exit 1
fi

# The heap trap itself must be in force: the same link with one malloc call has to fail, and for
# the trap's reason.
if cmake --build "$out" --target heap_probe >"$out/heap-probe.log" 2>&1 ||
  ! grep -q "undefined reference to \`__wrap_malloc'" "$out/heap-probe.log"; then
  echo "cortex-m: a malloc call did not fail the firmware's link (log: $out/heap-probe.log)"
  exit 1
fi

echo "== $cpu: firmware on qemu-system-arm $board"
# Semihosting output goes to its own file, so emulator messages cannot mix into it.
rm -f "$out/run.log"
set +e
timeout 300 qemu-system-arm -M "$board" -cpu "$cpu" -nographic -monitor none -serial none \
  -chardev file,id=semihost,path="$out/run.log" \
  -semihosting-config enable=on,target=native,chardev=semihost -kernel "$elf"
status=$?
set -e
cat "$out/run.log"
if [ "$status" -ne 0 ]; then
  echo "cortex-m: the firmware failed with status $status"
  exit 1
fi
if [ "$(grep -c '^\[PASS\] [1-4]/4 ' "$out/run.log")" -ne 4 ] ||
  [ "$(tail -n 1 "$out/run.log")" != "ALL TESSEL SELF-TESTS PASSED." ]; then
  echo "cortex-m: the firmware did not print the four [PASS] lines and its closing line"
  exit 1
fi

echo "== $cpu: footprint"
"$TESSEL_ROOT/scripts/footprint.sh" >"$out/footprint.md"
cat "$out/footprint.md"
if [ "$cpu" = cortex-m4 ] &&
  ! awk '/<!-- footprint:end -->/ { exit } on { print } /<!-- footprint:begin -->/ { on = 1 }' \
    "$TESSEL_ROOT/README.md" | cmp -s - "$out/footprint.md"; then
  echo "cortex-m: note: README.md's footprint table differs from this build (scripts/footprint.sh --readme updates it)"
fi
echo "== $cpu: all passed"
