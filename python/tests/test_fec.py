"""tessel.fec: pieces equal the C library's known pieces; the decoder rebuilds and refuses."""

import concurrent.futures
import itertools
import random

import pytest

import tessel
from tessel import fec

KEY = bytes(range(16))
OTHER_KEY = bytes([0x10]) + KEY[1:]


@pytest.mark.parametrize(
    "message, k, index, key, tag_len, ids, want",
    [
        (b"ABCD", 2, 2, None, 4, (0x1234, 7), "a01234000702000402641d"),
        (b"hello", 3, 4, None, 8, (0x1234, 7), "a012340007030005049a42"),
        (b"A", 1, 1, None, 4, (0x1234, 7), "a0123400070100010141"),
        (b"hello", 10, 7, None, 4, (0x1234, 7), "a0123400070a00050700"),
        (b"$GPGGA,1235", 3, 0, KEY, 4, (0xF29B, 1), "a1f29b000103000b0024475047c62be7eb"),
        (b"$GPGGA,1235", 3, 4, KEY, 4, (0xF29B, 1), "a1f29b000103000b04154b3d8496a6e919"),
        (b"$GPGGA,1235", 3, 4, KEY, 8, (0xF29B, 1), "a2f29b000103000b04154b3d84a83f910d6a9cd088"),
    ],
)
def test_pieces_equal_the_c_pieces(message, k, index, key, tag_len, ids, want):
    made = fec.pieces(message, k, index - k + 1 if index >= k else 0, key=key,
                      stream_id=ids[0], batch_seq=ids[1], tag_len=tag_len)
    assert made[index].hex() == want
    assert len(made) == max(k, index + 1)


def test_peek_reports_every_header_field():
    parts = fec.pieces(b"x" * 100, 7, 3, key=KEY, stream_id=0xBEEF, batch_seq=9, tag_len=8)
    head = fec.peek(parts[8])
    assert head == fec.PieceHeader(0xBEEF, 9, 7, 100, 15, 8, 8)
    assert head.is_repair and not fec.peek(parts[0]).is_repair
    assert fec.peek(bytes.fromhex("a0123400070100010041")) == (0x1234, 7, 1, 1, 1, 0, 0)
    for bad in (b"", parts[0][:-1], parts[0] + b"\0", b"\xa3" + parts[0][1:]):
        with pytest.raises(tessel.Malformed) as info:
            fec.peek(bad)
        assert info.value.status == -2


@pytest.mark.parametrize("k, repair, tag_len", [(1, 1, 4), (4, 4, 8), (19, 6, 4), (64, 32, 4)])
def test_any_k_distinct_pieces_rebuild_the_message(k, repair, tag_len):
    rng = random.Random(k * 1000 + repair)
    message = bytes(rng.randrange(256) for _ in range(rng.randrange(k, 40 * k)))
    parts = fec.pieces(message, k, repair, key=KEY, stream_id=3, batch_seq=4, tag_len=tag_len)
    for trial in range(5):
        chosen = rng.sample(parts, k)
        head = fec.peek(chosen[0])
        dec = fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
        for i, piece in enumerate(chosen):
            assert dec.done is False
            assert dec.add(piece) is True
            assert dec.rows == i + 1
        assert dec.done
        assert dec.message() == message
        assert dec.add(parts[0]) is False  # after completion: nothing new


