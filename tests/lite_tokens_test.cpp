// Line tokenizer and number rendering: the worked examples, the separators and
// markers, and the property that ql_emit_number writes every number token back exactly.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace ql;
using lite_test::bytes;

// Expected values for one token. The gap, then the spaces, then the text, laid end to end,
// reproduce the line from the token's gap_off onward. kind is 255 for a number, or the marker's
// index in kMarkers.
struct Tok {
    std::string text;  // the token's own text
    std::string gap;   // fixed text before it, without the spaces
    // Count of spaces between the gap and the text; the case "a  -0012.50 b" expects 2.
    int spaces;
    int kind;
};

// One line with the result ql_tokenize must return, its tokens in order, and the tail, the text
// after the last token. When the result is 0 the cases expect no tokens and the whole line as
// tail.
struct TokCase {
    std::string line;
    int result;
    std::vector<Tok> toks;
    std::string tail;
};

// Width covers the spaces and the text but not the gap. For "a  -0012.50 b", gap_off 0 plus
// gap_len 1 plus 2 spaces gives start 3, and width 10 minus 2 spaces leaves the 8 characters of
// "-0012.50".
std::string token_text(const std::string &line, const ql_token &t) {
    const std::size_t start = static_cast<std::size_t>(t.gap_off) + t.gap_len + t.spaces;
    return line.substr(start, static_cast<std::size_t>(t.width) - t.spaces);
}

// The cases pin down several rules. A point with no digit after it stays in the tail ("12." gives
// "12" then "."), and a '-' right after a number starts a new signed number ("5-3"). Of a doubled
// minus, the first goes to the gap. A marker glued to a letter refuses the line ("xN/A"), and a
// 19-digit integer refuses the line while 18 digits pass.
TEST(Tokenize, Examples) {
    const TokCase cases[] = {
        {"T=12.5C", 1, {{"12.5", "T=", 0, 255}}, "C"},
        {"12.", 1, {{"12", "", 0, 255}}, "."},
        {"12.a", 1, {{"12", "", 0, 255}}, ".a"},
        {"5-3", 1, {{"5", "", 0, 255}, {"-3", "", 0, 255}}, ""},
        {"--5", 1, {{"-5", "-", 0, 255}}, ""},
        {"x N/A,", 1, {{"N/A", "x", 1, 3}}, ","},
        {"xN/A", 0, {}, "xN/A"},
        {"NA ", 1, {{"NA", "", 0, 12}}, " "},
        {"1234567890123456789", 0, {}, "1234567890123456789"},
        {"123456789012345678", 1, {{"123456789012345678", "", 0, 255}}, ""},
        {"1234567890.123456789,7", 1, {{"7", "1234567890.123456789,", 0, 255}}, ""},
        {"a  -0012.50 b", 1, {{"-0012.50", "a", 2, 255}}, " b"},
        {"***,---,MMM,N/A,NaN,nan,NAN,null,None,**,--,MM,NA,*,?", 1, {}, ""},
        {" +7", 1, {{"+7", "", 1, 255}}, ""},
        {"v=-0.0;", 1, {{"-0.0", "v=", 0, 255}}, ";"},
        {"$GPGGA,123519,4807.038,N", 1, {{"123519", "$GPGGA,", 0, 255}, {"4807.038", ",", 0, 255}}, ",N"},
    };
    for (const TokCase &c : cases) {
        ql_tokens t{};
        const int r = ql_tokenize(bytes(c.line), c.line.size(), t);
        EXPECT_EQ(r, c.result) << c.line;
        // The marker line's expected token list is left empty; instead each of the 15 tokens must
        // have kind equal to its position and text equal to that entry of kMarkers.
        if (c.line.rfind("***", 0) == 0) {  // every marker, in index order
            ASSERT_EQ(t.count, 15) << c.line;
            for (int k = 0; k < 15; ++k) {
                EXPECT_EQ(t.tok[k].kind, k);
                EXPECT_EQ(token_text(c.line, t.tok[k]), kMarkers[k]);
            }
            continue;
        }
        // ASSERT ends this test on a count mismatch, so the loop below never indexes t.tok past
        // what was filled.
        ASSERT_EQ(t.count, static_cast<int32_t>(c.toks.size())) << c.line;
        for (std::size_t k = 0; k < c.toks.size(); ++k) {
            const ql_token &tk = t.tok[k];
            EXPECT_EQ(token_text(c.line, tk), c.toks[k].text) << c.line << " #" << k;
            EXPECT_EQ(c.line.substr(tk.gap_off, tk.gap_len), c.toks[k].gap) << c.line << " #" << k;
            EXPECT_EQ(tk.spaces, c.toks[k].spaces) << c.line << " #" << k;
            EXPECT_EQ(tk.kind, c.toks[k].kind) << c.line << " #" << k;
        }
        EXPECT_EQ(c.line.substr(t.tail_off, t.tail_len), c.tail) << c.line;
    }
}

