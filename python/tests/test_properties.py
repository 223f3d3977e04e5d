"""Arbitrary bytes never crash the package: each call gives a result that passes its own
check, or a tessel.Error."""

import functools

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tessel
from tessel import beacon, fec

KEY = bytes(range(16))
SAMPLE = b"$SDDPT,12.2,0.5,*4F\n$SDCTD,0030.0,11.42,35.123,1492.9*70\n" * 8
PROPERTY = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@functools.lru_cache(maxsize=None)
def model(profile):
    return tessel.Model(profile, SAMPLE)


def streams():
    """Raw bytes, and real streams with a few bytes changed or cut."""
    real = st.builds(
        lambda p, text, tag: model(p).compress(text, tag=tag),
        st.sampled_from(["8k", "16k", "full"]),
        st.binary(min_size=1, max_size=300) | st.sampled_from([SAMPLE[:120], SAMPLE[40:400]]),
        st.integers(0, 15),
    )
    return st.binary(max_size=400) | st.builds(mutate, real, st.lists(st.integers(0, 10**6), max_size=3),
                                               st.integers(0, 10**6))


def mutate(data: bytes, flips, cut) -> bytes:
    out = bytearray(data)
    for f in flips:
        out[f % len(out)] ^= 1 << (f % 8)
    return bytes(out[: max(1, cut % (len(out) + 1))]) if cut % 3 == 0 else bytes(out)


def passes_its_check(m: tessel.Model, stream: bytes, text: bytes) -> bool:
    """The stream's check field equals CRC-32 over the model's sample_crc and the text."""
    seed = tessel.crc32(m.sample_crc.to_bytes(4, "little"))
    check = tessel.crc32(text, seed).to_bytes(4, "little")
    return check in stream[:13]


@PROPERTY
@given(st.sampled_from(["8k", "16k", "full"]), streams())
def test_decompress_gives_checked_text_or_an_error(profile, stream):
    m = model(profile)
    try:
        text = m.decompress(stream)
    except tessel.CorruptStream as e:
        assert e.status in (-1, -2, -3, -4)
        return
    assert 1 <= len(text) <= 65535
    assert passes_its_check(m, stream, text)


def pieces_strategy():
    real = st.builds(
        lambda msg, k, tag_len: fec.pieces(msg, k, 2, key=KEY, tag_len=tag_len)[-1],
        st.binary(min_size=1, max_size=200), st.integers(1, 12), st.sampled_from([4, 8]))
    return st.binary(max_size=120) | st.builds(mutate, real, st.lists(st.integers(0, 10**6), max_size=2),
                                               st.integers(0, 10**6))


@PROPERTY
@given(pieces_strategy())
def test_peek_gives_a_consistent_header_or_malformed(piece):
    try:
        head = fec.peek(piece)
    except tessel.Malformed:
        return
    assert head.block == -(-head.msg_len // head.k)
    assert len(piece) == 9 + head.block + head.tag_len


@PROPERTY
@given(pieces_strategy(), st.booleans())
def test_decoder_add_accepts_only_what_it_can_use(piece, keyed):
    try:
        head = fec.peek(piece)
        k, msg_len, block = head.k, head.msg_len, head.block
    except tessel.Malformed:
        k, msg_len, block = 3, 30, 10
    dec = fec.Decoder(k, msg_len, block, key=KEY if keyed else None)
    try:
        added = dec.add(piece)
    except tessel.Error as e:
        assert isinstance(e, (tessel.Malformed, tessel.Forged, tessel.ForeignPiece))
        assert dec.rows == 0
        return
    assert added is True and dec.rows == 1
    if dec.done:  # k = 1: the piece must be exactly what the message makes
        head = fec.peek(piece)
        remade = fec.pieces(dec.message(), 1, head.index, key=KEY if keyed else None,
                            stream_id=head.stream_id, batch_seq=head.batch_seq,
                            tag_len=head.tag_len or 4)
        assert remade[head.index] == piece


def beacons():
    sealed = st.builds(lambda payload, seq: beacon.Sender(KEY, 7, first_seq=seq).seal(payload),
                       st.binary(max_size=301), st.integers(0, 2**32 - 65))
    return st.binary(max_size=360) | st.builds(mutate, sealed, st.lists(st.integers(0, 10**6), max_size=2),
                                               st.integers(0, 10**6))


@PROPERTY
@given(beacons())
def test_beacon_check_gives_a_verified_beacon_or_an_error(message):
    rx = beacon.Receiver(KEY)
    try:
        b = rx.verify(message)
    except tessel.Error as e:
        assert isinstance(e, (tessel.Malformed, tessel.Forged, tessel.Replay))
        assert rx.state == {}
        return
    # Only an untouched sealed beacon verifies; resealing its fields gives the same bytes.
    tx = beacon.Sender(KEY, b.sender_id, first_seq=b.seq)
    assert tx.seal(b.payload, flags=b.flags & 1, aux32=b.msg_aux32) == message
    assert rx.state == {b.sender_id: b.seq + 1}


LINK_TEXT = SAMPLE[::-1] + SAMPLE
LINK_WIRES = {"compact": {"loss": 0.0, "session": 1}, "pieces": {}}
LINK_FILES = {(wire, fmt): tessel.link.encode(LINK_TEXT, KEY, SAMPLE, wire=wire, format=fmt, batch=200, repair=1,
                                              **options)
              for wire, options in LINK_WIRES.items() for fmt in ("hex", "bin")}
LINK_BATCHES = {wire: [b.text for b in tessel.link.read(LINK_FILES[wire, "hex"], KEY, SAMPLE, wire=wire)]
                for wire in LINK_WIRES}


@PROPERTY
@given(st.sampled_from(list(LINK_WIRES)), st.sampled_from(["hex", "bin"]), st.binary(max_size=600) | st.builds(
    lambda wire, fmt, flips, cut: mutate(LINK_FILES[wire, fmt], flips, cut), st.sampled_from(list(LINK_WIRES)),
    st.sampled_from(["hex", "bin"]), st.lists(st.integers(0, 10**6), max_size=4), st.integers(0, 10**6)))
def test_frame_reader_gives_only_genuine_batches(wire, fmt, data):
    frames = tessel.link.read(data, KEY, SAMPLE, wire=wire, format=fmt)
    rebuilt, count = 0, 0
    try:
        for batch in frames:  # only a batch the sender made can come out, under its own number
            assert batch.stream_id == 0
            if batch.batch_seq is None:  # compact: its number went with the frames before it
                assert batch.text in LINK_BATCHES[wire]
            else:
                assert LINK_BATCHES[wire][batch.batch_seq] == batch.text
            rebuilt += len(batch.text)
            count += 1
    except (tessel.Forged, tessel.Malformed):  # only when nothing was accepted
        assert frames.stats.accepted == 0 and count == 0
    s = frames.stats
    assert s.batches == count
    assert s.plain_bytes == rebuilt
