"""Corvane Tessel for Python: decode, check and verify what narrow links carry."""

from typing import Literal, Optional, Union

from tessel import beacon as beacon
from tessel import fec as fec
from tessel import gates as gates
from tessel import link as link
from tessel._errors import CorruptStream as CorruptStream
from tessel._errors import Error as Error
from tessel._errors import ForeignPiece as ForeignPiece
from tessel._errors import Forged as Forged
from tessel._errors import Incomplete as Incomplete
from tessel._errors import Malformed as Malformed
from tessel._errors import Replay as Replay
from tessel._errors import SequenceExhausted as SequenceExhausted
from tessel._errors import WindowFull as WindowFull
from tessel._errors import WrongProfile as WrongProfile
from tessel._errors import WrongSample as WrongSample

BytesLike = Union[bytes, bytearray, memoryview]

__version__: str

class Model:
    """A compression model primed once on a shared sample; read-only and thread-safe."""

    def __init__(self, profile: Literal["8k", "16k", "full"], sample: Optional[BytesLike] = None) -> None:
        """Primes a model of the profile on sample (None: no sample)."""
    def compress(self, data: BytesLike, tag: int = 0) -> bytes:
        """Compresses one message (1 to 65535 bytes) into one stream; tag is 0 to 15."""
    def decompress(self, stream: BytesLike) -> bytes:
        """Decompresses one stream of this profile and sample; raises tessel.CorruptStream and its kinds."""
    @property
    def profile(self) -> str:
        """The size profile: '8k', '16k' or 'full'."""
    @property
    def sample_crc(self) -> int:
        """CRC-32 of the whole priming sample (0 without one)."""
    @property
    def sample_len(self) -> int:
        """Bytes of the sample the model trained on (at most 65536)."""
    def _c_decompress_seconds(self, stream: BytesLike, rounds: int) -> float:
        """Seconds taken by `rounds` C decompressions of stream (benchmark aid)."""

def crc32(data: BytesLike, crc: int = 0) -> int:
    """CRC-32 of data (reflected 0xEDB88320); pass a previous result as crc to continue."""
