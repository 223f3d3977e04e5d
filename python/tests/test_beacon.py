"""tessel.beacon: sealing with the sender's window, verifying with each sender's replay state."""

import pytest

import tessel
from tessel import beacon

KEY = bytes(range(1, 17))


def test_sealed_beacons_verify_and_carry_every_field():
    tx = beacon.Sender(KEY, sender_id=0xA1B2C3D4, first_seq=100)
    plain = tx.seal(b"depth=12.4", flags=1, aux32=77)
    tx.set_fix(-338567890, 1512150000, aux16=-5, aux32=9)
    stale = tx.seal(b"", fix_current=False)
    fresh = tx.seal(b"p" * 301)
    assert (len(plain), len(stale), len(fresh)) == (49, 39, 340)
    rx = beacon.Receiver(KEY)
    b1, b2, b3 = rx.verify(plain), rx.verify(stale), rx.verify(fresh)
    assert b1 == beacon.Beacon(1, 0xA1B2C3D4, 100, 77, 0, 0, 0, 0, b"depth=12.4")
    assert not b1.has_fix
    assert (b2.seq, b2.lat, b2.lon, b2.fix_aux16, b2.fix_aux32, b2.payload) == (101, -338567890, 1512150000, -5, 9, b"")
    assert b2.has_fix and not b2.fix_current
    assert b3.fix_current and b3.payload == b"p" * 301
    assert rx.state == {0xA1B2C3D4: 103}


def test_replay_state_is_per_sender_and_moves_only_on_success():
    a, b = beacon.Sender(KEY, 1), beacon.Sender(KEY, 2)
    a0, a1, b0 = a.seal(b"a0"), a.seal(b"a1"), b.seal(b"b0")
    rx = beacon.Receiver(KEY)
    assert rx.verify(a1).seq == 1
    with pytest.raises(tessel.Replay) as info:
        rx.verify(a0)  # below sender 1's next number
    assert info.value.status == -7
    assert rx.verify(b0).sender_id == 2  # sender 2 has its own state
    forged = bytearray(a.seal(b"a2"))
    forged[31] ^= 1
    with pytest.raises(tessel.Forged):
        rx.verify(bytes(forged))
    assert rx.state == {1: 2, 2: 1}
    restored = beacon.Receiver(KEY, state=rx.state)
    with pytest.raises(tessel.Replay):
        restored.verify(a1)
    with pytest.raises(tessel.Forged):
        beacon.Receiver(bytes(16 * [7])).verify(b0)


@pytest.mark.parametrize("offset, status", [(0, -5), (1, -5), (2, -5), (3, -5), (4, -5), (5, -6), (33, -6), (40, -6)])
def test_changed_bytes_are_malformed_or_forged(offset, status):
    msg = bytearray(beacon.Sender(KEY, 5).seal(b"payload"))
    msg[offset] ^= 0x40
    with pytest.raises(tessel.Error) as info:
        beacon.Receiver(KEY).verify(bytes(msg))
    assert info.value.status == status
    assert isinstance(info.value, tessel.Malformed if status == -5 else tessel.Forged)


def test_the_window_must_be_reserved_and_the_space_ends():
    tx = beacon.Sender(KEY, 1, first_seq=10)
    assert tx.seq_limit == 74
    for _ in range(64):
        tx.seal()
    with pytest.raises(tessel.WindowFull):
        tx.seal()
    assert tx.reserve() == 138 and tx.seq == 74
    tx.seal()
    last = beacon.Sender(KEY, 1, first_seq=2**32 - 65)
    for _ in range(64):
        last.seal()
    with pytest.raises(tessel.SequenceExhausted):
        last.seal()


@pytest.mark.parametrize(
    "call, error, name",
    [
        (lambda: beacon.Sender(bytes(16), 1), ValueError, "key"),
        (lambda: beacon.Sender(b"k" * 8, 1), ValueError, "key"),
        (lambda: beacon.Sender(KEY, -1), ValueError, "sender_id"),
        (lambda: beacon.Sender(KEY, 1).seal("text"), TypeError, "payload"),
        (lambda: beacon.Sender(KEY, 1).seal(b"x" * 302), ValueError, "payload"),
        (lambda: beacon.Sender(KEY, 1).seal(flags=2), ValueError, "flags"),
        (lambda: beacon.Sender(KEY, 1).set_fix(900000001, 0), ValueError, "lat"),
        (lambda: beacon.Sender(KEY, 1).set_fix(0, 0), ValueError, "lat"),
        (lambda: beacon.Receiver(KEY).verify("IS"), TypeError, "message"),
        (lambda: beacon.Receiver(KEY, state={1: -1}), ValueError, "next_seq"),
        (lambda: beacon.Receiver(KEY, state=[1]), TypeError, "state"),
    ],
)
def test_bad_arguments_name_the_argument(call, error, name):
    with pytest.raises(error, match=name):
        call()
