#!/usr/bin/python3
"""Plot of the live link runs: latency p95 against text per air byte, one labelled point per run.

bench/link_live_plot.py CSV PNG

CSV is what bench/link_live.sh --matrix writes (a row per run: rate, --max-delay, --latency,
latency percentiles, text per air byte, delivery). The latency axis is logarithmic: the runs span
a few seconds to the whole run. Each point is labelled with its --latency or --max-delay (circles
and squares; triangles for encode's defaults and no bound), and its delivery when under 100 %.
"""

import csv
import sys

import matplotlib
import matplotlib.ticker

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)


def rate_text(rate):
    r = float(rate)
    return f"{r:g} lines/s" if r >= 1 else f"1 line / {1 / r:g} s"


def settings_text(row):
    """The run's encode settings in words, and its marker: a circle for --latency, a square for
    --max-delay, a triangle for encode's defaults or no bound."""
    delay = row.get("max_delay_s", "-")
    latency = row.get("latency_s", "default")
    if delay not in ("-", "none", ""):
        return f"max-delay {delay} s", "s"
    if latency not in ("default", "none", ""):
        return f"latency {latency} s", "o"
    if latency == "none" or delay == "none":
        return "no bound", "^"
    return "encode's defaults", "^"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: link_live_plot.py CSV PNG")
    with open(sys.argv[1], newline="") as f:
        rows = list(csv.DictReader(f))
    if not rows:
        sys.exit(f"link_live_plot.py: no runs in {sys.argv[1]}")

    fig, ax = plt.subplots(figsize=(8.0, 5.0))
    colours, named = {}, set()
    for row in rows:
        rate = row["rate_lines_per_s"]
        colour = colours.setdefault(rate, f"C{len(colours)}")
        x, y = float(row["text_per_air_byte"]), float(row["latency_p95_s"])
        label, marker = settings_text(row)
        label += f"\np95 {y:.1f} s"
        share = float(row["delivered_pct"])
        if share < 100:
            label += f", {share:.1f} % delivered"
        ax.scatter([x], [y], color=colour, marker=marker, s=40, zorder=3,
                   label=None if rate in named else rate_text(rate))
        named.add(rate)
        ax.annotate(label, (x, y), textcoords="offset points", xytext=(6, -4), fontsize=8, va="center")
    ax.legend(loc="upper left", fontsize=9)
    ax.set_yscale("log")
    ax.yaxis.set_major_locator(matplotlib.ticker.FixedLocator([1, 2, 5, 10, 20, 50, 100, 200, 500, 1000]))
    ax.yaxis.set_major_formatter(matplotlib.ticker.FuncFormatter(lambda v, _: f"{v:g}"))
    ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    ax.set_xlabel("text bytes per air byte (text written / bytes of every datagram sent)")
    ax.set_ylabel("latency p95, write to delivery (s)")
    first = rows[0]
    burst = "independently" if first["burst"] in ("1", "1.0") else f"in bursts of mean {first['burst']}"
    ax.set_title(f"Live link over UDP: {first['loss']} % of datagrams lost {burst}, held 0-{first['hold_ms']} ms, "
                 f"{first['dup']} % twice; {first['duration_s']} s runs", fontsize=9)
    ax.grid(True, which="both", alpha=0.3)
    ax.set_xlim(left=0, right=max(float(r["text_per_air_byte"]) for r in rows) * 1.35)
    fig.tight_layout()
    fig.savefig(sys.argv[2], dpi=80)
    print(f"wrote {sys.argv[2]}")


if __name__ == "__main__":
    main()
