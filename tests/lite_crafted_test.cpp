// Crafted streams: decisions written by hand in the order the decoder reads them, to reach what
// valid streams never reach (the longest difference, wrap-around of values and of mixer weights)
// and the field coder's refusals.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace ql;
using namespace lite_test;

// A model with one template learned from `line`, and an encoder over a copy of the same model
// that writes decisions under the contexts of field 0 of that template.
struct Crafted {
    Fresh<qxpk_lite_model> enc, dec;
    ql_coder c;
    std::vector<uint8_t> out = std::vector<uint8_t>(512);
    uint32_t f = 0;

    explicit Crafted(const std::string &line) {
        for (Fresh<qxpk_lite_model> *m : {&enc, &dec}) {
            ql_coder mo;
            ql_coder_init_model_only(mo);
            ql_message(m->ctx, mo, 1, bytes(line), line.size(), nullptr);
        }
        f = hash_h(0) ^ (enc.ctx.tmpl[enc.ctx.tmpl_mru[0]].crc * 0x9E3779B1u);
        ql_coder_init_encoder(c, out.data(), out.size());
    }
    uint32_t keyed(uint32_t x, uint32_t salt) const { return hash_mix((x * 0x27D4EB2Du + 0x603D7C43u) ^ f ^ salt); }
    uint32_t fixed(uint32_t salt) const { return hash_mix(f ^ salt); }
    void put(uint32_t ctx_hash, int bit) { ql_rbit(enc.ctx, c, ctx_hash, bit); }
    void tree(uint32_t bits, uint32_t salt, uint32_t value) {
        uint32_t node = 1;
        for (uint32_t b = bits; b-- > 0;) {
            const int bit = static_cast<int>((value >> b) & 1u);
            put(keyed(node, salt), bit);
            node = node * 2u + static_cast<uint32_t>(bit);
        }
    }
    // Decodes one template line with the decoding model; returns ql_code_template_line's result.
    int decode(std::string &text) {
        ql_coder_finish(c);
        ql_coder d;
        ql_coder_init_decoder(d, out.data(), (c.out_bits + 7) / 8);
        uint8_t buf[128];
        ql_sink sink{buf, 0, sizeof buf, 0};
        const int r = ql_code_template_line(dec.ctx, d, 0, 0, nullptr, &sink);
        text.assign(buf, buf + sink.len);
        return r;
    }
    const ql_slot &slot() const { return dec.ctx.tmpl[dec.ctx.tmpl_mru[0]].slot[0]; }
};

// Q = 63 reads 62 mantissa bits, and the value is formed modulo 2^64.
TEST(Crafted, LongestDifferenceWrapsModulo2To64) {
    Crafted k("v=5");
    k.put(k.keyed(0, 0x306A93B7u), 0);  // a number
    k.put(k.keyed(0, 0x834D572Au), 1);  // same decimals (0)
    k.put(k.fixed(0x381F0F99u), 0);     // not exact
    k.put(k.fixed(0x7AE85E4Cu), 0);     // positive difference
    for (uint32_t j = 0; j <= 61; ++j) k.put(k.keyed(j, 0xDD87D044u), 1);  // Q = 63, no closing 0
    for (uint32_t l = 62; l-- > 0;) {                                      // 62 mantissa bits, all 1
        const uint32_t h = l == 61 ? k.keyed(63, 0xA03A7E79u) : l == 60 ? k.keyed(63, 0x62ED2CAEu) : 0xC7DA78B1u;
        k.put(h, 1);
    }
    k.put(k.fixed(0x18BFE215u), 0);  // keep the learned spacing
    std::string text;
    ASSERT_EQ(k.decode(text), 1);
    // pred 5 + (2^63 - 1) = 2^63 + 4, read as two's complement.
    EXPECT_EQ(k.slot().last, INT64_MIN + 4);
    EXPECT_EQ(k.slot().prev, 5);
    EXPECT_EQ(text, "v=-9223372036854775804");
}

TEST(Crafted, MarkerIndexAbove14Fails) {
    Crafted k("v=5");
    k.put(k.keyed(0, 0x306A93B7u), 1);
    k.tree(4, 0xF31D41ECu, 15);
    std::string text;
    EXPECT_EQ(k.decode(text), 0);
}

