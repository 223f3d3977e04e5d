"""The link tool and tessel.link settle options by one rule (the link library's): over a table of
option sets they write the same frames or refuse alike, and a damaged file's losses are given
the same reasons in the same words. Skipped when the tool is not built."""

import re
import subprocess

import pytest

from tessel import link
from test_link import KEY, SAMPLE, SESSION, TEXT, link_tool, records

TOOL, TOOL_MISSING = link_tool()
pytestmark = pytest.mark.skipif(TOOL is None, reason=TOOL_MISSING)

# (Python's arguments, what comes of them: "frames", or the refused argument's name with
# "words" when the library's rule refuses and both must say the same sentence, "name" when the
# tool's own parser refuses the number first and only the argument it names must agree).
OPTION_SETS = [
    ({}, "frames"),
    ({"repair": 5, "batch": 1000}, "frames"),  # the group grows to hold the batch
    ({"repair": 5}, "frames"),
    ({"repair": 0, "loss": 0.0, "frame": 30, "batch": 200}, "frames"),
    ({"loss": 0.2, "burst": 3.0, "delivery": 0.99, "first_seq": 7}, "frames"),
    ({"loss": 0.4, "burst": 20.0}, "frames"),  # the default batch is lowered to fit the group
    ({"frame": 64, "tag_len": 8, "stream_id": 3, "batch": 700}, "frames"),
    ({"frame_version": 1}, "frames"),  # the 8k profile on the sample alone, named nowhere
    ({"recent": 0}, "frames"),
    ({"recent": 512, "profile": "8k", "batch": 300}, "frames"),
    ({"recent": 32768, "profile": "16k", "loss": 0.0}, "frames"),
    ({"wire": "pieces"}, "frames"),
    ({"wire": "pieces", "batch": 100, "repair": 0, "frame": 14}, "frames"),
    ({"wire": "pieces", "first_seq": 65535, "tag_len": 8, "frame": 80}, "frames"),
    ({"frame": 25}, ("frame", "words")),
    ({"frame": 27, "stream_id": 1}, ("frame", "words")),
    ({"frame": 256}, ("frame", "words")),
    ({"wire": "pieces", "frame": 13}, ("frame", "words")),
    ({"batch": 60000}, ("batch", "words")),
    ({"repair": 5, "batch": 10000}, ("batch", "words")),
    ({"loss": 0.8, "burst": 2.0}, ("loss", "words")),
    ({"wire": "pieces", "batch": 65535, "repair": 200}, ("a batch", "words")),
    ({"wire": "pieces", "first_seq": 70000}, ("first_seq", "words")),
    ({"recent": 1000}, ("recent", "words")),
    ({"recent": 65536}, ("recent", "words")),
    ({"frame_version": 1, "recent": 1024}, ("recent", "words")),
    ({"wire": "pieces", "frame_version": 2}, ("frame_version", "words")),
    ({"frame_version": 3}, ("frame_version", "name")),
    ({"tag_len": 6}, ("tag_len", "name")),
    ({"loss": 0.95}, ("loss", "name")),
    ({"delivery": 1.0}, ("delivery", "name")),
    ({"burst": 0.5}, ("burst", "name")),
    ({"repair": 255}, ("repair", "name")),
]


def flags(options):
    """The tool's options for Python's arguments: fractions as percentages."""
    out = []
    for name, value in options.items():
        if name in ("loss", "delivery"):
            value = f"{value * 100:g}%"
        elif name == "burst":
            value = f"{value:g}"
        out += ["--" + name.replace("_", "-"), str(value)]
    return out


def python_words(message: str) -> str:
    """A tool message in Python's spelling: --tag-len becomes tag_len."""
    return re.sub(r"--([a-z-]+)", lambda m: m.group(1).replace("-", "_"), message)


@pytest.fixture
def files(tmp_path):
    (tmp_path / "sample").write_bytes(SAMPLE)
    (tmp_path / "text").write_bytes(TEXT)
    (tmp_path / "key").write_text(KEY.hex() + "\n")
    return tmp_path


def tool(files, command, *args):
    base = [TOOL, command, "--sample", str(files / "sample"), "--key", str(files / "key")]
    return subprocess.run(base + list(args), capture_output=True, text=True)


@pytest.mark.parametrize("options, outcome", OPTION_SETS, ids=[repr(o) for o, _ in OPTION_SETS])
def test_the_same_options_give_the_same_frames_or_the_same_refusal(files, options, outcome):
    args = flags(options)
    session = None
    if options.get("wire", "compact") == "compact":  # a stored counter ahead of the clock fixes the session
        (files / "state").write_text(f"{SESSION << 20}\n")
        args += ["--state", str(files / "state")]
        session = (SESSION << 20) + 1
    run = tool(files, "encode", *args, str(files / "text"), str(files / "frames"))
    try:
        frames, refusal = link.encode(TEXT, KEY, SAMPLE, session=session, **options), None
    except ValueError as e:
        frames, refusal = None, str(e)
    if outcome == "frames":
        assert run.returncode == 0, run.stderr
        assert frames == (files / "frames").read_bytes()
        return
    name, agree = outcome
    assert run.returncode == 2 and frames is None, run.stderr
    said = python_words(run.stderr.splitlines()[0].split("encode: ", 1)[1])
    assert said.startswith(name) and refusal.startswith(name)
    if agree == "words":
        assert refusal == said


@pytest.mark.parametrize("wire", ["compact", "pieces"])
def test_losses_are_given_the_same_reasons_in_the_same_words(files, wire):
    data = link.encode(TEXT, KEY, SAMPLE, wire=wire, repair=0, batch=300, session=SESSION)
    lines = records(data, "hex")
    damaged = b"".join(line for i, line in enumerate(lines) if i not in (7, len(lines) - 6))
    (files / "lossy").write_bytes(damaged)
    run = tool(files, "decode", "--wire", wire, str(files / "lossy"), str(files / "back"))
    said = [python_words(l.split(" lost: ", 1)[1]) for l in run.stderr.splitlines() if " lost: " in l]
    frames = link.read(damaged, KEY, SAMPLE, wire=wire)
    list(frames)
    hints = [l.hint for l in frames.lost]
    # Batches after a lost one inside a group were primed on its text: lost with it.
    assert said and "incomplete" in {l.reason for l in frames.lost} <= {"incomplete", "primed"}
    if wire == "pieces":  # one report per batch: the very same sentences
        assert sorted(hints) == sorted(said)
    else:  # Python merges the reports of neighbouring groups, adding up the frames they held
        counts = re.compile(r"\d+")
        assert {counts.sub("N", h) for h in hints} == {counts.sub("N", w) for w in said}
        held = [int(w.split()[1]) for w in said if w.startswith("incomplete")]
        assert sum(l.held for l in frames.lost) == sum(held)
