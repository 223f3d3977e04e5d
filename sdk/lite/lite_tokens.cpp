// Line tokenizer and number rendering: a line is cut into fixed text and fields
// (decimal numbers of at most 18 digits, missing-value markers), with everything needed to write
// each field back character for character; ql_emit_number is the inverse for numbers.
#include <cstring>

#include "lite_internal.h"

namespace ql {
namespace {

// Bytes '0' to '9' only; the sign and the point are handled by ql_tokenize itself.
inline bool is_digit(uint8_t b) { return b >= '0' && b <= '9'; }

// The first bytes of the markers, one bit per byte value: other bytes skip the marker search.
constexpr std::array<uint32_t, 8> marker_starts() {
    // Builds a 256-bit set in eight 32-bit words: byte b lands in word b >> 5 at bit b & 31, so
    // byte 78 sets bit 14 of word 2.
    std::array<uint32_t, 8> t{};
    for (const char *m : kMarkers) {
        const auto b = static_cast<uint8_t>(m[0]);
        t[b >> 5] |= 1u << (b & 31u);
    }
    return t;
}
constexpr std::array<uint32_t, 8> kMarkerStart = marker_starts();

// Reads the same bit that marker_starts set, so this test stays in step with kMarkers.
inline bool may_start_marker(uint8_t b) { return ((kMarkerStart[b >> 5] >> (b & 31u)) & 1u) != 0; }

// Records the token [start, end) after e; false when the line is refused.
bool record(const uint8_t *line, ql_tokens &t, ql_token tok, uint32_t start, uint32_t end, uint32_t e) {
    // A full token table refuses the whole line, not just this token.
    if (t.count >= static_cast<int32_t>(kMaxTokens)) return false;
    uint32_t s = start;
    while (s > e && line[s - 1u] == ' ') --s;
    if (end - s > 255u) return false;
    tok.gap_off = static_cast<uint8_t>(e);
    tok.gap_len = static_cast<uint8_t>(s - e);
    tok.spaces = static_cast<uint8_t>(start - s);
    tok.width = static_cast<uint8_t>(end - s);
    t.tok[t.count++] = tok;
    return true;
}

}  // namespace

// Returns 1 for bytes that may border a marker: anything except letters, digits, '*', '-', '.' and
// '?'.
int ql_sep_ok(uint8_t ch) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || is_digit(ch)) return 0;
    if (ch == '*' || ch == '-' || ch == '.' || ch == '?') return 0;
    return 1;
}

