// Line templates and field coder: learning, the find rules, predictions and
// statistics, rescaling, markers, width, recency and eviction, the decisions of a difference,
// and the fields learned from a marker.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace ql;
using namespace lite_test;

template <class Obj>
void feed(Fresh<Obj> &f, const std::string &text) {
    ql_coder c;
    ql_coder_init_model_only(c);
    ql_message(f.ctx, c, 1, bytes(text), text.size(), nullptr);
}

template <class Obj>
const ql_tmpl &front(const Fresh<Obj> &f) {
    return f.ctx.tmpl[f.ctx.tmpl_mru[0]];
}

// Round trip through compress/decompress of the full profile (no sample).
std::string round_trip(const std::string &text) {
    Primed<Full> m;
    std::vector<uint8_t> s, back;
    if (m.compress(vec(text), s) <= 0) return "<compress failed>";
    if (m.decompress(s, back, text.size()) != static_cast<int32_t>(text.size())) return "<decompress failed>";
    return str(back);
}

TEST(Templates, LearnedRecord) {
    Fresh<qxpk_lite_model> f;
    feed(f, "T=  12.5C,N/A,+7,-0,x");
    ASSERT_EQ(f.ctx.tmpl_count, 1);
    const ql_tmpl &t = front(f);
    EXPECT_EQ(t.ntok, 4);
    EXPECT_EQ(std::string(t.text, t.text + t.text_used), "T=C,,,,x");
    EXPECT_EQ(t.tail_off, 6);
    EXPECT_EQ(t.tail_len, 2);
    const uint8_t layout[] = {'T', '=', 0xFF, 'C', ',', 0xFF, ',', 0xFF, ',', 0xFF, ',', 'x'};
    EXPECT_EQ(t.crc, qxpk_lite_crc32(0, layout, sizeof layout));
    EXPECT_EQ(t.slot[0].last, 125);
    EXPECT_EQ(t.slot[0].spaces, 2);
    EXPECT_EQ(t.slot[0].width, 6);
    EXPECT_EQ(t.slot[0].flags, 7);
    EXPECT_EQ(t.slot[0].scale, 1);
    // A marker field keeps fix_off, fix_len, spaces and width; the rest is zero.
    EXPECT_EQ(t.slot[1].mark_hist, 1u);
    EXPECT_EQ(t.slot[1].flags, 0);
    EXPECT_EQ(t.slot[1].fix_off, 2);
    EXPECT_EQ(t.slot[1].fix_len, 2);
    EXPECT_EQ(t.slot[1].width, 3);
    EXPECT_EQ(t.slot[2].flags, 23);  // "+" style
    EXPECT_EQ(t.slot[3].flags, 5);   // negative zero: sign style unknown
}

TEST(Templates, TenTwentyThirty) {
    Fresh<qxpk_lite_model> f;
    feed(f, "v=10");
    const ql_slot &s = front(f).slot[0];
    feed(f, "v=20");
    EXPECT_EQ(s.err_last, 64u);  // predicted from last: difference 10, 16 * bitlen(10)
    EXPECT_EQ(s.err_lin, 0u);
    EXPECT_EQ(s.flags & 12, 12);
    feed(f, "v=30");
    EXPECT_EQ(s.err_lin, 0u);         // 2 * 20 - 10 = 30 predicted exactly
    EXPECT_EQ(s.err_last, 56u + 64u);
    EXPECT_EQ(s.last, 30);
    EXPECT_EQ(s.prev, 20);
    EXPECT_EQ(round_trip("v=10\nv=20\nv=30\nv=40\nv=45"), "v=10\nv=20\nv=30\nv=40\nv=45");
}

TEST(Templates, RescaleAndUnit) {
    Fresh<qxpk_lite_model> f;
    feed(f, "a,11.4\na,11.42");
    const ql_slot &s = front(f).slot[1 - 1];
    EXPECT_EQ(s.scale, 2);
    EXPECT_EQ(s.decimals, 2);
    EXPECT_EQ(s.last, 1142);
    EXPECT_EQ(s.prev, 1140);
    feed(f, "a,11.4");
    EXPECT_EQ(s.scale, 2);  // stays; unit 10
    EXPECT_EQ(s.decimals, 1);
    EXPECT_EQ(s.last, 1140);
    EXPECT_EQ(round_trip("a,11.4\na,11.42\na,11.4\na,11.400\na,-3"), "a,11.4\na,11.42\na,11.4\na,11.400\na,-3");
}

