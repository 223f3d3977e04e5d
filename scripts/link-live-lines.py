#!/usr/bin/env python3
"""link-live-lines.py: numbered lines of a real log at a set rate, for the live link bench.

link-live-lines.py --log FILE --skip BYTES --rate R (--duration S | --count N) --sent FILE

Writes the lines of FILE from byte SKIP on (a line start; the bytes before are the link's sample)
to standard output, R lines a second on a fixed schedule (line k at start + k / R), for S seconds,
starting again at SKIP when the log runs out. Each line is prefixed with its sequence number and
a space ("17 $GPGLL,..."), so every line the receiver delivers can be matched to the one written.
Each line is flushed as it is written; then "SEQ TIME LINE" goes to the --sent file, TIME on the
system-wide monotonic clock (time.monotonic), which the reader on the other end shares.
--count N writes N lines at once, without the schedule (the feed as a file).
"""
import argparse
import sys
import time


def log_lines(path, skip):
    with open(path, "rb") as f:
        f.seek(skip)
        lines = [line if line.endswith(b"\n") else line + b"\n" for line in f.read().splitlines(keepends=True)]
    lines = [line for line in lines if line.strip()]
    if not lines:
        sys.exit("link-live-lines.py: %s has no lines after byte %d" % (path, skip))
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--skip", type=int, default=0)
    ap.add_argument("--rate", type=float, required=True, help="lines a second")
    ap.add_argument("--duration", type=float, help="seconds")
    ap.add_argument("--count", type=int, help="lines, written at once")
    ap.add_argument("--sent", required=True, help="record of the lines written, with their times")
    a = ap.parse_args()
    lines = log_lines(a.log, a.skip)
    if (a.duration is None) == (a.count is None):
        ap.error("give --duration or --count")
    count = a.count if a.count is not None else max(1, int(a.duration * a.rate))
    out = sys.stdout.buffer
    start = time.monotonic()
    with open(a.sent, "wb") as sent:
        try:
            for seq in range(count):
                due = start + seq / a.rate if a.count is None else 0
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                line = b"%d " % seq + lines[seq % len(lines)]
                out.write(line)
                out.flush()
                sent.write(b"%d %.6f " % (seq, time.monotonic()) + line)
                sent.flush()
        except BrokenPipeError:
            sys.stderr.write("link-live-lines.py: the encoder stopped reading after %d lines\n" % seq)
            sys.exit(1)


if __name__ == "__main__":
    main()
