"""The compiled module of tessel: the engine at the top, the erasure code, beacons and gates
as submodules. The package's Python modules re-export these or stand on them (tessel.link)."""

from typing import Literal, Optional, Union

from tessel._tessel import beacon as beacon
from tessel._tessel import fec as fec
from tessel._tessel import gates as gates
from tessel._tessel import link as link

BytesLike = Union[bytes, bytearray, memoryview]

class Model:
    """A compression model primed once on a shared sample; read-only and thread-safe."""

    def __init__(self, profile: Literal["8k", "16k", "full"], sample: Optional[BytesLike] = None) -> None:
        """Primes a model of the profile on sample (None: no sample)."""
    def compress(self, data: BytesLike, tag: int = 0) -> bytes:
        """Compresses one message (1 to 65535 bytes) into one stream; tag is 0 to 15."""
    def decompress(self, stream: BytesLike) -> bytes:
        """Decompresses one stream of this profile and sample; raises a kind of tessel.CorruptStream."""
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
