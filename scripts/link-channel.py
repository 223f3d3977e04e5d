#!/usr/bin/env python3
"""link-channel.py: a lossy, reordering link with replays, for the link soak test.

Reads hex frames (one per line) on standard input and writes what a bad link delivers on
standard output: each frame lost with probability --loss, the rest shuffled within a window of
--reorder frames, and now and then (--replay) an old frame sent again, from any earlier session.
Seeded, so a run can be repeated. Counts go to standard error at the end.
"""
import argparse
import random
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--loss", type=float, default=0.05)
    ap.add_argument("--reorder", type=int, default=8)
    ap.add_argument("--replay", type=float, default=0.01)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    rng = random.Random(a.seed)
    held, history = [], []
    counts = {"in": 0, "lost": 0, "out": 0, "replayed": 0}
    out = sys.stdout

    def send(line):
        out.write(line)
        counts["out"] += 1

    for line in sys.stdin:
        if not line.strip():
            continue
        counts["in"] += 1
        history.append(line)
        if len(history) > 20000:
            del history[: len(history) - 20000]
        if rng.random() < a.loss:
            counts["lost"] += 1
        else:
            held.append(line)
        if rng.random() < a.replay and len(history) > 100:
            held.append(history[rng.randrange(0, len(history) - 50)])
            counts["replayed"] += 1
        while len(held) > a.reorder:
            send(held.pop(rng.randrange(len(held))))
        out.flush()
    rng.shuffle(held)
    for line in held:
        send(line)
    out.flush()
    print("channel: %(in)d frames in, %(lost)d lost, %(replayed)d replayed, %(out)d out" % counts, file=sys.stderr)


if __name__ == "__main__":
    main()
