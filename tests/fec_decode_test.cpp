/*
 * Exercises the decoding side: qx_fec_peek's header parsing, qx_fec_dec_init, qx_fec_dec_add fed
 * with pieces from the shared helper, and qx_fec_dec_output once the decoder is done. The Decoder
 * wrapper owns a work area of exactly the requested size. It compares the whole qx_fec_dec struct
 * byte for byte, so each refusal test can show the decoder state was left untouched. Most tests
 * use one 46-byte message cut into 5 blocks of 10. They cover completion at k distinct pieces,
 * duplicates, altered and foreign pieces, key/tag mismatches, short work areas and null arguments.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fec_test_util.h"

namespace {

using namespace fec_test;

// A decoder over a work area of exactly the size asked for, so ASan sees any write past it.
struct Decoder {
    explicit Decoder(uint64_t work_len) : work(work_len) {
        // A zero-size area is passed as nullptr, and init then records no capacity (see
        // InitStoresWorkAreaOnly).
        qx_fec_dec_init(&dec, work.empty() ? nullptr : work.data(), work.size());
    }
    int32_t add(const Bytes &p, const uint8_t *key = kKey.data()) {
        static const uint8_t none = 0;  // an empty vector may have no data pointer
        return qx_fec_dec_add(&dec, key, p.empty() ? &none : p.data(), p.size());
    }
    bool same_state(const qx_fec_dec &before) const {
        // Every byte of the struct is compared, so a refusal that touches any counter, flag or
        // pointer fails.
        return std::memcmp(&before, &dec, sizeof dec) == 0;
    }
    Bytes work;
    qx_fec_dec dec{};
};

const Bytes kMsg = text("$WIMDA,30.1,I,1.019,B,18.4,C,,,,,,,,,,,,,,M*2B");  // 46 bytes
// ceil(46 / 5) = 10, so blocks 0–3 are full and block 4 holds the last 6 bytes.
constexpr uint32_t kK = 5;                                                   // block 10

TEST(FecWorkSize, RowsOfCoefficientsAndData) {
    // 64 rows of 64 coefficient bytes plus 19 data bytes: 64 * (64 + 19) = 5312.
    EXPECT_EQ(qx_fec_work_size(64, 19), 5312u);
    EXPECT_EQ(qx_fec_work_size(0, 19), 0u);
    EXPECT_EQ(qx_fec_work_size(255, 65535), 255u * (65535u + 255u));
    // 2 * (2 + UINT64_MAX - 1) would wrap in 64 bits, so the result clamps to UINT64_MAX.
    EXPECT_EQ(qx_fec_work_size(2, UINT64_MAX - 1), UINT64_MAX);  // saturates instead of wrapping
    EXPECT_EQ(qx_fec_work_size(0xFFFFFFFFu, 1ull << 33), UINT64_MAX);
}

TEST(FecPeek, ReportsHeaderOfWellFormedPiece) {
    const Bytes p = from_hex("a0123400070100010041");
    uint16_t sid = 0, seq = 0;
    uint32_t k = 0;
    uint64_t len = 0, block = 0;
    // Returns 1 for a well-formed piece and fills each field whose pointer is non-null. The
    // all-null call below shows the out-pointers are optional.
    ASSERT_EQ(qx_fec_peek(p.data(), p.size(), &sid, &seq, &k, &len, &block), 1);
    EXPECT_EQ(sid, 0x1234);
    EXPECT_EQ(seq, 7);
    EXPECT_EQ(k, 1u);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(block, 1u);
    EXPECT_EQ(qx_fec_peek(p.data(), p.size(), nullptr, nullptr, nullptr, nullptr, nullptr), 1);
}

TEST(FecPeek, RefusesMalformedWithoutWriting) {
    // Index 6 is at least k, so this is a 4-byte-tagged repair piece.
    const Bytes good = piece(kMsg, kK, 6, 4);
    auto with = [&](std::size_t at, uint8_t v) {
        Bytes p = good;
        p[at] = v;
        return p;
    };
    struct Case {
        const char *what;
        Bytes p;
    };
    // Each case breaks the total length, the type byte, the k byte at offset 5, or the msg_len
    // bytes at 6–7. For "k changes block", k 4 gives ceil(46 / 4) = 12, so the 10-byte payload no
    // longer fits the header.
    const Case cases[] = {
        {"one byte short", Bytes(good.begin(), good.end() - 1)},
        {"one byte long", [&] { Bytes p = good; p.push_back(0); return p; }()},
        {"9 bytes", Bytes(good.begin(), good.begin() + 9)},
        {"empty", Bytes{}},
        {"type 0xA3", with(0, 0xA3)},
        {"type 0x00", with(0, 0x00)},
        {"untagged type, tagged length", with(0, 0xA0)},
        {"8-byte type, 4-byte length", with(0, 0xA2)},
        {"k 0", with(5, 0)},
        {"k changes block", with(5, 4)},
        {"msg_len 0", [&] { Bytes p = with(6, 0); p[7] = 0; return p; }()},
        {"msg_len changes block", with(7, 60)},
    };
    for (const Case &c : cases) {
        uint16_t sid = 0xEEEE;
        uint32_t k = 0xEEEE;
        const uint8_t none = 0;
        // An empty case still gets a non-null pointer, so its refusal comes from the length, not
        // from a null check.
        EXPECT_EQ(qx_fec_peek(c.p.empty() ? &none : c.p.data(), c.p.size(), &sid, nullptr, &k,
                              nullptr, nullptr),
                  0)
            << c.what;
        // The sentinels must survive, because a refused peek writes no output field.
        EXPECT_EQ(sid, 0xEEEE) << c.what;
        EXPECT_EQ(k, 0xEEEEu) << c.what;
        // The same bytes given to the decoder must be refused as malformed and leave its state
        // unchanged.
        Decoder d(qx_fec_work_size(kK, 10));
        const qx_fec_dec before = d.dec;
        EXPECT_EQ(d.add(c.p), QX_FEC_EMALFORMED) << c.what;
        EXPECT_TRUE(d.same_state(before)) << c.what;
    }
    // Null data is refused even with a non-zero length.
    EXPECT_EQ(qx_fec_peek(nullptr, 10, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST(FecDecoder, InitStoresWorkAreaOnly) {
    qx_fec_dec d;
    // Filling with 0x5A means each field asserted below must have been set by init itself.
    std::memset(&d, 0x5A, sizeof d);
    uint8_t work[4] = {9, 9, 9, 9};
    qx_fec_dec_init(&d, work, sizeof work);
    EXPECT_EQ(d.work_buf, work);
    EXPECT_EQ(d.work_len, 4u);
    EXPECT_EQ(d.started, 0);
    EXPECT_EQ(d.row_count, 0);
    // init does not clear the contents of the work area.
    EXPECT_EQ(work[0], 9);
    qx_fec_dec_init(&d, nullptr, 100);
    EXPECT_EQ(d.work_len, 0u);  // no area, no capacity
    qx_fec_dec_init(nullptr, work, 4);  // does nothing
    EXPECT_EQ(qx_fec_dec_done(nullptr), 0);
}

TEST(FecDecoder, CompletesAtExactlyKDistinctPieces) {
    Decoder d(qx_fec_work_size(kK, 10));
    // Indices 9, 200 and 6 are repair pieces (at least k = 5) and 2 and 0 are sources. These five
    // distinct indices are enough to complete.
    const uint32_t order[] = {9, 2, 200, 6, 0};  // repair and source mixed
    for (std::size_t i = 0; i < kK; ++i) {
        EXPECT_EQ(qx_fec_dec_done(&d.dec), 0);
        // Tag lengths alternate between 4 and 8, and both go into the same decoder.
        EXPECT_EQ(d.add(piece(kMsg, kK, order[i], i % 2 == 0 ? 4 : 8)), 1) << i;
    }
    EXPECT_EQ(qx_fec_dec_done(&d.dec), 1);
    // After completion a new genuine piece is ignored, a forged one still refused.
    EXPECT_EQ(d.add(piece(kMsg, kK, 1)), 0);
    EXPECT_EQ(d.add(piece(kMsg, kK, 3, 4, kOtherKey.data())), QX_FEC_EAUTH);

    Bytes out(kMsg.size(), 0);
    // A capacity one byte short of msg_len is refused.
    EXPECT_EQ(qx_fec_dec_output(&d.dec, out.data(), out.size() - 1), QX_FEC_EINVAL);
    ASSERT_EQ(qx_fec_dec_output(&d.dec, out.data(), out.size()), static_cast<int32_t>(kMsg.size()));
    EXPECT_EQ(out, kMsg);
    Bytes again(kMsg.size() + 10, 0xEE);  // repeatable, and stops at msg_len (no padding)
    ASSERT_EQ(qx_fec_dec_output(&d.dec, again.data(), again.size()), static_cast<int32_t>(kMsg.size()));
    EXPECT_EQ(Bytes(again.begin(), again.begin() + 46), kMsg);
    // again[46] is the first byte past the message, and it keeps its fill.
    EXPECT_EQ(again[46], 0xEE);
}

TEST(FecDecoder, OutputRefusedUntilComplete) {
    Decoder d(qx_fec_work_size(kK, 10));
    Bytes out(100);
    EXPECT_EQ(qx_fec_dec_output(&d.dec, out.data(), out.size()), QX_FEC_EINVAL);
    for (uint32_t i = 0; i + 1 < kK; ++i) ASSERT_EQ(d.add(piece(kMsg, kK, i)), 1);
    EXPECT_EQ(qx_fec_dec_output(&d.dec, out.data(), out.size()), QX_FEC_EINVAL);
    // Index 77, a repair piece, completes the decoder. The refusals below therefore come from the
    // null arguments, not from incompleteness.
    ASSERT_EQ(d.add(piece(kMsg, kK, 77)), 1);
    EXPECT_EQ(qx_fec_dec_output(&d.dec, nullptr, out.size()), QX_FEC_EINVAL);
    EXPECT_EQ(qx_fec_dec_output(nullptr, out.data(), out.size()), QX_FEC_EINVAL);
}

TEST(FecDecoder, DuplicateIsIgnored) {
    Decoder d(qx_fec_work_size(kK, 10));
    const Bytes p = piece(kMsg, kK, 8);
    ASSERT_EQ(d.add(p), 1);
    const qx_fec_dec before = d.dec;
    EXPECT_EQ(d.add(p), 0);
    // Duplicates are detected by piece index, not by bytes, so row_count stays 1.
    EXPECT_EQ(d.add(piece(kMsg, kK, 8, 8)), 0);  // same number with the other tag length
    EXPECT_TRUE(d.same_state(before));
    EXPECT_EQ(d.dec.row_count, 1);
}

TEST(FecDecoder, AlteredPieceRefusedThenGenuineAccepted) {
    for (int tag : {4, 8}) {
        Decoder d(qx_fec_work_size(kK, 10));
        ASSERT_EQ(d.add(piece(kMsg, kK, 1, tag)), 1);
        const Bytes good = piece(kMsg, kK, 6, tag);
        for (std::size_t at = 0; at < good.size(); ++at) {
            // Bytes 0 and 5–7 hold the type, k and msg_len, so flipping them yields EMALFORMED
            // instead. Every other flipped byte, tag bytes included, must fail authentication.
            if (at == 0 || at == 5 || at == 6 || at == 7) continue;  // would be malformed
            Bytes bad = good;
            bad[at] ^= 0x40;
            const qx_fec_dec before = d.dec;
            EXPECT_EQ(d.add(bad), QX_FEC_EAUTH) << tag << " byte " << at;
            EXPECT_TRUE(d.same_state(before)) << tag << " byte " << at;
        }
        // After all the rejected forgeries, the unaltered piece is still accepted.
        EXPECT_EQ(d.add(good), 1) << tag;
    }
}

TEST(FecDecoder, KeyAndTagMustAgree) {
    Decoder keyed(qx_fec_work_size(kK, 10));
    // Each mismatch below is refused as EAUTH, and none of them starts the decoder.
    EXPECT_EQ(keyed.add(piece(kMsg, kK, 0, 0)), QX_FEC_EAUTH);            // key, untagged piece
    EXPECT_EQ(keyed.add(piece(kMsg, kK, 0, 4), nullptr), QX_FEC_EAUTH);   // no key, tagged piece
    EXPECT_EQ(keyed.add(piece(kMsg, kK, 0, 8), nullptr), QX_FEC_EAUTH);
    EXPECT_EQ(keyed.add(piece(kMsg, kK, 0, 4), kOtherKey.data()), QX_FEC_EAUTH);
    EXPECT_EQ(keyed.dec.started, 0);

    Decoder plain(qx_fec_work_size(kK, 10));
    EXPECT_EQ(plain.add(piece(kMsg, kK, 0, 0), nullptr), 1);
    // An untagged piece taken without a key leaves the decoder unkeyed.
    EXPECT_EQ(plain.dec.keyed, 0);
    EXPECT_EQ(plain.add(piece(kMsg, kK, 1, 4)), 1);  // calls with a key behave as usual
}

// Once a decoder has taken an authenticated piece, a call without a key cannot add an
// untagged piece: anyone could forge one.
TEST(FecDecoder, KeyedDecoderRefusesKeylessCalls) {
    Decoder d(qx_fec_work_size(kK, 10));
    ASSERT_EQ(d.add(piece(kMsg, kK, 0, 4)), 1);
    ASSERT_EQ(d.dec.keyed, 1);
    Bytes evil = kMsg;
    // Offset 12 lies in block 1 (bytes 10–19), so the untagged piece for index 1 carries altered
    // data.
    evil[12] = 'X';  // in block 1
    const qx_fec_dec before = d.dec;
    EXPECT_EQ(d.add(piece(evil, kK, 1, 0), nullptr), QX_FEC_EAUTH);
    EXPECT_EQ(d.add(piece(kMsg, kK, 0, 0), nullptr), QX_FEC_EAUTH);
    EXPECT_TRUE(d.same_state(before));
    for (uint32_t i = 1; i < kK; ++i) ASSERT_EQ(d.add(piece(kMsg, kK, i, 4)), 1);
    Bytes out(kMsg.size());
    ASSERT_EQ(qx_fec_dec_output(&d.dec, out.data(), out.size()), 46);
    EXPECT_EQ(out, kMsg);
}

TEST(FecDecoder, ForeignPiecesRefused) {
    // The 1000 spare bytes rule out the work-area size as a reason for the refusals below.
    Decoder d(qx_fec_work_size(kK, 10) + 1000);
    ASSERT_EQ(d.add(piece(kMsg, kK, 0)), 1);
    Bytes longer = kMsg;
    // ceil(47 / 5) = 10, the same block as the 46-byte message.
    longer.push_back('!');  // 47 bytes: same block of 10 with k 5
    // ceil(41 / 5) = 9.
    Bytes shorter(kMsg.begin(), kMsg.end() - 5);  // 41 bytes: block 9
    struct Case {
        const char *what;
        Bytes p;
    };
    // Each piece differs from the accepted piece 0 in one header field only.
    const Case cases[] = {
        {"stream_id", piece(kMsg, kK, 1, 4, kKey.data(), 0x1235)},
        {"batch_seq", piece(kMsg, kK, 1, 4, kKey.data(), 0x1234, 8)},
        {"msg_len", piece(longer, kK, 1)},
        {"msg_len and block", piece(shorter, kK, 1)},
        {"k", piece(kMsg, 6, 1)},
    };
    for (const Case &c : cases) {
        const qx_fec_dec before = d.dec;
        EXPECT_EQ(d.add(c.p), QX_FEC_EFOREIGN) << c.what;
        EXPECT_TRUE(d.same_state(before)) << c.what;
    }
}

TEST(FecDecoder, WorkAreaMustHoldTheMessage) {
    const uint64_t need = qx_fec_work_size(kK, 10);
    {
        Decoder small(need - 1);
        const qx_fec_dec before = small.dec;
        // One byte short of the computed size is refused before the decoder starts.
        EXPECT_EQ(small.add(piece(kMsg, kK, 3)), QX_FEC_EWORK);
        EXPECT_TRUE(small.same_state(before));  // stays empty
    }
    {
        Decoder none(0);
        EXPECT_EQ(none.add(piece(kMsg, kK, 3)), QX_FEC_EWORK);
    }
    Decoder exact(need);
    // Indices 100–104 are all repair pieces, so the message is rebuilt from repairs alone.
    for (uint32_t i = 100; i < 100 + kK; ++i) ASSERT_EQ(exact.add(piece(kMsg, kK, i)), 1);
    Bytes out(46);
    ASSERT_EQ(qx_fec_dec_output(&exact.dec, out.data(), out.size()), 46);
    EXPECT_EQ(out, kMsg);
}

TEST(FecDecoder, NullArguments) {
    Decoder d(qx_fec_work_size(kK, 10));
    const Bytes p = piece(kMsg, kK, 0);
    EXPECT_EQ(qx_fec_dec_add(nullptr, kKey.data(), p.data(), p.size()), QX_FEC_EINVAL);
    EXPECT_EQ(qx_fec_dec_add(&d.dec, kKey.data(), nullptr, p.size()), QX_FEC_EINVAL);
}

}  // namespace
