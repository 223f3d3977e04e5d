#!/usr/bin/env bash
# scripts/fuzz.sh: builds the libFuzzer targets (fuzz/fuzz_*.cpp) with clang, AddressSanitizer
# and UndefinedBehaviorSanitizer into build/fuzz, then runs each for a bounded time, one after
# the other on one core.
#
#   scripts/fuzz.sh                       every target for 30 s (./check passes --seconds 25)
#   scripts/fuzz.sh --seconds 600         the longer run: every target for 10 minutes
#   scripts/fuzz.sh --seconds 120 stream  chosen targets only
#   scripts/fuzz.sh --seed 1              a fixed random seed (./check uses one, so that its
#                                         short run explores the same inputs every time)
#
# Each target starts from its stored seeds (fuzz/corpus/<target>) and regression inputs
# (fuzz/regression/<target>) plus what earlier runs found (build/fuzz/corpus/<target>, where
# new inputs go, so the repository's corpus stays small). A crash, leak, timeout or broken
# invariant fails the script (status 1, after the other targets) and leaves the input in
# build/fuzz/crashes/<target>/;
# fix the fault, then copy the input to fuzz/regression/<target>/ so CTest replays it.
# Every run appends "date target seconds executions" to build/fuzz/runs.tsv.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds=30
seed=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) seconds="${1#--seconds=}"; shift ;;
    --seed) seed="${2:?--seed needs a number}"; shift 2 ;;
    -h|--help) awk 'NR > 1 && !/^#/ { exit } NR > 1' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "fuzz.sh: --seconds needs a whole number" >&2; exit 2 ;; esac
case "$seed" in ''|*[!0-9]*) echo "fuzz.sh: --seed needs a whole number (0 = random)" >&2; exit 2 ;; esac
if ! command -v clang++ >/dev/null 2>&1 || ! command -v clang >/dev/null 2>&1; then
  echo "fuzz.sh: clang is not installed; nothing fuzzed" >&2
  exit 2
fi
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/fuzz_*.cpp; do
    name="$(basename "$src" .cpp)"
    targets+=("${name#fuzz_}")
  done
fi

out="$root/build/fuzz"
log="$root/build/fuzz.log"
mkdir -p "$out"
flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
# Warnings are the other builds' business: clang may warn where gcc does not.
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$out" -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS_DEBUG="-O2 -g" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O2 -g" -DTESSEL_FUZZ=ON -DTESSEL_TESTS=OFF -DTESSEL_BENCH=OFF \
    -DTESSEL_WERROR=OFF >"$log" 2>&1; then
  cat "$log"
  echo "fuzz.sh: configuring build/fuzz failed (log: $log)"
  exit 1
fi
build_targets=()
for t in "${targets[@]}"; do build_targets+=("fuzz_$t"); done
if ! cmake --build "$out" --parallel "$(nproc)" --target "${build_targets[@]}" >>"$log" 2>&1; then
  tail -n 60 "$log"
  echo "fuzz.sh: building the fuzz targets failed (log: $log)"
  exit 1
fi

status=0
for t in "${targets[@]}"; do
  exe="$out/fuzz/fuzz_$t"
  work="$out/corpus/$t"
  crashes="$out/crashes/$t"
  run_log="$out/logs/$t.log"
  mkdir -p "$work" "$crashes" "$out/logs"
  dirs=("$work" "$root/fuzz/corpus/$t")
  [ -d "$root/fuzz/regression/$t" ] && dirs+=("$root/fuzz/regression/$t")
  # Round trips code every input several times over; shorter texts keep the rate up.
  max_len=4096
  [ "$t" = roundtrip ] && max_len=1500
  # The outer timeout only guards against a hang outside libFuzzer's own clock.
  if timeout --kill-after=10 $((seconds + 120)) "$exe" -max_total_time="$seconds" -max_len="$max_len" \
      -seed="$seed" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$crashes/" \
      "${dirs[@]}" >"$run_log" 2>&1; then
    execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$run_log" | tail -n 1)"
    printf '%s\t%s\t%s\t%s\n' "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$t" "$seconds" "${execs:-0}" \
      >>"$out/runs.tsv"
    printf 'fuzz_%-10s %4ss %10s executions, no finding\n' "$t" "$seconds" "${execs:-?}"
  else
    status=1
    echo "fuzz_$t: FINDING (log: $run_log)"
    grep -E 'ERROR|invariant broken|SUMMARY|Test unit written' "$run_log" | head -n 20 || true
    ls -1 "$crashes" | head -n 5
  fi
done
if [ "$status" -eq 0 ]; then
  total="$(awk -F'\t' '{ s[$2] += $3; e[$2] += $4 } END { for (t in s) printf "  %s: %d s, %d executions\n", t, s[t], e[t] }' "$out/runs.tsv" | sort)"
  echo "All fuzz runs recorded in build/fuzz/runs.tsv so far:"
  echo "$total"
fi
exit "$status"
