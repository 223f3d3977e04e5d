// The byte-order, wiping and comparison helpers every SDK module builds on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "qx_sos.h"

namespace {

// Each value laid out by hand in both orders.
TEST(ByteOrder, FixedLayoutsWhateverTheHost) {
    // Eight bytes hold the widest value, and each store overwrites the same buffer, so every check
    // reads only the bytes that store just wrote.
    uint8_t b[8] = {};
    qx_sos_store_le16(b, 0x0102);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 2)), (std::vector<uint8_t>{0x02, 0x01}));
    EXPECT_EQ(qx_sos_load_le16(b), 0x0102);
    // Reading the little-endian bytes 02 01 in big-endian order gives 0x0201, which shows the two
    // loads use opposite orders.
    EXPECT_EQ(qx_sos_load_be16(b), 0x0201);
    qx_sos_store_be16(b, 0x0102);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 2)), (std::vector<uint8_t>{0x01, 0x02}));
    EXPECT_EQ(qx_sos_load_be16(b), 0x0102);
    qx_sos_store_le32(b, 0x01020304u);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{4, 3, 2, 1}));
    EXPECT_EQ(qx_sos_load_le32(b), 0x01020304u);
    EXPECT_EQ(qx_sos_load_be32(b), 0x04030201u);
    qx_sos_store_be32(b, 0x01020304u);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(qx_sos_load_be32(b), 0x01020304u);
    qx_sos_store_le64(b, 0x0102030405060708ull);
    EXPECT_EQ((std::vector<uint8_t>(b, b + 8)), (std::vector<uint8_t>{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(qx_sos_load_le64(b), 0x0102030405060708ull);
}

TEST(ByteOrder, TopBitsSurviveTheRoundTrip) {
    // Nine bytes let an eight-byte store at b + 1 fit; the narrowing casts keep only the low bits,
    // so 0x8000000000000000 stored as 16 bits is 0.
    uint8_t b[9] = {};
    for (uint64_t v : {0ull, 1ull, 0x80ull, 0x8000ull, 0xFFFFull, 0x80000000ull, 0xFFFFFFFFull,
                       0x8000000000000000ull, ~0ull}) {
        // Unaligned on purpose.
        qx_sos_store_le16(b + 1, static_cast<uint16_t>(v));
        EXPECT_EQ(qx_sos_load_le16(b + 1), static_cast<uint16_t>(v)) << v;
        qx_sos_store_be16(b + 1, static_cast<uint16_t>(v));
        EXPECT_EQ(qx_sos_load_be16(b + 1), static_cast<uint16_t>(v)) << v;
        qx_sos_store_le32(b + 1, static_cast<uint32_t>(v));
        EXPECT_EQ(qx_sos_load_le32(b + 1), static_cast<uint32_t>(v)) << v;
        qx_sos_store_be32(b + 1, static_cast<uint32_t>(v));
        EXPECT_EQ(qx_sos_load_be32(b + 1), static_cast<uint32_t>(v)) << v;
        qx_sos_store_le64(b + 1, v);
        EXPECT_EQ(qx_sos_load_le64(b + 1), v) << v;
    }
}

TEST(Verify, ZeroOnlyWhenEveryByteMatches) {
    std::array<uint8_t, 32> a{};
    // The values i * 7 + 1 run from 1 to 218, so no two positions hold the same byte.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i * 7 + 1);
    EXPECT_EQ(qx_sos_verify(a.data(), a.data(), a.size()), 0);
    const std::array<uint8_t, 32> same = a;
    EXPECT_EQ(qx_sos_verify(a.data(), same.data(), 32), 0);
    // Flipping the lowest bit, the highest bit or every bit at the first, middle and last byte
    // must each give -1.
    for (std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
        for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            std::array<uint8_t, 32> b = a;
            b[at] = static_cast<uint8_t>(b[at] ^ bit);
            EXPECT_EQ(qx_sos_verify(a.data(), b.data(), 32), -1) << at << " " << int{bit};
            // Comparing only the first `at` bytes leaves out the flipped byte; with at equal to 0
            // it is an empty comparison, which counts as equal.
            EXPECT_EQ(qx_sos_verify(a.data(), b.data(), at), 0) << "before the difference";
        }
    }
    // Null pointers with length 0 compare equal, but a null pointer with a non-zero length gives
    // -1.
    EXPECT_EQ(qx_sos_verify(nullptr, nullptr, 0), 0);
    EXPECT_EQ(qx_sos_verify(nullptr, a.data(), 1), -1);
    EXPECT_EQ(qx_sos_verify(a.data(), nullptr, 1), -1);
}

TEST(Wipe, ZeroesExactlyTheRange) {
    std::array<uint8_t, 16> b{};
    b.fill(0xA5);
    // This clears indices 2 to 13 and leaves the two bytes at each end as 0xA5.
    qx_sos_wipe(b.data() + 2, 12);
    for (std::size_t i = 0; i < b.size(); ++i)
        EXPECT_EQ(b[i], i >= 2 && i < 14 ? 0 : 0xA5) << i;
    // A null pointer or a zero length must change nothing.
    qx_sos_wipe(nullptr, 8);
    qx_sos_wipe(b.data(), 0);
    EXPECT_EQ(b[0], 0xA5);
}

}  // namespace

TEST(Overlap, SharedByteOnlyAndNeverForEmptyOrNull) {
    uint8_t buf[16] = {};
    struct Case {
        const void *a;
        uint64_t a_len;
        const void *b;
        uint64_t b_len;
        int32_t want;
    };
    // Ranges are treated as half-open: [buf + 8, buf + 16) and [buf, buf + 9) share byte 8, while
    // [buf, buf + 8) ends just before buf + 8.
    const Case cases[] = {
        {buf, 8, buf + 7, 1, 1},   // last byte of a is b's first
        {buf, 8, buf + 8, 8, 0},   // adjacent, sharing nothing
        {buf + 8, 8, buf, 9, 1},   // b reaches into a from below
        {buf + 8, 8, buf, 8, 0},   // b ends where a starts
        {buf, 16, buf + 4, 2, 1},  // b inside a
        {buf, 16, buf, 16, 1},     // the same range
        {buf, 0, buf, 16, 0},      // empty ranges share nothing
        {buf, 16, buf, 0, 0},
        {nullptr, 16, buf, 16, 0},  // nor does a null one
        {buf, 16, nullptr, 16, 0},
        {buf, UINT64_MAX, buf + 15, 1, 1},  // a huge length does not wrap
    };
    for (const Case &c : cases) {
        // The message gives each start as an offset from buf, or -1 for a null pointer.
        EXPECT_EQ(qx_sos_overlap(c.a, c.a_len, c.b, c.b_len), c.want)
            << "a+" << (c.a ? static_cast<const uint8_t *>(c.a) - buf : -1) << " len " << c.a_len
            << ", b+" << (c.b ? static_cast<const uint8_t *>(c.b) - buf : -1) << " len " << c.b_len;
    }
}
