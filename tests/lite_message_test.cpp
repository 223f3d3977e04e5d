// Message coder: line splitting, the literal/template choice, learning rules, the
// decoder's failures, and lock-step of encoder, decoder and model-only runs over whole messages.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace ql;
using namespace lite_test;

// Encodes text on a fresh 8k/16k/full model and decodes it on another; returns the decoded text
// and whether the models ended identical.
template <class Obj>
struct MsgRun {
    // Three fresh contexts of the same profile: one encodes, one decodes, and one runs the model
    // with no output. Lock-step holds only if all three end identical.
    Fresh<Obj> enc, dec, mod;
    std::vector<uint8_t> coded;
    std::vector<uint8_t> decoded;
    int dec_result = -1;
    // Runs the encode, model-only and decode passes in turn. cap_extra enlarges the decoder's sink
    // beyond the text length.
    explicit MsgRun(const std::string &text, uint64_t cap_extra = 0) {
        // 64 spare bytes cover coding that grows the text, such as a literal short line.
        coded.assign(text.size() + 64, 0);
        ql_coder e;
        ql_coder_init_encoder(e, coded.data(), coded.size());
        // Direction 1 encodes from the given text with no sink. A result of 1 means the whole
        // message was coded.
        EXPECT_EQ(ql_message(enc.ctx, e, 1, bytes(text), text.size(), nullptr), 1);
        ql_coder_finish(e);
        // Trims to whole bytes by rounding up, so 13 written bits keep 2 bytes.
        coded.resize((e.out_bits + 7) / 8);
        ql_coder m;
        // A model-only coder writes no bits but must update the model exactly as the encoder does.
        ql_coder_init_model_only(m);
        ql_message(mod.ctx, m, 1, bytes(text), text.size(), nullptr);
        ql_coder d;
        ql_coder_init_decoder(d, coded.data(), coded.size());
        decoded.assign(text.size() + cap_extra, 0);
        // The sink starts empty with capacity decoded.size() and no overflow. The decoder raises
        // overflow if the text would not fit.
        ql_sink sink{decoded.data(), 0, decoded.size(), 0};
        // Direction 0 decodes into the sink. The return value is 1 on success and 0 on failure.
        dec_result = ql_message(dec.ctx, d, 0, nullptr, 0, &sink);
        // Keeps only the bytes the decoder wrote.
        decoded.resize(sink.len);
    }
    // Compares the object bytes, which also hold the template records, and the context scalars
    // kept outside the object: history length, hash, match state, template count, line-hit flag
    // and the last two bytes.
    bool same_models() const {
        auto same = [](const Fresh<Obj> &a, const Fresh<Obj> &b) {
            return std::memcmp(a.obj.get(), b.obj.get(), sizeof(Obj)) == 0 && a.ctx.hist_len == b.ctx.hist_len &&
                   a.ctx.h4 == b.ctx.h4 && a.ctx.mm_ptr == b.ctx.mm_ptr && a.ctx.mm_len == b.ctx.mm_len &&
                   a.ctx.tmpl_count == b.ctx.tmpl_count && a.ctx.line_hit == b.ctx.line_hit &&
                   a.ctx.c1 == b.ctx.c1 && a.ctx.c2 == b.ctx.c2;
        };
        // Template records live in the object, the count and recency in it too.
        return same(enc, dec) && same(enc, mod);
    }
};

// An empty message still codes one line, so the history gains only its line break.
TEST(Message, EmptyTextIsOneEmptyLine) {
    MsgRun<qxpk_lite_model_8k> r("");
    EXPECT_EQ(r.dec_result, 1);
    EXPECT_TRUE(r.decoded.empty());
    EXPECT_EQ(r.enc.ctx.hist_len, 1u);  // the line break
    EXPECT_EQ(r.enc.ctx.c1, 0x0A);
    EXPECT_EQ(r.enc.ctx.line_hit, 1);
    EXPECT_TRUE(r.same_models());
}

// The decoder must rebuild the text exactly, including whether it ends with a line break and any
// empty lines.
TEST(Message, FinalLineBreakIsKept) {
    for (const std::string text : {"A", "A\n", "\n", "\n\n", "x=1\nx=2\n", "x=1\n\nx=2"}) {
        MsgRun<qxpk_lite_model> r(text);
        EXPECT_EQ(r.dec_result, 1) << text;
        EXPECT_EQ(str(r.decoded), text);
        EXPECT_TRUE(r.same_models()) << text;
    }
}

// The first line is coded literally and learned as a template, so the second is coded through it
// and line_hit ends at 0.
TEST(Message, TwoIdenticalLinesLearnThenUseATemplate) {
    MsgRun<qxpk_lite_model_8k> r("T=12.5C,-3,N/A\nT=12.5C,-3,N/A");
    EXPECT_EQ(r.enc.ctx.tmpl_count, 1);
    EXPECT_EQ(r.enc.ctx.line_hit, 0);  // the second line was a template line
    EXPECT_EQ(str(r.decoded), "T=12.5C,-3,N/A\nT=12.5C,-3,N/A");
    EXPECT_TRUE(r.same_models());
}

