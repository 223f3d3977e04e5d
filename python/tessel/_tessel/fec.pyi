"""Erasure code: cut a message into tagged pieces and rebuild it from any k of them."""

from typing import List, Optional, Union

from tessel._types import PieceHeader as PieceHeader

BytesLike = Union[bytes, bytearray, memoryview]

def pieces(
    message: BytesLike,
    k: int,
    repair: int,
    key: Optional[BytesLike] = None,
    stream_id: int = 0,
    batch_seq: int = 0,
    tag_len: int = 4,
) -> List[bytes]:
    """k source pieces then `repair` repair pieces of message; tagged (tag_len 4 or 8) under a 16-byte key."""

def peek(piece: BytesLike) -> PieceHeader:
    """The header of a well-formed piece; raises tessel.Malformed otherwise."""

class Decoder:
    """Rebuilds one message from any k of its pieces, in any order."""

    def __init__(self, k: int, msg_len: int, block: int, key: Optional[BytesLike] = None) -> None:
        """A decoder for the message of k pieces, msg_len bytes and block = ceil(msg_len / k)."""
    def add(self, piece: BytesLike) -> bool:
        """True when the piece added a row; raises tessel.Malformed, tessel.Forged or tessel.ForeignPiece."""
    @property
    def done(self) -> bool:
        """True once k independent pieces arrived."""
    @property
    def rows(self) -> int:
        """Independent pieces held so far."""
    @property
    def k(self) -> int:
        """Source pieces of the message."""
    @property
    def msg_len(self) -> int:
        """Length of the message in bytes."""
    @property
    def block(self) -> int:
        """Payload bytes per piece."""
    def message(self) -> bytes:
        """The rebuilt message; raises tessel.Incomplete before done."""
