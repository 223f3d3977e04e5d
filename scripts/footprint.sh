#!/usr/bin/env bash
# scripts/footprint.sh [--readme] [--check-targets]: the Cortex-M footprint table, generated from
# the images and run logs that scripts/cortex-m.sh leaves in build/cortex-m/ (Cortex-M4: the
# self-test image firmware.elf, the link-path image link_path.elf and whole_sdk.elf, which keeps
# every public function) and build/cortex-m0/ (Cortex-M0: link_path.elf); run that first.
#   - Flash and RAM per library of each image, from its linker map: what the device really
#     links.
#   - Peak stack per call, from the "[STACK]" lines the images printed on the device (a stack
#     watermark: the deepest the whole call chain went), and the compiler's own frame of each.
#   - The link-path images' air bytes: text bytes per byte of all frames sent, session and
#     repair frames included, from their "[AIR]" lines.
#   - Instructions per byte of the engine's calls and the link's sender, from the "[TICKS]" lines
#     of the link-path images, which run with -icount shift=0 (one virtual nanosecond per executed instruction):
#     SysTick counts that virtual time, and a loop of a known number of instructions calibrates
#     ticks to instructions.
#   - The targets, each met or missed with its figure.
# Prints the table as Markdown. --readme also writes it into README.md between the footprint
# markers; --check-targets exits 1 when a target is missed.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpu="${TESSEL_CORTEX_CPU:-cortex-m4}"
m4="$root/build/cortex-m"
[ "$cpu" = cortex-m4 ] || m4="$root/build/$cpu"
m0="$root/build/cortex-m0"
write_readme=0
check_targets=0
for arg in "$@"; do
  case "$arg" in
    --readme) write_readme=1 ;;
    --check-targets) check_targets=1 ;;
    *) echo "usage: scripts/footprint.sh [--readme] [--check-targets]"; exit 2 ;;
  esac
done
for f in "$m4/firmware.map" "$m4/run.log" "$m4/link_path.map" "$m4/link_path.log" \
  "$m4/whole_sdk.map" "$m0/link_path.map" "$m0/link_path.log"; do
  [ -f "$f" ] || { echo "footprint: $f is missing: run scripts/cortex-m.sh first"; exit 2; }
done

