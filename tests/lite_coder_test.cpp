// Binary arithmetic coder and adaptive decision contexts: the interval cases that pin
// the format, output overflow, short input, finishing, model-only mode and ql_rbit updates.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "lite_test_util.h"

namespace {

using namespace ql;
using lite_test::Fresh;

// Both outcomes from the full interval: p is the chance of a 1 in 4096ths, a 1 keeps the lower p *
// 2^20 values, and a 0 raises low by that split.
TEST(Coder, IntervalCasesFromInitialState) {
    uint8_t out[8] = {};
    ql_coder c;
    ql_coder_init_encoder(c, out, sizeof out);
    EXPECT_EQ(ql_bit(c, 1, 4095), 1);
    EXPECT_EQ(c.high, 0xFFEFFFFFu);  // split = 4095 * 2^20, no renormalisation
    EXPECT_EQ(c.low, 0u);
    EXPECT_EQ(c.out_bits, 0u);

    // Init restores high to 0xFFFFFFFF after the first case lowered it; the unchanged high
    // asserted below depends on that.
    ql_coder_init_encoder(c, out, sizeof out);
    EXPECT_EQ(ql_bit(c, 0, 1), 0);
    EXPECT_EQ(c.low, 0x00100000u);
    EXPECT_EQ(c.high, 0xFFFFFFFFu);
    EXPECT_EQ(c.out_bits, 0u);
}

TEST(Coder, HalfProbabilityEmitsOneBit) {
    // The 0xFF prefill checks that the first bit written into a byte replaces its stale contents
    // instead of being OR-ed in.
    uint8_t out[8] = {0xFF};
    ql_coder c;
    ql_coder_init_encoder(c, out, sizeof out);
    ql_bit(c, 1, 2048);  // high = 0x7FFFFFFF: one 0 bit, then the interval is whole again
    EXPECT_EQ(c.out_bits, 1u);
    EXPECT_EQ(out[0], 0x00);
    EXPECT_EQ(c.low, 0u);
    EXPECT_EQ(c.high, 0xFFFFFFFFu);
}

// Set by hand so the split for p = 4095 leaves low starting 01 and high starting 10, with no top
// bit settled.
TEST(Coder, UnderflowBitsComeOutOppositeToTheNextSettledBit) {
    uint8_t out[8] = {};
    ql_coder c;
    ql_coder_init_encoder(c, out, sizeof out);
    c.low = 0x40000000u;
    c.high = 0xC0000000u;
    ql_bit(c, 1, 4095);  // high becomes 0xBFF7FFFF: the interval straddles the midpoint
    EXPECT_EQ(c.pending, 1);
    EXPECT_EQ(c.out_bits, 0u);
    EXPECT_EQ(c.low, 0u);
    // After scaling, high is 0xFFEFFFFF, so half of it ends below 0x80000000: a 0 settles, the
    // pending bit follows as 1, and the byte becomes 0x40.
    ql_bit(c, 1, 2048);  // settles a 0, then the deferred 1
    EXPECT_EQ(c.pending, 0);
    EXPECT_EQ(c.out_bits, 2u);
    EXPECT_EQ(out[0], 0x40);

    // The same interval set directly is scaled at once.
    ql_coder_init_encoder(c, out, sizeof out);
    c.low = 0x40000000u;
    c.high = 0xBFFFFFFFu;
    // A 0 at p = 1 barely narrows this interval, so the pending count must already have grown when
    // the call returns.
    ql_bit(c, 0, 1);
    EXPECT_GE(c.pending, 1);
}

// Without a buffer, bits still count toward out_bits and only set overflow, so capacity 0 measures
// the coded size; each p = 2048 decision costs exactly one bit, hence 20.
TEST(Coder, ZeroCapacityCountsBitsAndSetsOverflow) {
    ql_coder c;
    ql_coder_init_encoder(c, nullptr, 0);
    for (int k = 0; k < 20; ++k) ql_bit(c, k & 1, 2048);
    EXPECT_EQ(c.overflow, 1);
    EXPECT_EQ(c.out_bits, 20u);
    ql_coder_finish(c);
    EXPECT_EQ(c.pending, 0);
    EXPECT_GT(c.out_bits, 20u);
}

// The decoder preloads 32 bits, reading past the end as zeros, while in_pos and in_bits report
// only the 16 real bits.
TEST(Coder, ShortInputIsReadAsZeroBits) {
    const uint8_t in[2] = {0xAB, 0xCD};
    ql_coder c;
    ql_coder_init_decoder(c, in, sizeof in);
    EXPECT_EQ(c.code, 0xABCD0000u);
    EXPECT_EQ(c.in_pos, 16u);
    EXPECT_EQ(c.in_bits, 16u);
    ql_coder_init_decoder(c, in, 0);
    EXPECT_EQ(c.code, 0u);
    EXPECT_EQ(c.in_pos, 0u);
}

// Model-only mode returns the bit as given, even 7, and leaves every byte of the coder as it was.
TEST(Coder, ModelOnlyReturnsTheBitAndTouchesNothing) {
    ql_coder c;
    ql_coder_init_model_only(c);
    ql_coder before = c;
    EXPECT_EQ(ql_bit(c, 7, 100), 7);
    EXPECT_EQ(ql_bit(c, 0, 4095), 0);
    EXPECT_EQ(std::memcmp(&before, &c, sizeof c), 0);
}

TEST(Coder, EncodeThenDecodeGivesTheBitsBack) {
    lite_test::Rng rng(7);
    std::vector<int> bits(5000);
    std::vector<uint32_t> ps(bits.size());
    for (std::size_t i = 0; i < bits.size(); ++i) {
        ps[i] = 1u + rng() % 4095u;
        bits[i] = (rng() % 4096u) < ps[i] ? 1 : 0;  // mostly follows p
    }
    std::vector<uint8_t> out(2000);
    ql_coder e;
    ql_coder_init_encoder(e, out.data(), out.size());
    for (std::size_t i = 0; i < bits.size(); ++i) ql_bit(e, bits[i], ps[i]);
    ql_coder_finish(e);
    ASSERT_EQ(e.overflow, 0);
    // Bytes round up, so 4099 bits would give 513.
    const uint64_t p = (e.out_bits + 7) / 8;
    if (e.out_bits % 8 != 0) {
        // The mask covers the unused low bits of the last byte: with out_bits % 8 = 3 it is 0x1F.
        EXPECT_EQ(out[p - 1] & (0xFF >> (e.out_bits % 8)), 0);  // zero padding
    }
    ql_coder d;
    ql_coder_init_decoder(d, out.data(), p);
    // The decoder ignores the bit argument, so 0 is passed and the returned bit is compared.
    for (std::size_t i = 0; i < bits.size(); ++i) ASSERT_EQ(ql_bit(d, 0, ps[i]), bits[i]) << i;
}

// Finishing writes two bits that land inside the final interval, chosen by where low lies.
TEST(Coder, FinishEmitsTheDisambiguatingBit) {
    uint8_t out[4] = {};
    ql_coder c;
    ql_coder_init_encoder(c, out, sizeof out);
    ql_coder_finish(c);  // low 0: a 0 then one pending 1
    EXPECT_EQ(c.out_bits, 2u);
    EXPECT_EQ(out[0], 0x40);
    ql_coder_init_encoder(c, out, sizeof out);
    c.low = 0x40000000u;
    ql_coder_finish(c);  // low above 0x3FFFFFFF: a 1 then a 0
    EXPECT_EQ(c.out_bits, 2u);
    EXPECT_EQ(out[0], 0x80);
}

TEST(Rbit, ShiftTable) {
    constexpr uint8_t expected[16] = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(kShift[static_cast<std::size_t>(i)], expected[i]) << i;
}

// A fresh slot starts at 0x8000 with count 0; each update moves p toward 0 or 0xFFFF by the
// distance shifted right by kShift of the count.
TEST(Rbit, SlotUpdates) {
    Fresh<qxpk_lite_model_8k> f;
    ql_coder c;
    ql_coder_init_model_only(c);
    const uint32_t h = 0x12345u;
    const uint32_t i = h & f.ctx.rbit_mask;
    EXPECT_EQ(ql_rbit(f.ctx, c, h, 1), 1);
    EXPECT_EQ(f.ctx.rbit_p[i], 0xBFFF);  // 0x8000 + (0x7FFF >> 1)
    EXPECT_EQ(f.ctx.rbit_n[i], 1);
    ql_rbit(f.ctx, c, h, 0);  // shift 2 now: 0xBFFF + ((0 - 0xBFFF) >> 2), rounded toward minus infinity
    EXPECT_EQ(f.ctx.rbit_p[i], 0xBFFF - 0x3000);
    EXPECT_EQ(f.ctx.rbit_n[i], 2);

    const uint32_t h2 = 0x777u;
    const uint32_t i2 = h2 & f.ctx.rbit_mask;
    ql_rbit(f.ctx, c, h2, 0);
    EXPECT_EQ(f.ctx.rbit_p[i2], 0x4000);
    // Counts stop at 255, and 300 zeros bring p to at most 0x0800.
    for (int k = 0; k < 300; ++k) ql_rbit(f.ctx, c, h2, 0);
    EXPECT_EQ(f.ctx.rbit_n[i2], 255);  // saturates
    EXPECT_LE(f.ctx.rbit_p[i2], 0x0800);
    // Ones bring p close to 0xFFFF but not onto it.
    for (int k = 0; k < 300; ++k) ql_rbit(f.ctx, c, h2, 1);
    EXPECT_LE(f.ctx.rbit_p[i2], 0xFFFE);
    EXPECT_GE(f.ctx.rbit_p[i2], 0xFFE0);

    // Model-only mode still updates, and passes any bit value through.
    EXPECT_EQ(ql_rbit(f.ctx, c, 0x55u, 3), 3);
    EXPECT_EQ(f.ctx.rbit_p[0x55u & f.ctx.rbit_mask], 0xBFFF);
}

// A slot at 0 still codes with p = 1, giving the same low as a 0 at p = 1 in the first test.
TEST(Rbit, SlotAtZeroStillCodesWithProbabilityOne) {
    Fresh<qxpk_lite_model_8k> f;
    f.ctx.rbit_p[5] = 0;
    uint8_t out[8] = {};
    ql_coder c;
    ql_coder_init_encoder(c, out, sizeof out);
    ql_rbit(f.ctx, c, 5, 0);
    EXPECT_EQ(c.low, 0x00100000u);  // p = 1
}

}  // namespace