TEST(Crafted, MarkerIndex14Decodes) {
    Crafted k("v=5");
    k.put(k.keyed(0, 0x306A93B7u), 1);
    k.tree(4, 0xF31D41ECu, 14);
    k.put(k.fixed(0x18BFE215u), 0);
    std::string text;
    EXPECT_EQ(k.decode(text), 1);
    EXPECT_EQ(text, "v=?");
}

TEST(Crafted, FormatOutOfRangeFails) {
    {
        Crafted k("v=5");  // known format: new decimals 18
        k.put(k.keyed(0, 0x306A93B7u), 0);
        k.put(k.keyed(0, 0x834D572Au), 0);
        k.tree(5, 0x4600055Fu, 18);
        std::string text;
        EXPECT_EQ(k.decode(text), 0);
    }
    {
        Crafted k("v=N/A");  // first format: zero width 19
        k.put(k.keyed(1, 0x306A93B7u), 0);
        k.tree(5, 0xB5CFF021u, 2);
        k.tree(5, 0x3B354C8Bu, 19);
        std::string text;
        EXPECT_EQ(k.decode(text), 0);
    }
}

TEST(Crafted, RescaleBeyondTheBoundFails) {
    Crafted k("v=900000000000000000");  // 9e17: times 10 passes 10^18
    k.put(k.keyed(0, 0x306A93B7u), 0);
    k.put(k.keyed(0, 0x834D572Au), 0);
    k.tree(5, 0x4600055Fu, 1);
    std::string text;
    EXPECT_EQ(k.decode(text), 0);
}

TEST(Crafted, ValueNotAMultipleOfUnitFails) {
    Crafted k("v=1.25");  // scale 2; one decimal now: unit 10
    k.put(k.keyed(0, 0x306A93B7u), 0);
    k.put(k.keyed(2, 0x834D572Au), 0);
    k.tree(5, 0x4600055Fu, 1);
    k.put(k.fixed(0x381F0F99u), 1);  // exact: 125 is not a multiple of 10
    std::string text;
    EXPECT_EQ(k.decode(text), 0);
}

TEST(Crafted, WidthShorterThanTheFieldFails) {
    Crafted k("v=5");
    k.put(k.keyed(0, 0x306A93B7u), 0);
    k.put(k.keyed(0, 0x834D572Au), 1);
    k.put(k.fixed(0x381F0F99u), 0);
    k.put(k.fixed(0x7AE85E4Cu), 0);
    k.put(k.keyed(0, 0xDD87D044u), 1);  // Q = 4: difference 8..15
    k.put(k.keyed(1, 0xDD87D044u), 1);
    k.put(k.keyed(2, 0xDD87D044u), 1);
    k.put(k.keyed(3, 0xDD87D044u), 0);
    k.put(k.keyed(4, 0xA03A7E79u), 0);
    k.put(k.keyed(4, 0x62ED2CAEu), 0);
    k.put(0xC7DA78B1u, 0);              // 8: value 13, two characters against width 1
    k.put(k.fixed(0x18BFE215u), 1);     // pad to the learned width: shorter than the text
    std::string text;
    EXPECT_EQ(k.decode(text), 0);
}

// Mixer weights wrap modulo 2^32 (checked by the sanitizer build for overflow).
TEST(Crafted, MixerWeightsWrapModulo2To32) {
    Fresh<qxpk_lite_model_8k> f;
    const uint32_t i1 = hash_mix(hash_h(1) ^ 0x381F0F99u) & f.ctx.hash_mask;  // ch 1, c1 0
    f.ctx.o0_p[1] = 0xFFFF;  // s0 = 1984
    f.ctx.o1_p[i1] = 0;      // s1 = -2047
    f.ctx.mix_w[7][0] = INT32_MAX - 100;
    f.ctx.mix_w[7][1] = INT32_MAX;
    ql_coder c;
    ql_coder_init_model_only(c);
    ql_code_byte(f.ctx, c, 0x80);  // first bit 1 against p = 1: err 4094
    EXPECT_EQ(f.ctx.mix_w[7][0], INT32_MIN + 7831);  // + (1984 * 4094) >> 10 = 7932, wrapped
    EXPECT_EQ(f.ctx.mix_w[7][1], INT32_MAX - 8185);
}

}  // namespace
