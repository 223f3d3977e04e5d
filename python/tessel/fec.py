"""Erasure code: cut a message into tagged pieces and rebuild it from any k of them.

    parts = tessel.fec.pieces(message, k=4, repair=2, key=key)
    head = tessel.fec.peek(parts[0])
    dec = tessel.fec.Decoder(head.k, head.msg_len, head.block, key=key)
    for p in received:
        dec.add(p)
    message = dec.message()
"""

from tessel._types import PieceHeader
from tessel._tessel import fec as _fec
Decoder = _fec.Decoder
peek = _fec.peek
pieces = _fec.pieces

__all__ = ["pieces", "peek", "Decoder", "PieceHeader"]
