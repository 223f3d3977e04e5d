/*
 * Checks the encoding side: GF(2^8) multiplication and inverse, the block-size function, and
 * single pieces from qx_fec_piece and qx_fec_piece_tag8 compared with hand-worked or frozen bytes.
 * It also checks qx_fec_cut, which cuts a message into frame-sized pieces. The cut tests require
 * each slot to equal the shared helper's piece for the k that cut computes. Refusal cases check
 * the error code and that no output byte, length or k was written.
 */
#include <gtest/gtest.h>

#include "fec_internal.h"
#include "fec_test_util.h"

namespace {

using namespace fec_test;

// Products worked by hand from x^8 + x^4 + x^3 + x^2 + 1: only the low bytes of the
// arguments count.
TEST(GfMul, KnownProducts) {
    struct Case {
        int32_t a, b, product;
    };
    // Only the low byte of an argument is used: 0x1FF acts as 0xFF, 0x100 as 0 and -1 as 0xFF. For
    // 2 * 0x80, 0x100 reduced by 0x11D gives 0x1D. For 0xFF * 3, 0x1FE ^ 0x11D = 0xE3, and 0xE3 ^
    // 0xFF = 0x1C.
    const Case cases[] = {{2, 0x80, 0x1D}, {0x53, 0xCA, 0x8F}, {0x1FF, 3, 0x1C}, {7, 0x100, 0},
                          {0, 0xFF, 0},    {1, 0xA7, 0xA7},    {-1, 1, 0xFF},    {0x80, 0x80, 0x13}};
    for (const Case &c : cases) {
        EXPECT_EQ(qx_fec_gf_mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        // Swapping the arguments must give the same product.
        EXPECT_EQ(qx_fec_gf_mul(c.b, c.a), c.product) << c.b << " * " << c.a;
    }
}

TEST(GfMul, InverseAndDistributivity) {
    using qx_fec_detail::gf_inv;
    // 2 * 0x8E = 0x11C, and reducing by 0x11D leaves 1.
    EXPECT_EQ(gf_inv(2), 0x8E);
    EXPECT_EQ(gf_inv(3), 0xF4);
    EXPECT_EQ(gf_inv(0xFF), 0xFD);
    // 0 has no inverse, and gf_inv returns 0 for it.
    EXPECT_EQ(gf_inv(0), 0);
    for (int a = 1; a < 256; ++a) {
        EXPECT_EQ(qx_fec_gf_mul(a, gf_inv(static_cast<uint8_t>(a))), 1) << a;
        // a · (b + c) = a · b + a · c, with b and c from a fixed spread.
        const int b = (a * 37 + 11) & 0xFF, c = (a * 91 + 200) & 0xFF;
        // In this field addition is XOR, so the distributive law is checked with ^.
        EXPECT_EQ(qx_fec_gf_mul(a, b ^ c), qx_fec_gf_mul(a, b) ^ qx_fec_gf_mul(a, c)) << a;
    }
}

TEST(FecBlock, CeilingOfLengthOverK) {
    // 7 * 14 = 98 < 100, so the ceiling is 15.
    EXPECT_EQ(qx_fec_block(100, 7), 15u);
    // k 0 gives 0 rather than a division by zero.
    EXPECT_EQ(qx_fec_block(100, 0), 0u);
    EXPECT_EQ(qx_fec_block(0, 7), 0u);
    EXPECT_EQ(qx_fec_block(38, 2), 19u);
    EXPECT_EQ(qx_fec_block(39, 3), 13u);
    EXPECT_EQ(qx_fec_block(UINT64_MAX, 1), UINT64_MAX);  // no wrap in the rounding
    // UINT64_MAX is odd, so half of it rounded up is UINT64_MAX / 2 + 1.
    EXPECT_EQ(qx_fec_block(UINT64_MAX, 2), UINT64_MAX / 2 + 1);
}

// The untagged pieces worked from the field arithmetic (stream_id 0x1234, batch_seq 7).
TEST(FecPiece, UntaggedKnownPieces) {
    struct Case {
        const char *msg_hex;
        uint32_t k, index;
        const char *piece_hex;
    };
    // The block sizes are 4 / 2 = 2, ceil(5 / 3) = 2, 1 and ceil(5 / 10) = 1. Indices at or above
    // k are repair pieces.
    const Case cases[] = {
        {"41424344", 2, 2, "a01234000702000402641d"},
        {"68656c6c6f", 3, 4, "a012340007030005049a42"},
        {"41", 1, 0, "a0123400070100010041"},
        {"41", 1, 1, "a0123400070100010141"},  // coefficient gf_inv(1) = 1
        {"68656c6c6f", 10, 7, "a0123400070a00050700"},  // k above msg_len: zero block
        {"68656c6c6f", 10, 4, "a0123400070a0005046f"},
    };
    for (const Case &c : cases) {
        const Bytes msg = from_hex(c.msg_hex);
        EXPECT_EQ(to_hex(piece(msg, c.k, c.index, 0)), c.piece_hex) << c.msg_hex << " " << c.index;
        // The 8-byte-tag entry point makes the same untagged piece without a key.
        EXPECT_EQ(to_hex(piece(msg, c.k, c.index, 8, nullptr)), c.piece_hex);
    }
}

// Frozen from an independent Python model of the piece format and SipHash-2-4 (key 00..0f,
// tag label "QXFECPc1", stream_id 0xF29B, batch_seq 1, message "$GPGGA,1235", k 3).
TEST(FecPiece, TaggedKnownPieces) {
    const Bytes msg = text("$GPGGA,1235");
    // Indices 0 and 4 with both tag lengths. Any change to the piece layout or the tag computation
    // shows up as a mismatch here.
    EXPECT_EQ(to_hex(piece(msg, 3, 0, 4, kKey.data(), 0xF29B, 1)), "a1f29b000103000b0024475047c62be7eb");
    EXPECT_EQ(to_hex(piece(msg, 3, 4, 4, kKey.data(), 0xF29B, 1)), "a1f29b000103000b04154b3d8496a6e919");
    EXPECT_EQ(to_hex(piece(msg, 3, 4, 8, kKey.data(), 0xF29B, 1)),
              "a2f29b000103000b04154b3d84a83f910d6a9cd088");
}

TEST(FecPiece, TagLengthsAndType) {
    const Bytes msg = text("temperature=12.5");
    for (uint32_t index : {0u, 3u, 9u}) {
        const Bytes plain = piece(msg, 4, index, 0);
        const Bytes t4 = piece(msg, 4, index, 4);
        const Bytes t8 = piece(msg, 4, index, 8);
        // A tagged piece is the untagged one with a different type byte and the tag appended.
        ASSERT_EQ(t4.size(), plain.size() + 4);
        ASSERT_EQ(t8.size(), plain.size() + 8);
        EXPECT_EQ(t4[0], 0xA1);
        EXPECT_EQ(t8[0], 0xA2);
        EXPECT_TRUE(std::equal(plain.begin() + 1, plain.end(), t4.begin() + 1));
        EXPECT_TRUE(std::equal(plain.begin() + 1, plain.end(), t8.begin() + 1));
        // The type byte is tag input: the short tag is not a prefix of the long one.
        EXPECT_FALSE(std::equal(t4.end() - 4, t4.end(), t8.end() - 8));
    }
}

TEST(FecPiece, TagCoversHeaderAndPayload) {
    const Bytes msg = text("$SDDBT,12.3,f,3.75,M");
    auto tag_of = [](const Bytes &p) { return Bytes(p.end() - 8, p.end()); };
    // base is the 8-byte tag of piece 1, and each line below changes one input and expects another
    // tag.
    const Bytes base = tag_of(piece(msg, 3, 1, 8));
    Bytes changed = msg;
    // The message is 20 bytes, so with k 3 the block is ceil(20 / 3) = 7, and byte 8 falls in
    // block 1 (bytes 7–13).
    changed[8] ^= 1;  // a payload byte of block 1
    EXPECT_NE(tag_of(piece(msg, 3, 2, 8)), base);
    EXPECT_NE(tag_of(piece(msg, 3, 1, 8, kKey.data(), 0x1235)), base);
    EXPECT_NE(tag_of(piece(msg, 3, 1, 8, kKey.data(), 0x1234, 8)), base);
    EXPECT_NE(tag_of(piece(changed, 3, 1, 8)), base);
    EXPECT_NE(tag_of(piece(msg, 3, 1, 8, kOtherKey.data())), base);
}

TEST(FecPiece, OutCapExactlyThePieceLength) {
    const Bytes msg = text("hello world");
    for (int tag : {0, 4, 8}) {
        const Bytes want = piece(msg, 2, 5, tag);
        // The 4 spare bytes filled with 0xEE reveal any write past the piece.
        Bytes out(want.size() + 4, 0xEE);
        const uint8_t *key = tag == 0 ? nullptr : kKey.data();
        auto make = [&](uint64_t cap) {
            return tag == 8 ? qx_fec_piece_tag8(key, 0x1234, 7, msg.data(), msg.size(), 2, 5, out.data(), cap)
                            : qx_fec_piece(key, 0x1234, 7, msg.data(), msg.size(), 2, 5, out.data(), cap);
        };
        // A capacity one byte short is refused, and nothing is written.
        EXPECT_EQ(make(want.size() - 1), QX_FEC_EINVAL) << tag;
        EXPECT_EQ(out, Bytes(want.size() + 4, 0xEE)) << tag;
        EXPECT_EQ(make(want.size()), static_cast<int32_t>(want.size())) << tag;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin())) << tag;
        EXPECT_EQ(out[want.size()], 0xEE) << tag;
    }
}

