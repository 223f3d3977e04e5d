"""Sealed beacon messages: a sender seals, a receiver verifies and refuses replays.

    tx = tessel.beacon.Sender(key, sender_id=7)
    msg = tx.seal(b"depth=12.4")
    rx = tessel.beacon.Receiver(key)
    beacon = rx.verify(msg)          # Beacon(flags=0, sender_id=7, seq=0, ...)
"""

from tessel._types import Beacon
from tessel._tessel import beacon as _beacon
Receiver = _beacon.Receiver
Sender = _beacon.Sender

__all__ = ["Sender", "Receiver", "Beacon"]
