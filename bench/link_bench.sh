#!/usr/bin/env bash
# bench/link_bench.sh [--per-log | --repair-cost] [BUILD_DIR]: speed and peak memory of
# tessel_link encode and decode on 10 000 000 bytes of telemetry built from the shared logs
# (../shared/data/telemetry, all logs one after the other, repeated), measured with
# /usr/bin/time -v. --per-log adds one run per log: that log repeated to 10 000 000 bytes, primed
# with its own first 2048 bytes, as a link carrying one instrument would be. --repair-cost
# instead times encode on one thread with the default plan (group repair) against --loss 0 (no
# repair) on the same input, ROUNDS (default 5) runs of each interleaved, and prints the CPU
# seconds (user + sys) of each and their ratio. BUILD_DIR defaults to build/release. Informs,
# never fails on a figure; fails only when a round trip is not exact.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
per_log=0
repair_cost=0
if [ "${1:-}" = --per-log ]; then per_log=1; shift; fi
if [ "${1:-}" = --repair-cost ]; then repair_cost=1; shift; fi
bin="${1:-$root/build/release}/cli/link/tessel_link"
logs_dir="$root/../shared/data/telemetry"
[ -x "$bin" ] || { echo "link_bench.sh: build tessel_link first ($bin)" >&2; exit 2; }
[ -d "$logs_dir" ] || { echo "link_bench.sh: no shared logs in $logs_dir" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
logs=("$logs_dir"/*)

# The input: the logs one after the other, again and again, cut at 10 000 000 bytes.
while [ "$(stat -c %s "$work/all" 2>/dev/null || echo 0)" -lt 10000000 ]; do
  cat "${logs[@]}" >>"$work/all"
done
head -c 10000000 "$work/all" >"$work/telemetry"
# The shared sample: the first 2048 bytes of every log.
for f in "${logs[@]}"; do head -c 2048 "$f"; done >"$work/sample"
printf '6b0ed4219f38c57204aa5de613873cf1\n' >"$work/key"
chmod 600 "$work/key"

run() {  # run NAME COMMAND...: prints wall and user seconds, MB/s of the 10 MB input, peak RSS
  local name="$1"
  shift
  /usr/bin/time -v "$@" 2>"$work/$name.time" || { cat "$work/$name.time" >&2; exit 1; }
  awk -v name="$name" -F': ' '
    /Elapsed \(wall clock\)/ { n = split($2, t, ":"); wall = (n == 3 ? t[1] * 3600 + t[2] * 60 + t[3] : t[1] * 60 + t[2]) }
    /User time/ { user = $2 }
    /Maximum resident set size/ { rss = $2 }
    END { printf "%-16s wall %6.2f s  user %6.2f s  %6.2f MB/s (wall)  %6.2f MB/s (user)  peak RSS %5d KiB (%.2f MiB)\n",
          name, wall, user, 10 / wall, 10 / user, rss, rss / 1024 }' "$work/$name.time"
}

common=(--sample "$work/sample" --key "$work/key" --profile 8k)

if [ "$repair_cost" -eq 1 ]; then
  for i in $(seq "${ROUNDS:-5}"); do
    for mode in plan none; do
      extra=()
      [ "$mode" = none ] && extra=(--loss 0)
      /usr/bin/time -f "%U %S" -o "$work/cpu" "$bin" encode "${common[@]}" --threads 1 "${extra[@]}" \
        "$work/telemetry" "$work/frames.$mode" 2>/dev/null
      read -r user sys <"$work/cpu"
      echo "$mode $user $sys"
    done
  done | awk '{ cpu = $2 + $3; sum[$1] += cpu; runs[$1] = runs[$1] sprintf(" %.2f", cpu) }
    END { printf "encode, default plan:  %.3f s CPU on average (runs:%s)\n", sum["plan"] / NR * 2, runs["plan"]
          printf "encode, --loss 0:      %.3f s CPU on average (runs:%s)\n", sum["none"] / NR * 2, runs["none"]
          printf "repair cost: the default plan takes %.3f times the CPU of --loss 0\n", sum["plan"] / sum["none"] }'
  exit 0
fi
# LINK_THREADS=N bench/link_bench.sh: that many worker threads (default: the program's own).
[ -n "${LINK_THREADS:-}" ] && common+=(--threads "$LINK_THREADS")
# LINK_WIRE=pieces bench/link_bench.sh: the pieces wire (default: the program's, compact).
[ -n "${LINK_WIRE:-}" ] && common+=(--wire "$LINK_WIRE")
run "encode hex" "$bin" encode "${common[@]}" "$work/telemetry" "$work/frames.hex"
run "decode hex" "$bin" decode "${common[@]}" "$work/frames.hex" "$work/back.hex"
run "encode bin" "$bin" encode "${common[@]}" --format bin "$work/telemetry" "$work/frames.bin"
run "decode bin" "$bin" decode "${common[@]}" --format bin "$work/frames.bin" "$work/back.bin"
cmp "$work/telemetry" "$work/back.hex"
cmp "$work/telemetry" "$work/back.bin"
printf 'frames: %s (hex file %s bytes, bin file %s bytes); both round trips exact\n' \
  "$(wc -l <"$work/frames.hex")" "$(stat -c %s "$work/frames.hex")" "$(stat -c %s "$work/frames.bin")"

[ "$per_log" -eq 1 ] || exit 0
for f in "${logs[@]}"; do
  name="$(basename "$f")"
  rm -f "$work/one"
  while [ "$(stat -c %s "$work/one" 2>/dev/null || echo 0)" -lt 10000000 ]; do cat "$f" >>"$work/one"; done
  head -c 10000000 "$work/one" >"$work/telemetry"
  head -c 2048 "$f" >"$work/sample"
  echo "$name:"
  run "  encode" "$bin" encode "${common[@]}" "$work/telemetry" "$work/frames.hex"
  run "  decode" "$bin" decode "${common[@]}" "$work/frames.hex" "$work/back.hex"
  cmp "$work/telemetry" "$work/back.hex"
done
