"""Corvane Tessel for Python: decode, check and verify what narrow links carry.

    import tessel
    model = tessel.Model("8k", sample)      # prime once on the shared sample
    text = model.decompress(stream)         # bytes in, bytes out

Submodules: tessel.fec (erasure-code pieces), tessel.beacon (sealed beacons),
tessel.link (frame files of `tessel link`), tessel.gates (receipts, DORA, FuelEU).
Every refusal of data raises a tessel.Error carrying the SDK status.
"""

from tessel._errors import (
    CorruptStream,
    Damaged,
    Error,
    ForeignPiece,
    Forged,
    Incomplete,
    Malformed,
    NotAStream,
    Replay,
    SequenceExhausted,
    Truncated,
    WindowFull,
    WrongProfile,
    WrongSample,
)
from tessel._tessel import Model, crc32
from tessel import _errors, beacon, fec, gates, link

__version__ = "0.1.0"

__all__ = ["Model", "crc32", "beacon", "fec", "gates", "link", *_errors.__all__]
