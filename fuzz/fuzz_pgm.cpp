// Fuzz target: the gdpr-scrub PGM header reader (pgm_read_header, pgm_header_reader).
//
// Checked: an accepted header has width and height 1..2^31 - 1, a maximum grey value 1..255
// and a sample offset within the input; the offset is right after the byte that ended the
// maximum (which is consumed as the one separator byte), or the end of the input when nothing
// follows it. The decision agrees with the C library's scanf of "%7s %d %d %d" on the same
// text (the text up to the first NUL byte, numbers of at most 9 digits so that scanf's result
// is defined): same acceptance, same numbers, same position. Feeding the reader one byte at a
// time and then EOF gives the same answer as the buffer call.
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_check.h"
#include "pgm.h"

namespace {

bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

// True when no run of digits in the text is longer than 9, so every %d fits in an int.
bool short_numbers(const std::string &s) {
    std::size_t run = 0;
    for (char c : s) {
        run = is_digit(static_cast<uint8_t>(c)) ? run + 1 : 0;
        if (run > 9) return false;
    }
    return true;
}

void check_against_scanf(const uint8_t *data, std::size_t len) {
    const std::size_t text_len = strnlen(reinterpret_cast<const char *>(data), len);
    const std::string text(reinterpret_cast<const char *>(data), text_len);
    if (!short_numbers(text)) return;
    pgm_header h;
    std::size_t at = 0;
    const bool ok = pgm_read_header(reinterpret_cast<const uint8_t *>(text.data()), text.size(), h, at);

    char token[8] = {};
    int w = 0, ht = 0, mx = 0, consumed = -1;
    const int items = std::sscanf(text.c_str(), "%7s %d %d %d%n", token, &w, &ht, &mx, &consumed);
    const bool want = items == 4 && std::strcmp(token, "P5") == 0 && w > 0 && ht > 0 && mx >= 1 && mx <= 255;
    FUZZ_CHECK(ok == want);
    if (!ok) return;
    FUZZ_CHECK(h.width == static_cast<uint32_t>(w) && h.height == static_cast<uint32_t>(ht) &&
               h.maxval == static_cast<uint32_t>(mx));
    const auto end = static_cast<std::size_t>(consumed);
    FUZZ_CHECK(h.separator == (end < text.size()));
    FUZZ_CHECK(at == (end < text.size() ? end + 1 : end));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pgm_header h;
    std::size_t at = 0xDEAD;
    const bool ok = pgm_read_header(data, size, h, at);
    if (ok) {
        FUZZ_CHECK(h.width >= 1 && h.width <= 0x7FFFFFFFu && h.height >= 1 && h.height <= 0x7FFFFFFFu);
        FUZZ_CHECK(h.maxval >= 1 && h.maxval <= 255);
        FUZZ_CHECK(at <= size && at >= 8);  // "P5 1 1 1" is the shortest header
        FUZZ_CHECK(h.separator ? at >= 1 && !is_digit(data[at - 1]) : at == size);
        FUZZ_CHECK(is_digit(data[h.separator ? at - 2 : at - 1]));
    }

    pgm_header_reader reader;
    pgm_step step = pgm_step::more;
    std::size_t i = 0;
    for (; i < size && step == pgm_step::more; ++i) step = reader.push(data[i]);
    if (step == pgm_step::more) step = reader.push(EOF);
    FUZZ_CHECK(step != pgm_step::more);
    FUZZ_CHECK((step == pgm_step::done) == ok);
    if (ok) {
        FUZZ_CHECK(i == at);
        FUZZ_CHECK(reader.header().width == h.width && reader.header().height == h.height &&
                   reader.header().maxval == h.maxval && reader.header().separator == h.separator);
    }

    check_against_scanf(data, size);
    return 0;
}