TEST(Templates, MarkerInANumericField) {
    Fresh<qxpk_lite_model> f;
    feed(f, "x,5\nx,N/A");
    const ql_slot &s = front(f).slot[0];
    EXPECT_EQ(s.mark_hist, 1u);
    EXPECT_EQ(s.last, 5);
    EXPECT_EQ(f.ctx.tmpl_count, 1);
    EXPECT_EQ(f.ctx.line_hit, 0);
    EXPECT_EQ(round_trip("x,5\nx,N/A\nx,6\nx,---\nx,?"), "x,5\nx,N/A\nx,6\nx,---\nx,?");
}

TEST(Templates, MarkerFieldCodesItsFormat) {
    // A field learned from a marker accepts any number; its format is coded.
    Fresh<qxpk_lite_model> f;
    feed(f, "a,N/A,b");
    ql_tokens t{};
    const std::string line = "a,007,b";
    ASSERT_EQ(ql_tokenize(bytes(line), line.size(), t), 1);
    EXPECT_EQ(ql_find_template(f.ctx, bytes(line), t), 0);
    Primed<Full> m;
    std::vector<uint8_t> s;
    ASSERT_EQ(m.compress(vec("a,N/A,b\na,007,b"), s), 17);
    EXPECT_EQ(tohex(s), "e00f6cad6cfd4f69c8cf16eb685e8f0fa6");
    feed(f, "a,007,b");
    EXPECT_EQ(front(f).slot[0].zero_width, 3);
    EXPECT_EQ(front(f).slot[0].flags & 1, 1);
}

TEST(Templates, FindRules) {
    Fresh<qxpk_lite_model> f;
    feed(f, "x,007,+5");
    auto find = [&](const std::string &line) {
        ql_tokens t{};
        if (ql_tokenize(bytes(line), line.size(), t) == 0) return -2;
        return ql_find_template(f.ctx, bytes(line), t);
    };
    EXPECT_EQ(find("x,007,+5"), 0);
    EXPECT_EQ(find("x,123,+5"), 0);   // no leading zero, enough digits
    EXPECT_EQ(find("x,12,+5"), -1);   // two digits cannot show width 3
    EXPECT_EQ(find("x,0012,+5"), -1); // another zero width
    EXPECT_EQ(find("x,007,5"), -1);   // sign style known: "+"
    EXPECT_EQ(find("x,007,-5"), 0);   // negative values never show "+"
    EXPECT_EQ(find("y,007,+5"), -1);  // fixed text differs
    EXPECT_EQ(find("x,007,+5,"), -1); // tail differs
    EXPECT_EQ(find("x,  007,+5"), -1); // neither width nor spaces agree
}

TEST(Templates, RightAlignedColumn) {
    Fresh<qxpk_lite_model> f;
    feed(f, "x   12.5");
    EXPECT_EQ(front(f).slot[0].spaces, 3);
    EXPECT_EQ(front(f).slot[0].width, 7);
    ql_tokens t{};
    const std::string line = "x  123.5";
    ASSERT_EQ(ql_tokenize(bytes(line), line.size(), t), 1);
    EXPECT_EQ(ql_find_template(f.ctx, bytes(line), t), 0);
    EXPECT_EQ(round_trip("x   12.5\nx  123.5\nx 1234.5\nx   -1.5"), "x   12.5\nx  123.5\nx 1234.5\nx   -1.5");
}

template <class Obj>
void eviction(int max) {
    Fresh<Obj> g;  // max + 1 layouts that differ in their fixed text
    std::string names = "ABCDEFGHIJ";
    for (int k = 0; k <= max; ++k) feed(g, std::string(1, names[static_cast<std::size_t>(k)]) + "=1");
    EXPECT_EQ(g.ctx.tmpl_count, max);
    bool has_first = false;
    bool has_last = false;
    for (int k = 0; k < max; ++k) {
        const ql_tmpl &t = g.ctx.tmpl[k];
        has_first = has_first || t.text[0] == 'A';
        has_last = has_last || t.text[0] == names[static_cast<std::size_t>(max)];
    }
    EXPECT_FALSE(has_first);
    EXPECT_TRUE(has_last);
    EXPECT_EQ(g.ctx.tmpl[g.ctx.tmpl_mru[0]].text[0], names[static_cast<std::size_t>(max)]);
}

TEST(Templates, EvictsTheLeastRecentlyUsed) {
    eviction<qxpk_lite_model>(8);
    eviction<qxpk_lite_model_16k>(3);
    eviction<qxpk_lite_model_8k>(2);
    // Using a template moves it to the front, so it survives the next learning.
    Fresh<qxpk_lite_model_8k> f;
    feed(f, "A=1\nB=1\nA=2\nC=1");
    bool has_a = false;
    for (int k = 0; k < 2; ++k) has_a = has_a || f.ctx.tmpl[k].text[0] == 'A';
    EXPECT_TRUE(has_a);
}

