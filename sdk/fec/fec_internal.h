// fec_internal.h: the field arithmetic of the erasure code, GF(2^8) modulo
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), the one home of it for the encoder, the decoder, the
// running rows and the solver (qx_fec_solver.h).
//
// Builds for speed take products and inverses from tables built at compile time (exponents and
// logarithms of the generator 2, and the inverses: 1.8 KiB); builds for size
// (__OPTIMIZE_SIZE__, the devices) keep no table: a product goes over the bits of one factor,
// an inverse is a^254 by square-and-multiply. Both give the same value for every input: each
// table is built from the bit-wise routines, and the static_asserts of fec_gf.cpp compare them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qx_fec_detail {

// x · 2 in GF(2^8) modulo 0x11D.
constexpr uint8_t gf_double(uint8_t a) {
    return static_cast<uint8_t>((static_cast<unsigned>(a) << 1) ^ ((a & 0x80u) != 0 ? 0x1Du : 0u));
}

// Shift-and-add product.
constexpr uint8_t gf_mul_bitwise(uint8_t a, uint8_t b) {
    uint8_t p = 0;
    for (; b != 0; b = static_cast<uint8_t>(b >> 1)) {
        if ((b & 1u) != 0) p = static_cast<uint8_t>(p ^ a);
        a = gf_double(a);
    }
    return p;
}

// a^254 by square-and-multiply over the bits of 254, least significant first; 0 maps to 0.
constexpr uint8_t gf_inv_bitwise(uint8_t a) {
    uint8_t r = 1;
    for (unsigned bit = 0; bit < 8; ++bit) {
        if (((254u >> bit) & 1u) != 0) r = gf_mul_bitwise(r, a);
        a = gf_mul_bitwise(a, a);
    }
    return r;
}

#ifndef __OPTIMIZE_SIZE__
// exp[i] = 2^i for i below 510 (two periods, so a sum of two logarithms needs no reduction),
// then zeros; log[0] is 510, so a row product exp[log[s] + log[m]] of a zero byte s lands in
// the zeros without a branch. inv[0] is 0.
struct GfTables {
    std::array<uint8_t, 765> exp;
    std::array<uint16_t, 256> log;
    std::array<uint8_t, 256> inv;
};

constexpr GfTables build_gf_tables() {
    GfTables t{};
    uint8_t x = 1;
    for (unsigned i = 0; i < 510; ++i) {
        t.exp[i] = x;
        if (i < 255) t.log[x] = static_cast<uint16_t>(i);
        x = gf_double(x);
    }
    t.log[0] = 510;
    for (unsigned a = 1; a < 256; ++a) t.inv[a] = t.exp[255u - t.log[a]];
    return t;
}
inline constexpr GfTables kGf = build_gf_tables();

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
    return a == 0 || b == 0 ? uint8_t{0} : kGf.exp[kGf.log[a] + kGf.log[b]];
}
constexpr uint8_t gf_inv(uint8_t a) { return kGf.inv[a]; }

// The products m · b for every b, read at b's logarithm (m non-zero): a zero b reads the zeros
// past 509.
inline const uint8_t *exp_of(uint8_t m) { return kGf.exp.data() + kGf.log[m]; }
#else
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) { return gf_mul_bitwise(a, b); }
uint8_t gf_inv(uint8_t a);  // gf_inv_bitwise, one copy
#endif

// Coefficient of source position i in the repair symbol at position x: 1 / (x XOR i), a Cauchy
// row, so any k distinct positions give independent rows (0 when x equals i).
inline uint8_t cauchy(uint32_t x, std::size_t i) {
    return gf_inv(static_cast<uint8_t>((x ^ i) & 0xFFu));
}

// dst[i] ^= m · src[i] for i below len (the elimination step).
void gf_add_scaled(uint8_t *dst, const uint8_t *src, std::size_t len, uint8_t m);

// row[i] = m · row[i] for i below len: row plus (m XOR 1) · row is m · row, so the elimination
// step does it in place (a factor of 1 adds nothing; 0 adds the row to itself, giving zeros).
inline void gf_scale(uint8_t *row, std::size_t len, uint8_t m) {
    gf_add_scaled(row, row, len, static_cast<uint8_t>(m ^ 1u));
}

// A byte range, for the checks that an output shares no byte with another argument.
struct Region {
    const void *at;
    uint64_t len;
};

// True when one of regions[first..n) (the outputs) shares a byte with a region before it.
bool outputs_overlap(const Region *regions, std::size_t n, std::size_t first);

}  // namespace qx_fec_detail