// Each line is sent twice. Because none may become a template, the second copy is also literal,
// which shows as line_hit 1 and tmpl_count 0.
TEST(Message, LongAndCrowdedLinesAreLiteralAndNotLearned) {
    std::string many;
    for (int k = 0; k < 25; ++k) many += std::to_string(k) + ";";  // 25 numbers: too many fields
    std::string wide = "a" + std::string(170, '_') + "1";          // fixed text above 160 bytes
    std::string long_line;
    for (int k = 0; long_line.size() < 300; ++k) long_line += std::to_string(k) + ",";
    for (const std::string &line : {many, wide, long_line}) {
        MsgRun<qxpk_lite_model> r(line + "\n" + line);
        EXPECT_EQ(r.enc.ctx.tmpl_count, 0) << line;
        EXPECT_EQ(r.enc.ctx.line_hit, 1) << line;
        EXPECT_EQ(str(r.decoded), line + "\n" + line);
        EXPECT_TRUE(r.same_models());
    }
    // 161 bytes whose final digit is a number field, leaving 160 fixed bytes. That is at the
    // limit, so a single line is learned.
    std::string ok_wide = "a" + std::string(159, '_') + "1";  // 160 bytes of fixed text: learned
    MsgRun<qxpk_lite_model> r(ok_wide);
    EXPECT_EQ(r.enc.ctx.tmpl_count, 1);
}

// One line of 65535 bytes, letters cycling through 23 values, must still decode on the smallest
// profile.
TEST(Message, VeryLongLineDecodes) {
    std::string line;
    while (line.size() < 65535) line += static_cast<char>('a' + line.size() % 23);
    line.resize(65535);
    MsgRun<qxpk_lite_model_8k> r(line);
    EXPECT_EQ(r.dec_result, 1);
    EXPECT_EQ(str(r.decoded), line);
}

// x=+5 does not fit the template learned from x=5 because of its plus sign, so a second template
// is learned and x=+6 then uses it.
TEST(Message, PlusSignMismatchLearnsASecondTemplate) {
    MsgRun<qxpk_lite_model> r("x=5\nx=+5\nx=+6");
    EXPECT_EQ(r.enc.ctx.tmpl_count, 2);
    EXPECT_EQ(r.enc.ctx.line_hit, 0);
    EXPECT_EQ(str(r.decoded), "x=5\nx=+5\nx=+6");
    EXPECT_TRUE(r.same_models());
}

// Encodes one zero at the literal decision, which selects a template, on a model that has none.
// The decoder must return 0 instead of reading from a missing template.
TEST(Message, FirstLiteralDecisionZeroWithoutTemplatesFails) {
    Fresh<qxpk_lite_model_8k> a, b;
    uint8_t out[16] = {};
    ql_coder e;
    ql_coder_init_encoder(e, out, sizeof out);
    ql_rbit(a.ctx, e, literal_ctx(0), 0);
    ql_coder_finish(e);
    ql_coder d;
    ql_coder_init_decoder(d, out, (e.out_bits + 7) / 8);
    uint8_t buf[16];
    ql_sink sink{buf, 0, sizeof buf, 0};
    EXPECT_EQ(ql_message(b.ctx, d, 0, nullptr, 0, &sink), 0);
}

// Encodes three short lines once, then decodes them into every capacity from 0 up to one byte
// short. Each attempt must fail, raise overflow and keep len within capacity.
TEST(Message, DecoderFailsWhenTheSinkIsTooSmall) {
    const std::string text = "abc,1\nabc,2\nabc,3";
    Fresh<qxpk_lite_model> a;
    std::vector<uint8_t> out(64);
    ql_coder e;
    ql_coder_init_encoder(e, out.data(), out.size());
    ql_message(a.ctx, e, 1, bytes(text), text.size(), nullptr);
    ql_coder_finish(e);
    for (uint64_t cap = 0; cap < text.size(); ++cap) {
        Fresh<qxpk_lite_model> b;
        ql_coder d;
        ql_coder_init_decoder(d, out.data(), (e.out_bits + 7) / 8);
        // The buffer is one byte larger than the capacity handed to the sink, so even a capacity
        // of 0 has a valid pointer.
        std::vector<uint8_t> buf(cap + 1);
        ql_sink sink{buf.data(), 0, cap, 0};
        EXPECT_EQ(ql_message(b.ctx, d, 0, nullptr, 0, &sink), 0) << cap;
        EXPECT_EQ(sink.overflow, 1) << cap;
        EXPECT_LE(sink.len, cap);
    }
}

// 20 messages of 1 to 30 lines drawn from six line shapes, each run through all three profiles.
// The decoded text and all three models of each profile must match.
TEST(Message, LockStepOverGeneratedTelemetry) {
    Rng rng(99);
    for (int n = 0; n < 20; ++n) {
        std::string text;
        const int lines = 1 + static_cast<int>(rng() % 30);
        for (int k = 0; k < lines; ++k) {
            switch (rng() % 6) {
                case 0: text += "$GPGGA,12" + std::to_string(3500 + k) + ",4807.0" + std::to_string(rng() % 90) + ",N"; break;
                case 1: text += "T=" + std::to_string(static_cast<int>(rng() % 400) - 200) + "." + std::to_string(rng() % 100) + "C"; break;
                case 2: text += "x  " + std::to_string(rng() % 1000) + " N/A " + std::to_string(rng() % 5); break;
                case 3: text += "ctd,+" + std::to_string(rng() % 7) + ",-0.0,007," + std::to_string(rng()); break;
                case 4: text += "free text without numbers"; break;
                default: text += std::to_string(rng() % 3) + "," + std::to_string(rng() % 3); break;
            }
            // Every line but the last gets a line break. The last gets one half the time, so both
            // endings are exercised.
            if (k + 1 < lines || rng() % 2 != 0) text += "\n";
        }
        MsgRun<qxpk_lite_model> f(text);
        MsgRun<qxpk_lite_model_16k> g(text);
        MsgRun<qxpk_lite_model_8k> h(text);
        ASSERT_EQ(str(f.decoded), text);
        ASSERT_EQ(str(g.decoded), text);
        ASSERT_EQ(str(h.decoded), text);
        ASSERT_TRUE(f.same_models() && g.same_models() && h.same_models()) << text;
    }
}

}  // namespace
