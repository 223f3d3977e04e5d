#!/usr/bin/env bash
# bench/link_live.sh [options]: the link tool live, over UDP on localhost, through a bad link.
#
#   generator ──pipe──> tessel_link encode --to udp ──> lossy proxy ──> tessel_link decode --from udp ──> reader
#
# A generator (scripts/link-live-lines.py) writes the lines of a real log at a set rate, each
# prefixed with its sequence number; encode sends the frames as UDP datagrams to a proxy
# (scripts/link-udp-proxy.py) that loses a share of them (independently, or in bursts), holds
# each survivor 0 to 100 ms so they overtake each other, and sends 2 % twice; decode receives
# them and writes the text to its standard output, where a reader (scripts/link-live-check.py)
# stamps each line as it appears. (Decode on live input also appends each batch to an OUT file as
# it completes; its standard output is what the reader can stamp without polling a file.)
# When the generator is done, encode ends (end of input: the last batch and its repair go out),
# the run waits until decode has delivered every line or nothing new came for --settle seconds,
# then stops decode with SIGINT.
#
# Per run it prints lines written and delivered; lines invented, altered, reordered or repeated
# (the run fails when there is any, or when under 99 % of the lines were delivered); the latency
# from a line's write to its delivery (p50, p95, p99, max); text bytes per air byte (text bytes
# written / bytes of every datagram encode sent, counted at the proxy's input); decode's exit
# status after SIGINT.
#
# Options:
#   --log FILE        the log (default ../shared/data/telemetry/plaka_head200k.log; without
#                     ../shared and without --log the bench is skipped). Its first 2048 bytes,
#                     cut back to the last line end, are the sample both ends share; the lines
#                     after it are sent, from the start again when they run out.
#   --rate R          lines a second (default 10; 0.5 is a line every 2 s)
#   --latency S       encode's --latency in seconds, or "none" for no bound (default: not given,
#                     encode's own default: 30 s on its live input)
#   --max-delay S     encode's --max-delay in seconds (default: not given)
#   --idle MS         encode's --idle (default: not given)
#   --duration S      seconds of lines per run (default 60)
#   --loss P          percent of datagrams the proxy loses (default 10); encode plans for it
#   --burst N         mean length of a run of losses (default 1: independent); encode plans for it
#   --plan-loss P     the loss in percent encode plans its repair for (default: --loss)
#   --dup P           percent of datagrams sent twice (default 2)
#   --hold-ms MS      the longest hold at the proxy (default 100)
#   --seed N          the proxy's seed (default 1)
#   --settle S        how long decode may stay silent after encode ended (default 5)
#   --matrix          the matrix: --latency 5 and 30, --max-delay 5 and 30, encode's defaults and
#                     --latency none at 10 lines/s and a line every 2 s, each for --duration;
#                     writes --csv (default bench/link_live.csv) and the plot --plot (default
#                     bench/link_live.png, by bench/link_live_plot.py)
#   --targets         the runs the latency bound is held to: (a) a line every 2 s with
#                     --latency 30, (b) 10 lines/s with --latency 5, (c) a line every 2 s with
#                     encode's defaults (--duration for (b), default 90 s; 120 s for (a) and (c)),
#                     and the file's figure: text per air byte of encode with its defaults on the
#                     first 900 lines of (b)'s feed read from a regular file. Prints each run's p95
#                     latency, text per air byte, its ratio to the file's figure and the delivery
#                     against the targets; exits 1 when one is missed
#   --csv FILE        append each run's figures to FILE
#   --build DIR       use DIR/cli/link/tessel_link as it is (default: build/release, brought up
#                     to date with ./tessel link --version)
# Exit status: 0 when every run passed, 1 when one failed its checks, 2 on a usage or setup error,
# 77 when the default log is absent.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
me="link_live.sh"
# Debian's interpreter (numpy and matplotlib for the plot), not a shim that starts slowly.
py=python3
[ ! -x /usr/bin/python3 ] || py=/usr/bin/python3

log="" plan_loss="" rate=10 delay="" latency="" idle="" duration="" loss=10 burst=1 dup=2 hold=100 seed=1
settle=5 matrix=0 targets=0 csv="" plot="" build=""
usage() { sed -n '2,/^set -euo/p' "${BASH_SOURCE[0]}" | sed '$d; s/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --log) log="$2"; shift ;;
    --rate) rate="$2"; shift ;;
    --max-delay) delay="$2"; shift ;;
    --latency) latency="$2"; shift ;;
    --idle) idle="$2"; shift ;;
    --duration) duration="$2"; shift ;;
    --loss) loss="$2"; shift ;;
    --burst) burst="$2"; shift ;;
    --plan-loss) plan_loss="$2"; shift ;;
    --dup) dup="$2"; shift ;;
    --hold-ms) hold="$2"; shift ;;
    --seed) seed="$2"; shift ;;
    --settle) settle="$2"; shift ;;
    --matrix) matrix=1 ;;
    --targets) targets=1 ;;
    --csv) csv="$2"; shift ;;
    --plot) plot="$2"; shift ;;
    --build) build="$2"; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "$me: unknown option $1 (--help lists them)" >&2; exit 2 ;;
  esac
  shift
