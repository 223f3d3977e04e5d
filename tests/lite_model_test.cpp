// Model state and match model: reset values, the virtual history over sample and ring,
// and the four-byte match index (first entry, stale entries, the 65535 cap, ring reach).
#include <gtest/gtest.h>

#include <string>

#include "lite_test_util.h"

namespace {

using namespace ql;
using lite_test::Fresh;

void observe(ql_ctx &ctx, std::string_view s) {
    for (char ch : s) ql_observe(ctx, static_cast<uint8_t>(ch));
}

uint32_t slot_of(const ql_ctx &ctx, std::string_view last4) {
    uint32_t h4 = 0;
    for (char ch : last4) h4 = (h4 << 8) | static_cast<uint8_t>(ch);
    return (h4 * 0x9E3779B1u) >> ctx.mm_shift;
}

TEST(Model, ResetValues) {
    Fresh<qxpk_lite_model> f;
    for (uint32_t i = 0; i <= f.ctx.rbit_mask; ++i) ASSERT_EQ(f.ctx.rbit_p[i], 0x8000);
    for (uint32_t s = 0; s < 16; ++s) {
        EXPECT_EQ(f.ctx.mix_w[s][0], 0x5555);
        EXPECT_EQ(f.ctx.mix_w[s][2], 0x5555);
        EXPECT_EQ(f.ctx.mix_w[s][3], 0);
        EXPECT_EQ(f.ctx.mix_w[s][5], s < 8 ? 0 : 0x8000);
    }
    EXPECT_EQ(f.ctx.rbit_mask, 0xFFFu);
    EXPECT_EQ(f.ctx.mm_shift, 20u);
    Fresh<qxpk_lite_model_16k> g;
    EXPECT_EQ(g.ctx.hash_mask, 0x3FFu);
    EXPECT_EQ(g.ctx.max_tmpl, 3u);
    Fresh<qxpk_lite_model_8k> h;
    EXPECT_EQ(h.ctx.hash_mask, 0x1FFu);
    EXPECT_EQ(h.ctx.mm_shift, 24u);
    EXPECT_EQ(h.ctx.profile, 2u);
}

TEST(MatchModel, FourthByteWritesTheFirstEntry) {
    Fresh<qxpk_lite_model_8k> f;
    observe(f.ctx, "abc");
    for (uint32_t i = 0; i < 256; ++i) ASSERT_EQ(f.ctx.mm_tab[i], 0u);
    observe(f.ctx, "d");
    EXPECT_EQ(f.ctx.mm_tab[slot_of(f.ctx, "abcd")], 5u);
    EXPECT_EQ(f.ctx.h4, 0x61626364u);
    EXPECT_EQ(f.ctx.c1, 'd');
    EXPECT_EQ(f.ctx.c2, 'c');
    EXPECT_EQ(f.ctx.hist_len, 4u);
}

TEST(MatchModel, FindsAndFollowsARepeat) {
    Fresh<qxpk_lite_model> f;
    observe(f.ctx, "abcdefgh,abcd");
    EXPECT_EQ(f.ctx.mm_len, 4);
    EXPECT_EQ(f.ctx.mm_ptr, 4u);  // expects 'e' next
    EXPECT_EQ(ql_byte_at(f.ctx, f.ctx.mm_ptr, f.ctx.hist_len), 'e');
    observe(f.ctx, "ef");
    EXPECT_EQ(f.ctx.mm_len, 6);
    observe(f.ctx, "X");
    EXPECT_EQ(f.ctx.mm_len, 0);
}

TEST(MatchModel, SmallEntriesNeverStartAMatch) {
    for (uint32_t v = 1; v <= 4; ++v) {
        Fresh<qxpk_lite_model> f;
        observe(f.ctx, "wxy");
        f.ctx.mm_tab[slot_of(f.ctx, "wxyz")] = v;
        observe(f.ctx, "z");
        EXPECT_EQ(f.ctx.mm_len, 0) << v;
    }
}

TEST(MatchModel, StaleEntryIsRefused) {
    Fresh<qxpk_lite_model> f;
    observe(f.ctx, "0123456789");
    // Point the context "wxyz" at position 8 (entry 9): the bytes before it are "4567", not "wxyz".
    f.ctx.mm_tab[slot_of(f.ctx, "9wxy")] = 0;
    f.ctx.mm_tab[slot_of(f.ctx, "wxyz")] = 9;
    observe(f.ctx, "wxyz");
    EXPECT_EQ(f.ctx.mm_len, 0);
    EXPECT_EQ(f.ctx.mm_tab[slot_of(f.ctx, "wxyz")], f.ctx.hist_len + 1u);  // replaced anyway
}

TEST(MatchModel, LengthStopsAt65535) {
    Fresh<qxpk_lite_model> f;
    const std::string period = "abcdefg";
    for (int k = 0; k < 10000; ++k) observe(f.ctx, period);
    EXPECT_EQ(f.ctx.mm_len, 65535);
    observe(f.ctx, "abcd");
    EXPECT_EQ(f.ctx.mm_len, 65535);
    observe(f.ctx, "X");
    EXPECT_EQ(f.ctx.mm_len, 0);
}

TEST(MatchModel, ANewMatchCanStartAtTheByteThatEndedOne) {
    Fresh<qxpk_lite_model> f;
    observe(f.ctx, "bcdX..abcdefg.abcdefg.abcd");  // context "bcdX" is indexed at position 3
    EXPECT_GT(f.ctx.mm_len, 4);
    observe(f.ctx, "X");  // expected 'e': the match ends, and "bcdX" starts another
    EXPECT_EQ(f.ctx.mm_len, 4);
    EXPECT_EQ(f.ctx.mm_ptr, 4u);
}

TEST(MatchModel, RingReachDependsOnHistorySize) {
    std::string filler;
    for (int k = 0; k < 300; ++k) filler += static_cast<char>('A' + (k * 7) % 26) + std::string(k % 3 == 0 ? "1" : "");
    const std::string text = "wxyz" + filler + "wxyz";
    Fresh<qxpk_lite_model_8k> small;  // 256-byte ring: the earlier "wxyz" is gone
    observe(small.ctx, text);
    EXPECT_EQ(small.ctx.mm_len, 0);
    Fresh<qxpk_lite_model> big;  // 1024-byte ring
    observe(big.ctx, text);
    EXPECT_EQ(big.ctx.mm_len, 4);
}

TEST(MatchModel, MatchIntoTheSampleNeverRunsOut) {
    Fresh<qxpk_lite_model_8k> f;
    std::string sample = "wxyz-tail";
    sample += std::string(5000, '=');
    f.ctx.sample = lite_test::bytes(sample);
    f.ctx.sample_len = static_cast<uint32_t>(sample.size());
    f.ctx.hist_len = f.ctx.sample_len;
    // Index the sample's context as priming would have.
    f.ctx.mm_tab[slot_of(f.ctx, "wxyz")] = 5;
    observe(f.ctx, "wxyz-t");
    EXPECT_EQ(f.ctx.mm_len, 6);
    EXPECT_EQ(f.ctx.hist[0], 'w');  // observed bytes go to the ring from position sample_len on
    EXPECT_EQ(ql_byte_at(f.ctx, 0, f.ctx.hist_len), 'w');
    EXPECT_EQ(ql_byte_at(f.ctx, f.ctx.hist_len, f.ctx.hist_len), -1);
}

}  // namespace
