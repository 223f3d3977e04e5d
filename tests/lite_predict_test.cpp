// Byte predictor and mixer: squash and stretch against their definitions, the first
// bit of a fresh model, match-set use, and the lock-step property: encoder, decoder and
// model-only runs of ql_code_byte leave identical models.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "lite_test_util.h"

namespace {

using namespace ql;
using lite_test::Fresh;

TEST(Squash, Examples) {
    struct Case { int32_t m, p; };
    constexpr Case cases[] = {{0, 2048}, {1, 2052},    {-1, 2044},    {100, 2440},  {1000, 4013},
                              {-1000, 83}, {2047, 4095}, {-2047, 1}, {5000, 4095}, {-5000, 1}};
    for (const Case &c : cases) EXPECT_EQ(ql_squash(c.m), c.p) << c.m;
}

TEST(Squash, TableFollowsItsDefinition) {
    // t[i] = 4096 / (1 + e^(-(i - 16) / 2)) rounded; checked here in floating point, which the
    // SDK itself never uses.
    for (int i = 0; i <= 32; ++i) {
        const double v = 4096.0 / (1.0 + std::exp(-(i - 16) / 2.0));
        EXPECT_EQ(ql_squash_tab[static_cast<std::size_t>(i)], static_cast<int32_t>(std::lround(v))) << i;
    }
}

TEST(Stretch, TellingEntries) {
    struct Case { uint32_t p; int32_t s; };
    constexpr Case cases[] = {{0, -2047}, {1, -2047}, {2, -1984}, {3, -1888}, {2044, -1}, {2045, 0},
                              {2046, 0},  {2047, 0},  {2048, 0},  {2049, 1},  {4094, 1888}, {4095, 1984}};
    for (const Case &c : cases) EXPECT_EQ(ql_stretch(c.p), c.s) << c.p;
}

TEST(Stretch, IsTheInverseOfSquashByItsRule) {
    // Every entry p holds the smallest x whose squash reaches p.
    for (uint32_t p = 0; p < 4096; ++p) {
        const int32_t x = ql_stretch(p);
        ASSERT_GE(ql_squash(x), static_cast<int32_t>(p) < 1 ? 1 : static_cast<int32_t>(p)) << p;
        if (x > -2047) {
            ASSERT_LT(ql_squash(x - 1), static_cast<int32_t>(p)) << p;
        }
        if (p > 0) {
            ASSERT_LE(ql_stretch(p - 1), x) << p;
        }
    }
}

TEST(CodeByte, FreshModelCodesTheFirstBitAtOneHalf) {
    Fresh<qxpk_lite_model_8k> f;
    ql_coder c;
    ql_coder_init_model_only(c);
    ql_code_byte(f.ctx, c, 0xFF);
    // Every input was stretch(2048) = 0, so p = 2048 and only the bias weight moved:
    // (256 * (4095 - 2048)) >> 10 = 511.
    EXPECT_EQ(f.ctx.mix_w[7][3], 511);
    EXPECT_EQ(f.ctx.mix_w[7][0], 0x5555);
    EXPECT_EQ(f.ctx.o0_p[1], 0x8000 + (0x7FFF >> 5));
    for (int s = 8; s < 16; ++s) EXPECT_EQ(f.ctx.mix_w[s][5], 0x8000) << s;  // no match: untouched
    for (int i = 0; i < 128; ++i) ASSERT_EQ(f.ctx.mm_p[i], 0x8000);
    EXPECT_EQ(f.ctx.c1, 0xFF);
    EXPECT_EQ(f.ctx.hist_len, 1u);
}

TEST(CodeByte, MatchSetsTakePartWhileTheBitsAgree) {
    Fresh<qxpk_lite_model> f;
    ql_coder c;
    ql_coder_init_model_only(c);
    for (char ch : std::string_view("abcdXabcd")) ql_code_byte(f.ctx, c, static_cast<uint8_t>(ch));
    ASSERT_EQ(f.ctx.mm_len, 4);  // expects 'X' = 0x58 = 0101 1000
    int32_t before[16][6];
    std::memcpy(before, f.ctx.mix_w, sizeof before);
    ql_code_byte(f.ctx, c, 0x5C);  // 0101 1100: agrees on bits 7..3, differs at bit 2
    for (int n = 7; n >= 3; --n) EXPECT_NE(f.ctx.mix_w[n + 8][3], before[n + 8][3]) << n;
    EXPECT_NE(f.ctx.mix_w[2 + 8][3], before[2 + 8][3]);  // the disagreeing bit still used the match set
    for (int n = 1; n >= 0; --n) {
        EXPECT_EQ(f.ctx.mix_w[n + 8][3], before[n + 8][3]) << n;
        EXPECT_NE(f.ctx.mix_w[n][3], before[n][3]) << n;
    }
    // mm_p slots: ml = 4 * 2 = 8, expected bits of 'X'
    EXPECT_NE(f.ctx.mm_p[8 + 1], 0x8000);
    EXPECT_NE(f.ctx.mm_p[8 + 0], 0x8000);
}

// The whole model a view reaches: tables and scalars.
template <class Obj>
bool same_model(const Obj &a, const ql_ctx &ca, const Obj &b, const ql_ctx &cb) {
    return std::memcmp(&a, &b, sizeof(Obj)) == 0 && ca.hist_len == cb.hist_len && ca.h4 == cb.h4 &&
           ca.mm_ptr == cb.mm_ptr && ca.mm_len == cb.mm_len && ca.c1 == cb.c1 && ca.c2 == cb.c2;
}

template <class Obj>
void lock_step(uint32_t seed) {
    lite_test::Rng rng(seed);
    std::vector<uint8_t> text;
    const std::string words[] = {"$GPGGA,", "123519,", "4807.038,N,", "N/A,", "  -12.5", "\n", "temp=", "x"};
    while (text.size() < 3000) {
        if (rng() % 5 == 0) {
            text.push_back(static_cast<uint8_t>(rng()));
        } else {
            const std::string &w = words[rng() % 8];
            text.insert(text.end(), w.begin(), w.end());
        }
    }
    Fresh<Obj> enc, dec, mod;
    std::vector<uint8_t> out(text.size() + 16);
    ql_coder e;
    ql_coder_init_encoder(e, out.data(), out.size());
    ql_coder m;
    ql_coder_init_model_only(m);
    for (uint8_t b : text) {
        ASSERT_EQ(ql_code_byte(enc.ctx, e, b), b);
        ASSERT_EQ(ql_code_byte(mod.ctx, m, b), b);
    }
    ql_coder_finish(e);
    ASSERT_EQ(e.overflow, 0);
    ql_coder d;
    ql_coder_init_decoder(d, out.data(), (e.out_bits + 7) / 8);
    for (std::size_t i = 0; i < text.size(); ++i) ASSERT_EQ(ql_code_byte(dec.ctx, d, -1), text[i]) << i;
    EXPECT_TRUE(same_model(*enc.obj, enc.ctx, *dec.obj, dec.ctx));
    EXPECT_TRUE(same_model(*enc.obj, enc.ctx, *mod.obj, mod.ctx));
    EXPECT_LT(e.out_bits, 8u * text.size());
}

TEST(CodeByte, EncoderDecoderAndModelOnlyRunInLockStep) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        lock_step<qxpk_lite_model>(seed);
        lock_step<qxpk_lite_model_16k>(seed);
        lock_step<qxpk_lite_model_8k>(seed);
    }
}

}  // namespace
