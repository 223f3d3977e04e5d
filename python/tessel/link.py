"""Frame files of the link tool: read what `tessel link encode` wrote, and write it.

    key = tessel.link.read_key(open("link.key").read())
    frames = tessel.link.read("survey.frames", key, sample=sample, profile="8k")
    for stream_id, batch_seq, text in frames:
        ...
    print(frames.stats)      # the counts `tessel link decode` reports

The reading and writing is the tool's own library, so Python and the tool agree
on every frame and every count.
"""

import collections
import os
from typing import BinaryIO, Deque, Iterable, Iterator, List, Optional, Union

from tessel._tessel import link as _link
from tessel._types import Batch, LinkStats, LostBatches

Reader = _link.Reader
encode = _link.encode
read_key = _link.read_key

Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", BinaryIO]

CHUNK = 1 << 16


class Frames:
    """The batches of a frame file, in sequence order per stream, as an iterator.

    Each item is a tessel.link.Batch (stream_id, batch_seq, text). stats and lost
    grow while iterating and are complete once the iterator is exhausted.
    """

    def __init__(self, reader: "Reader", chunks: Iterable[bytes]) -> None:
        self._reader = reader
        self._chunks = iter(chunks)
        self._pending: Deque[Batch] = collections.deque()
        self._done = False

    def __iter__(self) -> "Frames":
        return self

    def __next__(self) -> Batch:
        while not self._pending:
            if self._done:
                raise StopIteration
            chunk = next(self._chunks, None)
            if chunk is None:
                self._pending.extend(self._reader.finish())
                self._done = True
            else:
                self._pending.extend(self._reader.feed(chunk))
        return self._pending.popleft()

    @property
    def stats(self) -> LinkStats:
        """The counts so far (all of them once the iterator is exhausted)."""
        return self._reader.stats

    @property
    def lost(self) -> List[LostBatches]:
        """Batches given up so far."""
        return self._reader.lost


def _chunks(source: Source) -> Iterator[bytes]:
    if isinstance(source, (bytes, bytearray, memoryview)):
        yield bytes(source)
    elif isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            yield from iter(lambda: f.read(CHUNK), b"")
    else:
        yield from iter(lambda: source.read(CHUNK), b"")


def read(
    source: Source,
    key: bytes,
    sample: Optional[bytes] = None,
    profile: str = "8k",
    format: str = "hex",
    window: int = 16,
    stream_id: Optional[int] = None,
    max_frame: int = 255,
) -> Frames:
    """The batches of a frame file (bytes, a path or a binary file) as a Frames iterator.

    key, sample and profile must be the sender's; format is 'hex' or 'bin'. The
    arguments are checked at once; the file is read lazily while iterating.
    """
    if not isinstance(source, (bytes, bytearray, memoryview, str, os.PathLike)) and not hasattr(source, "read"):
        raise TypeError(f"source must be bytes, a path or a binary file, not {type(source).__name__}")
    reader = Reader(key, sample, profile, format, window, stream_id, max_frame)
    return Frames(reader, _chunks(source))


__all__ = ["read", "encode", "read_key", "Reader", "Frames", "Batch", "LinkStats", "LostBatches"]
