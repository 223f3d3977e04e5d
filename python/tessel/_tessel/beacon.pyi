"""Sealed beacon messages: a sender seals, a receiver verifies and refuses replays."""

from typing import Dict, Optional, Union

from tessel._types import Beacon as Beacon

BytesLike = Union[bytes, bytearray, memoryview]

class Sender:
    """The sealing side: key, sender identifier, sequence window and position fix."""

    def __init__(self, key: BytesLike, sender_id: int, first_seq: int = 0) -> None:
        """A sender with a 16-byte key (not all zero), its identifier and first sequence number."""
    def reserve(self) -> int:
        """Opens the next window of 64 sequence numbers; returns the new limit (0: used up)."""
    def set_fix(self, lat: int, lon: int, aux16: int = 0, aux32: int = 0) -> None:
        """Stores the position fix (1e-7 degree) every later beacon carries."""
    def seal(self, payload: BytesLike = b"", flags: int = 0, aux32: int = 0, fix_current: bool = True) -> bytes:
        """Seals one beacon; raises tessel.WindowFull or tessel.SequenceExhausted."""
    @property
    def sender_id(self) -> int:
        """The sender's identifier."""
    @property
    def seq(self) -> int:
        """Sequence number of the next beacon."""
    @property
    def seq_limit(self) -> int:
        """Beacons can be sealed while seq < seq_limit."""

class Receiver:
    """The verifying side: the shared key and each sender's replay state."""

    def __init__(self, key: BytesLike, state: Optional[Dict[int, int]] = None) -> None:
        """A receiver with the 16-byte key; state restores a saved Receiver.state."""
    def verify(self, message: BytesLike) -> Beacon:
        """The verified beacon; raises tessel.Forged, tessel.Malformed or tessel.Replay."""
    @property
    def state(self) -> Dict[int, int]:
        """Replay state: sender_id -> lowest sequence number still accepted (a copy)."""
    @state.setter
    def state(self, value: Dict[int, int]) -> None: ...
