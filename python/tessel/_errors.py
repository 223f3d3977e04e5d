"""The exceptions of tessel: every failure of the SDK on the data it is given.

Bad arguments (wrong types, sizes out of range) raise TypeError or ValueError
instead; a tessel.Error always means the data was refused.
"""


class Error(Exception):
    """Data refused by the SDK. `status` is the SDK's negative status code."""

    def __init__(self, message: str = "", status: int = 0) -> None:
        super().__init__(message, status)
        self.message = message
        self.status = status

    def __str__(self) -> str:
        return f"{self.message} (status {self.status})"


class CorruptStream(Error):
    """A compressed stream refused by a model; the subclasses say why.

    The model tells the cases apart from the engine's status and the stream's
    header: not a stream at all (NotAStream), cut short (Truncated), made by a
    model of another profile (WrongProfile), a header no stream has (Damaged),
    or a complete stream that fails its check (WrongSample, a kind of Damaged).
    """


class NotAStream(CorruptStream):
    """Data that is not a compressed stream: empty, or no stream kind (E or D) in its first byte."""


class Truncated(CorruptStream):
    """A stream cut short: its header, or the plain bytes a stored stream announces, run past its end."""


class WrongProfile(CorruptStream):
    """A stream made by a model of another profile (its marker or profile bit says so)."""


class Damaged(CorruptStream):
    """A stream whose bytes changed: a header no stream has, or a payload that fails its check."""


class WrongSample(Damaged):
    """A complete stream of this profile that fails its check value against this model.

    The check value binds the priming sample and the text together, so a stream
    made with another sample and a stream damaged inside its payload fail it
    alike and cannot be told apart: both raise this, a kind of Damaged. A coded
    payload carries no length of its own, so one cut short fails its check too.
    """


class Malformed(Error):
    """A piece or beacon whose layout is not valid."""


class Forged(Error):
    """A piece or beacon that is not authentic under the key (tag wrong, missing or unexpected)."""


class ForeignPiece(Error):
    """A piece of another message than the one being decoded."""


class Incomplete(Error):
    """The message is asked for before enough pieces have arrived."""


class Replay(Error):
    """A beacon whose sequence number its sender has already passed."""


class WindowFull(Error):
    """The sender's window of sequence numbers is used up: call Sender.reserve()."""


class SequenceExhausted(Error):
    """The sender has used up every sequence number."""


__all__ = [
    "Error",
    "CorruptStream",
    "NotAStream",
    "Truncated",
    "WrongProfile",
    "Damaged",
    "WrongSample",
    "Malformed",
    "Forged",
    "ForeignPiece",
    "Incomplete",
    "Replay",
    "WindowFull",
    "SequenceExhausted",
]
