"""Result types of tessel: named tuples and flag sets."""

import enum
from typing import NamedTuple


class PieceHeader(NamedTuple):
    """The header of an erasure-code piece (tessel.fec.peek)."""

    stream_id: int
    batch_seq: int
    k: int
    msg_len: int
    block: int
    index: int
    tag_len: int

    @property
    def is_repair(self) -> bool:
        """True for a repair piece (index k or above)."""
        return self.index >= self.k


class Beacon(NamedTuple):
    """A verified beacon (tessel.beacon.Receiver.verify). lat and lon in 1e-7 degree."""

    flags: int
    sender_id: int
    seq: int
    msg_aux32: int
    fix_aux32: int
    lat: int
    lon: int
    fix_aux16: int
    payload: bytes

    @property
    def has_fix(self) -> bool:
        """True when the beacon carries a position fix."""
        return bool(self.flags & 2)

    @property
    def fix_current(self) -> bool:
        """True when the beacon carries a fix the sender marked as current."""
        return bool(self.flags & 2) and not self.flags & 4


class Scrubbed(NamedTuple):
    """A scrubbed frame and its 32-byte scene receipt (tessel.gates.scrub_and_seal)."""

    frame: bytes
    receipt: bytes


class Verdict(enum.IntEnum):
    """The DORA verdict on one vendor; the names are the ones dora-check prints."""

    APPROVE = 0
    DENY = 1
    ABSTAIN = 2


class MeterFlags(enum.IntFlag):
    """Findings of tessel.gates.meter_check; an empty set means the meter agrees."""

    FROZEN = 1
    LOW = 2
    HIGH = 4
    LOOP = 8


class GuardFlags(enum.IntFlag):
    """Findings of tessel.gates.meter_guard."""

    DRIFT = 2
    FLAT = 4


class Batch(NamedTuple):
    """One rebuilt batch of a frame file: its stream, sequence number and text."""

    stream_id: int
    batch_seq: int
    text: bytes


class LinkStats(NamedTuple):
    """Counts of frames and batches over one frame file, the same that `tessel link decode` prints."""

    frames_read: int
    authentic: int
    forged: int
    duplicate: int
    malformed: int
    late: int
    conflicting: int
    other_stream: int
    batches_rebuilt: int
    batches_lost: int
    plain_bytes: int


class LostBatches(NamedTuple):
    """Batches given up: first_seq to last_seq of stream_id, with held of needed pieces.

    reason is 'incomplete', 'check_failed', 'wrong_profile', 'late' or 'missing'; hint
    says what usually causes it.
    """

    stream_id: int
    first_seq: int
    last_seq: int
    held: int
    needed: int
    reason: str
    hint: str
