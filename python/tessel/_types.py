"""Result types of tessel: named tuples and flag sets."""

import enum
from typing import NamedTuple, Optional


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
    """One rebuilt batch of a frame file: its stream, batch number and text.

    batch_seq is None for a compact batch whose number was lost with the frames before it.
    """

    stream_id: int
    batch_seq: Optional[int]
    text: bytes


class LinkStats(NamedTuple):
    """Counts of frames and batches over one frame file, the ones the link tool's decode prints.

    Each frame read counts once under what became of it: accepted (authentic and new), forged
    (fails its tag: forged, damaged or another key), duplicate, malformed, late (of a batch
    already written or given up), replayed (of an older session), conflicting (disagrees with
    its group), no_session (compact: its session frame has not arrived), other_stream (a stream
    not decoded) or other_version (a session frame of another format version).
    """

    frames_read: int
    accepted: int
    forged: int
    duplicate: int
    malformed: int
    late: int
    replayed: int
    conflicting: int
    no_session: int
    other_stream: int
    other_version: int
    batches: int
    batches_lost: int
    plain_bytes: int

    @property
    def authentic(self) -> int:
        """Frames that passed the tag check, whatever became of them (the tool's "authentic")."""
        return self.accepted + self.duplicate + self.late + self.replayed + self.conflicting + self.other_version


class LostBatches(NamedTuple):
    """Batches given up: first_seq to last_seq of stream_id in session, `batches` of them.

    first_seq and last_seq are None when the batch numbers are unknown (compact frames lost
    before their batch was known); each such report counts as one batch. held and needed are
    the frames held and needed for them (needed 0 when unknown). Consecutive reports of one
    stream, session and reason are merged into one range. reason is the link library's word
    for it: 'incomplete', 'missing', 'session', 'stream', 'slots', 'wait' or 'stray' (a pieces
    batch far from the stream's position that nothing confirmed); hint says what it means.
    """

    stream_id: int
    session: int
    first_seq: Optional[int]
    last_seq: Optional[int]
    batches: int
    reason: str
    held: int
    needed: int
    hint: str