TEST(FecPiece, ArgumentLimits) {
    // 65536 readable bytes back the case where msg_len is 65536.
    const Bytes big(65536, 0x61);
    Bytes out(70000, 0xEE);
    struct Case {
        const char *what;
        const uint8_t *msg;
        uint64_t len;
        uint32_t k, index;
        uint8_t *out;
        bool ok;
    };
    // Here msg_len must be 1..65535, k 1..255 and index 0..255.
    const Case cases[] = {
        {"msg_len 65535", big.data(), 65535, 255, 255, out.data(), true},
        {"msg_len 65536", big.data(), 65536, 255, 0, out.data(), false},
        {"msg_len 0", big.data(), 0, 1, 0, out.data(), false},
        {"k 255, piece 255 is repair", big.data(), 300, 255, 255, out.data(), true},
        {"k 256", big.data(), 300, 256, 0, out.data(), false},
        {"k 0", big.data(), 300, 0, 0, out.data(), false},
        {"index 256", big.data(), 300, 4, 256, out.data(), false},
        {"null msg", nullptr, 300, 4, 0, out.data(), false},
        {"null out", big.data(), 300, 4, 0, nullptr, false},
    };
    for (const Case &c : cases) {
        for (const uint8_t *key : {static_cast<const uint8_t *>(nullptr), kKey.data()}) {
            const int32_t r =
                qx_fec_piece(key, 1, 2, c.msg, c.len, c.k, c.index, c.out, out.size());
            if (c.ok) {
                // Expected length is the 9-byte header plus the block, plus 4 bytes when a key is
                // given: 300 with k 255 gives block 2, so 11 or 15 bytes.
                EXPECT_EQ(r, static_cast<int32_t>(9 + qx_fec_block(c.len, c.k) + (key ? 4 : 0)))
                    << c.what;
            } else {
                EXPECT_EQ(r, QX_FEC_EINVAL) << c.what;
            }
        }
    }
}

