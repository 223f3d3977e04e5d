"""Frame files of the link: read what the link tool's encode wrote, and write it.

    key = tessel.link.read_key(open("link.key").read())
    frames = tessel.link.read("survey.frames", key, sample=sample)
    for stream_id, batch_seq, text in frames:
        ...
    print(frames.stats)      # the counts the tool's decode reports

Both wire formats: 'compact' (the default: repair across groups of batches, planned
for the channel) and 'pieces' (one erasure-code piece per frame, repair per batch).
The frames are made and read by the SDK's link library, the same one the tool
stands on, so Python and the tool agree on every frame and every count. The
defaults are the library's (DEFAULT_* below, read from the compiled module).
"""

import collections
import os
import tempfile
from typing import BinaryIO, Deque, Iterable, Iterator, List, Optional, Tuple, Union

from tessel._tessel import link as _link
from tessel._types import Batch, LinkStats, LostBatches

Reader = _link.Reader
read_key = _link.read_key

DEFAULT_FRAME: int = _link.DEFAULT_FRAME
DEFAULT_TAG_LEN: int = _link.DEFAULT_TAG_LEN
DEFAULT_MAX_STREAMS: int = _link.DEFAULT_MAX_STREAMS
DEFAULT_LOSS: float = _link.DEFAULT_LOSS
DEFAULT_BURST: float = _link.DEFAULT_BURST
DEFAULT_DELIVERY: float = _link.DEFAULT_DELIVERY
MAX_FRAME: int = _link.MAX_FRAME
FORMAT_VERSION: int = _link.FORMAT_VERSION
DEFAULT_RECENT: int = _link.DEFAULT_RECENT

BytesLike = Union[bytes, bytearray, memoryview]
Source = Union[bytes, bytearray, memoryview, str, "os.PathLike[str]", BinaryIO]
StatePath = Union[str, "os.PathLike[str]"]

CHUNK = 1 << 16


class Frames:
    """The batches of a frame file, in order, as an iterator.

    Each item is a tessel.link.Batch (stream_id, batch_seq, text). stats and lost
    grow while iterating and are complete once the iterator is exhausted. An error
    while reading the source, or a refusal of the data (tessel.Forged,
    tessel.WrongSample...), propagates from the iteration and is raised again by
    any later next(): the iteration never ends as if the input had ended.
    """

    def __init__(self, reader: "Reader", chunks: Iterable[bytes], state: Optional[StatePath] = None) -> None:
        self._reader = reader
        self._chunks = iter(chunks)
        self._state = state
        self._pending: Deque[Batch] = collections.deque()
        self._done = False
        self._error: Optional[BaseException] = None

    def __iter__(self) -> "Frames":
        return self

    def __next__(self) -> Batch:
        while not self._pending:
            if self._error is not None:
                raise self._error
            if self._done:
                raise StopIteration
            try:
                chunk = next(self._chunks, None)
                if chunk is None:
                    batches = self._reader.finish()
                    if self._state is not None:
                        _store_state(self._state, self._reader.positions())
                    self._done = True
                else:
                    batches = self._reader.feed(chunk)
            except BaseException as error:  # KeyboardInterrupt too: the source is not at its end
                self._error = error
                raise
            self._pending.extend(batches)
        return self._pending.popleft()

    @property
    def stats(self) -> LinkStats:
        """The counts so far (all of them once the iterator is exhausted)."""
        return self._reader.stats

    @property
    def lost(self) -> List[LostBatches]:
        """Ranges of batches given up so far (at most 1000; see lost_dropped)."""
        return self._reader.lost

    @property
    def lost_dropped(self) -> int:
        """Batches given up whose ranges were not kept in lost."""
        return self._reader.lost_dropped


def _load_state(path: StatePath) -> List[Tuple[int, int, int]]:
    """The positions of a decode state file, as the tool keeps it: one line per stream,
    "STREAM SESSION NEXT_SEQ" in decimal. A missing file is an empty state."""
    try:
        with open(path, "r", encoding="ascii") as f:
            text = f.read()
    except FileNotFoundError:
        return []
    except UnicodeDecodeError:
        raise ValueError(f"{os.fspath(path)}: not a decode state file") from None
    try:
        return _link.parse_state(text)
    except ValueError as e:
        raise ValueError(f"{os.fspath(path)}: {e}") from None


def _store_state(path: StatePath, positions: List[Tuple[int, int, int]]) -> None:
    """Writes the positions through a temporary file beside the state file and a rename, so
    the file is whole at every moment."""
    text = _link.state_text(positions)
    target = os.fspath(path)
    folder = os.path.dirname(target) or "."
    fd, temp = tempfile.mkstemp(prefix=".state-", dir=folder)
    try:
        with os.fdopen(fd, "w", encoding="ascii") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temp, target)
    except BaseException:
        if os.path.exists(temp):
            os.unlink(temp)
        raise