// value holds all digits as one integer and decimals places the point, so "-0012.50" is -1250 with
// 2 decimals. zero_width counts leading-zero padding: 4 for "-0012.50" and 3 for "007", but 0 for
// "0.5" and "-0", where the lone zero is not padding. neg_zero keeps the sign that a value of 0
// cannot.
TEST(Tokenize, FieldsOfANumber) {
    struct Case { std::string text; int64_t value; int decimals, int_digits, zero_width, plus, neg_zero; };
    const Case cases[] = {{"-0012.50", -1250, 2, 4, 4, 0, 0}, {"0.5", 5, 1, 1, 0, 0, 0},
                          {"+7", 7, 0, 1, 0, 1, 0},          {"-0.0", 0, 1, 1, 0, 0, 1},
                          {"007", 7, 0, 3, 3, 0, 0},         {"-0", 0, 0, 1, 0, 0, 1}};
    for (const Case &c : cases) {
        ql_tokens t{};
        ASSERT_EQ(ql_tokenize(bytes(c.text), c.text.size(), t), 1) << c.text;
        const ql_token &k = t.tok[0];
        EXPECT_EQ(k.value, c.value) << c.text;
        EXPECT_EQ(k.decimals, c.decimals) << c.text;
        EXPECT_EQ(k.int_digits, c.int_digits) << c.text;
        EXPECT_EQ(k.zero_width, c.zero_width) << c.text;
        EXPECT_EQ(k.plus, c.plus) << c.text;
        EXPECT_EQ(k.neg_zero, c.neg_zero) << c.text;
        EXPECT_EQ(k.kind, 255) << c.text;
    }
}

// An empty line returns 0 with the tail cleared. A 256-byte line is refused before any field is
// written. A line holds at most 24 tokens, so the 25th number refuses the whole line.
TEST(Tokenize, EmptyLongAndCrowdedLines) {
    ql_tokens t{};
    t.tail_off = 9;
    EXPECT_EQ(ql_tokenize(bytes(""), 0, t), 0);
    EXPECT_EQ(t.tail_off, 0);
    EXPECT_EQ(t.tail_len, 0);

    const std::string long_line(256, '1');
    t.tail_off = 77;
    EXPECT_EQ(ql_tokenize(bytes(long_line), long_line.size(), t), 0);
    EXPECT_EQ(t.tail_off, 77);  // refused at once, untouched

    std::string line;
    for (int k = 0; k < 24; ++k) line += std::to_string(k) + ",";
    EXPECT_EQ(ql_tokenize(bytes(line), line.size(), t), 1);
    EXPECT_EQ(t.count, 24);
    line += "24";
    EXPECT_EQ(ql_tokenize(bytes(line), line.size(), t), 0);  // the 25th number fails the line

    const std::string spaced = "a   1   2";  // spaces after a token belong to the next gap
    ASSERT_EQ(ql_tokenize(bytes(spaced), spaced.size(), t), 1);
    EXPECT_EQ(t.tok[1].gap_len, 0);
    EXPECT_EQ(t.tok[1].spaces, 3);
    EXPECT_EQ(t.tok[0].gap_len, 1);
    // Width 4 is the 3 spaces before "1" plus its one digit; gap_len 1 is the "a".
    EXPECT_EQ(t.tok[0].width, 4);
}

// A separator is any byte that is neither an ASCII letter or digit nor one of '*', '-', '.', '?'.
// Bytes 128 to 255 count as separators.
TEST(SepOk, Classes) {
    for (int ch = 0; ch < 256; ++ch) {
        const bool alnum = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
        const bool special = ch == '*' || ch == '-' || ch == '.' || ch == '?';
        EXPECT_EQ(ql_sep_ok(static_cast<uint8_t>(ch)), alnum || special ? 0 : 1) << ch;
    }
}

