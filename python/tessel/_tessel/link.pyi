"""Frame files of the link: both wire formats (the compiled module tessel._tessel.link)."""

from typing import List, Optional, Tuple, Union

from tessel._types import Batch, LinkStats, LostBatches

BytesLike = Union[bytes, bytearray, memoryview]

DEFAULT_FRAME: int
DEFAULT_TAG_LEN: int
DEFAULT_BATCH: int
DEFAULT_PIECES_BATCH: int
DEFAULT_PIECES_REPAIR: int
DEFAULT_WINDOW: int
DEFAULT_COMPACT_WINDOW: int
DEFAULT_MAX_STREAMS: int
DEFAULT_LOSS: float
DEFAULT_BURST: float
DEFAULT_DELIVERY: float
MAX_FRAME: int
FORMAT_VERSION: int
DEFAULT_RECENT: int

class Reader:
    """Rebuilds batches from a frame file fed in chunks."""

    def __init__(
        self,
        key: BytesLike,
        sample: Optional[BytesLike] = None,
        profile: Optional[str] = None,
        wire: str = ...,
        format: str = ...,
        tag_len: int = ...,
        window: Optional[int] = None,
        first_seq: Optional[int] = None,
        stream_id: Union[int, str, None] = None,
        max_streams: int = ...,
        max_frame: int = ...,
        slots: Optional[int] = None,
    ) -> None:
        """A reader under the link's key, sample, profile, wire and tag length."""
    def feed(self, data: BytesLike) -> List[Batch]:
        """Reads more of the file; returns the batches it completed."""
    def finish(self) -> List[Batch]:
        """Ends the input; returns the last batches."""
    def restore(self, stream_id: int, session: int, next_seq: int) -> None:
        """Restores a stream's position from an earlier run (before any of its frames)."""
    def positions(self) -> List[Tuple[int, int, int]]:
        """Each stream's (stream_id, session, next_seq): where a later run starts."""
    @property
    def stats(self) -> LinkStats:
        """The counts so far."""
    @property
    def lost(self) -> List[LostBatches]:
        """Ranges of batches given up so far (at most 1000)."""
    @property
    def lost_dropped(self) -> int:
        """Batches given up whose ranges were not kept."""
    @property
    def sample_crc(self) -> int:
        """CRC-32 of the sample."""

def encode(
    text: BytesLike,
    key: BytesLike,
    sample: Optional[BytesLike] = None,
    profile: Optional[str] = None,
    wire: str = ...,
    format: str = ...,
    batch: Optional[int] = None,
    frame: int = ...,
    tag_len: int = ...,
    stream_id: int = ...,
    first_seq: int = ...,
    loss: float = ...,
    burst: float = ...,
    delivery: float = ...,
    repair: Optional[int] = None,
    session: Optional[int] = None,
    frame_version: Optional[int] = None,
    recent: Optional[int] = None,
) -> bytes:
    """The frame file the link tool's encode writes for text."""

def read_key(text: Union[str, BytesLike]) -> bytes:
    """The 16-byte key of a key file's contents."""


def parse_state(text: Union[str, BytesLike]) -> List[Tuple[int, int, int]]:
    """The (stream_id, session, next_seq) positions of a decode state file's text."""


def state_text(positions: List[Tuple[int, int, int]]) -> str:
    """The text of a decode state file holding the positions."""
