// The size macros against the code, and outputs that would land on an input.
#include <gtest/gtest.h>

#include <numeric>

#include "fec_test_util.h"

namespace {

using namespace fec_test;

// Each case computes the block with the macro on 64-bit operands and with the function. It then
// checks the piece-length macro against real piece sizes for untagged, 4-byte and 8-byte tags. The
// index varies over 0, k - 1 and 255, so the length is seen not to depend on which piece is made.
TEST(FecSizes, MacrosAgreeWithTheCode) {
    struct Case {
        uint32_t msg_len, k;
    };
    for (const Case c : {Case{1, 1}, Case{5, 10}, Case{100, 7}, Case{1216, 64}, Case{65535, 1}, Case{65535, 255}}) {
        const Bytes msg(c.msg_len, 0x5A);
        const uint64_t block = QX_FEC_BLOCK(uint64_t{c.msg_len}, uint64_t{c.k});
        EXPECT_EQ(block, qx_fec_block(c.msg_len, c.k)) << c.msg_len << "/" << c.k;
        EXPECT_EQ(QX_FEC_WORK_SIZE(uint64_t{c.k}, block), qx_fec_work_size(c.k, block));
        EXPECT_EQ(piece(msg, c.k, 0, 0).size(), QX_FEC_PIECE_LEN(block, 0u));
        EXPECT_EQ(piece(msg, c.k, c.k - 1, 4).size(), QX_FEC_PIECE_LEN(block, QX_FEC_TAG4_LEN));
        EXPECT_EQ(piece(msg, c.k, 255, 8).size(), QX_FEC_PIECE_LEN(block, QX_FEC_TAG8_LEN));
    }
    // A 65535-byte message in a single block with an 8-byte tag gives the longest piece, which
    // must equal QX_FEC_MAX_PIECE_LEN.
    EXPECT_EQ(piece(Bytes(65535, 1), 1, 0, 8).size(), QX_FEC_MAX_PIECE_LEN);
}

// Writing a piece over its own message used to give a corrupted piece with a valid tag.
TEST(FecOverlap, PieceOverItsMessageOrKeyIsRefused) {
    Bytes buf(200);
    std::iota(buf.begin(), buf.end(), uint8_t{0});
    const Bytes before = buf;
    // The message occupies bytes 50..109 of buf, and each bad output below overlaps it by at least
    // one byte.
    uint8_t *const msg = buf.data() + 50;  // a 60-byte message, 3 blocks of 20
    // The length of one piece with block 20 and a 4-byte tag. It serves both as the output
    // capacity and to place a piece so that its last byte lands on msg[0].
    const uint64_t len = QX_FEC_PIECE_LEN(20u, QX_FEC_TAG4_LEN);
    struct Case {
        const char *what;
        uint8_t *out;
    };
    for (const Case c : {Case{"onto the message", msg}, Case{"ending on its first byte", msg - len + 1},
                         Case{"starting on its last byte", msg + 59}}) {
        EXPECT_EQ(qx_fec_piece(kKey.data(), 1, 2, msg, 60, 3, 4, c.out, len), QX_FEC_EINVAL) << c.what;
        // The whole buffer is compared, so the refusal must come before any byte is written.
        EXPECT_EQ(buf, before) << c.what;
    }
    uint8_t key_and_out[64] = {};
    std::copy(kKey.begin(), kKey.end(), key_and_out);
    // The output starts 8 bytes into the array whose start holds the copied key, so writing the
    // piece would overwrite key bytes.
    EXPECT_EQ(qx_fec_piece_tag8(key_and_out, 1, 2, msg, 60, 3, 4, key_and_out + 8, 56), QX_FEC_EINVAL);
    // Right behind the message it is the piece made elsewhere.
    ASSERT_EQ(qx_fec_piece(kKey.data(), 1, 2, msg, 60, 3, 4, msg + 60, len), static_cast<int32_t>(len));
    // The reference piece is built from a separate copy of the message, so equality shows that
    // writing right behind the message altered nothing the encoder read.
    const Bytes apart = piece(Bytes(msg, msg + 60), 3, 4, 4, kKey.data(), 1, 2);
    EXPECT_EQ(Bytes(msg + 60, msg + 60 + len), apart);
}

TEST(FecOverlap, DecoderOutputAndPiecesMustStayOutOfTheWorkArea) {
    const Bytes msg = text("a message cut into four blocks!!");
    // The area is allocated 64 bytes longer than the length given to init. Bytes past work_len
    // therefore exist in the same buffer and can serve as a legal output location.
    Bytes work(qx_fec_work_size(4, 8) + 64);
    qx_fec_dec dec;
    qx_fec_dec_init(&dec, work.data(), qx_fec_work_size(4, 8));
    // A piece held inside the work area would be overwritten while it is read.
    Bytes p0 = piece(msg, 4, 0);
    std::copy(p0.begin(), p0.end(), work.begin() + 8);
    // The refusal happens before any state changes, so started stays 0.
    EXPECT_EQ(qx_fec_dec_add(&dec, kKey.data(), work.data() + 8, p0.size()), QX_FEC_EINVAL);
    EXPECT_EQ(dec.started, 0);
    // Each piece is built in a fresh temporary outside work, and the four sources complete the
    // decoder.
    for (uint32_t i = 0; i < 4; ++i) ASSERT_EQ(qx_fec_dec_add(&dec, kKey.data(), piece(msg, 4, i).data(), p0.size()), 1);

    const Bytes held = work;
    // Two outputs that start inside the area, at offset 4 and at its last byte, are both refused.
    // held then shows that no byte of the buffer changed.
    EXPECT_EQ(qx_fec_dec_output(&dec, work.data() + 4, msg.size()), QX_FEC_EINVAL);
    EXPECT_EQ(qx_fec_dec_output(&dec, work.data() + dec.work_len - 1, msg.size()), QX_FEC_EINVAL);
    EXPECT_EQ(work, held);
    // The first byte after work_len is accepted: the output may begin where the area ends but not
    // inside it.
    ASSERT_EQ(qx_fec_dec_output(&dec, work.data() + dec.work_len, msg.size()), static_cast<int32_t>(msg.size()));
    EXPECT_EQ(Bytes(work.begin() + static_cast<std::ptrdiff_t>(dec.work_len), work.begin() + static_cast<std::ptrdiff_t>(dec.work_len + msg.size())), msg);
}

}  // namespace
