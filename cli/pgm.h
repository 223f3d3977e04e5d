// Binary grey maps ("P5") as gdpr-scrub reads and writes them. The header reader takes bytes one
// at a time, so the same code reads a file in the command and a buffer in a fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct pgm_header {
    uint32_t width = 0;   // 1..INT32_MAX once accepted
    uint32_t height = 0;  // 1..INT32_MAX once accepted
    uint32_t maxval = 0;  // 1..255 once accepted: every sample is one byte
    bool separator = false;  // the byte after the maximum grey value was present (and consumed)
};

enum class pgm_step { more, done, invalid };

// Reads the header as the scanf format "%7s %d %d %d" does on a stream: a token of at most 7
// non-white characters, then three decimal integers, each after any run of white space. The
// byte that ends the last integer is the one separator byte before the samples. Accepted only
// when the token is exactly "P5", width and height are above 0 and the maximum grey value is
// 1..255; a number beyond 32-bit range is refused. Comments are not part of the format.
class pgm_header_reader {
public:
    // Takes one byte (0..255), or EOF at the end of the input. Returns more until the header
    // is decided; done means header() is accepted.
    pgm_step push(int c);
    const pgm_header &header() const { return hdr_; }

private:
    pgm_step end_number(int c);
    pgm_step accept();
    enum class state : uint8_t { token_space, token, number_space, number_sign, number_digits };
    state state_ = state::token_space;
    char token_[7] = {};
    uint8_t token_len_ = 0;
    uint8_t index_ = 0;        // which integer is being read: 0 width, 1 height, 2 maximum
    bool negative_ = false;
    bool overflow_ = false;
    int64_t value_ = 0;        // magnitude so far, held below 2^31 + 1
    int64_t values_[3] = {};
    pgm_header hdr_;
};

// The header at the start of a buffer. On true, samples_at is the offset of the first sample
// (equal to len when the buffer ends with the header, separator or not).
bool pgm_read_header(const uint8_t *data, std::size_t len, pgm_header &out,
                     std::size_t &samples_at);

// Writes "P5\n<width> <height>\n<maxval>\n" and the width * height samples; width and height
// are at most INT32_MAX, as the reader accepts them, and maxval is 1..255. Returns false on any
// write error, including one reported only by the final flush; the file stays open.
bool pgm_write(std::FILE *f, uint32_t width, uint32_t height, uint32_t maxval,
               const uint8_t *samples);