// Returns 1 when at least one field was recorded. It returns 0 for a line that is empty, too long,
// refused by record or without fields. After a refusal, count may hold a partial result and the
// tail fields are not set.
int ql_tokenize(const uint8_t *line, uint64_t len, ql_tokens &t) {
    t.count = 0;
    if (len > kMaxLine) return 0;
    const auto n = static_cast<uint32_t>(len);
    if (n == 0) {
        t.tail_off = 0;
        t.tail_len = 0;
        return 0;
    }
    uint32_t i = 0;
    uint32_t e = 0;
    while (i < n) {
        const uint8_t b = line[i];
        uint32_t d;
        uint8_t sign = 0;
        if (is_digit(b)) {
            d = i;
        } else if ((b == '+' || b == '-') && i + 1u < n && is_digit(line[i + 1u])) {
            sign = b;
            d = i + 1u;
        } else {
            // Marker
            if (!may_start_marker(b) || (i > 0 && ql_sep_ok(line[i - 1u]) == 0)) {
                ++i;
                continue;
            }
            bool found = false;
            // Markers are tried in table order and the first fit wins. It must also end the line
            // or be followed by a separator.
            for (uint32_t m = 0; m < 15; ++m) {
                const uint32_t ml = kMarkerLen[m];
                if (i + ml > n || std::memcmp(line + i, kMarkers[m], ml) != 0) continue;
                if (i + ml < n && ql_sep_ok(line[i + ml]) == 0) continue;
                ql_token tok{};
                tok.kind = static_cast<uint8_t>(m);
                if (!record(line, t, tok, i, i + ml, e)) return 0;
                e = i = i + ml;
                found = true;
                break;
            }
            if (!found) ++i;
            continue;
        }
        uint32_t j = d;
        while (j < n && is_digit(line[j])) ++j;
        const uint32_t int_digits = j - d;
        uint32_t decimals = 0;
        uint32_t end;
        // An over-long digit run reaching the line end stops the scan, so it falls into the tail.
        if (j == n) {
            if (int_digits > 18u) break;
            end = n;
        } else if (j + 1u < n && line[j] == '.' && is_digit(line[j + 1u])) {
            uint32_t k = j + 1u;
            while (k < n && is_digit(line[k])) ++k;
            decimals = k - j - 1u;
            end = k;
        } else {
            end = j;
        }
        // More than 18 digits are left as fixed text; 18 digits always fit in int64_t.
        if (int_digits + decimals > 18u) {
            i = end;
            continue;
        }
        // The point is skipped, so "-3.25" gives v 325, decimals 2 and value -325.
        uint64_t v = 0;
        for (uint32_t k = d; k < end; ++k)
            if (line[k] != '.') v = v * 10u + (line[k] - static_cast<uint32_t>('0'));
        ql_token tok{};
        tok.kind = kNumberKind;
        tok.decimals = static_cast<uint8_t>(decimals & 31u);  // at most 18
        tok.int_digits = static_cast<uint8_t>(int_digits);
        // The sign of "-0" or "-0.00" is lost in value, so it is kept here.
        tok.neg_zero = sign == '-' && v == 0 ? 1u : 0u;
        // Keeps leading-zero padding: "007" gives 3, while "0" and "0.5" give 0.
        tok.zero_width = int_digits >= 2u && line[d] == '0' ? static_cast<uint8_t>(int_digits) : 0;
        tok.value = sign == '-' ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
        tok.plus = sign == '+' ? 1u : 0u;
        // Starts at i, so the sign is part of the width.
        if (!record(line, t, tok, i, end, e)) return 0;
        e = i = end;
    }
    t.tail_off = static_cast<uint16_t>(e);
    t.tail_len = static_cast<uint16_t>(n - e);
    return t.count > 0 ? 1 : 0;
}

uint32_t ql_render_number(uint8_t (&text)[kNumberText], int64_t value, uint8_t decimals, uint8_t zero_width,
                          uint8_t plus, uint8_t neg_zero) {
    // Written from the back: the digits least significant first, zero-padded to
    // max(decimals + 1, zero_width + decimals) digits (at most 48), with the point before digit
    // number `decimals`, then the sign.
    uint32_t at = kNumberText;
    // Pads to at least one integer digit, so value 5 with 2 decimals gives "0.05".
    const uint32_t want1 = decimals + 1u;
    const uint32_t want2 = static_cast<uint32_t>(zero_width) + decimals;
    const uint32_t want = want1 > want2 ? want1 : want2;
    // Negating in unsigned arithmetic also covers INT64_MIN.
    uint64_t mag = value < 0 ? 0u - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    uint32_t nd = 0;
    do {
        if (decimals != 0 && nd == decimals) text[--at] = '.';
        text[--at] = static_cast<uint8_t>('0' + mag % 10u);
        mag /= 10u;
        ++nd;
    } while (mag != 0 || (nd < want && nd < 48u));
    // Tracing value -325 with 2 decimals: want is 3, so the digits 5, 2, '.', 3 are written, then
    // '-', giving "-3.25".
    if (value < 0 || (value == 0 && neg_zero != 0)) {
        text[--at] = '-';
    } else if (plus != 0) {
        text[--at] = '+';
    }
    return at;
}

void ql_emit_number(ql_sink *sink, int64_t value, uint8_t decimals, uint8_t zero_width, uint8_t plus,
                    uint8_t neg_zero) {
    uint8_t text[kNumberText];
    const uint32_t at = ql_render_number(text, value, decimals, zero_width, plus, neg_zero);
    // The rendered text is [at, kNumberText).
    ql_sink_put(sink, text + at, kNumberText - at);
}

}  // namespace ql
