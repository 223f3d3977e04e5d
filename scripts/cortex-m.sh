#!/usr/bin/env bash
# scripts/cortex-m.sh [--install]: builds the SDK's five libraries for two classes of Cortex-M
# device with Debian's bare-metal Arm toolchain, at -Os, without exceptions, RTTI, heap or
# floating point, and runs firmware images under qemu-system-arm:
#   - Cortex-M4 on an MPS2 AN386 board (TESSEL_CORTEX_CPU=cortex-m3 builds for a Cortex-M3 and
#     runs on AN385): the self-test image, which checks the engine's stream vectors in all three
#     profiles, measures the stack of the main calls and runs the four gate checks of the tool's
#     self-test with the same "[PASS]" lines; the link-path image (below); and an image that keeps
#     every public function of the SDK, linked to be checked and measured, not run.
#   - Cortex-M0 on the nRF51 of the BBC micro:bit machine (256 KiB of flash, 16 KiB of RAM): the
#     link-path image, which carries only the engine's 8k profile, the link's compact frame
#     sender and SipHash, with one 8k object, the sender's record and running repair rows and
#     the stack in RAM; it checks the 8k stream vectors, compresses telemetry batches (each
#     decompressed back), sends them as compact 32-byte frames with group repair, prints every
#     frame, and prints its own three "[PASS]" lines.
# The link-path images cannot hold the link's receiver, so the host decodes their frames:
# embedded/host/link_decode, built here for this machine from the same libraries, loses about
# 10 % of each image's frames at random (fixed seed), adds forged and repeated frames, decodes
# the rest and compares every batch, decompressed, with the telemetry the device sent.
# Before the runs, each library's external calls are checked against what the SDK may use, the
# images against routines the SDK must not need, the engine's per-bit loop against division
# routines, and the heap trap is shown to refuse a malloc call. The link-path images run with
# -icount shift=0, so that their tick counts give instructions per byte. Then scripts/footprint.sh
# prints the footprint table. Exits 0 only when every check passed, every image printed all its
# "[PASS]" lines and its closing line, and the host decoded both link-path images' frames.
#
#   --install   install the tools first (gcc-arm-none-eabi, its newlib C and C++ libraries,
#               qemu-system-arm, dpkg-dev, and a deb-src entry for Debian's libsodium source)
#
# Output goes to build/cortex-m/ (the M4 images firmware.elf, link_path.elf and whole_sdk.elf with
# their maps; run.log and link_path.log, what the images printed) and build/cortex-m0/
# (link_path.elf, .map, .log), the host decoder to build/cortex-m-host/; the minimal libsodium
# built for each core is cached under build/cross-deps/.
set -euo pipefail
# shellcheck source=scripts/cross-common.sh
source "$(dirname "${BASH_SOURCE[0]}")/cross-common.sh"

if [ "${1:-}" = "--install" ]; then
  tessel_cross_install gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib \
    qemu-system-arm dpkg-dev cmake make pkg-config
  shift
fi

for tool in arm-none-eabi-g++ arm-none-eabi-nm arm-none-eabi-objdump qemu-system-arm cmake \
  pkg-config dpkg-source; do
  command -v "$tool" >/dev/null || { echo "cortex-m: $tool is missing (run with --install)"; exit 2; }
done

cpu="${TESSEL_CORTEX_CPU:-cortex-m4}"
case "$cpu" in
  cortex-m4) board=mps2-an386 ;;
  cortex-m3) board=mps2-an385 ;;
  *) echo "cortex-m: TESSEL_CORTEX_CPU must be cortex-m4 or cortex-m3"; exit 2 ;;
esac
toolchain="$TESSEL_ROOT/cmake/toolchain-cortex-m.cmake"

# What an image links must hold no allocation, printing, exceptions or floating-point library
# routines (soft-float ABI: any float or double arithmetic would appear as __aeabi_f*/__aeabi_d*).
forbidden='^(_?_?wrap_)?(malloc|calloc|realloc|free|_malloc_r|_free_r|_sbrk)$|printf|puts$|^__cxa_|^_Unwind_|^__gxx_personality|^__aeabi_[fd]|^__aeabi_(u?i|u?l)2[fd]$|^__(add|sub|mul|div)[sdt]f3$|^__float|^__fix|^__extend|^__trunc'
# Each library may call only libc's memory and string routines, the compiler's integer helpers
# (ARMv6-M has no divide instruction and no 64-bit multiply, and reads switch tables through
# helpers), the other SDK libraries and libsodium's BLAKE2b, wipe and compare.
allowed='^(memcpy|memmove|memset|memcmp|strlen|__aeabi_(u?ldivmod|u?idiv|u?idivmod|llsl|llsr|lasr|lmul|u?lcmp|mem(cpy|move|set|clr)[48]?)|__gnu_thumb1_case_(u?qi|u?hi|si)|crypto_generichash_blake2b_(init|update|final)|crypto_verify_32|sodium_memzero)$'
# Division routines of the compiler's library, which the engine's per-bit loop must not reach.
division='^(__aeabi_(u?idiv|u?idivmod|u?ldivmod)|__(u?div|u?mod)[sd]i3|__u?divmod[sd]i4|__gnu_[a-z_]*div[a-z_]*)$'