// qx_fec_cut makes, piece for piece, what qx_fec_piece / qx_fec_piece_tag8 make with
// k = ceil(msg_len / (frame - 9 - tag)).
TEST(FecCut, EqualsThePiecesOneByOne) {
    struct Case {
        uint32_t msg_len, frame, tag, repair, k;  // k worked by hand
    };
    // k = ceil(msg_len / (frame - 9 - tag)). For example, 100 bytes with frame 32 and tag 8 leaves
    // 15 payload bytes, so k = 7. 1000 bytes with frame 40 and tag 4 leaves 27, and since 27 * 37
    // = 999, k = 38.
    const Case cases[] = {
        {1, 14, 4, 0, 1},      {19, 32, 4, 3, 1},    {20, 32, 4, 3, 2},  {38, 32, 4, 0, 2},
        {100, 32, 8, 2, 7},    {300, 255, 4, 5, 2},  {242, 255, 4, 0, 1}, {243, 255, 4, 1, 2},
        {254, 18, 8, 1, 254},  {1000, 40, 4, 0, 38}, {60000, 255, 4, 2, 248},
    };
    for (const Case &c : cases) {
        Bytes msg(c.msg_len);
        for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 7 + 3);
        // Slots 3 bytes wider than the frame show that piece i is placed at i * slot and that the
        // pieces are not packed.
        const uint32_t slot = c.frame + 3;  // slots larger than the frame
        Bytes slots(255 * slot, 0xEE), lens(256, 0xEE);
        uint32_t k = 0;
        // Returns the number of pieces written and stores k through the last pointer, with each
        // piece length in lens.
        const int32_t total = qx_fec_cut(kKey.data(), c.tag, 0x1234, 7, msg.data(), msg.size(), c.frame,
                                         c.repair, slots.data(), slot, lens.data(), 255, &k);
        const std::string what = std::to_string(c.msg_len) + "/" + std::to_string(c.frame) + "/" +
                                 std::to_string(c.tag) + "/" + std::to_string(c.repair);
        ASSERT_EQ(k, c.k) << what;
        ASSERT_EQ(total, static_cast<int32_t>(c.k + c.repair)) << what;
        for (uint32_t i = 0; i < c.k + c.repair; ++i) {
            const Bytes want = piece(msg, c.k, i, static_cast<int>(c.tag));
            ASSERT_LE(want.size(), c.frame) << what;
            EXPECT_EQ(lens[i], want.size()) << what << " piece " << i;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), slots.begin() + i * slot))
                << what << " piece " << i;
        }
        // A length slot past the last piece keeps its 0xEE fill.
        EXPECT_EQ(lens[c.k + c.repair], 0xEE) << what;  // nothing past the last piece
    }
}

