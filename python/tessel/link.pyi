"""Frame files of the link tool: read what `tessel link encode` wrote, and write it."""

import os
from typing import BinaryIO, Iterator, List, Optional, Union

from tessel._types import Batch as Batch
from tessel._types import LinkStats as LinkStats
from tessel._types import LostBatches as LostBatches

BytesLike = Union[bytes, bytearray, memoryview]
Source = Union[bytes, bytearray, memoryview, str, os.PathLike[str], BinaryIO]

class Reader:
    """Rebuilds batches from a frame file fed in chunks."""

    def __init__(
        self,
        key: BytesLike,
        sample: Optional[BytesLike] = None,
        profile: str = "8k",
        format: str = "hex",
        window: int = 16,
        stream_id: Optional[int] = None,
        max_frame: int = 255,
    ) -> None:
        """A reader under the link's key, sample and profile; format 'hex' or 'bin'."""
    def feed(self, data: BytesLike) -> List[Batch]:
        """Reads more of the file; returns the batches it completed."""
    def finish(self) -> List[Batch]:
        """Ends the input; returns the last batches."""
    @property
    def stats(self) -> LinkStats:
        """The counts so far."""
    @property
    def lost(self) -> List[LostBatches]:
        """Batches given up so far."""
    @property
    def sample_crc(self) -> int:
        """CRC-32 of the sample."""

class Frames(Iterator[Batch]):
    """The batches of a frame file as an iterator; stats and lost complete once exhausted."""

    def __iter__(self) -> "Frames":
        """The iterator itself."""
    def __next__(self) -> Batch:
        """The next rebuilt batch."""
    @property
    def stats(self) -> LinkStats:
        """The counts so far."""
    @property
    def lost(self) -> List[LostBatches]:
        """Batches given up so far."""

def read(
    source: Source,
    key: BytesLike,
    sample: Optional[BytesLike] = None,
    profile: str = "8k",
    format: str = "hex",
    window: int = 16,
    stream_id: Optional[int] = None,
    max_frame: int = 255,
) -> Frames:
    """The batches of a frame file (bytes, a path or a binary file)."""

def encode(
    text: BytesLike,
    key: BytesLike,
    sample: Optional[BytesLike] = None,
    profile: str = "8k",
    format: str = "hex",
    batch: int = 600,
    frame: int = 32,
    tag_len: int = 4,
    repair: int = 4,
    stream_id: int = 0,
    first_seq: int = 0,
) -> bytes:
    """The frame file `tessel link encode` writes for text."""

def read_key(text: Union[str, bytes]) -> bytes:
    """The 16-byte key of a key file's contents."""