done

if [ -z "$log" ]; then
  log="$root/../shared/data/telemetry/plaka_head200k.log"
  [ -f "$log" ] || { echo "$me: skipped: no shared log at $log (give one with --log FILE)"; exit 77; }
fi
[ -f "$log" ] || { echo "$me: no log $log" >&2; exit 2; }
if [ -z "$build" ]; then
  "$root/tessel" link --version >/dev/null || { echo "$me: the build of tessel_link failed" >&2; exit 2; }
  build="$root/build/release"
fi
bin="$build/cli/link/tessel_link"
[ -x "$bin" ] || { echo "$me: no tool at $bin" >&2; exit 2; }

work="$(mktemp -d)"
pids=()
cleanup() {  # in the script's own shell only, not in a background child not yet started
  [ "$BASHPID" = "$$" ] || return 0
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Key and sample: a fresh key only this user may read; the sample ends at the last line end of
# the log's first 2048 bytes.
(umask 077; head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/key")
head -c 2048 "$log" >"$work/sample.head"
"$py" - "$work/sample.head" "$work/sample" <<'PY'
import sys
data = open(sys.argv[1], "rb").read()
cut = data.rfind(b"\n") + 1
open(sys.argv[2], "wb").write(data[:cut] if cut else data)
PY
skip="$(wc -c <"$work/sample")"
shared=(--sample "$work/sample" --key "$work/key")
scripts="$root/scripts"

free_udp_port() {
  "$py" -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_for() {  # wait_for SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.05
  done
}
udp_bound() {  # a UDP socket bound to port $1 (the local address, the second column)
  awk -v port=":$(printf '%04X' "$1")" '$2 ~ port "$" { found = 1 } END { exit !found }' /proc/net/udp
}
lines_of() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

failures=0
run() {  # run RATE MAX-DELAY LATENCY [DURATION]: one run (an empty MAX-DELAY or LATENCY: not given);
         # prints its figures, appends to $csv when set
  local r="$1" d="$2" l="$3" secs="${4:-${duration:-60}}" dir="$work/run"
  rm -rf "$dir"; mkdir "$dir"
  local enc_opts=(--loss "${plan_loss:-$loss}%")
  [ "$burst" = 1 ] || enc_opts+=(--burst "$burst")
  [ -z "$d" ] || enc_opts+=(--max-delay "$d")
  [ -z "$l" ] || enc_opts+=(--latency "$l")
  [ -z "$idle" ] || enc_opts+=(--idle "$idle")
  local label="$r lines/s"
  [ -z "$l" ] || label="$label, latency $l$([ "$l" = none ] || echo " s")"
  [ -z "$d" ] || label="$label, max-delay $d s"
  [ -n "$l$d" ] || label="$label, encode's defaults"
  echo "== $label; $secs s; datagrams lost $loss % (burst $burst), held 0 to $hold ms, $dup % twice; seed $seed"

  # Receiving end first: decode bound to its port, its output stamped line by line.
  local dport; dport="$(free_udp_port)"
  mkfifo "$dir/decoded" "$dir/text"
  "$py" -u "$scripts/link-live-check.py" read "$dir/received" <"$dir/decoded" &
  local reader=$!; pids+=("$reader")
  "$bin" decode "${shared[@]}" --from "udp:127.0.0.1:$dport" >"$dir/decoded" 2>"$dir/decode.err" &
  local decoder=$!; pids+=("$decoder")
  wait_for 30 udp_bound "$dport" || { echo "$me: decode did not bind port $dport" >&2; cat "$dir/decode.err" >&2; return 2; }

  "$py" -u "$scripts/link-udp-proxy.py" --to "127.0.0.1:$dport" --port-file "$dir/proxy.port" \
    --stats "$dir/proxy.json" --loss "$("$py" -c "print($loss / 100)")" --burst "$burst" \
    --hold-ms "$hold" --dup "$("$py" -c "print($dup / 100)")" --seed "$seed" &
  local proxy=$!; pids+=("$proxy")
  wait_for 30 test -s "$dir/proxy.port" || { echo "$me: the proxy did not start" >&2; return 2; }

  # Sending end: the generator into encode, which sends to the proxy.
  "$bin" encode "${shared[@]}" "${enc_opts[@]}" --verbose --to "udp:127.0.0.1:$(cat "$dir/proxy.port")" \
    <"$dir/text" 2>"$dir/encode.err" &
  local encoder=$!; pids+=("$encoder")
  "$py" -u "$scripts/link-live-lines.py" --log "$log" --skip "$skip" --rate "$r" --duration "$secs" \
    --sent "$dir/sent" >"$dir/text" &
  local generator=$!; pids+=("$generator")
  local status=0
  wait "$generator" || status=$?
  [ "$status" = 0 ] || { echo "$me: the generator failed ($status)" >&2; cat "$dir/encode.err" >&2; return 2; }
  wait "$encoder" || status=$?
  [ "$status" = 0 ] || { echo "$me: encode failed ($status)" >&2; cat "$dir/encode.err" >&2; return 2; }

  # Let the last frames through the proxy and decode deliver what it can, then stop decode.
  local written; written="$(lines_of "$dir/sent")"
  local last=-1 now quiet_until=$((SECONDS + settle))
  while [ "$SECONDS" -lt "$quiet_until" ]; do
    now="$(lines_of "$dir/received")"
    [ "$now" -lt "$written" ] || break
    [ "$now" = "$last" ] || quiet_until=$((SECONDS + settle))
    last="$now"
    sleep 0.2
  done
  sleep 0.3
  kill -INT "$decoder"
  local dstatus=0
  wait "$decoder" || dstatus=$?
  wait "$reader" || true
  kill -TERM "$proxy"
  wait "$proxy" || true
  pids=()

  grep -E '^tessel link encode: (wire|latency|repair)' "$dir/encode.err" | sed 's/^/  /' || true
  tail -n 2 "$dir/decode.err" | sed 's/^/  decode: /'
  local rstatus=0
  "$py" "$scripts/link-live-check.py" report --sent "$dir/sent" --received "$dir/received" \
    --stats "$dir/proxy.json" --decode-status "$dstatus" ${csv:+--csv "$csv"} --label "$label" \
    --rate "$r" --max-delay "${d:--}" --latency "${l:-default}" --duration "$secs" --loss "$loss" --burst "$burst" \
    --dup "$dup" --hold-ms "$hold" --seed "$seed" \
    >"$dir/report" || rstatus=$?
  sed 's/^/  /' "$dir/report"
  [ "$rstatus" = 0 ] || failures=$((failures + 1))
}

# The file's figure: text per air byte of encode with its defaults on the first 900 lines of the
# fast feed, read from a regular file.
file_figure() {
  "$py" "$scripts/link-live-lines.py" --log "$log" --skip "$skip" --rate 10 --count 900 --sent /dev/null \
    >"$work/feed900"
  "$bin" encode "${shared[@]}" --loss "${plan_loss:-$loss}%" $([ "$burst" = 1 ] || echo --burst "$burst") \
    --verbose "$work/feed900" /dev/null 2>&1 | sed -n 's/.* \([0-9.]*\) text bytes per air byte$/\1/p'
}

if [ "$targets" = 1 ]; then
  csv="${csv:-$work/targets.csv}"
  rm -f "$csv"
  figure="$(file_figure)"
  [ -n "$figure" ] || { echo "$me: encode of the file gave no figure" >&2; exit 2; }
  echo "== the file's figure: $figure text per air byte (encode's defaults, the fast feed's first 900 lines from a regular file)"
  run 0.5 "" 30 120
  run 10 "" 5 "${duration:-90}"
  run 0.5 "" "" 120
  "$py" - "$csv" "$figure" <<'PY' || failures=$((failures + 1))
import csv, sys
rows = list(csv.DictReader(open(sys.argv[1])))
figure = float(sys.argv[2])
targets = [("(a) 1 line / 2 s, --latency 30", 30.5, 0.65), ("(b) 10 lines/s, --latency 5", 5.5, 0.85),
           ("(c) 1 line / 2 s, encode's defaults", 60.5, 0.65)]
print("\nrun                                   p95 (s)  text/air  ratio  delivered  decode  verdict")
missed = 0
for (name, p95_max, ratio_min), row in zip(targets, rows):
    p95, per_air = float(row["latency_p95_s"]), float(row["text_per_air_byte"])
    share, status = float(row["delivered_pct"]), row["decode_status"]
    ratio = per_air / figure
    why = []
    if p95 > p95_max: why.append("p95 over %g s" % p95_max)
    if ratio < ratio_min: why.append("ratio under %.2f" % ratio_min)
    if share < 99: why.append("delivery under 99 %")
    if int(row["wrong_lines"]) or status != "0": why.append("lines wrong or decode status %s" % status)
    missed += bool(why)
    print("%-37s %7.2f  %8.3f  %5.2f  %8.2f %%  %6s  %s" % (name, p95, per_air, ratio, share, status,
          "missed: " + ", ".join(why) if why else "met (p95 <= %g s, ratio >= %.2f)" % (p95_max, ratio_min)))
print("the file's figure: %.3f text per air byte" % figure)
sys.exit(1 if missed else 0)
PY
elif [ "$matrix" = 1 ]; then
  csv="${csv:-$root/bench/link_live.csv}"
  plot="${plot:-$root/bench/link_live.png}"
  rm -f "$csv"
  for r in 10 0.5; do
    run "$r" "" 5
    run "$r" "" 30
    run "$r" 5 none
    run "$r" 30 none
    run "$r" "" ""
    run "$r" "" none
  done
  "$py" "$root/bench/link_live_plot.py" "$csv" "$plot"
else
  run "$rate" "$delay" "$latency"
fi
[ "$failures" = 0 ] || { echo "$me: $failures run(s) failed their checks"; exit 1; }
