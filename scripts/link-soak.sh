#!/usr/bin/env bash
# scripts/link-soak.sh [SECONDS]: the link tool under a long, live, hostile run (default 60 s;
# not part of ./check). An endless generated log goes through encode (restarted now and then,
# once killed mid-run: a new session each time, state kept in a file), a channel that loses,
# reorders and replays frames (scripts/link-channel.py), and decode on a pipe with --max-wait
# and --state. At the end every line decode wrote is checked: each line carries its sequence
# number and a checksum-like tail that only the generator makes, so an invented, altered,
# reordered or repeated line fails the run. Prints lines delivered and lost and the frames
# decode counted as replayed. Needs python3 and a built tessel_link (TESSEL_LINK, or
# build/rel/cli/link/tessel_link).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-60}"
tool="${TESSEL_LINK:-$root/build/rel/cli/link/tessel_link}"
[ -x "$tool" ] || { echo "link-soak: $tool not built (cmake --build build/rel --target tessel_link)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
(umask 077; printf '3c915e07a26df4188b20ce5379e60fb4\n' > "$work/key")
head -c 1500 "$root/examples/survey_nmea.log" > "$work/sample"
shared=(--sample "$work/sample" --key "$work/key")

# Line N: "seq N ..." with a tail derived from N, so any line can be checked on its own.
gen() {  # gen FIRST COUNT RATE DONE: COUNT lines from FIRST, RATE lines a second; DONE: lines out
  python3 -u -c '
import sys, time, zlib
first, count, rate, done = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
out = 0
def mark():
    with open(done, "w") as f:
        f.write("%d\n" % out)
try:
    for n in range(first, first + count):
        body = "seq %d depth %.1f temp %.2f" % (n, 30 + (n % 97) / 10, 7 + (n % 13) / 100)
        sys.stdout.write("%s chk %08x\n" % (body, zlib.crc32(body.encode())))
        if n % 20 == 19:
            sys.stdout.flush()
            out = n - first + 1
            mark()
            time.sleep(20 / rate)
    sys.stdout.flush()
    out = count
except BrokenPipeError:
    pass
mark()
' "$@" 2>/dev/null
}

end=$(( $(date +%s) + secs ))
sender() {
  local next=0 run=0 sent=0
  while [ "$(date +%s)" -lt "$end" ]; do
    run=$((run + 1))
    local count=$(( 400 + (run * 317) % 900 ))
    if [ $((run % 4)) -eq 3 ]; then
      # A crash: the sender is killed mid-run, its session never ended.
      gen "$next" "$count" 400 "$work/done" | timeout -s KILL 1.5 "$tool" encode "${shared[@]}" --state "$work/enc_state" \
        --max-delay 0.3 --repair 6 --batch 400 || true
    else
      gen "$next" "$count" 400 "$work/done" | "$tool" encode "${shared[@]}" --state "$work/enc_state" --max-delay 0.3 \
        --repair 6 --batch 400
    fi
    next=$((next + count))
    sent=$((sent + $(cat "$work/done")))  # a killed run's generator stops early
  done
  echo "$sent" > "$work/generated"
}

set +e
sender 2>"$work/encode.err" |
  python3 -u "$root/scripts/link-channel.py" --loss 0.05 --reorder 6 --replay 0.02 --seed 7 2>"$work/channel.err" |
  "$tool" decode "${shared[@]}" --window 4 --max-wait 1 --state "$work/dec_state" --lost-report "$work/lost.tsv" \
    > "$work/out" 2>"$work/decode.err"
status=$?
set -e
generated="$(cat "$work/generated")"
cat "$work/channel.err"
tail -n 3 "$work/decode.err"
echo "decode exit status $status"

python3 - "$work/out" "$generated" "$work/decode.err" <<'PY'
import re, sys, zlib
out, generated, err = sys.argv[1], int(sys.argv[2]), open(sys.argv[3]).read()
bad, last, delivered = 0, -1, 0
for i, line in enumerate(open(out, encoding="utf-8", errors="replace")):
    m = re.fullmatch(r"(seq (\d+) depth [0-9.]+ temp [0-9.]+) chk ([0-9a-f]{8})\n", line)
    if not m or int(m.group(3), 16) != zlib.crc32(m.group(1).encode()):
        print("invented or altered line %d: %r" % (i + 1, line[:80])); bad += 1; continue
    n = int(m.group(2))
    body = "seq %d depth %.1f temp %.2f" % (n, 30 + (n % 97) / 10, 7 + (n % 13) / 100)
    if body != m.group(1):
        print("invented line %d: %r" % (i + 1, line[:80])); bad += 1
    if n <= last:
        print("line %d: seq %d after seq %d (%s)" % (i + 1, n, last, "repeated" if n == last else "reordered")); bad += 1
    last = max(last, n); delivered += 1
replayed = re.search(r"(\d+) replayed", err)
print("lines generated %d, delivered %d, lost %d (in links and killed senders); frames replayed (refused) %s" %
      (generated, delivered, generated - delivered, replayed.group(1) if replayed else "?"))
sys.exit(1 if bad or delivered == 0 else 0)
PY
