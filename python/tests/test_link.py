"""tessel.link: frame files of both wires written and read through the SDK's link library, and
compared with the link tool's own when it is built."""

import io
import os
import re
import subprocess
import sys
import threading

import pytest

import tessel
from conftest import ROOT
from tessel import link

KEY = bytes.fromhex("7e5a3c19d4f2086bb1e9435a0c6d2f87")
OTHER_KEY = bytes.fromhex("00112233445566778899aabbccddeeff")
LOG = (ROOT / "examples" / "survey_nmea.log").read_bytes()
SAMPLE, TEXT = LOG[:1024], LOG[1024:]
SESSION = 1 << 40


def records(data: bytes, fmt: str):
    """The records of a frame file: hex lines, or bin length-prefixed frames."""
    if fmt == "hex":
        return [line + b"\n" for line in data.split(b"\n") if line]
    out, at = [], 0
    while at < len(data):
        out.append(data[at:at + 1 + data[at]])
        at += 1 + data[at]
    return out


def texts(frames) -> bytes:
    return b"".join(b.text for b in frames)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"format": "bin", "profile": "full", "frame": 64, "tag_len": 8, "stream_id": 9},
        {"profile": "16k", "batch": 100, "first_seq": 4000000000},  # compact batch numbers are 32-bit
        {"repair": 1, "loss": 0.0, "frame": 30, "batch": 200},
        {"wire": "pieces"},
        {"wire": "pieces", "format": "bin", "profile": "full", "frame": 64, "tag_len": 8, "repair": 1,
         "stream_id": 9},
        {"wire": "pieces", "profile": "16k", "batch": 100, "first_seq": 65533},  # numbers wrap at 65536
        {"wire": "pieces", "batch": 1, "frame": 14, "repair": 0},
    ],
    ids=["compact", "compact bin full tag8 sid", "compact 16k high seq", "compact repair 1",
         "pieces", "pieces bin full tag8 sid", "pieces 16k wrap", "pieces tiny"],
)
def test_encoded_frame_files_read_back(options):
    data = link.encode(TEXT, KEY, SAMPLE, session=SESSION, **options)
    wire, fmt = options.get("wire", "compact"), options.get("format", "hex")
    read_options = {k: options[k] for k in ("profile", "wire", "format", "tag_len") if k in options}
    frames = link.read(data, KEY, SAMPLE, **read_options)
    batches = list(frames)
    assert texts(batches) == TEXT
    first, modulo = options.get("first_seq", 0), (1 << 32) if wire == "compact" else 65536
    assert [b.batch_seq for b in batches] == [(first + i) % modulo for i in range(len(batches))]
    assert {b.stream_id for b in batches} == {options.get("stream_id", 0)}
    s = frames.stats
    assert (s.batches, s.batches_lost, s.plain_bytes) == (len(batches), 0, len(TEXT))
    assert s.frames_read == len(records(data, fmt)) == s.authentic
    assert s.forged == s.malformed == s.no_session == 0
    limit = options.get("frame", link.DEFAULT_FRAME)
    assert max(len(r) for r in records(data, fmt)) <= (2 * limit + 1 if fmt == "hex" else limit + 1)
    # The default batch, lowered to fit the planned group for compact.
    default_batch = link._link.DEFAULT_BATCH if wire == "compact" else link._link.DEFAULT_PIECES_BATCH
    if "batch" not in options:
        assert max(len(b.text) for b in batches) <= default_batch < len(TEXT)


def test_defaults_are_the_librarys_and_the_session_is_the_clock():
    assert (link.DEFAULT_FRAME, link.DEFAULT_TAG_LEN, link.DEFAULT_MAX_STREAMS) == (32, 4, 64)
    assert (link.DEFAULT_LOSS, link.DEFAULT_BURST, link.DEFAULT_DELIVERY) == (0.1, 1.0, 0.999)
    explicit = link.encode(TEXT, KEY, SAMPLE, wire="compact", format="hex", frame=32, tag_len=4, loss=0.1,
                           burst=1.0, delivery=0.999, session=SESSION)
    assert link.encode(TEXT, KEY, SAMPLE, session=SESSION) == explicit
    # Without a session, two runs differ (the clock) and a later run's session is newer.
    first, second = link.encode(TEXT, KEY, SAMPLE), link.encode(TEXT, KEY, SAMPLE)
    assert first != second and texts(link.read(first + second, KEY, SAMPLE)) == TEXT * 2