// Renders through a ql_sink over a 64-byte stack buffer, with cap as the sink's limit, so cap must
// not exceed 64. Overflow comes back as the string "<overflow>" so that each test compares a
// single value.
std::string emit(int64_t value, int decimals, int zero_width, int plus, int neg_zero, uint64_t cap = 64) {
    uint8_t buf[64];
    ql_sink s{buf, 0, cap, 0};
    ql_emit_number(&s, value, static_cast<uint8_t>(decimals), static_cast<uint8_t>(zero_width),
                   static_cast<uint8_t>(plus), static_cast<uint8_t>(neg_zero));
    return s.overflow != 0 ? "<overflow>" : std::string(buf, buf + s.len);
}

TEST(EmitNumber, Examples) {
    EXPECT_EQ(emit(-1250, 2, 4, 0, 0), "-0012.50");
    EXPECT_EQ(emit(5, 1, 0, 0, 0), "0.5");
    EXPECT_EQ(emit(0, 0, 2, 0, 0), "00");
    EXPECT_EQ(emit(0, 1, 0, 0, 1), "-0.0");
    EXPECT_EQ(emit(0, 0, 0, 1, 0), "+0");
    EXPECT_EQ(emit(75, 1, 3, 0, 0), "007.5");
    EXPECT_EQ(emit(INT64_MIN, 0, 0, 0, 0), "-9223372036854775808");
    EXPECT_EQ(emit(-5, 0, 0, 1, 0), "-5");
    // "123.45" needs 6 bytes, so cap 5 sets overflow and cap 6 fits exactly.
    EXPECT_EQ(emit(12345, 2, 0, 0, 0, 5), "<overflow>");
    EXPECT_EQ(emit(12345, 2, 0, 0, 0, 6), "123.45");
    ql_emit_number(nullptr, 5, 0, 0, 0, 0);  // no sink: nothing happens
}

// Property: every number token of many generated lines is reproduced exactly.
TEST(EmitNumber, ReproducesEveryTokenOfGeneratedLines) {
    // A fixed seed gives every run the same 20000 lines.
    lite_test::Rng rng(12);
    const std::string pieces[] = {",", " ", "  ", "=", ";", "x", "AB", "*", "-", "--", ".", "N/A", "?", "+", "/"};
    // Optional sign, sometimes up to 3 leading zeros, 1 to 19 digits, and sometimes a point with 0
    // to 7 decimals. Some of these go past the 18-digit limit, so only lines the tokenizer accepts
    // are checked.
    auto number = [&]() {
        std::string s;
        const uint32_t r = rng() % 4;
        if (r == 1) s += "-";
        if (r == 2) s += "+";
        const uint32_t lead = rng() % 4 == 0 ? rng() % 4 : 0;
        s += std::string(lead, '0');
        const uint32_t digits = 1 + rng() % 19;
        for (uint32_t k = 0; k < digits; ++k) s += static_cast<char>('0' + rng() % 10);
        if (rng() % 2 != 0) {
            s += ".";
            const uint32_t dec = rng() % 8;
            for (uint32_t k = 0; k < dec; ++k) s += static_cast<char>('0' + rng() % 10);
        }
        return s;
    };
    int tokens_seen = 0;
    for (int n = 0; n < 20000; ++n) {
        std::string line;
        const uint32_t parts = 1 + rng() % 12;
        for (uint32_t k = 0; k < parts; ++k) line += rng() % 2 ? number() : pieces[rng() % 15];
        // ql_tokenize refuses lines over 255 bytes, as the 256-byte case shows.
        if (line.size() > 255) continue;
        ql_tokens t{};
        if (ql_tokenize(bytes(line), line.size(), t) == 0) continue;
        for (int k = 0; k < t.count; ++k) {
            const ql_token &tk = t.tok[k];
            // Markers carry no value, so only number tokens are rendered and compared.
            if (tk.kind != 255) continue;
            ++tokens_seen;
            ASSERT_EQ(emit(tk.value, tk.decimals, tk.zero_width, tk.plus, tk.neg_zero), token_text(line, tk))
                << line << " #" << k;
        }
    }
    // Keeps the property from passing trivially if nearly every line were refused.
    EXPECT_GT(tokens_seen, 20000);
}

}  // namespace
