#!/usr/bin/env python3
"""link-live-check.py: the receiving end of the live link bench: times and checks what decode delivers.

link-live-check.py read OUT
    Reads decode's output on standard input and writes each line to OUT as "TIME LINE", TIME the
    moment the line appeared on the system-wide monotonic clock (time.monotonic), the clock
    scripts/link-live-lines.py stamps the written lines with.

link-live-check.py report --sent FILE --received FILE --stats FILE --decode-status N [options]
    Matches every line delivered to the line written with the same sequence number and prints
    the run's figures: lines written and delivered, lines invented (no such line written),
    altered (the number was written, with other text), reordered (behind a later line) or
    repeated, the latency from a line's write to its delivery (p50, p95, p99, max), text bytes
    per air byte (bytes of the lines written / bytes of every datagram the encoder sent, counted
    at the proxy's input) and decode's exit status. --csv FILE appends the figures as a row
    (header written to a new file), with --label and the run's settings (--rate, --max-delay,
    --latency, --duration, --loss, --burst, --dup, --hold-ms, --seed). Exits 1 when a line was invented, altered, reordered or
    repeated, or fewer than --min-delivery percent of the lines (default 99) were delivered.
"""
import argparse
import csv
import json
import math
import os
import sys
import time


def read(out_path):
    src = sys.stdin.buffer
    with open(out_path, "wb") as out:
        for line in iter(src.readline, b""):
            out.write(b"%.6f " % time.monotonic() + line)
            out.flush()


def percentile(sorted_values, p):
    """Nearest rank: the smallest value with at least p % of the values at or below it."""
    if not sorted_values:
        return float("nan")
    rank = max(1, math.ceil(p / 100.0 * len(sorted_values)))
    return sorted_values[rank - 1]


def report(a):
    sent = {}  # seq -> (time, line as written)
    text_bytes = 0
    with open(a.sent, "rb") as f:
        for rec in f.read().splitlines(keepends=True):
            seq, t, line = rec.split(b" ", 2)
            sent[int(seq)] = (float(t), line)
            text_bytes += len(line)

    # The received file holds "TIME LINE" records; a line decode left without its line end is the
    # last record, without one either.
    delivered, latencies, problems = 0, [], {"invented": 0, "altered": 0, "reordered": 0, "repeated": 0}
    seen, last, examples = set(), -1, []
    with open(a.received, "rb") as f:
        for i, rec in enumerate(f.read().splitlines(keepends=True)):
            t, line = rec.split(b" ", 1)
            head = line.split(b" ", 1)[0]
            seq = int(head) if head.isdigit() else None
            if seq is None or seq not in sent:
                kind = "invented"
            elif sent[seq][1] != line:
                kind = "altered"
            elif seq in seen:
                kind = "repeated"
            elif seq < last:
                kind = "reordered"
            else:
                kind = None
            if kind:
                problems[kind] += 1
                if len(examples) < 5:
                    examples.append("line %d of the output %s: %r" % (i + 1, kind, line[:100]))
                if seq is not None and kind in ("reordered", "repeated"):
                    seen.add(seq)
                continue
            seen.add(seq)
            last = seq
            delivered += 1
            latencies.append(float(t) - sent[seq][0])
    with open(a.stats) as f:
        stats = json.load(f)

    written = len(sent)
    latencies.sort()
    pct = [percentile(latencies, p) for p in (50, 95, 99, 100)]
    share = 100.0 * delivered / written if written else 0.0
    air = stats["bytes_in"]
    per_air = text_bytes / air if air else 0.0
    bad = sum(problems.values())
    print("lines written %d, delivered %d (%.2f %%), invented %d, altered %d, reordered %d, repeated %d"
          % (written, delivered, share, problems["invented"], problems["altered"], problems["reordered"],
             problems["repeated"]))
    print("latency write to delivery: p50 %.3f s, p95 %.3f s, p99 %.3f s, max %.3f s" % tuple(pct))
    print("text bytes %d / air bytes %d (%d datagrams, %d of them sent again by encode; %d lost, %d duplicated "
          "at the proxy) = %.3f text per air byte"
          % (text_bytes, air, stats["datagrams_in"], stats["sent_again"], stats["lost"], stats["duplicated"], per_air))
    if stats.get("sent_again_what"):
        print("sent again by encode: " + "; ".join(stats["sent_again_what"]))
    print("decode exit status after SIGINT: %s" % a.decode_status)
    for e in examples:
        print("  " + e)
    failed = []
    if bad:
        failed.append("%d lines delivered wrong" % bad)
    if share < a.min_delivery:
        failed.append("delivery %.2f %% under %.2f %%" % (share, a.min_delivery))
    if failed:
        print("RUN FAILED: " + "; ".join(failed))

    if a.csv:
        row = {
            "label": a.label, "rate_lines_per_s": a.rate, "max_delay_s": a.max_delay, "latency_s": a.latency,
            "duration_s": a.duration,
            "loss": a.loss, "burst": a.burst, "dup": a.dup,
            "hold_ms": a.hold_ms, "seed": a.seed, "lines_written": written,
            "lines_delivered": delivered, "delivered_pct": "%.3f" % share, "wrong_lines": bad,
            "latency_p50_s": "%.3f" % pct[0], "latency_p95_s": "%.3f" % pct[1], "latency_p99_s": "%.3f" % pct[2],
            "latency_max_s": "%.3f" % pct[3], "text_bytes": text_bytes, "air_bytes": air,
            "datagrams": stats["datagrams_in"], "sent_again": stats["sent_again"], "lost": stats["lost"], "duplicated": stats["duplicated"],
            "text_per_air_byte": "%.4f" % per_air, "decode_status": a.decode_status,
        }
        new = not os.path.exists(a.csv) or os.path.getsize(a.csv) == 0
        with open(a.csv, "a", newline="") as f:
            w = csv.DictWriter(f, fieldnames=list(row))
            if new:
                w.writeheader()
            w.writerow(row)
    return 1 if failed else 0


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="mode", required=True)
    r = sub.add_parser("read")
    r.add_argument("out")
    p = sub.add_parser("report")
    p.add_argument("--sent", required=True)
    p.add_argument("--received", required=True)
    p.add_argument("--stats", required=True)
    p.add_argument("--decode-status", required=True)
    p.add_argument("--min-delivery", type=float, default=99.0)
    p.add_argument("--csv")
    p.add_argument("--label", default="")
    for name in ("rate", "max-delay", "latency", "duration", "loss", "burst", "dup", "hold-ms", "seed"):
        p.add_argument("--" + name, default="")
    a = ap.parse_args()
    if a.mode == "read":
        read(a.out)
        return 0
    return report(a)


if __name__ == "__main__":
    sys.exit(main())
