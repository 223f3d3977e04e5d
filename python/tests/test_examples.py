"""The example programs' own rules."""

import importlib.util
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def shore():
    pytest.importorskip("matplotlib")
    spec = importlib.util.spec_from_file_location("shore_decode", ROOT / "examples" / "shore_decode.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize(
    "kind, sentence, matches",
    [
        ("SDDPT", "DPT", True),
        ("INDPT", "DPT", True),
        ("SDDPT", "SDDPT", True),
        ("INDPT", "SDDPT", False),
        ("SDMTW", "DPT", False),
        ("DPT", "DPT", False),      # no talker: not a sentence address
        ("SDDPTX", "DPT", False),
    ],
)
def test_a_sentence_type_matches_any_talker_and_a_full_name_only_itself(shore, kind, sentence, matches):
    assert shore.sentence_matches(kind, sentence) is matches


def test_series_of_a_type_from_two_talkers(shore):
    lines = [b"$GPGGA,120000.00,5000.0,N", b"$SDDPT,12.5,0.5*00", b"$INDPT,13.0,0.5*00", b"$SDDPT,x*00"]
    assert list(shore.nmea_series(lines, "DPT", 1)) == [(43200.0, 12.5), (43200.0, 13.0)]
    assert list(shore.nmea_series(lines, "INDPT", 1)) == [(43200.0, 13.0)]