@pytest.mark.parametrize("wire, options", [("compact", {}), ("compact", {"loss": 0.2, "burst": 3.0}),
                                           ("pieces", {"repair": 4})])
def test_losses_within_the_plan_rebuild_and_noise_is_counted(wire, options):
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, session=SESSION, **options)
    lines = records(data, "hex")
    kept = [line for i, line in enumerate(lines) if i % 20 != 7]  # one frame in twenty lost
    forged = bytearray(bytes.fromhex(kept[3].decode()))
    forged[-1] ^= 1
    noisy = kept[:5] + [kept[4], forged.hex().encode() + b"\n", b"zz\n", b"abc\n"] + kept[5:]
    frames = link.read(b"".join(noisy).replace(b"\n", b"\r\n"), KEY, SAMPLE, wire=wire)
    assert texts(frames) == TEXT
    s = frames.stats
    assert (s.forged, s.malformed, s.duplicate, s.batches_lost) == (1, 2, 1, 0)
    assert s.frames_read == len(noisy) and not frames.lost


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_losses_beyond_the_plan_are_reported_and_later_batches_still_come(wire):
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, batch=300, repair=0, loss=0.0, session=SESSION)
    lines = records(data, "hex")
    cut = len(lines) // 3
    frames = link.read(b"".join(lines[:cut] + lines[cut + 3:]), KEY, SAMPLE, wire=wire)
    got = list(frames)
    assert 0 < len(got) and len(texts(got)) < len(TEXT)
    assert all(b.text in TEXT for b in got)
    assert frames.stats.batches_lost == sum(l.batches for l in frames.lost) > 0
    # Batches primed on the text of lost ones are lost with it, never wrong.
    assert {l.reason for l in frames.lost} <= {"incomplete", "missing", "primed"}
    # Every batch is either handed on or counted lost.
    everything = list(link.read(data, KEY, SAMPLE, wire=wire))
    assert len(got) + frames.stats.batches_lost >= len(everything) - 1


def test_a_run_of_lost_batches_is_one_range():
    lines_text = b"".join(b"%05d\n" % i for i in range(300))
    data = link.encode(lines_text, KEY, None, wire="pieces", batch=6, repair=0, frame=40)
    lines = records(data, "hex")  # one frame per batch
    run = link.read(b"".join(lines[:10] + lines[30:]), KEY, None, wire="pieces", window=64)
    assert [b.batch_seq for b in run] == list(range(10)) + list(range(30, 300))
    assert [l[2:6] for l in run.lost] == [(10, 29, 20, "missing")] and run.stats.batches_lost == 20


def test_a_lone_piece_far_ahead_is_a_stray():
    # One piece of batch 100 after the first few batches: far beyond twice the window and
    # confirmed by nothing, so it is given up as a stray, not taken for the batches between as
    # sent and lost.
    near = link.encode(TEXT[:900], KEY, SAMPLE, wire="pieces", batch=300, repair=0)
    near_seqs = [b.batch_seq for b in link.read(near, KEY, SAMPLE, wire="pieces")]
    assert 0 < len(near_seqs) < 100 - 2 * 16
    far = records(link.encode(TEXT[:300], KEY, SAMPLE, wire="pieces", batch=300, repair=0,
                              first_seq=100), "hex")
    assert len(far) > 1  # so one piece leaves the far batch incomplete
    run = link.read(near + far[0], KEY, SAMPLE, wire="pieces", window=16)
    assert [b.batch_seq for b in run] == near_seqs
    assert [(l.first_seq, l.last_seq, l.batches, l.reason) for l in run.lost] == [(100, 100, 1, "stray")]
    assert "confirmed by nothing" in run.lost[0].hint


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_the_list_of_losses_stays_bounded(wire):
    lines_text = b"".join(b"%05d\n" % i for i in range(4000))
    data = link.encode(lines_text, KEY, None, wire=wire, batch=6, repair=0, loss=0.0, frame=40,
                       session=SESSION)
    lines = records(data, "hex")
    many = link.read(b"".join(lines[::2] if wire == "pieces" else lines[:2] + lines[3::3]), KEY, None,
                     wire=wire)
    list(many)
    assert many.stats.batches_lost > 1000
    assert len(many.lost) <= 1000
    assert sum(l.batches for l in many.lost) + many.lost_dropped == many.stats.batches_lost


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_a_wrong_key_raises_forged_at_the_end(wire):
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, session=SESSION)
    frames = link.read(data, OTHER_KEY, SAMPLE, wire=wire)
    with pytest.raises(tessel.Forged, match="tag check"):
        list(frames)
    assert frames.stats.forged > 0 and frames.stats.authentic == frames.stats.accepted == 0
    with pytest.raises(tessel.Forged):  # raised again, never a quiet end
        next(frames)
    # Another tag length (compact: the link's setting; pieces carry theirs) or wire fails the
    # same way; no frame at all is no error.
    other, error = {"compact": ({"tag_len": 8}, tessel.Forged), "pieces": ({"wire": "compact"}, tessel.Malformed)}[wire]
    with pytest.raises(error):
        list(link.read(data, KEY, SAMPLE, **{"wire": wire, **other}))
    assert list(link.read(b"", KEY, SAMPLE, wire=wire)) == []
    with pytest.raises(tessel.Malformed, match="format"):
        list(link.read(b"zz\n", KEY, SAMPLE, wire=wire))


