"""Application gates: GDPR scene receipts, the DORA vendor route, FuelEU meter checks."""

from typing import Iterable, Optional, Sequence, Tuple, Union

from tessel._types import GuardFlags as GuardFlags
from tessel._types import MeterFlags as MeterFlags
from tessel._types import Scrubbed as Scrubbed
from tessel._types import Verdict as Verdict

BytesLike = Union[bytes, bytearray, memoryview]
Text = Union[str, bytes]
Roi = Tuple[int, int, int, int]
Readings = Sequence[int]

def verify_receipt(key: BytesLike, frame: BytesLike, width: int, height: int, rois: Iterable[Roi], receipt: BytesLike) -> bool:
    """True when receipt is the scene receipt of frame, its size and rectangles under the 32-byte key."""

def scrub_and_seal(key: BytesLike, frame: BytesLike, width: int, height: int, rois: Iterable[Roi]) -> Scrubbed:
    """Pixelates the rectangles into 16 x 16 tiles and seals; a writable frame is wiped."""

def verify_lei(lei: Text) -> bool:
    """True when lei passes the ISO 17442 check (20 characters of 0-9 and A-Z)."""

def route_vendor(lei: Text, active: bool, issued: bool, veto1: bool = False, veto2: bool = False) -> Verdict:
    """The DORA verdict of one vendor."""

def route_line(line: Text) -> Optional[Verdict]:
    """The DORA verdict of one register line, as dora-check reads it; None when it is no vendor."""

def meter_check(meter: Readings, reference: Readings, tolerance: int = 0) -> MeterFlags:
    """FuelEU check of a fuel meter against a reference series (16 to 4096 readings)."""

def meter_guard(meter: Readings, reference: Readings) -> GuardFlags:
    """Pair guard of a fuel meter against a reference (16 to 512 readings)."""

def chain_gap_record(chain: BytesLike, text: Text) -> bytes:
    """The 32-byte gap chain after one more record."""
