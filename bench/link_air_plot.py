#!/usr/bin/python3
"""Plot of the link's text per air byte and delivery against frame loss, compact beside pieces.

bench/link_air_plot.py [--build DIR] [--trials N] [--jobs N] [--out PNG]

Runs `tessel_link simulate` at 0 to 40 % of frames lost independently, in steps of 5 %, on both
wires with their defaults (8k profile, 32-byte frames, tag 4; compact plans its repair for each
loss rate, pieces sends 4 repair frames per 600-byte batch). The logs and their samples are those
of bench/link_air.sh: every log of ../shared/data/telemetry, primed on its first 2048 bytes cut
back to the last line end, the rest sent; without ../shared, the text logs of examples/. Each
point pools TRIALS seeds (1 to TRIALS) over all logs:
  text per air byte   text bytes sent / bytes of every frame sent (session frames included)
  delivered           text bytes delivered exact and in order / text bytes sent
Prints the table and writes the PNG (default bench/link_air.png). Informs, never fails on a
figure; fails when simulate does (a delivered batch differing from its input is exit 7).
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOSSES = list(range(0, 41, 5))
WIRES = ("compact", "pieces")
KEY = "6b0ed4219f38c57204aa5de613873cf1\n"  # the key of bench/link_air.sh; any key gives the same figures


def split_log(path, work):
    """Sample (the first 2048 bytes cut back to the last line end) and text files of one log,
    or None when nothing is left to send."""
    with open(path, "rb") as f:
        data = f.read()
    head = data[:2048]
    cut = head.rfind(b"\n") + 1 if not head.endswith(b"\n") else len(head)
    if cut >= len(data):
        return None
    name = os.path.basename(path)
    sample, text = os.path.join(work, name + ".sample"), os.path.join(work, name + ".text")
    with open(sample, "wb") as f:
        f.write(data[:cut])
    with open(text, "wb") as f:
        f.write(data[cut:])
    return name, sample, text


def simulate(link, key, wire, loss, trials, log):
    """Text bytes sent, air bytes and text bytes delivered of one log on one channel."""
    name, sample, text = log
    cmd = [link, "simulate", "--sample", sample, "--key", key, "--wire", wire,
           "--loss", f"{loss}%", "--seed", "1", "--trials", str(trials), text]
    run = subprocess.run(cmd, capture_output=True, text=True, check=False)
    if run.returncode != 0:
        sys.exit(f"link_air_plot.py: {name}, {wire}, {loss} %: exit {run.returncode}\n{run.stderr}")
    figures = {}
    for pattern, key_name in ((r"^text bytes sent\s+(\d+)", "text"),
                              (r"^frames sent\s+\d+ \((\d+) air bytes\)", "air"),
                              (r"^text bytes delivered\s+(\d+)", "delivered")):
        match = re.search(pattern, run.stdout, re.M)
        if not match:
            sys.exit(f"link_air_plot.py: no '{key_name}' in the output of {' '.join(cmd)}:\n{run.stdout}")
        figures[key_name] = int(match.group(1))
    return wire, loss, figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="build folder holding cli/link/tessel_link (default build/release)")
    parser.add_argument("--trials", type=int, default=8, help="seeds per log and point (default 8)")
    parser.add_argument("--jobs", type=int, default=2, help="simulate runs at once (default 2)")
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "link_air.png"))
    args = parser.parse_args()
    link = os.path.join(args.build, "cli", "link", "tessel_link")
    if not os.access(link, os.X_OK):
        sys.exit(f"link_air_plot.py: build tessel_link first ({link})")

    shared = os.path.join(ROOT, "..", "shared", "data", "telemetry")
    if os.path.isdir(shared) and os.listdir(shared):
        paths, source = [os.path.join(shared, n) for n in sorted(os.listdir(shared))], "shared logs"
    else:
        paths = [os.path.join(ROOT, "examples", n) for n in ("survey_nmea.log", "ctd_sample.txt")]
        source = "example logs (no ../shared)"

    with tempfile.TemporaryDirectory() as work:
        key = os.path.join(work, "key")
        with open(os.open(key, os.O_WRONLY | os.O_CREAT, 0o600), "w", encoding="ascii") as f:
            f.write(KEY)
        logs = [log for log in (split_log(p, work) for p in paths) if log]
        totals = {(w, l): {"text": 0, "air": 0, "delivered": 0} for w in WIRES for l in LOSSES}
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            runs = [pool.submit(simulate, link, key, w, l, args.trials, log)
                    for w in WIRES for l in LOSSES for log in logs]
            for run in runs:
                wire, loss, figures = run.result()
                for name, value in figures.items():
                    totals[(wire, loss)][name] += value

    per_air = {w: [totals[(w, l)]["text"] / totals[(w, l)]["air"] for l in LOSSES] for w in WIRES}
    delivered = {w: [100 * totals[(w, l)]["delivered"] / totals[(w, l)]["text"] for l in LOSSES]
                 for w in WIRES}
    print(f"{len(logs)} logs ({source}), {args.trials} seeds each; independent losses")
    print(f"{'loss':>5} " + " ".join(f"{w + ' text/air':>16} {w + ' delivered':>18}" for w in WIRES))
    for i, loss in enumerate(LOSSES):
        print(f"{loss:>4}% " + " ".join(f"{per_air[w][i]:>16.3f} {delivered[w][i]:>16.3f} %"
                                        for w in WIRES))

    style = {"compact": dict(color="tab:blue", marker="o"), "pieces": dict(color="tab:orange", marker="s")}
    fig, (top, bottom) = plt.subplots(2, 1, figsize=(6.4, 6.0), sharex=True,
                                      gridspec_kw={"height_ratios": [3, 2]})
    for w in WIRES:
        label = "compact (repair planned for the loss)" if w == "compact" else "pieces (4 repair per batch)"
        top.plot(LOSSES, per_air[w], label=label, **style[w])
        bottom.plot(LOSSES, delivered[w], label=w, **style[w])
    top.set_ylabel("text bytes per air byte")
    top.set_ylim(bottom=0)
    top.grid(True, alpha=0.3)
    top.legend(loc="upper right", fontsize=9)
    top.set_title(f"Link on {len(logs)} {source}: 8k, 32-byte frames, tag 4", fontsize=10)
    bottom.set_ylabel("text delivered, %")
    bottom.set_xlabel("frames lost (independently), %")
    bottom.set_xticks(LOSSES)
    bottom.set_ylim(min(min(delivered[w]) for w in WIRES) - 5, 102)
    bottom.grid(True, alpha=0.3)
    bottom.legend(loc="lower left", fontsize=9)
    fig.tight_layout()
    fig.savefig(args.out, dpi=80)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