@pytest.mark.parametrize(
    "wire, version, sample, profile, error",
    [("compact", None, b"another sample\n", None, tessel.WrongSample),
     ("pieces", None, b"another sample\n", "8k", tessel.WrongSample),
     ("compact", 1, SAMPLE, "full", tessel.CorruptStream),
     ("pieces", None, SAMPLE, "16k", tessel.CorruptStream)],
)
def test_a_wrong_sample_or_profile_raises_after_the_good_batches(wire, version, sample, profile, error):
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, session=SESSION, frame_version=version)
    frames = link.read(data, KEY, sample, profile=profile, wire=wire)
    with pytest.raises(error, match="authentic frames") as caught:
        list(frames)
    assert "batch 0 of stream 0" in str(caught.value)
    with pytest.raises(error):
        next(frames)


class FailingFile(io.RawIOBase):
    """A binary file whose second read fails."""

    def __init__(self, data: bytes) -> None:
        self.data, self.reads = data, 0

    def readable(self) -> bool:
        return True

    def read(self, n: int = -1) -> bytes:
        self.reads += 1
        if self.reads > 1:
            raise OSError("the device went away")
        return self.data[: len(self.data) // 10]


def test_a_read_error_propagates_and_never_ends_the_iteration():
    data = link.encode(TEXT * 4, KEY, SAMPLE, batch=500, session=SESSION)
    frames = link.read(FailingFile(data), KEY, SAMPLE)
    got = []
    with pytest.raises(OSError, match="went away"):
        for b in frames:
            got.append(b)
    assert len(texts(got)) < len(TEXT) * 4
    for _ in range(2):
        with pytest.raises(OSError):
            next(frames)


def test_stats_and_lost_are_read_from_threads_while_feeding():
    data = link.encode(TEXT * 8, KEY, SAMPLE, wire="pieces", batch=200, repair=0)
    lines = records(data, "hex")
    lossy = b"".join(line for i, line in enumerate(lines) if i % 9 != 4)
    reader = link.Reader(KEY, SAMPLE, wire="pieces")
    seen = {0: [], 1: []}
    done = threading.Event()

    def watch(n):
        while not done.is_set():
            seen[n].append((reader.stats.frames_read, len(reader.lost)))

    watchers = [threading.Thread(target=watch, args=(n,)) for n in seen]
    for w in watchers:
        w.start()
    got = []
    try:
        for i in range(0, len(lossy), 97):
            got += reader.feed(lossy[i:i + 97])
        got += reader.finish()
    finally:
        done.set()
        for w in watchers:
            w.join(timeout=120)
    assert not any(w.is_alive() for w in watchers), "a stats reader is stuck"
    for values in seen.values():
        assert values and values == sorted(values)  # counts only grow
        assert values[-1][0] <= reader.stats.frames_read
    assert reader.stats.frames_read == len(records(lossy, "hex"))
    assert texts(got) == b"".join(b.text for b in got) and reader.stats.batches == len(got)


def test_reader_takes_chunks_of_any_size_files_and_paths(tmp_path):
    data = link.encode(TEXT, KEY, SAMPLE, format="bin", session=SESSION)
    reader = link.Reader(KEY, SAMPLE, format="bin")
    got = []
    for i in range(0, len(data), 7):
        got += reader.feed(data[i:i + 7])
    got += reader.finish()
    assert texts(got) == TEXT
    with pytest.raises(ValueError, match="finish"):
        reader.feed(b"\x01")
    path = tmp_path / "survey.frames"
    path.write_bytes(data)
    for source in (path, str(path), io.BytesIO(data)):
        assert texts(link.read(source, KEY, SAMPLE, format="bin")) == TEXT


def test_version_2_frames_name_their_profile_and_version_1_frames_do_not():
    named = link.encode(TEXT, KEY, SAMPLE, session=SESSION)  # full, primed on recent text
    for profile in (None, "full"):
        assert texts(link.read(named, KEY, SAMPLE, profile=profile)) == TEXT
    with pytest.raises(tessel.WrongProfile, match="the frames name profile full, profile says 8k"):
        list(link.read(named, KEY, SAMPLE, profile="8k"))
    plain = link.encode(TEXT, KEY, SAMPLE, session=SESSION, frame_version=1)  # 8k, the sample alone
    assert texts(link.read(plain, KEY, SAMPLE)) == TEXT
    assert len(plain) > len(link.encode(TEXT, KEY, SAMPLE, session=SESSION, profile="8k"))
    with pytest.raises(ValueError, match="recent needs wire compact with frame_version 2"):
        link.encode(TEXT, KEY, SAMPLE, frame_version=1, recent=1024)


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_first_seq_starts_delivery_there(wire):
    # On the sample alone every batch decodes wherever delivery starts.
    recent = {"recent": 0} if wire == "compact" else {}
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, batch=300, first_seq=40, session=SESSION, **recent)
    everything = list(link.read(data, KEY, SAMPLE, wire=wire))
    assert [b.batch_seq for b in link.read(data, KEY, SAMPLE, wire=wire, first_seq=40)] == \
        [b.batch_seq for b in everything]
    later = list(link.read(data, KEY, SAMPLE, wire=wire, first_seq=43))
    assert [b.batch_seq for b in later] == [b.batch_seq for b in everything][3:]
    assert texts(later) == texts(everything[3:])
    if wire == "compact":
        # Primed on recent text, batches sent after the text they follow decode from the next
        # one primed on the sample on; those before it are lost, never wrong.
        primed = link.encode(TEXT, KEY, SAMPLE, batch=300, first_seq=40, session=SESSION, profile="8k", repair=10)
        whole = {b.batch_seq: b.text for b in link.read(primed, KEY, SAMPLE)}
        joined = link.read(primed, KEY, SAMPLE, first_seq=43)
        got = list(joined)
        assert got and got[0].batch_seq > 43 and all(whole[b.batch_seq] == b.text for b in got)
        assert [b.batch_seq for b in got] == list(range(got[0].batch_seq, 40 + len(whole)))
        assert joined.stats.batches_lost == got[0].batch_seq - 43


