// PGM header reading and P5 writing. The reader follows the semantics of scanning "%7s %d %d %d"
// byte by byte, without scanf, so that oversized numbers are refused rather than converted with
// undefined results, and so that a NUL byte inside the token cannot pass for its end.
#include "pgm.h"

#include <cstring>

namespace {

constexpr int64_t kNumberLimit = 2147483647;  // largest accepted magnitude, INT32_MAX

bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_digit(int c) { return c >= '0' && c <= '9'; }

}  // namespace

pgm_step pgm_header_reader::push(int c) {
    switch (state_) {
    case state::token_space:
        if (c == EOF) return pgm_step::invalid;
        if (is_space(c)) return pgm_step::more;
        state_ = state::token;
        [[fallthrough]];
    case state::token:
        if (c == EOF) return pgm_step::invalid;  // no integer follows
        if (is_space(c)) {
            state_ = state::number_space;
            return pgm_step::more;
        }
        if (token_len_ < sizeof token_) {
            token_[token_len_++] = static_cast<char>(c);
            return pgm_step::more;
        }
        // An eighth non-white character starts the width's conversion, as after "%7s".
        state_ = state::number_space;
        [[fallthrough]];
    case state::number_space:
        if (is_space(c)) return pgm_step::more;
        negative_ = false;
        overflow_ = false;
        value_ = 0;
        if (c == '+' || c == '-') {
            negative_ = c == '-';
            state_ = state::number_sign;
            return pgm_step::more;
        }
        if (!is_digit(c)) return pgm_step::invalid;  // also EOF
        state_ = state::number_digits;
        [[fallthrough]];
    case state::number_digits:
        if (is_digit(c)) {
            value_ = value_ * 10 + (c - '0');
            if (value_ > kNumberLimit) {
                overflow_ = true;
                value_ = kNumberLimit + 1;  // stays put: only the flag matters from here
            }
            return pgm_step::more;
        }
        return end_number(c);
    case state::number_sign:
        if (!is_digit(c)) return pgm_step::invalid;
        state_ = state::number_digits;
        value_ = c - '0';
        return pgm_step::more;
    }
    return pgm_step::invalid;
}

// c is the byte after the digits: a scanner would push it back, and the next conversion or the
// separator read takes it.
pgm_step pgm_header_reader::end_number(int c) {
    if (overflow_) return pgm_step::invalid;
    values_[index_] = negative_ ? -value_ : value_;
    if (index_ == 2) {
        hdr_.separator = c != EOF;
        return accept();
    }
    ++index_;
    state_ = state::number_space;
    return push(c);
}

pgm_step pgm_header_reader::accept() {
    const bool p5 = token_len_ == 2 && std::memcmp(token_, "P5", 2) == 0;
    // One byte per sample: a larger maximum would mean two-byte samples, read here as garbage.
    if (!p5 || values_[0] <= 0 || values_[1] <= 0 || values_[2] < 1 || values_[2] > 255)
        return pgm_step::invalid;
    hdr_.width = static_cast<uint32_t>(values_[0]);
    hdr_.height = static_cast<uint32_t>(values_[1]);
    hdr_.maxval = static_cast<uint32_t>(values_[2]);
    return pgm_step::done;
}

bool pgm_read_header(const uint8_t *data, std::size_t len, pgm_header &out,
                     std::size_t &samples_at) {
    pgm_header_reader reader;
    for (std::size_t i = 0; i < len; ++i) {
        const pgm_step s = reader.push(data[i]);
        if (s == pgm_step::invalid) return false;
        if (s == pgm_step::done) {
            out = reader.header();
            samples_at = i + 1;
            return true;
        }
    }
    if (reader.push(EOF) != pgm_step::done) return false;
    out = reader.header();
    samples_at = len;
    return true;
}

bool pgm_write(std::FILE *f, uint32_t width, uint32_t height, uint32_t maxval,
               const uint8_t *samples) {
    const uint64_t count = uint64_t{width} * height;
    if (std::fprintf(f, "P5\n%d %d\n%u\n", static_cast<int>(width), static_cast<int>(height),
                     static_cast<unsigned>(maxval)) < 0)
        return false;
    if (std::fwrite(samples, 1, static_cast<std::size_t>(count), f) != count) return false;
    return std::fflush(f) == 0 && std::ferror(f) == 0;
}