// Counts of the decision contexts of field 0 of template T after coding one more line.
struct DiffProbe {
    Fresh<qxpk_lite_model> f;
    uint32_t fh = 0;
    explicit DiffProbe(const std::string &learn) {
        feed(f, learn);
        fh = hash_h(0) ^ (front(f).crc * 0x9E3779B1u);
    }
    uint32_t keyed(uint32_t x, uint32_t salt) const {
        return hash_mix((x * 0x27D4EB2Du + 0x603D7C43u) ^ fh ^ salt) & f.ctx.rbit_mask;
    }
    uint8_t count(uint32_t idx) const { return f.ctx.rbit_n[idx]; }
    uint16_t p(uint32_t idx) const { return f.ctx.rbit_p[idx]; }
};

TEST(Templates, DifferenceOfOneAndOfFive) {
    {
        DiffProbe d("v=10");
        feed(d.f, "v=11");
        EXPECT_EQ(d.count(d.keyed(0, 0xDD87D044u)), 1);  // one length step, bit 0
        EXPECT_LT(d.p(d.keyed(0, 0xDD87D044u)), 0x8000);
        EXPECT_EQ(d.count(d.keyed(1, 0xDD87D044u)), 0);
        EXPECT_EQ(d.count(d.keyed(1, 0xA03A7E79u)), 0);  // no mantissa bits
    }
    {
        DiffProbe d("v=10");
        feed(d.f, "v=15");
        for (uint32_t j = 0; j < 3; ++j) EXPECT_EQ(d.count(d.keyed(j, 0xDD87D044u)), 1) << j;
        EXPECT_GT(d.p(d.keyed(0, 0xDD87D044u)), 0x8000);  // 1, 1, 0
        EXPECT_GT(d.p(d.keyed(1, 0xDD87D044u)), 0x8000);
        EXPECT_LT(d.p(d.keyed(2, 0xDD87D044u)), 0x8000);
        EXPECT_EQ(d.count(d.keyed(3, 0xDD87D044u)), 0);
        EXPECT_LT(d.p(d.keyed(3, 0xA03A7E79u)), 0x8000);  // top mantissa bit 0
        EXPECT_GT(d.p(d.keyed(3, 0x62ED2CAEu)), 0x8000);  // second mantissa bit 1
    }
}

TEST(Templates, ChoiceDecisions) {
    Fresh<qxpk_lite_model> f;
    feed(f, "A=1\nB=1\nC=1");  // recency: C, B, A
    auto ctx_j = [&](uint32_t j) { return hash_mix(hash_h(j) ^ 0xE247D993u) & f.ctx.rbit_mask; };
    feed(f, "A=1");  // position 2: bits 1, 1
    EXPECT_EQ(f.ctx.rbit_n[ctx_j(0)], 1);
    EXPECT_EQ(f.ctx.rbit_n[ctx_j(1)], 1);
    EXPECT_GT(f.ctx.rbit_p[ctx_j(1)], 0x8000);
    feed(f, "A=1");  // position 0: a single 0
    EXPECT_EQ(f.ctx.rbit_n[ctx_j(0)], 2);
    EXPECT_EQ(f.ctx.rbit_n[ctx_j(1)], 1);
    Fresh<qxpk_lite_model> one;
    feed(one, "A=1\nA=2");  // one template: nothing coded for the choice
    EXPECT_EQ(one.ctx.rbit_n[hash_mix(hash_h(0) ^ 0xE247D993u) & one.ctx.rbit_mask], 0);
}

TEST(Templates, NegativeZeroAndPlus) {
    DiffProbe d("z=N/A");
    feed(d.f, "z=-0");
    const uint32_t nz = hash_mix(d.fh ^ 0xA0A7D4B6u) & d.f.ctx.rbit_mask;
    EXPECT_GT(d.p(nz), 0x8000);
    DiffProbe e("z=N/A");
    feed(e.f, "z=+0");
    const uint32_t nz2 = hash_mix(e.fh ^ 0xA0A7D4B6u) & e.f.ctx.rbit_mask;
    const uint32_t pl = hash_mix(e.fh ^ 0x9DDA8683u) & e.f.ctx.rbit_mask;
    EXPECT_LT(e.p(nz2), 0x8000);
    EXPECT_GT(e.p(pl), 0x8000);
    EXPECT_EQ(front(e.f).slot[0].flags & 18, 18);
    EXPECT_EQ(round_trip("z=N/A\nz=-0\nz=+0\nz=+0.0\nz=-0.00\nz=+3"), "z=N/A\nz=-0\nz=+0\nz=+0.0\nz=-0.00\nz=+3");
}

}  // namespace
