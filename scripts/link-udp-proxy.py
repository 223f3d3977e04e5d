#!/usr/bin/env python3
"""link-udp-proxy.py: a lossy, reordering, duplicating UDP link on localhost, for the live link bench.

link-udp-proxy.py --to HOST:PORT --port-file FILE --stats FILE [--loss P] [--burst N] [--hold-ms MS]
                  [--dup P] [--seed N]

Listens on 127.0.0.1 at a free port (written to --port-file once bound) and forwards each datagram
to HOST:PORT as a bad radio link would:
  - loses a share P of the datagrams (default 0.10): independently, or with --burst N > 1 in runs
    of mean length N (two states: one loses nothing, the other every datagram; the bad state is
    left with chance 1/N per datagram and entered so that the long-run share lost is P);
  - holds each datagram that survives a random 0 to MS milliseconds (default 100) before sending
    it on, so datagrams overtake each other;
  - sends a share --dup of the survivors (default 0.02) twice, each copy with its own hold.
Seeded (--seed, default 1), so the same datagrams meet the same fate. Runs until SIGINT or
SIGTERM, then sends what it still holds and writes its counts as JSON to --stats: datagrams and
bytes in (every byte the sender put on the air), datagrams in that repeat an earlier one byte for
byte (the sender sent them again; the first 20 described), lost, duplicated, out.
"""
import argparse
import heapq
import json
import os
import random
import select
import signal
import socket
import time


class Channel:
    """Which datagrams are lost: independent, or a two-state channel with bursts of mean length `burst`."""

    def __init__(self, rng, loss, burst):
        self.rng, self.loss = rng, loss
        self.leave = 1.0 / burst if burst > 1 else None  # chance per datagram to leave the bad state
        if self.leave is not None:
            self.enter = loss * self.leave / (1.0 - loss) if loss < 1 else 1.0
            self.bad = rng.random() < loss  # start in the long-run state
        else:
            self.bad = False

    def lost(self):
        if self.leave is None:
            return self.rng.random() < self.loss
        lost = self.bad
        self.bad = (self.rng.random() >= self.leave) if self.bad else (self.rng.random() < self.enter)
        return lost


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--to", required=True, help="HOST:PORT the datagrams go on to")
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--stats", required=True)
    ap.add_argument("--loss", type=float, default=0.10)
    ap.add_argument("--burst", type=float, default=1.0)
    ap.add_argument("--hold-ms", type=float, default=100.0)
    ap.add_argument("--dup", type=float, default=0.02)
    ap.add_argument("--seed", type=int, default=1)
    a = ap.parse_args()
    if not 0 <= a.loss < 1 or not 0 <= a.dup <= 1 or a.burst < 1 or a.hold_ms < 0:
        ap.error("--loss in [0, 1), --dup in [0, 1], --burst at least 1, --hold-ms at least 0")
    host, port = a.to.rsplit(":", 1)
    dest = (host, int(port))
    rng = random.Random(a.seed)
    channel = Channel(rng, a.loss, a.burst)

    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
    rx.bind(("127.0.0.1", 0))
    tx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tmp = a.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write("%d\n" % rx.getsockname()[1])
    os.replace(tmp, a.port_file)

    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(1))
    signal.signal(signal.SIGINT, lambda *_: stop.append(1))
    counts = {"datagrams_in": 0, "bytes_in": 0, "sent_again": 0, "lost": 0, "duplicated": 0, "datagrams_out": 0, "bytes_out": 0}
    held = []  # (due, order, datagram)
    seen = set()  # every datagram that came in, to count those the sender sent more than once
    again = []  # what those were: length and first byte
    order = 0

    def send(data):
        try:
            tx.sendto(data, dest)
        except OSError:  # nobody listening yet or any more: lost like on the air
            return
        counts["datagrams_out"] += 1
        counts["bytes_out"] += len(data)

    while not stop:
        now = time.monotonic()
        while held and held[0][0] <= now:
            send(heapq.heappop(held)[2])
        timeout = max(0.0, held[0][0] - now) if held else 0.5
        try:
            ready, _, _ = select.select([rx], [], [], timeout)
        except InterruptedError:
            continue
        if not ready:
            continue
        data = rx.recv(65536)
        counts["datagrams_in"] += 1
        counts["bytes_in"] += len(data)
        if data in seen:
            counts["sent_again"] += 1
            again.append("%d bytes, first byte %02x" % (len(data), data[0]))
        seen.add(data)
        if channel.lost():
            counts["lost"] += 1
            continue
        copies = 1
        if rng.random() < a.dup:
            copies = 2
            counts["duplicated"] += 1
        for _ in range(copies):
            order += 1
            heapq.heappush(held, (time.monotonic() + rng.uniform(0, a.hold_ms) / 1000.0, order, data))

    while held:
        send(heapq.heappop(held)[2])
    with open(a.stats, "w") as f:
        json.dump(dict(counts, sent_again_what=again[:20]), f)
        f.write("\n")


if __name__ == "__main__":
    main()
