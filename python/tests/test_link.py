"""tessel.link: frame files written and read by the link tool's own library, and the tool's
frame files read by Python and the reverse."""

import io
import os
import random
import re
import subprocess
import sys
from pathlib import Path

import pytest

import tessel
from conftest import ROOT
from tessel import link

KEY = bytes.fromhex("7e5a3c19d4f2086bb1e9435a0c6d2f87")
LOG = (ROOT / "examples" / "survey_nmea.log").read_bytes()
SAMPLE, TEXT = LOG[:1024], LOG[1024:]


def frames_of(hex_file: bytes):
    return [line for line in hex_file.split(b"\n") if line]


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"format": "bin", "profile": "full", "frame": 64, "tag_len": 8, "repair": 1, "stream_id": 9},
        {"profile": "16k", "batch": 100, "first_seq": 65533},  # sequence numbers wrap
        {"batch": 1, "frame": 14, "repair": 0},
    ],
    ids=["defaults", "bin full", "16k wrap", "tiny"],
)
def test_encoded_frame_files_read_back(options):
    data = link.encode(TEXT, KEY, SAMPLE, **options)
    fmt = options.get("format", "hex")
    frames = link.read(data, KEY, SAMPLE, profile=options.get("profile", "8k"), format=fmt)
    batches = list(frames)
    assert b"".join(b.text for b in batches) == TEXT
    first = options.get("first_seq", 0)
    assert [b.batch_seq for b in batches] == [(first + i) % 65536 for i in range(len(batches))]
    assert {b.stream_id for b in batches} == {options.get("stream_id", 0)}
    s = frames.stats
    assert (s.batches_rebuilt, s.batches_lost, s.plain_bytes) == (len(batches), 0, len(TEXT))
    assert s.frames_read == s.authentic and s.forged == s.malformed == 0
    if fmt == "hex":
        limit = options.get("frame", 32)
        assert all(len(f) <= 2 * limit for f in frames_of(data))


def test_losses_forgeries_and_noise_are_counted_as_the_tool_counts_them():
    data = link.encode(TEXT, KEY, SAMPLE, repair=4)
    lines = frames_of(data)
    rng = random.Random(5)
    kept = [l for i, l in enumerate(lines) if i % 7 != 3]  # lose about one frame in seven
    forged = bytearray(bytes.fromhex(kept[2].decode()))
    forged[12] ^= 1
    noisy = kept[:5] + [forged.hex().encode(), b"zz", b"abc"] + kept[5:] + [kept[0]]
    tail = noisy[10:]
    rng.shuffle(tail)
    noisy[10:] = tail
    frames = link.read(b"\r\n".join(noisy) + b"\r\n", KEY, SAMPLE)
    assert b"".join(b.text for b in frames) == TEXT
    s = frames.stats
    assert (s.forged, s.malformed, s.duplicate) == (1, 2, 1)
    assert s.frames_read == len(noisy)
    assert s.batches_lost == 0 and not frames.lost


def test_lost_batches_are_reported_with_their_reason():
    data = link.encode(TEXT, KEY, SAMPLE, repair=0, batch=300)
    lines = frames_of(data)
    head = tessel.fec.peek(bytes.fromhex(lines[0].decode()))
    without_first = b"\n".join(l for l in lines if tessel.fec.peek(bytes.fromhex(l.decode())).batch_seq != 0 or l == lines[0])
    frames = link.read(without_first, KEY, SAMPLE)
    batches = list(frames)
    assert [b.batch_seq for b in batches][0] == 1
    assert frames.lost[0][:3] == (head.stream_id, 0, 0)
    assert frames.lost[0].reason == "incomplete" and frames.lost[0].held == 1
    other = link.read(data, KEY, b"another sample")
    assert list(other) == []
    assert {l.reason for l in other.lost} == {"check_failed"}


def test_reader_takes_chunks_of_any_size_files_and_paths(tmp_path):
    data = link.encode(TEXT, KEY, SAMPLE, format="bin")
    reader = link.Reader(KEY, SAMPLE, format="bin")
    got = []
    for i in range(0, len(data), 7):
        got += reader.feed(data[i:i + 7])
    got += reader.finish()
    assert b"".join(b.text for b in got) == TEXT
    with pytest.raises(ValueError, match="finish"):
        reader.feed(b"\x01")
    path = tmp_path / "survey.frames"
    path.write_bytes(data)
    for source in (path, str(path), io.BytesIO(data)):
        assert b"".join(b.text for b in link.read(source, KEY, SAMPLE, format="bin")) == TEXT


