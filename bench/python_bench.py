#!/usr/bin/env python3
"""python_bench: speed of the Python package against the C calls beneath it.

Run with the Python that has the package installed (see the README's Python section):

    python bench/python_bench.py              # all three measurements, as Markdown tables
    python bench/python_bench.py --quick      # fewer rounds

1. Decompression of one 600-byte batch through Model.decompress against the same C call in a
   C loop (Model._c_decompress_seconds), per profile: the package's overhead per call.
2. Reading frame files of `tessel link encode` (the defaults: compact version 2 frames of 32
   bytes, the full profile, each batch primed on the recent text before it, repair planned for
   the channel) with tessel.link.read: frame-file bytes and text bytes per second.
3. Decompression and piece decoding of many batches in a thread pool of one and of two threads:
   the engine and the decoder run without the GIL, so two cores give up to twice the rate.

Inputs: examples/ctd_sample.txt and every file of ../shared/data/telemetry/ when present. As in
lite_bench, a batch starts at the first line start at or after the middle of its file and is
primed with the 2048 bytes before it.
"""

import argparse
import concurrent.futures
import os
import statistics
import sys
import time
from pathlib import Path

import tessel

ROOT = Path(__file__).resolve().parents[1]
SHARED = Path(os.environ.get("TESSEL_SHARED_DIR", ROOT.parent / "shared")) / "data" / "telemetry"
KEY = bytes(range(16))


def inputs():
    files = [ROOT / "examples" / "ctd_sample.txt"]
    if SHARED.is_dir():
        files += sorted(p for p in SHARED.iterdir() if p.is_file())
    return files


def batch_of(data: bytes, size: int = 600):
    """(sample, batch): the batch starts at the first line start at or after the middle."""
    mid = len(data) // 2
    start = data.index(b"\n", mid) + 1 if b"\n" in data[mid:] else mid
    start = max(start, 2048)
    return data[start - 2048:start], data[start:start + size]


def best_of(fn, repeats: int) -> float:
    return min(fn() for _ in range(repeats))


def decompress_overhead(rounds: int, repeats: int) -> None:
    print("### Decompressing one 600-byte batch: package call against the C call\n")
    print("| profile | file | C call (µs) | Model.decompress (µs) | overhead |")
    print("|---|---|---|---|---|")
    for profile in ("8k", "16k", "full"):
        ratios = []
        for path in inputs():
            sample, batch = batch_of(path.read_bytes())
            model = tessel.Model(profile, sample)
            stream = model.compress(batch)
            assert model.decompress(stream) == batch

            def python_loop():
                dec = model.decompress
                t0 = time.perf_counter()
                for _ in range(rounds):
                    dec(stream)
                return time.perf_counter() - t0

            # C and Python runs alternate, so that both see the same load; the best of each.
            c = py = float("inf")
            for _ in range(repeats):
                c = min(c, model._c_decompress_seconds(stream, rounds) / rounds)
                py = min(py, python_loop() / rounds)
            ratios.append(py / c)
            print(f"| {profile} | {path.name} | {c * 1e6:.1f} | {py * 1e6:.1f} | {100 * (py / c - 1):+.1f} % |")
        print(f"| {profile} | **median** | | | **{100 * (statistics.median(ratios) - 1):+.1f} %** |")
    print()


