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
    """A compressed stream that is malformed, truncated or damaged."""


class WrongProfile(CorruptStream):
    """A stream made by a model of another profile (or whose first bytes are damaged)."""


class WrongSample(CorruptStream):
    """A stream that fails its check value against this model.

    The check value is bound to the priming sample, so this is what a stream made
    with another sample gives; a stream damaged in transit gives it too.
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
    "WrongProfile",
    "WrongSample",
    "Malformed",
    "Forged",
    "ForeignPiece",
    "Incomplete",
    "Replay",
    "WindowFull",
    "SequenceExhausted",
]