def test_decoder_refusals_change_nothing():
    message = b"$SDDPT,12.2,0.5,*4F\n" * 5
    parts = fec.pieces(message, 4, 2, key=KEY, stream_id=1, batch_seq=2)
    head = fec.peek(parts[0])
    dec = fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
    assert dec.add(parts[0]) is True
    assert dec.add(parts[0]) is False  # duplicate
    damaged = bytearray(parts[1])
    damaged[12] ^= 1
    refusals = [
        (bytes(damaged), tessel.Forged, -3),
        (fec.pieces(message, 4, 2, key=OTHER_KEY, stream_id=1, batch_seq=2)[1], tessel.Forged, -3),
        (fec.pieces(message, 4, 2, stream_id=1, batch_seq=2)[1], tessel.Forged, -3),  # untagged
        (fec.pieces(message, 4, 2, key=KEY, stream_id=9, batch_seq=2)[1], tessel.ForeignPiece, -4),
        (fec.pieces(message, 4, 2, key=KEY, stream_id=1, batch_seq=3)[1], tessel.ForeignPiece, -4),
        (fec.pieces(message + b"!", 4, 2, key=KEY, stream_id=1, batch_seq=2)[1], tessel.ForeignPiece, -4),
        (parts[1][:-1], tessel.Malformed, -2),
    ]
    for piece, error, status in refusals:
        with pytest.raises(error) as info:
            dec.add(piece)
        assert info.value.status == status
        assert dec.rows == 1
    with pytest.raises(tessel.Incomplete):
        dec.message()
    for piece in parts[1:4]:
        assert dec.add(piece) is True
    assert dec.message() == message


def test_tag_lengths_mix_and_an_unkeyed_decoder_refuses_tags():
    message = bytes(range(200))
    four = fec.pieces(message, 3, 2, key=KEY, tag_len=4)
    eight = fec.pieces(message, 3, 2, key=KEY, tag_len=8)
    head = fec.peek(four[0])
    dec = fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
    for piece in (four[0], eight[3], four[4]):
        assert dec.add(piece)
    assert dec.message() == message
    plain = fec.Decoder(head.k, head.msg_len, head.block)
    with pytest.raises(tessel.Forged):
        plain.add(four[0])


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: fec.pieces("text", 2, 1), TypeError, "message"),
        (lambda: fec.pieces(b"", 2, 1), ValueError, "message"),
        (lambda: fec.pieces(b"x", 0, 1), ValueError, "k"),
        (lambda: fec.pieces(b"x", 256, 0), ValueError, "k"),
        (lambda: fec.pieces(b"x", 200, 57), ValueError, "repair"),
        (lambda: fec.pieces(b"x", 2, -1), ValueError, "repair"),
        (lambda: fec.pieces(b"x", 2, 1, key=b"short"), ValueError, "key"),
        (lambda: fec.pieces(b"x", 2, 1, key="0123456789abcdef"), TypeError, "key"),
        (lambda: fec.pieces(b"x", 2, 1, stream_id=65536), ValueError, "stream_id"),
        (lambda: fec.pieces(b"x", 2, 1, batch_seq=-1), ValueError, "batch_seq"),
        (lambda: fec.pieces(b"x", 2, 1, tag_len=6), ValueError, "tag_len"),
        (lambda: fec.peek("a0"), TypeError, "piece"),
        (lambda: fec.Decoder(0, 10, 10), ValueError, "k"),
        (lambda: fec.Decoder(2, -10, 5), ValueError, "msg_len"),
        (lambda: fec.Decoder(2, 10, 4), ValueError, "block"),
        (lambda: fec.Decoder(2, 10, 5, key=b"k" * 15), ValueError, "key"),
        (lambda: fec.Decoder(2, 10, 5).add(None), TypeError, "piece"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()


def test_decoders_in_a_thread_pool_give_the_serial_results():
    rng = random.Random(7)
    messages = [bytes(rng.randrange(256) for _ in range(rng.randrange(50, 3000))) for _ in range(40)]
    sets = [fec.pieces(m, 16, 8, key=KEY, batch_seq=i) for i, m in enumerate(messages)]

    def rebuild(parts):
        head = fec.peek(parts[0])
        dec = fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
        for piece in parts[8:]:  # the first 8 are lost: 8 source + 8 repair remain
            dec.add(piece)
        return dec.message()

    serial = [rebuild(s) for s in sets]
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        parallel = list(pool.map(rebuild, sets * 3))
    assert serial == messages
    assert parallel == messages * 3


def test_one_decoder_fed_from_threads_stays_consistent():
    message = bytes(range(256)) * 40
    parts = fec.pieces(message, 64, 64, key=KEY)
    head = fec.peek(parts[0])
    dec = fec.Decoder(head.k, head.msg_len, head.block, key=KEY)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        added = list(pool.map(dec.add, parts))
    assert sum(added) == 64
    assert dec.message() == message
