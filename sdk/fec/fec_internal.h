// fec_internal.h: field arithmetic shared by the encoder and the decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qx_fec_detail {

// x · 2 in GF(2^8) modulo 0x11D.
constexpr uint8_t gf_double(uint8_t a) {
    return static_cast<uint8_t>((static_cast<unsigned>(a) << 1) ^ ((a & 0x80u) != 0 ? 0x1Du : 0u));
}

// Shift-and-add product; no log or exponent tables.
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b != 0; b = static_cast<uint8_t>(b >> 1)) {
        if ((b & 1u) != 0) p = static_cast<uint8_t>(p ^ a);
        a = gf_double(a);
    }
    return p;
}

// a^254 by square-and-multiply over the bits of 254, least significant first; 0 maps to 0.
constexpr uint8_t gf_inv(uint8_t a) {
    uint8_t r = 1;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (((254u >> bit) & 1u) != 0) r = gf_mul(r, a);
        a = gf_mul(a, a);
    }
    return r;
}

// dst[i] ^= m · src[i] over the whole row (the elimination step). Same length required.
void gf_add_scaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t m);

// row[i] = m · row[i].
void gf_scale(std::span<uint8_t> row, uint8_t m);

}  // namespace qx_fec_detail