# check_libraries OUT: every library's external calls against $allowed, checked on whole archives,
# functions no image uses included.
check_libraries() {
  local libs=("$1"/tessel/sdk/*/lib*.a) sdk_defined extra lib
  sdk_defined="$(arm-none-eabi-nm --defined-only "${libs[@]}" | awk 'NF == 3 { print $3 }' | sort -u)"
  for lib in "${libs[@]}"; do
    extra="$(arm-none-eabi-nm -u "$lib" | awk 'NF == 2 { print $2 }' | sort -u |
      comm -23 - <(echo "$sdk_defined") | grep -Ev "$allowed" || true)"
    if [ -n "$extra" ]; then
      echo "cortex-m: $(basename "$lib") calls outside what the SDK may use:"
      echo "$extra"
      return 1
    fi
  done
}

# check_image ELF: nothing of the forbidden kinds linked, and no division routine reachable from
# the engine's per-bit loop: everything ql_code_byte (literal bytes) and ql_rbit (decisions) call,
# directly or through other functions, followed in the disassembly.
check_image() {
  local elf="$1" found reach
  found="$(arm-none-eabi-nm --defined-only "$elf" | awk '{print $3}' | grep -E "$forbidden" || true)"
  if [ -n "$found" ]; then
    echo "cortex-m: $(basename "$elf") links routines the SDK must not need:"
    echo "$found"
    return 1
  fi
  reach="$(arm-none-eabi-objdump -d --no-show-raw-insn "$elf" | awk -v div="$division" '
    function target(line,   t) {
      t = substr(line, index(line, "<") + 1); sub(/>$/, "", t); sub(/\+0x[0-9a-f]+$/, "", t)
      return t
    }
    /^[0-9a-f]+ <[^>]+>:$/ { cur = target($0); sub(/>:$/, "", cur); funcs[cur] = 1; next }
    cur != "" && $0 ~ /\tb[a-z.]*\t/ && $0 ~ /<[^>]+>$/ {
      to = target($0); if (to != cur) edges[cur] = edges[cur] " " to
    }
    END {
      n = 0; byte_loop = 0; decisions = 0
      for (f in funcs) if (f ~ /^_ZN2ql(12ql_code_byte|7ql_rbit)E/) {
        queue[n++] = f; seen[f] = 1
        if (f ~ /^_ZN2ql12ql_code_byteE/) byte_loop = 1; else decisions = 1
      }
      roots = byte_loop + decisions
      for (i = 0; i < n; i++) {
        m = split(edges[queue[i]], callee, " ")
        for (j = 1; j <= m; j++) if (!(callee[j] in seen)) { seen[callee[j]] = 1; queue[n++] = callee[j] }
      }
      bad = ""
      for (i = 0; i < n; i++) if (queue[i] ~ div) bad = bad " " queue[i]
      print roots, n, bad
    }')"
  read -r roots count bad <<<"$reach"
  if [ "$roots" -ne 2 ] || [ -n "${bad:-}" ]; then
    echo "cortex-m: $(basename "$elf"): the per-bit loop (${roots} of its 2 entry points found) reaches division routines:${bad:-}"
    return 1
  fi
  echo "per-bit loop of $(basename "$elf"): $count routines, no division routine"
}

# run_image BOARD LOG ELF [QEMU ARGS...]: runs an image, its semihosting output in LOG (a file of
# its own, so emulator messages cannot mix into it); fails when the image exits non-zero.
run_image() {
  local machine="$1" log="$2" elf="$3" status
  shift 3
  rm -f "$log"
  set +e
  timeout 300 qemu-system-arm -M "$machine" "$@" -nographic -monitor none -serial none \
    -chardev file,id=semihost,path="$log" \
    -semihosting-config enable=on,target=native,chardev=semihost -kernel "$elf"
  status=$?
  set -e
  # The frames and batches the link-path images print stay in the log, for the host decoder.
  grep -v '^\[FRAME\] \|^\[BATCH\] ' "$log" || true
  if [ "$status" -ne 0 ]; then
    echo "cortex-m: $(basename "$elf") failed with status $status"
    return 1
  fi
}

# expect_passes LOG COUNT CLOSING: the log holds the COUNT "[PASS] i/COUNT" lines and ends with
# CLOSING.
expect_passes() {
  local log="$1" count="$2" closing="$3" i
  for i in $(seq 1 "$count"); do
    if [ "$(grep -c "^\[PASS\] $i/$count " "$log")" -ne 1 ]; then
      echo "cortex-m: $(basename "$log") lacks its [PASS] $i/$count line"
      return 1
    fi
  done
  if [ "$(tail -n 1 "$log")" != "$closing" ]; then
    echo "cortex-m: $(basename "$log") does not end with \"$closing\""
    return 1
  fi
}

# build_target CPU OUT LOG [TARGET]: the minimal libsodium for CPU (the gates library finds it at
# configure time) and the firmware directory, configured for CPU and built.
build_target() {
  local core="$1" out="$2" log="$3" deps="$TESSEL_CROSS_DEPS/$1"
  mkdir -p "$deps"
  echo "== $core: libsodium (minimal, from Debian's source package)"
  tessel_sodium_minimal "$toolchain" "$deps/sodium" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DTESSEL_CORTEX_CPU="$core"
  echo "== $core: SDK libraries and firmware"
  PKG_CONFIG_LIBDIR="$deps/sodium/lib/pkgconfig" PKG_CONFIG_PATH="" \
    tessel_cross_run "$log" cmake -S "$TESSEL_ROOT/embedded" -B "$out" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=MinSizeRel \
    -DTESSEL_CORTEX_CPU="$core" -DCMAKE_FIND_ROOT_PATH="$deps/sodium"
  tessel_cross_run "$log" cmake --build "$out" --parallel "$TESSEL_CROSS_JOBS"
  check_libraries "$out"
  # The heap trap itself must be in force: the same link with one malloc call has to fail, and
  # for the trap's reason.
  if cmake --build "$out" --target heap_probe >"$out/heap-probe.log" 2>&1 ||
    ! grep -q "undefined reference to \`__wrap_malloc'" "$out/heap-probe.log"; then
    echo "cortex-m: a malloc call did not fail the firmware's link (log: $out/heap-probe.log)"
    return 1
  fi
}

# decode_link LOG: the host decoder on a link-path image's frames (see the top of this script).
decode_link() {
  "$host/link_decode" "$1" "$TESSEL_ROOT/tests/vectors/nmea-mixed.txt" \
    "$TESSEL_ROOT/tests/vectors/ctd-csv.txt" || {
    echo "cortex-m: the host did not decode $(basename "$(dirname "$1")")/$(basename "$1")'s frames"
    return 1
  }
}

# ---- Host: the decoder of the link-path images' frames ----
host="$TESSEL_ROOT/build/cortex-m-host"
: >"$host.log"
echo "== host: link decoder"
tessel_cross_run "$host.log" cmake -S "$TESSEL_ROOT/embedded/host" -B "$host" -DCMAKE_BUILD_TYPE=Release
tessel_cross_run "$host.log" cmake --build "$host" --parallel "$TESSEL_CROSS_JOBS"

# ---- Cortex-M4 (or M3): self-test image and link path ----
m4="$TESSEL_ROOT/build/cortex-m"
[ "$cpu" = cortex-m4 ] || m4="$TESSEL_ROOT/build/$cpu"
: >"$m4.log"
build_target "$cpu" "$m4" "$m4.log"
check_image "$m4/firmware.elf"
check_image "$m4/link_path.elf"
check_image "$m4/whole_sdk.elf"
echo "== $cpu: self-test firmware on qemu-system-arm $board"
run_image "$board" "$m4/run.log" "$m4/firmware.elf" -cpu "$cpu"
expect_passes "$m4/run.log" 4 "ALL TESSEL SELF-TESTS PASSED."
echo "== $cpu: link-path firmware on qemu-system-arm $board"
run_image "$board" "$m4/link_path.log" "$m4/link_path.elf" -cpu "$cpu" -icount shift=0
expect_passes "$m4/link_path.log" 3 "ALL LINK-PATH CHECKS PASSED."
echo "== $cpu: the link-path image's frames decoded on the host at 10 % loss"
decode_link "$m4/link_path.log"

# ---- Cortex-M0: link path on 16 KiB of RAM ----
m0="$TESSEL_ROOT/build/cortex-m0"
: >"$m0.log"
build_target cortex-m0 "$m0" "$m0.log"
check_image "$m0/link_path.elf"
echo "== cortex-m0: link-path firmware on qemu-system-arm microbit (nRF51, 16 KiB of RAM)"
run_image microbit "$m0/link_path.log" "$m0/link_path.elf" -icount shift=0
expect_passes "$m0/link_path.log" 3 "ALL LINK-PATH CHECKS PASSED."
echo "== cortex-m0: the link-path image's frames decoded on the host at 10 % loss"
decode_link "$m0/link_path.log"

echo "== footprint"
TESSEL_CORTEX_CPU="$cpu" "$TESSEL_ROOT/scripts/footprint.sh" >"$m4/footprint.md"
cat "$m4/footprint.md"
if [ "$cpu" = cortex-m4 ] &&
  ! awk '/<!-- footprint:end -->/ { exit } on { print } /<!-- footprint:begin -->/ { on = 1 }' \
    "$TESSEL_ROOT/README.md" | cmp -s - "$m4/footprint.md"; then
  echo "cortex-m: note: README.md's footprint table differs from this build (scripts/footprint.sh --readme updates it)"
fi
echo "== Cortex-M: all passed"
