#!/usr/bin/env python3
"""Builds the compact link frames of the example in docs/formats.md from the format's
description alone (no code of the project), and prints them as hex lines: the known answer that
tests/link_format_test.cpp (LinkCompact.KnownFrames) checks the sender against.

    python3 tests/vectors/compact_frames.py > tests/vectors/compact_frames.txt
    python3 tests/vectors/compact_frames.py 2 > tests/vectors/compact_frames_v2.txt

Example (format version 1, or 2 with the argument 2): key 000102...0f, stream 0 (3-byte headers), session 1, first batch number 9, 32-byte
frames, 4-byte tags, 1 repair frame per group, groups of up to 8 source frames; two batches whose
streams are A (12 bytes) and B (30 bytes), then the group is closed (flush). Version 2 names
the full profile, 4096 bytes of recent text and a latency bound of 30 s, and the sender sends
the session's identity 4 times.
"""
import sys

KEY = bytes(range(16))
SESSION = 1
FIRST_SEQ = 9
FRAME = 32
TAG_LEN = 4
REPAIR = 1
GROUP_FRAMES = 8
STREAM_ID = 0
VERSION = 1
PROFILE_FULL = 2
RECENT_CODE = 4        # 2^(4+8) = 4096 bytes
LATENCY_CODE = 13      # 30 s in the table of bounds
COPIES = 4
STREAMS = [
    bytes.fromhex("e00051d6f3ed69ef26d58085"),
    b"0123456789abcdefghijklmnopqrst",
]


# ---- SipHash-2-4 ----
def _rotl(x, b):
    return ((x << b) | (x >> (64 - b))) & 0xFFFFFFFFFFFFFFFF


def siphash24(key, data):
    m64 = 0xFFFFFFFFFFFFFFFF
    k0 = int.from_bytes(key[:8], "little")
    k1 = int.from_bytes(key[8:], "little")
    v = [k0 ^ 0x736F6D6570736575, k1 ^ 0x646F72616E646F6D, k0 ^ 0x6C7967656E657261,
         k1 ^ 0x7465646279746573]

    def rnd():
        v[0] = (v[0] + v[1]) & m64; v[1] = _rotl(v[1], 13); v[1] ^= v[0]; v[0] = _rotl(v[0], 32)
        v[2] = (v[2] + v[3]) & m64; v[3] = _rotl(v[3], 16); v[3] ^= v[2]
        v[0] = (v[0] + v[3]) & m64; v[3] = _rotl(v[3], 21); v[3] ^= v[0]
        v[2] = (v[2] + v[1]) & m64; v[1] = _rotl(v[1], 17); v[1] ^= v[2]; v[2] = _rotl(v[2], 32)

    n = len(data)
    end = n - n % 8
    for i in range(0, end, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v[3] ^= m
        rnd(); rnd()
        v[0] ^= m
    last = (n & 0xFF) << 56 | int.from_bytes(data[end:], "little")
    v[3] ^= last
    rnd(); rnd()
    v[0] ^= last
    v[2] ^= 0xFF
    rnd(); rnd(); rnd(); rnd()
    return (v[0] ^ v[1] ^ v[2] ^ v[3]).to_bytes(8, "little")


# The published vectors of SipHash-2-4 under key 00..0f: empty input and 00 01 ... 0e.
assert siphash24(KEY, b"") == (0x726FDB47DD0E0E31).to_bytes(8, "little")
assert siphash24(KEY, bytes(range(15))) == (0xA129CA6149BE45E5).to_bytes(8, "little")


# ---- GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 ----
def gf_mul(a, b):
    p = 0
    while b:
        if b & 1:
            p ^= a
        b >>= 1
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
    return p


def gf_inv(a):
    return next(x for x in range(1, 256) if gf_mul(a, x) == 1)


# ---- Frames ----
PAYLOAD = FRAME - 3 - TAG_LEN
LABEL = bytes([0x51, 0x58, 0x4C, 0x4B, 0x63, 0x6D, 0x70, 0x31])


def tag(group, frame):
    data = (LABEL + STREAM_ID.to_bytes(2, "big") + SESSION.to_bytes(8, "big") +
            group.to_bytes(4, "big") + frame)
    return siphash24(KEY, data)[:TAG_LEN]


def header(kind, mid_bits, pos):
    # bits 23-22 kind, 21 S (0 here), 20-8 the kind's fields, 7-0 position
    return ((kind << 22) | (mid_bits << 8) | pos).to_bytes(3, "big")


def source_or_session_header(kind, group, pos):
    return header(kind, ((SESSION & 0xF) << 9) | (group & 0x1FF), pos)


def session_frame(group, first_batch, end=False):
    tail = SESSION.to_bytes(8, "big") + group.to_bytes(4, "big") + first_batch.to_bytes(4, "big")
    if VERSION == 1:
        flags = (1 if group == 0 else 0) | (2 if end else 0)
        body = bytes([(1 << 4) | flags, 0, REPAIR]) + tail
        f = source_or_session_header(3, group, 0) + body
    else:
        # header bits 7-0: version, profile, tag length (0: 4 bytes), end
        low = (2 << 4) | (PROFILE_FULL << 2) | (1 if TAG_LEN == 8 else 0) << 1 | (1 if end else 0)
        body = bytes([REPAIR, (RECENT_CODE << 5) | LATENCY_CODE, FRAME]) + tail
        f = source_or_session_header(3, group, low) + body
    return f + tag(group, f)


def frames():
    out = []
    group, used, seq, first_batch, symbols = 0, 0, FIRST_SEQ, FIRST_SEQ, []

    sent = 0  # session frames so far: the session's identity

    def session(group, first_batch, end=False):
        nonlocal sent
        sent += 1
        out.append(session_frame(group, first_batch, end))

    def close(last=False):
        nonlocal group, used, symbols
        if VERSION == 2 and group == 0 and REPAIR > 0 and sent + 1 < COPIES:
            session(group, first_batch)  # the identity once more, before the repair frames
        for j in range(REPAIR):
            x = 255 - j
            row = bytearray(PAYLOAD)
            for i, s in enumerate(symbols):
                c = gf_inv(x ^ i)
                for t in range(PAYLOAD):
                    row[t] ^= gf_mul(c, s[t])
            f = header(2, ((group & 0x7) << 10) | ((SESSION & 0x3) << 8) | used, x) + bytes(row)
            out.append(f + tag(group, f))
        group, used, symbols = group + 1, 0, []
        # The next group is announced at once: the receiver learns where this one ended.
        session(group, seq, end=last)
        while VERSION == 2 and last and sent < COPIES:
            session(group, seq, end=True)

    for stream in STREAMS:
        data = len(stream).to_bytes(2, "big") + stream
        pieces = [data[i:i + PAYLOAD] for i in range(0, len(data), PAYLOAD)]
        assert len(pieces) <= GROUP_FRAMES
        if used + len(pieces) > GROUP_FRAMES:
            close()
        if used == 0:
            first_batch = seq
        if group == 0:
            session(group, first_batch)
        for n, p in enumerate(pieces):
            f = source_or_session_header(1 if n == 0 else 0, group, used) + p
            out.append(f + tag(group, f))
            symbols.append(p + bytes(PAYLOAD - len(p)))
            used += 1
        seq += 1
    close(last=True)  # the end of the input: the next group's session frame marks the end
    return out


if __name__ == "__main__":
    VERSION = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    for f in frames():
        print(f.hex())