def _chunks(source: Source) -> Iterator[bytes]:
    if isinstance(source, (bytes, bytearray, memoryview)):
        yield bytes(source)
    elif isinstance(source, (str, os.PathLike)):
        with open(source, "rb") as f:
            yield from iter(lambda: f.read(CHUNK), b"")
    else:
        while True:
            chunk = source.read(CHUNK)
            if chunk is None:
                raise BlockingIOError("source.read() returned None: a non-blocking file has no data yet")
            if not chunk:
                return
            yield chunk


def read(
    source: Source,
    key: BytesLike,
    sample: Optional[BytesLike] = None,
    profile: Optional[str] = None,
    wire: str = "compact",
    format: str = "hex",
    tag_len: int = DEFAULT_TAG_LEN,
    window: Optional[int] = None,
    first_seq: Optional[int] = None,
    stream_id: Union[int, str, None] = None,
    max_streams: int = DEFAULT_MAX_STREAMS,
    max_frame: int = MAX_FRAME,
    slots: Optional[int] = None,
    state: Optional[StatePath] = None,
) -> Frames:
    """The batches of a frame file (bytes, a path or a binary file) as a Frames iterator.

    key, sample, wire and tag_len must be the sender's; format is 'hex' or 'bin'.
    Version 2 frames name their profile; profile is needed for frames that name none
    (version 1, pieces; None: '8k'), and one given that differs from what version 2
    frames name raises tessel.WrongProfile. window None is the wire's default; stream_id None decodes the first
    stream authenticated, like the tool, 'all' every stream. state names a decode state file, as
    the tool's --state keeps it (created when missing): the streams' positions of an earlier run
    are restored, so nothing is delivered twice and older sessions are refused as replayed, and
    the new positions are written once the iteration has reached the end. The arguments are
    checked at once; the file is read lazily while iterating. See tessel.link.Reader.
    """
    if not isinstance(source, (bytes, bytearray, memoryview, str, os.PathLike)) and not hasattr(source, "read"):
        raise TypeError(f"source must be bytes, a path or a binary file, not {type(source).__name__}")
    reader = Reader(key, sample, profile, wire, format, tag_len, window, first_seq, stream_id, max_streams,
                    max_frame, slots)
    if state is not None:
        for position in _load_state(state):
            reader.restore(*position)
    return Frames(reader, _chunks(source), state)


def encode(
    text: BytesLike,
    key: BytesLike,
    sample: Optional[BytesLike] = None,
    profile: Optional[str] = None,
    wire: str = "compact",
    format: str = "hex",
    batch: Optional[int] = None,
    frame: int = DEFAULT_FRAME,
    tag_len: int = DEFAULT_TAG_LEN,
    stream_id: int = 0,
    first_seq: int = 0,
    loss: float = DEFAULT_LOSS,
    burst: float = DEFAULT_BURST,
    delivery: float = DEFAULT_DELIVERY,
    repair: Optional[int] = None,
    session: Optional[int] = None,
    frame_version: Optional[int] = None,
    recent: Optional[int] = None,
) -> bytes:
    """The frame file the link tool's encode writes for text, with the same options.

    batch None is the wire's default (compact: lowered to fit the planned group).
    compact: repair frames per group planned for the channel (loss, a fraction of
    frames; burst, the mean run of lost frames; delivery, the share of groups that
    must rebuild) unless repair is given; session None is the clock in
    microseconds. pieces: repair pieces per batch (None: the library's default).
    frame_version (compact) 1 or 2 (None: FORMAT_VERSION, 2). Version 2 frames name the
    profile (None: 'full') and prime each batch on the last `recent` bytes of text before
    it (None: DEFAULT_RECENT; 0: the sample alone); version 1 and pieces name neither
    (profile None: '8k', recent 0).
    """
    return _link.encode(text, key, sample, profile, wire, format, batch, frame, tag_len, stream_id, first_seq,
                        loss, burst, delivery, repair, session, frame_version, recent)


__all__ = [
    "read",
    "encode",
    "read_key",
    "Reader",
    "Frames",
    "Batch",
    "LinkStats",
    "LostBatches",
    "DEFAULT_FRAME",
    "DEFAULT_TAG_LEN",
    "DEFAULT_MAX_STREAMS",
    "DEFAULT_LOSS",
    "DEFAULT_BURST",
    "DEFAULT_DELIVERY",
    "MAX_FRAME",
    "FORMAT_VERSION",
    "DEFAULT_RECENT",
]
