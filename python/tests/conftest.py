"""Paths shared by the tests: the repository's vector files and the shared data beside it."""

import os
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
SHARED = Path(os.environ.get("TESSEL_SHARED_DIR", ROOT.parent / "shared"))


def read_tsv(path: Path):
    """Rows of a tab-separated vector file with a header line, as dicts."""
    lines = path.read_text().splitlines()
    head = lines[0].split("\t")
    return [dict(zip(head, line.split("\t"))) for line in lines[1:] if line]


@pytest.fixture(scope="session")
def ctd_text() -> bytes:
    return (ROOT / "examples" / "ctd_sample.txt").read_bytes()
