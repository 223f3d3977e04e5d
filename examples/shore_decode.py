#!/usr/bin/env python3
"""shore_decode: the shore side of a link in Python.

Reads a frame file written by `tessel link encode`, rebuilds its batches with the
sender's key, sample and profile, and plots one numeric field of the NMEA-0183
sentences in them over time into a PNG (matplotlib, Debian's python3-matplotlib).

    python3 examples/shore_decode.py FRAMES --key KEYFILE --sample SAMPLE \\
        [--profile P] [--format hex] [--sentence DPT --field 1] [--out depth.png]

The time of a reading is the UTC time of the last GGA or RMC fix before it.
--sentence takes a sentence type of any talker (DPT matches $SDDPT and $INDPT)
or one full name with its talker (SDDPT matches $SDDPT only).
"""

import argparse
import sys
from typing import Iterable, Iterator, Tuple

import matplotlib

matplotlib.use("Agg")  # files only, no display needed
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.ticker import FuncFormatter  # noqa: E402

import tessel  # noqa: E402


def sentence_matches(kind: str, sentence: str) -> bool:
    """True when a line's address field (talker and type, "SDDPT") is the sentence asked for:
    a three-letter type of any talker ("DPT"), or the full name ("SDDPT")."""
    if len(sentence) == 3:
        return len(kind) == 5 and kind[2:] == sentence
    return kind == sentence


def nmea_series(lines: Iterable[bytes], sentence: str, field: int) -> Iterator[Tuple[float, float]]:
    """(seconds of the day, value) for field `field` of every `sentence` line with a number."""
    when = None
    for line in lines:
        fields = line.split(b"*")[0].split(b",")
        kind = fields[0].lstrip(b"$").decode("ascii", "replace")
        if kind[2:] in ("GGA", "RMC") and len(fields) > 1 and len(fields[1]) >= 6:
            stamp = fields[1].decode("ascii", "replace")
            try:
                when = int(stamp[0:2]) * 3600 + int(stamp[2:4]) * 60 + float(stamp[4:])
            except ValueError:
                pass
        if sentence_matches(kind, sentence) and when is not None and len(fields) > field:
            try:
                yield when, float(fields[field])
            except ValueError:
                continue


def clock(seconds: float, _pos=None) -> str:
    s = int(seconds)
    return f"{s // 3600 % 24:02d}:{s // 60 % 60:02d}:{s % 60:02d}"


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("frames", help="frame file of `tessel link encode`")
    ap.add_argument("--key", required=True, help="the link's key file (32 hex digits)")
    ap.add_argument("--sample", required=True, help="the sample both ends primed with")
    ap.add_argument("--profile", default=None, choices=["8k", "16k", "full"],
                    help="the sender's profile, for frames that name none (--frame-version 1, pieces; "
                         "default 8k); version 2 frames name it")
    ap.add_argument("--format", default="hex", choices=["hex", "bin"])
    ap.add_argument("--sentence", default="DPT",
                    help="sentence type of any talker (DPT) or full name (SDDPT) to plot "
                         "(default DPT, depth)")
    ap.add_argument("--field", type=int, default=1, help="field number in it (default 1)")
    ap.add_argument("--label", default="depth below transducer (m)", help="y-axis label")
    ap.add_argument("--out", default="shore_decode.png", help="PNG to write")
    args = ap.parse_args()

    with open(args.key, "rb") as f:
        key = tessel.link.read_key(f.read())
    with open(args.sample, "rb") as f:
        sample = f.read()

    frames = tessel.link.read(args.frames, key, sample, profile=args.profile, format=args.format)
    text = b"".join(batch.text for batch in frames)
    s = frames.stats
    print(f"{s.frames_read} frames ({s.forged} forged, {s.malformed} malformed), "
          f"{s.batches} batches rebuilt, {s.batches_lost} lost, {s.plain_bytes} bytes")
    for lost in frames.lost:
        print(f"lost stream {lost.stream_id} batches {lost.first_seq}-{lost.last_seq}: {lost.hint}")

    points = list(nmea_series(text.splitlines(), args.sentence, args.field))
    if not points:
        print(f"no {args.sentence} field {args.field} with a time in the rebuilt text", file=sys.stderr)
        return 1
    fig, ax = plt.subplots(figsize=(7, 3.2), dpi=100)
    ax.plot([t for t, _ in points], [v for _, v in points], marker=".", linewidth=1)
    ax.xaxis.set_major_formatter(FuncFormatter(clock))
    ax.set_xlabel("UTC")
    ax.set_ylabel(args.label)
    ax.set_title(f"{args.sentence} field {args.field}, rebuilt from {args.frames.rsplit('/', 1)[-1]}")
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(args.out)
    print(f"{len(points)} readings plotted into {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