def frame_file_speed(repeats: int) -> None:
    print("### Reading frame files (8k, 600-byte batches, 32-byte frames, 4 repair frames)\n")
    print("Rates per second of processor time (the machine is shared; wall time in brackets).\n")
    print("| file | text bytes | frame file bytes (hex) | frame file MB/s | text MB/s |")
    print("|---|---|---|---|---|")
    total_file = total_text = total_cpu = total_wall = 0.0
    for path in inputs():
        data = path.read_bytes()
        sample, text = data[:2048], data[2048:]
        frames = tessel.link.encode(text, KEY, sample)
        cpu = wall = float("inf")
        for _ in range(repeats):
            t0, c0 = time.perf_counter(), time.process_time()
            got = sum(len(b.text) for b in tessel.link.read(frames, KEY, sample))
            cpu = min(cpu, time.process_time() - c0)
            wall = min(wall, time.perf_counter() - t0)
            assert got == len(text)
        total_file += len(frames)
        total_text += len(text)
        total_cpu += cpu
        total_wall += wall
        print(f"| {path.name} | {len(text)} | {len(frames)} | {len(frames) / cpu / 1e6:.2f} ({len(frames) / wall / 1e6:.2f}) "
              f"| {len(text) / cpu / 1e6:.2f} ({len(text) / wall / 1e6:.2f}) |")
    print(f"| **all** | {int(total_text)} | {int(total_file)} | **{total_file / total_cpu / 1e6:.2f}** "
          f"({total_file / total_wall / 1e6:.2f}) | **{total_text / total_cpu / 1e6:.2f}** ({total_text / total_wall / 1e6:.2f}) |\n")


def thread_speedup(repeats: int) -> None:
    print("### Thread pool of one and of two threads (one shared Model)\n")
    print("| work | 1 thread (batches/s) | 2 threads (batches/s) | speed-up |")
    print("|---|---|---|---|")
    jobs = []
    for path in inputs():
        data = path.read_bytes()
        for off in range(2048, len(data) - 600, max(600, (len(data) - 2648) // 40)):
            jobs.append(data[off:off + 600])
    sample = inputs()[0].read_bytes()[:2048]
    model = tessel.Model("full", sample)
    streams = [model.compress(b) for b in jobs]
    piece_sets = [tessel.fec.pieces(b, 32, 32, key=KEY)[16:48] for b in jobs]

    def rebuild(parts):
        head = tessel.fec.peek(parts[0])
        dec = tessel.fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
        for p in parts:
            dec.add(p)
        return dec.message()

    def in_parts(fn, items, parts=8):
        """items cut into a few parts, one task each, so that the pool's own cost stays small."""
        size = -(-len(items) // parts)
        return [(fn, items[i:i + size]) for i in range(0, len(items), size)]

    # The ceiling the machine allows right now: the same C loop, no Python, in 1 and 2 threads.
    c_rates = []
    for workers in (1, 2):
        with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
            def run_c():
                t0 = time.perf_counter()
                list(pool.map(lambda s: model._c_decompress_seconds(s, 10), streams[:2 * 40]))
                return time.perf_counter() - t0
            c_rates.append(800 / best_of(run_c, repeats))
    print(f"| C decompress loop, no Python (the machine's ceiling) | {c_rates[0]:.0f} | {c_rates[1]:.0f} "
          f"| {c_rates[1] / c_rates[0]:.2f}x |")
    for name, fn, items in (("decompress 600 B (full)", model.decompress, streams),
                            ("rebuild from 32 of 64 pieces", rebuild, piece_sets)):
        tasks = in_parts(fn, items)
        rates = []
        for workers in (1, 2):
            with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
                def run():
                    t0 = time.perf_counter()
                    for _ in pool.map(lambda task: [task[0](x) for x in task[1]], tasks):
                        pass
                    return time.perf_counter() - t0
                rates.append(len(items) / best_of(run, repeats))
        print(f"| {name} | {rates[0]:.0f} | {rates[1]:.0f} | {rates[1] / rates[0]:.2f}x |")
    print(f"\n({len(jobs)} batches; {os.cpu_count()} processors; load average "
          f"{os.getloadavg()[0]:.1f} at the end)\n")


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    args = ap.parse_args()
    rounds, repeats = (100, 3) if args.quick else (500, 5)
    decompress_overhead(rounds, repeats)
    frame_file_speed(repeats)
    thread_speedup(repeats)
    return 0


if __name__ == "__main__":
    sys.exit(main())