# linked MAP: "lib kind bytes" lines, kind flash or ram, from a linker map. .data counts twice,
# as RAM and as the flash copy it starts from. The image's own code is "firmware".
linked() {
  awk '
    function lib_of(file,   base) {
      if (file ~ /\.a\(/) { base = file; sub(/\(.*/, "", base); sub(/.*\//, "", base)
        sub(/^lib/, "", base); sub(/\.a$/, "", base)
        if (base ~ /^(c_nano|c|gcc|m|stdc\+\+_nano|stdc\+\+|nosys)$/) return "runtime"
        return base }
      if (file ~ /\.dir\//) return "firmware"
      return "other"
    }
    function hex(s,   i, n) {
      n = 0; s = tolower(substr(s, 3))
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    function add(section, size, file,   lib, n) {
      lib = lib_of(file); n = hex(size)
      if (section ~ /^\.(isr_vector|text|rodata|ARM\.extab|ARM\.exidx|init_array)$/) flash[lib] += n
      else if (section == ".data") { flash[lib] += n; ram[lib] += n }
      else if (section == ".bss") ram[lib] += n
    }
    /^Linker script and memory map/ { inmap = 1; next }
    !inmap { next }
    /^[^ ]/ { section = $1; pending = 0; next }
    /^ \*fill\*/ { next }
    /^ [^ *]/ { if (NF >= 4 && $2 ~ /^0x/ && $3 ~ /^0x/) add(section, $3, $4); else pending = 1; next }
    pending && $1 ~ /^0x/ && $2 ~ /^0x/ && NF >= 3 { add(section, $2, $3); pending = 0; next }
    { pending = 0 }
    END { for (l in flash) print l, "flash", flash[l]; for (l in ram) print l, "ram", ram[l] }
  ' "$1"
}
m4_self="$(linked "$m4/firmware.map")"
m4_link="$(linked "$m4/link_path.map")"
m0_link="$(linked "$m0/link_path.map")"
m4_whole="$(linked "$m4/whole_sdk.map")"

# of FIGURES LIB KIND: one figure of linked's output, 0 when absent.
of() { awk -v l="$2" -v k="$3" '$1 == l && $2 == k { s += $3 } END { print s + 0 }' <<<"$1"; }
# from_log LOG TAG NAME [FIELD]: a figure a device printed ("[TAG] NAME value value").
from_log() { awk -v tag="$2" -v name="$3" -v f="${4:-3}" '$1 == tag && $2 == name { print $f }' "$1"; }
# The compiler's frame size of a function itself (not its callees), from the .su files. The
# engine's prime, compress and decompress calls of each profile pass their arguments on to one
# routine that serves the three profiles: their frame is their own and that routine's.
frame_one() {
  find "$m4/tessel/sdk" -name '*.su' -exec cat {} + |
    awk -F'\t' -v name="$1" '!done && index($1, " " name "(") { print $2; done = 1 }'
}
frame_of() {
  local body=""
  case "$1" in
    qxpk_lite_prime_8k) body=prime ;;
    qxpk_lite_compress_8k) body=compress ;;
    qxpk_lite_decompress_8k) body=decompress ;;
  esac
  if [ -n "$body" ]; then
    echo $(($(frame_one "$1") + $(frame_one "ql::{anonymous}::$body")))
  else
    frame_one "$1"
  fi
}
# symbol ELF NAME: a linker symbol's address, in decimal.
symbol() {
  arm-none-eabi-nm "$1" | awk -v s="$2" '$3 == s { print $1 }' | while read -r h; do echo $((16#$h)); done
}
# per_byte LOG NAME: instructions per byte of a call, one decimal, from its ticks and bytes and the
# calibration line.
per_byte() {
  awk -v name="$2" '
    $1 == "[TICKS]" && $2 == "calibration" { insns = $3; ticks = $4 }
    $1 == "[TICKS]" && $2 == name { t = $3; b = $4 }
    END { if (ticks > 0 && b > 0) printf "%.0f", t * insns / ticks / b; else printf "?" }' "$1"
}
kib() { awk -v b="$1" 'BEGIN { printf "%.1f KiB", b / 1024 }'; }
max() { local m=0 v; for v in "$@"; do [ "${v:-0}" -gt "$m" ] && m="$v"; done; echo "$m"; }

# ---- Figures ----
link_m4=0 link_m0=0 self_m4=0 whole_m4=0
for lib in qxpk_lite qx_fec qx_link qx_sos cvn_gates sodium runtime; do
  link_m4=$((link_m4 + $(of "$m4_link" "$lib" flash)))
  link_m0=$((link_m0 + $(of "$m0_link" "$lib" flash)))
  self_m4=$((self_m4 + $(of "$m4_self" "$lib" flash)))
  whole_m4=$((whole_m4 + $(of "$m4_whole" "$lib" flash)))
done
sdk_ram_link_m4=0 sdk_ram_link_m0=0
for lib in qxpk_lite qx_fec qx_link qx_sos cvn_gates sodium runtime; do
  sdk_ram_link_m4=$((sdk_ram_link_m4 + $(of "$m4_link" "$lib" ram)))
  sdk_ram_link_m0=$((sdk_ram_link_m0 + $(of "$m0_link" "$lib" ram)))
done
model8k="$(from_log "$m4/run.log" '[SIZE]' qxpk_lite_model_8k)"
stack_m4=()
for s in qxpk_lite_prime_8k qxpk_lite_compress_8k qxpk_lite_decompress_8k; do
  stack_m4+=("$(from_log "$m4/run.log" '[STACK]' "$s")" "$(from_log "$m4/link_path.log" '[STACK]' "$s")")
done
deepest_m4="$(max "${stack_m4[@]}")"
path_ram_m4=$((2 * ${model8k:-0} + deepest_m4))
m0_used=$(($(symbol "$m0/link_path.elf" _estack) - $(symbol "$m0/link_path.elf" _sdata)))
m0_stack_region=$(($(symbol "$m0/link_path.elf" _estack) - $(symbol "$m0/link_path.elf" _sstack)))
m0_static=$((m0_used - m0_stack_region))
m0_ram=16384
deepest_m0=0
for s in qxpk_lite_prime_8k qxpk_lite_compress_8k qxpk_lite_decompress_8k qx_link_tx_batch qx_link_tx_next; do
  deepest_m0="$(max "$deepest_m0" "$(from_log "$m0/link_path.log" '[STACK]' "$s")")"
done

# The link's RAM on the M0: the model object, the sender's record, its repair rows, its buffers
# (stream, batch text, frame), as the image printed them.
m0_size() { from_log "$m0/link_path.log" '[SIZE]' "$1"; }
m4_size() { from_log "$m4/link_path.log" '[SIZE]' "$1"; }
m0_link_ram=$(($(m0_size qxpk_lite_model_8k) + $(m0_size qx_link_tx) + $(m0_size repair_rows) + $(m0_size link_buffers)))
m4_link_ram=$(($(m4_size qxpk_lite_model_8k) + $(m4_size qx_link_tx) + $(m4_size repair_rows) + $(m4_size link_buffers)))
# air LOG FIELD: a field of the "[AIR] plain frames bytes" line.
air() { awk -v f="$2" '$1 == "[AIR]" { print $f }' "$1"; }
# The frames by kind, from the "[FRAME]" lines: the top two bits of the first byte.
frame_kinds() {
  awk '$1 == "[FRAME]" { k = index("0123456789abcdef", substr($2, 1, 1)) - 1; n[int(k / 4)]++ }
    END { printf "%d %d %d", n[0] + n[1], n[2], n[3] }' "$1"
}
read -r m0_plan_k m0_plan_r <<<"$(awk '$1 == "[PLAN]" { print $3, $4 }' "$m0/link_path.log")"
read -r m0_source m0_repair m0_session <<<"$(frame_kinds "$m0/link_path.log")"
text_per_air() { awk -v t="$(air "$1" 2)" -v a="$(air "$1" 4)" 'BEGIN { if (a > 0) printf "%.2f", t / a; else printf "?" }'; }

# A figure the runs did not give cannot meet a target; a limit of 0 must be met exactly.
verdict() {
  if [ "$2" -eq 0 ]; then [ "$1" -eq 0 ] && echo met || echo MISSED
  else [ "$1" -gt 0 ] && [ "$1" -le "$2" ] && echo met || echo MISSED; fi
}

table="$(
  echo "Cortex-M footprint, generated by scripts/footprint.sh from the images and runs of"
  echo "scripts/cortex-m.sh (GCC $(arm-none-eabi-gcc -dumpversion), -Os, Thumb, soft-float ABI;"
  echo "Cortex-M4: $cpu on an MPS2 board, Cortex-M0: nRF51 of the BBC micro:bit machine)."
  echo
  echo "| flash, bytes | link path, M4 | link path, M0 | self-test image, M4 | whole SDK, M4 |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  for lib in qxpk_lite qx_fec qx_link qx_sos cvn_gates sodium runtime; do
    case "$lib" in
      sodium) name="libsodium (BLAKE2b, wipe, verify)" ;;
      runtime) name="C library and libgcc routines" ;;
      *) name="$lib" ;;
    esac
    echo "| $name | $(of "$m4_link" "$lib" flash) | $(of "$m0_link" "$lib" flash) | $(of "$m4_self" "$lib" flash) | $(of "$m4_whole" "$lib" flash) |"
  done
  echo "| **total** | **$link_m4** ($(kib "$link_m4")) | **$link_m0** ($(kib "$link_m0")) | **$self_m4** ($(kib "$self_m4")) | **$whole_m4** ($(kib "$whole_m4")) |"
  echo
  echo "Flash is text + rodata (+ the initial values of data) of the SDK's libraries and the library"
  echo "routines they bring, from each image's linker map; the images' own test code is not counted."
  echo "The link-path images carry what a sensor node needs: the engine's 8k profile (prime, compress,"
  echo "decompress), the link's compact frame sender with its group repair (\`qx_link\` and the Galois"
  echo "field routines of \`qx_fec\`), and SipHash; not the link's receiver. The self-test image calls"
  echo "every gate; the whole-SDK image keeps every function that \`qxpk_lite\`, \`qx_fec\`, \`qx_sos\`"
  echo "and \`cvn_gates\` export, with all they call."
  echo
  echo "| RAM, bytes | M4 | M0 |"
  echo "| --- | ---: | ---: |"
  echo "| \`qxpk_lite_model_8k\` object | $model8k | $(from_log "$m0/link_path.log" '[SIZE]' qxpk_lite_model_8k) |"
  echo "| \`qx_link_tx\` sender record | $(m4_size qx_link_tx) | $(m0_size qx_link_tx) |"
  echo "| running repair rows of the sender | $(m4_size repair_rows) | $(m0_size repair_rows) |"
  echo "| link-path buffers: one stream, one batch of text, one frame | $(m4_size link_buffers) | $(m0_size link_buffers) |"
  echo "| link path: object, sender record, rows and buffers | $m4_link_ram | $m0_link_ram |"
  echo "| SDK's own static RAM, link-path image | $sdk_ram_link_m4 | $sdk_ram_link_m0 |"
  echo "| SDK's own static RAM, self-test image (the gates it calls) | $(of "$m4_self" cvn_gates ram) | |"
  echo "| link-path image: static RAM (the link path's, and the stream vectors' buffer its buffers share) + stack region | | $m0_static + $m0_stack_region = $m0_used of $m0_ram |"
  echo
  echo "| peak stack, bytes | self-test image, M4 | link path, M4 | link path, M0 | own frame, M4 |"
  echo "| --- | ---: | ---: | ---: | ---: |"
  for s in qxpk_lite_prime_8k qxpk_lite_compress_8k qxpk_lite_decompress_8k qx_link_tx_batch qx_link_tx_next \
    cvn_seatrac32_encode_batch cvn_seatrac32_decode_pieces cvn_gdpr_scrub_and_seal_u8; do
    echo "| \`$s\` | $(from_log "$m4/run.log" '[STACK]' "$s") | $(from_log "$m4/link_path.log" '[STACK]' "$s") | $(from_log "$m0/link_path.log" '[STACK]' "$s") | $(frame_of "$s") |"
  done
  echo
  echo "The peak is the deepest the whole call chain went below the caller, measured on the device"
  echo "by painting the free stack before the call; the own frame is what the compiler reserves for"
  echo "the function alone (for the engine's calls, with the routine the three profiles share, which"
  echo "they pass their arguments to). The link-path images prime with 1 KiB samples, the self-test's"
  echo "engine path with 148 bytes."
  echo
  echo "| instructions per byte | M4 | M0 |"
  echo "| --- | ---: | ---: |"
  echo "| \`qxpk_lite_prime_8k\`, per sample byte | $(per_byte "$m4/link_path.log" qxpk_lite_prime_8k) | $(per_byte "$m0/link_path.log" qxpk_lite_prime_8k) |"
  echo "| \`qxpk_lite_compress_8k\`, per plain byte | $(per_byte "$m4/link_path.log" qxpk_lite_compress_8k) | $(per_byte "$m0/link_path.log" qxpk_lite_compress_8k) |"
  echo "| \`qxpk_lite_decompress_8k\`, per plain byte | $(per_byte "$m4/link_path.log" qxpk_lite_decompress_8k) | $(per_byte "$m0/link_path.log" qxpk_lite_decompress_8k) |"
  echo "| \`qx_link_tx_next\`, per air byte | $(per_byte "$m4/link_path.log" qx_link_tx_next) | $(per_byte "$m0/link_path.log" qx_link_tx_next) |"
  echo
  echo "Counted by qemu-system-arm with -icount shift=0, which advances the virtual clock one"
  echo "nanosecond per executed instruction: SysTick on the processor clock counts that time around"
  echo "each call, and a loop of 2,000,000 instructions in the same run converts ticks to"
  echo "instructions. Figures are over the link-path images' telemetry batches ($(from_log "$m0/link_path.log" '[TICKS]' qxpk_lite_compress_8k 4)"
  echo "plain bytes), the calls alone: used as both primed and work object, the one 8k object is not"
  echo "copied, and priming it again before each call costs the prime figure per sample byte. The"
  echo "sender's figure is per byte of all frames it made: each source frame is added into every"
  echo "running repair row, and every frame gets its SipHash tag."
  echo
  echo "| link-path telemetry on air, M0 | |"
  echo "| --- | ---: |"
  echo "| text bytes sent, in batches of at most 512 B, each file primed on its first 1 KiB | $(air "$m0/link_path.log" 2) |"
  echo "| frames: source + repair + session | $m0_source + $m0_repair + $m0_session = $(air "$m0/link_path.log" 3) |"
  echo "| bytes on air, all frames | $(air "$m0/link_path.log" 4) |"
  echo "| **text bytes per air byte** | **$(text_per_air "$m0/link_path.log")** |"
  echo
  echo "Compact 32-byte frames (3-byte header, 4-byte tag, 25 payload bytes), groups of $m0_plan_k source and"
  echo "$m0_plan_r repair frames, the plan \`qx_link_plan_for\` gives for 10 % independent loss and 99.9 % of"
  echo "groups rebuilt. The session's first group sends a session frame before each batch; later"
  echo "groups one each. The last group is closed at the end of the text with its repair frames in full."
  echo
  echo "| target | measured | limit | |"
  echo "| --- | ---: | ---: | --- |"
  echo "| link path flash, M4 (\`qxpk_lite\`, \`qx_link\`'s sender, \`qx_fec\`, \`qx_sos\` and their library routines) | $link_m4 B | 16384 B | $(verdict "$link_m4" 16384) |"
  echo "| whole SDK flash with libsodium's BLAKE2b, M4 | $whole_m4 B | 40960 B | $(verdict "$whole_m4" 40960) |"
  echo "| 8k path RAM, M4: two 8k objects + deepest stack of prime, compress, decompress | $path_ram_m4 B | 16384 B | $(verdict "$path_ram_m4" 16384) |"
  echo "| RAM of gates the firmware does not call (link-path image, M4) | $sdk_ram_link_m4 B | 0 B | $(verdict "$sdk_ram_link_m4" 0) |"
  echo "| link path on the M0: static RAM + stack region | $m0_used B | $m0_ram B | $(verdict "$m0_used" "$m0_ram") |"
  echo "| link path on the M0: deepest call within the stack region | $deepest_m0 B | $m0_stack_region B | $(verdict "$deepest_m0" "$m0_stack_region") |"
)"
echo "$table"

if [ "$write_readme" = 1 ]; then
  readme="$root/README.md"
  grep -q '<!-- footprint:begin -->' "$readme" || { echo "footprint: README.md has no footprint markers"; exit 1; }
  awk -v table="$table" '
    /<!-- footprint:begin -->/ { print; print table; skip = 1; next }
    /<!-- footprint:end -->/ { skip = 0 }
    !skip { print }
  ' "$readme" >"$readme.tmp" && mv "$readme.tmp" "$readme"
  echo "footprint: README.md updated"
fi
if [ "$check_targets" = 1 ] && grep -q MISSED <<<"$table"; then
  echo "footprint: a Cortex-M target is missed"
  exit 1
fi
