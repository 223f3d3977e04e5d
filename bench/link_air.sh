#!/usr/bin/env bash
# bench/link_air.sh [BUILD_DIR]: what the link delivers per byte on the air, on the shared logs
# (../shared/data/telemetry). Each log is primed on its first 2048 bytes cut back to the last line
# end; the rest is sent with the defaults (8k profile, 32-byte frames, tag 4) through
# `tessel link simulate`, which runs the sender, a seeded channel and the receiver in one process
# and checks every delivered batch against its input. Each channel runs TRIALS seeds (default
# 24) per log; the figures are pooled over logs and seeds:
#   text per air byte   text bytes sent / bytes of every frame sent (session frames included)
#   delivered           text bytes delivered exact and in order / text bytes sent
# Channels: 10 % of frames lost independently; 10 % in bursts of mean 5 frames; no loss. Both
# wires, compact (repair planned for the channel) beside pieces (4 repair frames per 600-byte
# batch). The compact rows write format version 2 frames, each batch primed on the recent text
# before it (encode's default --recent); COMPACT_OPTS adds options to them, e.g.
# COMPACT_OPTS="--recent 0" for the sample alone. BUILD_DIR defaults to build/release. Informs,
# never fails on a figure; fails when a delivered batch differs from its input (simulate's exit
# status 7).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bin="${1:-$root/build/release}/cli/link/tessel_link"
logs_dir="$root/../shared/data/telemetry"
trials="${TRIALS:-24}"
compact_opts="${COMPACT_OPTS:-}"
[ -x "$bin" ] || { echo "link_air.sh: build tessel_link first ($bin)" >&2; exit 2; }
[ -d "$logs_dir" ] || { echo "link_air.sh: no shared logs in $logs_dir" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf '6b0ed4219f38c57204aa5de613873cf1\n' >"$work/key"
chmod 600 "$work/key"

# Sample and traffic of each log: the sample ends at the last line end of the first 2048 bytes.
logs=()
for f in "$logs_dir"/*; do
  name="$(basename "$f")"
  head -c 2048 "$f" >"$work/$name.head"
  keep="$(wc -c <"$work/$name.head")"
  if [ "$(tail -c 1 "$work/$name.head" | od -An -c | tr -d ' ')" != '\n' ]; then
    keep=$((keep - $(tail -n 1 "$work/$name.head" | wc -c)))  # drop the partial last line
  fi
  head -c "$keep" "$f" >"$work/$name.sample"
  tail -c "+$((keep + 1))" "$f" >"$work/$name.text"
  [ -s "$work/$name.text" ] && logs+=("$name")
done

printf '%-8s %-34s %12s %12s %14s %10s %9s\n' wire channel "text bytes" "air bytes" "text/air byte" delivered "frames lost"
for wire in compact pieces; do
  for channel in "--loss 10%" "--loss 10% --burst 5" "--loss 0"; do
    text=0 air=0 delivered=0 frames=0 lost=0
    extra=""
    [ "$wire" = compact ] && extra="$compact_opts"
    for name in "${logs[@]}"; do
      # The 8k profile named: compact version 2 would default to full.
      # shellcheck disable=SC2086  # the channel and extra options are words
      "$bin" simulate --sample "$work/$name.sample" --key "$work/key" --profile 8k --wire "$wire" $channel $extra \
        --seed 1 --trials "$trials" "$work/$name.text" >"$work/out" 2>"$work/err" ||
        { echo "link_air.sh: $name, $wire, $channel:" >&2; cat "$work/err" >&2; exit 1; }
      read -r t a d f l < <(awk '
        /^text bytes sent/ { t = $4 }
        /^frames sent/ { f = $3; a = substr($4, 2) }
        /^frames lost/ { l = $3 }
        /^text bytes delivered/ { d = $4 }
        END { print t, a, d, f, l }' "$work/out")
      text=$((text + t)) air=$((air + a)) delivered=$((delivered + d)) frames=$((frames + f)) lost=$((lost + l))
    done
    awk -v w="$wire" -v c="$channel" -v t="$text" -v a="$air" -v d="$delivered" -v f="$frames" -v l="$lost" \
      'BEGIN { printf "%-8s %-34s %12d %12d %14.3f %9.3f %% %8.1f %%\n", w, c, t, a, t / a, 100 * d / t, 100 * l / f }'
  done
done
echo "${#logs[@]} logs, $trials seeds each (1 to $trials)"
