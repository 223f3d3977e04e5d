// Fuzz target: the line tokenizer (ql_tokenize) and number rendering (ql_emit_number).
//
// The first byte picks a mode:
// - line: the rest is one line. Checked: the result is 0 or 1 and count is 0..24; a line above
//   255 bytes is refused with count 0 and the tail fields untouched; the tokens tile the line
//   in order (each gap starts where the previous token ended, the spaces before a token are
//   spaces and never counted in the gap, the tail runs to the end of the line); every number
//   token renders back to exactly its text with its recorded format, has at most 18 digits and
//   a consistent digit count; every marker token is the marker it names, starts after a
//   separator and ends before one or at the end of the line.
// - number: a value and a format. Checked: the text never passes the sink's capacity (a text
//   that does not fit sets overflow and writes nothing); it carries the right sign, at least
//   decimals + 1 and zero_width + decimals digits, and the value's digits; and when it is a
//   field the tokenizer accepts, tokenizing it gives one number with the same value and
//   decimals, which renders back to the same text.
// The separator class is checked once against its definition over all 256 bytes.
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "lite_internal.h"

namespace {

bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

bool separator_by_definition(uint8_t b) {
    const bool letter = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
    return !(letter || is_digit(b) || b == '*' || b == '-' || b == '.' || b == '?');
}

const bool kSeparatorsChecked = [] {
    for (int b = 0; b < 256; ++b)
        FUZZ_CHECK((ql::ql_sep_ok(static_cast<uint8_t>(b)) != 0) ==
                   separator_by_definition(static_cast<uint8_t>(b)));
    return true;
}();

// Renders a number into a fresh 64-byte sink; the text is at most 50 bytes.
std::string render(int64_t value, uint8_t decimals, uint8_t zero_width, uint8_t plus, uint8_t neg_zero) {
    uint8_t buf[64];
    ql::ql_sink sink{buf, 0, sizeof buf, 0};
    ql::ql_emit_number(&sink, value, decimals, zero_width, plus, neg_zero);
    FUZZ_CHECK(sink.overflow == 0 && sink.len <= 50);
    return std::string(reinterpret_cast<const char *>(buf), static_cast<std::size_t>(sink.len));
}

void check_line(const uint8_t *line, std::size_t n) {
    ql::ql_tokens t;
    std::memset(&t, 0x5A, sizeof t);
    const int r = ql::ql_tokenize(line, n, t);
    FUZZ_CHECK(r == 0 || r == 1);
    FUZZ_CHECK(t.count >= 0 && t.count <= 24);
    const bool tail_untouched = t.tail_off == 0x5A5A && t.tail_len == 0x5A5A;
    if (n > 255) {
        FUZZ_CHECK(r == 0 && t.count == 0 && tail_untouched);
        return;
    }
    if (n == 0) {
        FUZZ_CHECK(r == 0 && t.count == 0 && t.tail_off == 0 && t.tail_len == 0);
        return;
    }
    std::size_t end = 0;  // end of the previous token
    for (int32_t i = 0; i < t.count; ++i) {
        const ql::ql_token &k = t.tok[i];
        FUZZ_CHECK(k.gap_off == end);
        const std::size_t s = std::size_t{k.gap_off} + k.gap_len;  // where the spaces begin
        const std::size_t start = s + k.spaces;
        const std::size_t stop = s + k.width;
        FUZZ_CHECK(k.width > k.spaces && stop <= n);
        for (std::size_t j = s; j < start; ++j) FUZZ_CHECK(line[j] == ' ');
        FUZZ_CHECK(k.gap_len == 0 || line[s - 1] != ' ');  // spaces belong to the token
        const std::string text(reinterpret_cast<const char *>(line + start), stop - start);
        if (k.kind == ql::kNumberKind) {
            std::size_t digits = 0;
            for (char c : text)
                if (is_digit(static_cast<uint8_t>(c))) ++digits;
            FUZZ_CHECK(digits == std::size_t{k.int_digits} + k.decimals && digits <= 18 && k.int_digits >= 1);
            FUZZ_CHECK(k.plus == (text[0] == '+' ? 1 : 0));
            FUZZ_CHECK(render(k.value, k.decimals, k.zero_width, k.plus, k.neg_zero) == text);
        } else {
            FUZZ_CHECK(k.kind <= 14);
            FUZZ_CHECK(text == ql::kMarkers[k.kind]);
            FUZZ_CHECK(k.value == 0 && k.decimals == 0 && k.zero_width == 0 && k.int_digits == 0 &&
                       k.plus == 0 && k.neg_zero == 0);
            FUZZ_CHECK(start == 0 || ql::ql_sep_ok(line[start - 1]) != 0);
            FUZZ_CHECK(stop == n || ql::ql_sep_ok(line[stop]) != 0);
        }
        end = stop;
    }
    if (r == 1) {
        FUZZ_CHECK(t.count >= 1 && t.tail_off == end && std::size_t{t.tail_off} + t.tail_len == n);
    } else if (!tail_untouched) {
        // A plain "nothing found" ends normally: no token, the whole line is tail.
        FUZZ_CHECK(t.count == 0 && t.tail_off == 0 && t.tail_len == n);
    } else {
        // Refused part way (a 25th token, or a token wider than 255): the tail stays untouched.
        FUZZ_CHECK(t.count >= 1);
    }
}

void check_number(fuzz::input &in) {
    const auto value = static_cast<int64_t>(in.u64());
    const uint8_t decimals = in.u8();
    const uint8_t zero_width = in.u8();
    const uint8_t style = in.u8();
    const uint8_t plus = style & 1;
    const uint8_t neg_zero = (style >> 1) & 1;
    const std::size_t cap = in.u8() % 64;
    const std::size_t start = in.u8() % 8;  // bytes already in the sink

    fuzz::exact_buffer buf(cap);
    ql::ql_sink sink{buf.data(), start <= cap ? start : cap, cap, 0};
    const uint64_t len_before = sink.len;
    ql::ql_emit_number(&sink, value, decimals, zero_width, plus, neg_zero);
    FUZZ_CHECK(sink.len <= cap);
    if (sink.overflow != 0) {
        FUZZ_CHECK(sink.len == len_before && buf.untouched(0, cap));
    } else {
        FUZZ_CHECK(buf.untouched(0, static_cast<std::size_t>(len_before)) &&
                   buf.untouched(static_cast<std::size_t>(sink.len), cap));
    }
    // A null sink, or one without a buffer, is ignored.
    ql::ql_emit_number(nullptr, value, decimals, zero_width, plus, neg_zero);
    ql::ql_sink empty{nullptr, 0, 64, 0};
    ql::ql_emit_number(&empty, value, decimals, zero_width, plus, neg_zero);
    FUZZ_CHECK(empty.len == 0);

    // The rendering scratch holds 48 digits; the format rules hold within it.
    if (std::size_t{decimals} + 1 > 48 || std::size_t{zero_width} + decimals > 48) return;
    const std::string text = render(value, decimals, zero_width, plus, neg_zero);
    const bool negative = value < 0 || (value == 0 && neg_zero != 0);
    std::size_t p = 0;
    if (negative) FUZZ_CHECK(text[p++] == '-');
    else if (plus != 0) FUZZ_CHECK(text[p++] == '+');
    std::string digits;
    for (std::size_t j = p; j < text.size(); ++j) {
        if (decimals != 0 && j == text.size() - decimals - 1) {
            FUZZ_CHECK(text[j] == '.');
            continue;
        }
        FUZZ_CHECK(is_digit(static_cast<uint8_t>(text[j])));
        digits += text[j];
    }
    FUZZ_CHECK(digits.size() >= std::size_t{decimals} + 1 && digits.size() >= std::size_t{zero_width} + decimals);
    const uint64_t magnitude = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const std::string plain = std::to_string(magnitude);
    const std::size_t lead = digits.size() - plain.size();
    FUZZ_CHECK(digits.size() >= plain.size() && digits.compare(lead, std::string::npos, plain) == 0);
    for (std::size_t j = 0; j < lead; ++j) FUZZ_CHECK(digits[j] == '0');

    // A text of at most 18 digits is a field of its own: it tokenizes to one number that
    // keeps value and decimals and renders back to the same text.
    if (digits.size() > 18) return;
    ql::ql_tokens t;
    const int r = ql::ql_tokenize(reinterpret_cast<const uint8_t *>(text.data()), text.size(), t);
    FUZZ_CHECK(r == 1 && t.count == 1 && t.tok[0].kind == ql::kNumberKind);
    const ql::ql_token &k = t.tok[0];
    FUZZ_CHECK(k.gap_len == 0 && k.spaces == 0 && k.width == text.size() && t.tail_len == 0);
    FUZZ_CHECK(k.value == value && k.decimals == decimals);
    FUZZ_CHECK(render(k.value, k.decimals, k.zero_width, k.plus, k.neg_zero) == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FUZZ_CHECK(kSeparatorsChecked);
    fuzz::input in(data, size);
    const uint8_t mode = in.u8();
    if ((mode & 1) == 0) {
        std::size_t n = 0;
        const uint8_t *line = in.rest(n);
        fuzz::exact_buffer copy(n);
        if (n != 0) std::memcpy(copy.data(), line, n);
        check_line(copy.data(), n);
    } else {
        check_number(in);
    }
    return 0;
}