def test_key_files():
    assert link.read_key("7E5A3C19D4F2086BB1E9435A0C6D2F87\r\n") == KEY
    assert link.read_key(b"7e5a3c19d4f2086bb1e9435a0c6d2f87") == KEY
    for bad in ("7e5a", "7e5a3c19d4f2086bb1e9435a0c6d2f8g", "7e5a3c19d4f2086bb1e9435a0c6d2f87\n\n"):
        with pytest.raises(ValueError, match="key"):
            link.read_key(bad)


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: link.encode("text", KEY), TypeError, "text"),
        (lambda: link.encode(b"x", KEY[:8]), ValueError, "key"),
        (lambda: link.encode(b"x", KEY, profile="4k"), ValueError, "profile"),
        (lambda: link.encode(b"x", KEY, format="txt"), ValueError, "format"),
        (lambda: link.encode(b"x", KEY, batch=0), ValueError, "batch"),
        (lambda: link.encode(b"x", KEY, frame=13), ValueError, "frame"),
        (lambda: link.encode(b"x", KEY, tag_len=5), ValueError, "tag_len"),
        (lambda: link.encode(b"x", KEY, batch=65535, repair=200), ValueError, "repair"),
        (lambda: link.encode(b"x", KEY, first_seq=-1), ValueError, "first_seq"),
        (lambda: link.read(b"", KEY, window=0), ValueError, "window"),
        (lambda: link.read(b"", KEY, stream_id=70000), ValueError, "stream_id"),
        (lambda: link.read(42, KEY), TypeError, "source"),
        (lambda: link.Reader(KEY).feed("00ff"), TypeError, "data"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()


def link_tool():
    path = os.environ.get("TESSEL_LINK_TOOL") or ROOT / "build" / "release" / "cli" / "link" / "tessel_link"
    return str(path) if path and Path(path).is_file() and os.access(path, os.X_OK) else None


@pytest.mark.skipif(link_tool() is None, reason="the link tool is not built (build/release)")
@pytest.mark.parametrize("fmt, options", [("hex", []), ("bin", ["--profile", "full", "--frame", "48", "--tag-len", "8", "--repair", "2", "--stream-id", "4"])])
def test_frame_files_of_the_tool_and_of_python_are_the_same(tmp_path, fmt, options):
    (tmp_path / "sample").write_bytes(SAMPLE)
    (tmp_path / "text").write_bytes(TEXT)
    (tmp_path / "key").write_text(KEY.hex() + "\n")
    common = ["--sample", str(tmp_path / "sample"), "--key", str(tmp_path / "key"), "--format", fmt]
    subprocess.run([link_tool(), "encode", *common, *options, str(tmp_path / "text"), str(tmp_path / "frames")],
                   check=True, capture_output=True)
    tool_frames = (tmp_path / "frames").read_bytes()
    kwargs = dict(zip(["profile", "frame", "tag_len", "repair", "stream_id"], ["full", 48, 8, 2, 4])) if options else {}
    python_frames = link.encode(TEXT, KEY, SAMPLE, format=fmt, **kwargs)
    assert python_frames == tool_frames
    profile = kwargs.get("profile", "8k")
    assert b"".join(b.text for b in link.read(tool_frames, KEY, SAMPLE, profile=profile, format=fmt)) == TEXT
    # The reverse: Python's frames, losses included, through the tool's decoder.
    lossy = link.encode(TEXT, KEY, SAMPLE, format="hex", repair=3)
    kept = b"\n".join(l for i, l in enumerate(frames_of(lossy)) if i % 5 != 1) + b"\n"
    (tmp_path / "lossy").write_bytes(kept)
    run = subprocess.run([link_tool(), "decode", "--sample", str(tmp_path / "sample"), "--key", str(tmp_path / "key"),
                          str(tmp_path / "lossy"), str(tmp_path / "back")], capture_output=True)
    assert run.returncode == 0, run.stderr
    assert (tmp_path / "back").read_bytes() == TEXT
    frames = link.read(kept, KEY, SAMPLE)
    assert b"".join(b.text for b in frames) == TEXT
    counts = tool_counts(run.stderr.decode())
    assert {"batches_rebuilt", "plain_bytes", "batches_lost", "frames_read", "authentic", "forged"} <= counts.keys()
    assert counts == {name: getattr(frames.stats, name) for name in counts}


SUMMARY_WORDS = {"batches rebuilt": "batches_rebuilt", "bytes": "plain_bytes", "lost": "batches_lost",
                 "read": "frames_read", "authentic": "authentic", "forged": "forged",
                 "duplicate": "duplicate", "malformed": "malformed", "late": "late",
                 "conflicting": "conflicting"}


def tool_counts(stderr: str):
    """The counts of the decoder's summary line ("6 batches rebuilt (3361 bytes), 0 lost; ...")."""
    line = next(l for l in stderr.splitlines() if "batches rebuilt" in l)
    pairs = re.findall(r"(\d+) ([a-z]+(?: rebuilt)?)", line)
    return {SUMMARY_WORDS[word]: int(n) for n, word in pairs if word in SUMMARY_WORDS}


def test_shore_example_plots_a_field_of_a_frame_file(tmp_path):
    pytest.importorskip("matplotlib")
    (tmp_path / "sample").write_bytes(SAMPLE)
    (tmp_path / "key").write_text(KEY.hex() + "\n")
    (tmp_path / "frames").write_bytes(link.encode(TEXT, KEY, SAMPLE))
    run = subprocess.run([sys.executable, str(ROOT / "examples" / "shore_decode.py"), str(tmp_path / "frames"),
                          "--sample", str(tmp_path / "sample"), "--key", str(tmp_path / "key"),
                          "--out", str(tmp_path / "depth.png")], capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    depths = TEXT.count(b"$SDDPT")
    assert f"{depths} readings plotted" in run.stdout
    assert (tmp_path / "depth.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