def test_state_carries_positions_across_reads(tmp_path):
    """A second read with the same state file delivers nothing again; a newer session (the
    sender restarted) is delivered, and the older one's frames are refused as replayed."""
    state = tmp_path / "decode.state"
    first = link.encode(TEXT, KEY, SAMPLE, batch=300, session=SESSION)
    got = list(link.read(first, KEY, SAMPLE, state=state))
    assert texts(got) == TEXT
    lines = state.read_text().splitlines()
    assert lines == [f"0 {SESSION} {got[-1].batch_seq + 1}"]  # the tool's format
    again = link.read(first, KEY, SAMPLE, state=state)
    assert list(again) == [] and again.stats.batches == 0
    restarted = link.encode(TEXT, KEY, SAMPLE, batch=300, session=SESSION + 1)
    frames = link.read(restarted + first, KEY, SAMPLE, state=state)  # yesterday's frames after today's
    assert texts(frames) == TEXT
    assert frames.stats.replayed > 0 and frames.stats.batches == len(got)
    assert state.read_text().split()[1] == str(SESSION + 1)
    state.write_text("0 x 1\n")
    with pytest.raises(ValueError, match="not a decode state file"):
        link.read(first, KEY, SAMPLE, state=state)


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_streams_first_chosen_or_all(wire):
    one = link.encode(TEXT, KEY, SAMPLE, wire=wire, stream_id=1, session=SESSION)
    two = link.encode(TEXT[:1000], KEY, SAMPLE, wire=wire, stream_id=2, session=SESSION)
    three = link.encode(TEXT[:500], KEY, SAMPLE, wire=wire, stream_id=3, session=SESSION)
    lines = [records(f, "hex") for f in (one, two, three)]
    mixed = b"".join(line for group in zip(*lines) for line in group) + b"".join(
        line for f in lines for line in f[min(map(len, lines)):])
    first = link.read(mixed, KEY, SAMPLE, wire=wire)
    assert {b.stream_id for b in list(first)} == {1} and texts(link.read(one, KEY, SAMPLE, wire=wire)) == TEXT
    assert first.stats.other_stream == len(lines[1]) + len(lines[2])
    chosen = list(link.read(mixed, KEY, SAMPLE, wire=wire, stream_id=2))
    assert texts(chosen) == TEXT[:1000] and {b.stream_id for b in chosen} == {2}
    every = list(link.read(mixed, KEY, SAMPLE, wire=wire, stream_id="all"))
    for sid, text in ((1, TEXT), (2, TEXT[:1000]), (3, TEXT[:500])):
        assert texts(b for b in every if b.stream_id == sid) == text
    # Two streams tracked at once: the least recent one is dropped and what it held is lost;
    # frames of it that come later start it afresh, and what that cannot complete is reported.
    few = link.read(mixed, KEY, SAMPLE, wire=wire, stream_id="all", max_streams=2)
    list(few)
    assert few.lost and few.stats.batches <= len(every)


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
        (lambda: link.encode(b"", KEY), ValueError, "text"),
        (lambda: link.encode(b"x", KEY[:8]), ValueError, "key"),
        (lambda: link.encode(b"x", KEY, profile="4k"), ValueError, "profile"),
        (lambda: link.encode(b"x", KEY, wire="dense"), ValueError, "wire"),
        (lambda: link.encode(b"x", KEY, format="txt"), ValueError, "format"),
        (lambda: link.encode(b"x", KEY, batch=0), ValueError, "batch"),
        (lambda: link.encode(b"x", KEY, batch=65535), ValueError, "batch"),
        (lambda: link.encode(b"x", KEY, frame=25), ValueError, "frame"),
        (lambda: link.encode(b"x", KEY, wire="pieces", frame=13), ValueError, "frame"),
        (lambda: link.encode(b"x", KEY, tag_len=5), ValueError, "tag_len"),
        (lambda: link.encode(b"x", KEY, wire="pieces", batch=65535, repair=200), ValueError, "repair"),
        (lambda: link.encode(b"x", KEY, repair=255), ValueError, "repair"),
        (lambda: link.encode(b"x", KEY, first_seq=-1), ValueError, "first_seq"),
        (lambda: link.encode(b"x", KEY, wire="pieces", first_seq=65536), ValueError, "first_seq"),
        (lambda: link.encode(b"x", KEY, loss=0.95), ValueError, "loss"),
        (lambda: link.encode(b"x", KEY, loss="10%"), TypeError, "loss"),
        (lambda: link.encode(b"x", KEY, burst=0.5), ValueError, "burst"),
        (lambda: link.encode(b"x", KEY, delivery=1.0), ValueError, "delivery"),
        (lambda: link.encode(b"x", KEY, session=-1), ValueError, "session"),
        (lambda: link.read(b"", KEY, window=0), ValueError, "window"),
        (lambda: link.read(b"", KEY, stream_id=70000), ValueError, "stream_id"),
        (lambda: link.read(b"", KEY, stream_id="some"), ValueError, "stream_id"),
        (lambda: link.read(b"", KEY, max_streams=0), ValueError, "max_streams"),
        (lambda: link.read(b"", KEY, wire="pieces", first_seq=65536), ValueError, "first_seq"),
        (lambda: link.read(42, KEY), TypeError, "source"),
        (lambda: link.Reader(KEY).feed("00ff"), TypeError, "data"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()


@pytest.mark.parametrize("where", ["profile", "wire", "format", "stream_id"])
@pytest.mark.parametrize("given", [KEY, KEY.hex(), KEY.decode("latin-1")], ids=["bytes", "hex", "str"])
def test_errors_never_repeat_a_key_given_in_the_wrong_place(where, given):
    with pytest.raises((TypeError, ValueError)) as caught:
        if where == "stream_id":
            link.read(b"", KEY, stream_id=given)
        else:
            link.encode(b"x", KEY, **{where: given})
    message = str(caught.value)
    assert where in message
    for form in (KEY.hex(), KEY.hex().upper(), repr(KEY), KEY.decode("latin-1")):
        assert form not in message


# ---- The link tool ----

def link_tool():
    path = os.environ.get("TESSEL_LINK_TOOL") or str(ROOT / "build" / "release" / "cli" / "link" / "tessel_link")
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        return None, "the link tool is not built (TESSEL_LINK_TOOL or build/release)"
    usage = subprocess.run([path, "encode", "--help"], capture_output=True, text=True)
    if "--wire" not in usage.stdout + usage.stderr:
        return None, "the link tool found has no --wire option (built before the compact wire)"
    return path, ""


TOOL, TOOL_MISSING = link_tool()

ENCODE_CASES = [
    ({}, {}),
    ({"format": "bin", "profile": "full", "frame": 48, "tag_len": 8, "repair": 2, "stream_id": 4},
     {"format": "bin", "profile": "full", "frame": "48", "tag-len": "8", "repair": "2", "stream-id": "4"}),
    ({"loss": 0.2, "burst": 3.0, "delivery": 0.99, "first_seq": 7},
     {"loss": "20%", "burst": "3", "delivery": "99%", "first-seq": "7"}),
    ({"wire": "pieces"}, {"wire": "pieces"}),
    ({"wire": "pieces", "format": "bin", "batch": 300, "repair": 1, "first_seq": 65530},
     {"wire": "pieces", "format": "bin", "batch": "300", "repair": "1", "first-seq": "65530"}),
]


@pytest.mark.skipif(TOOL is None, reason=TOOL_MISSING)
@pytest.mark.parametrize("options, flags", ENCODE_CASES, ids=["compact", "compact bin", "compact channel",
                                                             "pieces", "pieces bin"])
def test_frame_files_of_the_tool_and_of_python_are_the_same(tmp_path, options, flags):
    (tmp_path / "sample").write_bytes(SAMPLE)
    (tmp_path / "text").write_bytes(TEXT)
    (tmp_path / "key").write_text(KEY.hex() + "\n")
    wire = options.get("wire", "compact")
    args = [TOOL, "encode", "--sample", str(tmp_path / "sample"), "--key", str(tmp_path / "key")]
    for flag, value in flags.items():
        args += ["--" + flag, value]
    session = None
    if wire == "compact":  # a stored counter ahead of the clock fixes the session
        (tmp_path / "state").write_text(f"{SESSION << 20}\n")
        args += ["--state", str(tmp_path / "state")]
        session = (SESSION << 20) + 1
    subprocess.run(args + [str(tmp_path / "text"), str(tmp_path / "frames")], check=True, capture_output=True)
    tool_frames = (tmp_path / "frames").read_bytes()
    assert link.encode(TEXT, KEY, SAMPLE, session=session, **options) == tool_frames
    read_options = {k: options[k] for k in ("profile", "wire", "format", "tag_len") if k in options}
    assert texts(link.read(tool_frames, KEY, SAMPLE, **read_options)) == TEXT


SUMMARY_WORDS = {"batches rebuilt": "batches", "batch rebuilt": "batches", "bytes": "plain_bytes",
                 "byte": "plain_bytes", "lost": "batches_lost", "read": "frames_read",
                 "authentic": "authentic", "forged": "forged", "duplicate": "duplicate",
                 "malformed": "malformed", "late": "late", "replayed": "replayed",
                 "conflicting": "conflicting", "without session": "no_session",
                 "of other streams": "other_stream", "surplus": "surplus"}


def tool_counts(stderr: str):
    """The counts of the decoder's summary line ("6 batches rebuilt (3361 bytes), 0 lost; ...")."""
    line = next(l for l in stderr.splitlines() if " rebuilt (" in l)
    pairs = re.findall(r"(\d+) ([a-z]+(?: rebuilt| session| other streams)?)", line)
    return {SUMMARY_WORDS[word]: int(n) for n, word in pairs if word in SUMMARY_WORDS}


@pytest.mark.skipif(TOOL is None, reason=TOOL_MISSING)
@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_the_tool_and_python_count_a_damaged_file_alike(tmp_path, wire):
    (tmp_path / "sample").write_bytes(SAMPLE)
    (tmp_path / "key").write_text(KEY.hex() + "\n")
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, repair=1, batch=400, session=SESSION)
    lines = records(data, "hex")
    damaged = b"".join(line for i, line in enumerate(lines) if i % 5 != 1) + b"zz\n" + lines[6]
    (tmp_path / "lossy").write_bytes(damaged)
    run = subprocess.run([TOOL, "decode", "--wire", wire, "--sample", str(tmp_path / "sample"), "--key",
                          str(tmp_path / "key"), str(tmp_path / "lossy"), str(tmp_path / "back")],
                         capture_output=True)
    frames = link.read(damaged, KEY, SAMPLE, wire=wire)
    assert texts(frames) == (tmp_path / "back").read_bytes()
    counts = tool_counts(run.stderr.decode())
    assert {"batches", "plain_bytes", "batches_lost", "frames_read", "authentic", "forged", "late"} <= counts.keys()
    assert counts == {name: getattr(frames.stats, name) for name in counts}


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