TEST(FecCut, RefusesOutOfRangeAndWritesNothing) {
    const Bytes msg(100, 0x61), big(65536, 0x62);
    Bytes slots(256 * 32, 0xEE), lens(256, 0xEE);
    struct Case {
        const char *what;
        const uint8_t *key;
        uint32_t tag;
        const uint8_t *msg;
        uint64_t len;
        uint32_t frame, repair;
        uint64_t slot_size;
        uint32_t max_slots;
        int32_t want;  // total, or QX_FEC_EINVAL
    };
    // "fits": k 6 plus 2 repair pieces needs 8 slots. At frame 13 with tag 4, 13 - 9 - 4 leaves no
    // payload, and frame 14 leaves one byte; frame 17 with tag 8 leaves none. 19 bytes at frame 32
    // give k 1, so 1 + 254 = 255 is accepted. 20 bytes give k 2, so 256 pieces are refused.
    const Case cases[] = {
        {"fits", kKey.data(), 4, msg.data(), 100, 32, 2, 32, 8, 8},  // k = ceil(100 / 19) = 6
        {"one slot short", kKey.data(), 4, msg.data(), 100, 32, 2, 32, 7, QX_FEC_EINVAL},
        {"null key", nullptr, 4, msg.data(), 100, 32, 2, 32, 8, QX_FEC_EINVAL},
        {"tag 0", kKey.data(), 0, msg.data(), 100, 32, 2, 32, 8, QX_FEC_EINVAL},
        {"tag 5", kKey.data(), 5, msg.data(), 100, 32, 2, 32, 8, QX_FEC_EINVAL},
        {"null msg", kKey.data(), 4, nullptr, 100, 32, 2, 32, 8, QX_FEC_EINVAL},
        {"msg_len 0", kKey.data(), 4, msg.data(), 0, 32, 2, 32, 8, QX_FEC_EINVAL},
        {"msg_len 65536", kKey.data(), 4, big.data(), 65536, 255, 0, 255, 255, QX_FEC_EINVAL},
        {"frame 13: no payload", kKey.data(), 4, msg.data(), 1, 13, 0, 32, 8, QX_FEC_EINVAL},
        {"frame 14: one byte", kKey.data(), 4, msg.data(), 1, 14, 0, 32, 8, 1},
        {"frame 17 with tag 8", kKey.data(), 8, msg.data(), 1, 17, 0, 32, 8, QX_FEC_EINVAL},
        {"frame 256", kKey.data(), 4, msg.data(), 100, 256, 0, 256, 8, QX_FEC_EINVAL},
        {"slot below the frame", kKey.data(), 4, msg.data(), 100, 32, 2, 31, 8, QX_FEC_EINVAL},
        {"k + repair 255", kKey.data(), 4, msg.data(), 19, 32, 254, 32, 256, 255},
        {"k + repair 256", kKey.data(), 4, msg.data(), 20, 32, 254, 32, 256, QX_FEC_EINVAL},
        {"repair wraps 32 bits", kKey.data(), 4, msg.data(), 100, 32, UINT32_MAX, 32, 256,
         QX_FEC_EINVAL},
    };
    for (const Case &c : cases) {
        std::fill(slots.begin(), slots.end(), 0xEE);
        std::fill(lens.begin(), lens.end(), 0xEE);
        uint32_t k = 99;
        const int32_t r = qx_fec_cut(c.key, c.tag, 1, 2, c.msg, c.len, c.frame, c.repair, slots.data(),
                                     c.slot_size, lens.data(), c.max_slots, &k);
        EXPECT_EQ(r, c.want) << c.what;
        // On any refusal, k, lens and every slot byte must be unchanged.
        if (r < 0) {
            EXPECT_EQ(k, 99u) << c.what;
            EXPECT_EQ(lens, Bytes(256, 0xEE)) << c.what;
            EXPECT_EQ(slots, Bytes(256 * 32, 0xEE)) << c.what;
        }
    }
    uint32_t k = 0;
    // Null slots, null lens and a null k pointer are each refused.
    EXPECT_EQ(qx_fec_cut(kKey.data(), 4, 1, 2, msg.data(), 100, 32, 0, nullptr, 32, lens.data(), 8, &k),
              QX_FEC_EINVAL);
    EXPECT_EQ(qx_fec_cut(kKey.data(), 4, 1, 2, msg.data(), 100, 32, 0, slots.data(), 32, nullptr, 8, &k),
              QX_FEC_EINVAL);
    EXPECT_EQ(qx_fec_cut(kKey.data(), 4, 1, 2, msg.data(), 100, 32, 0, slots.data(), 32, lens.data(), 8,
                         nullptr),
              QX_FEC_EINVAL);
    // Slots over the message: refused before anything is written.
    Bytes shared(64 * 32, 0x41);
    // The message occupies bytes 32..71 of shared and slot 0 starts at byte 0, so slot 1 onward
    // lies on the message.
    EXPECT_EQ(qx_fec_cut(kKey.data(), 4, 1, 2, shared.data() + 32, 40, 32, 0, shared.data(), 32,
                         lens.data(), 8, &k),
              QX_FEC_EINVAL);
    EXPECT_EQ(shared, Bytes(64 * 32, 0x41));
}

}  // namespace
