// fec_internal.h: the field arithmetic of the erasure code, GF(2^8) modulo
// x^8 + x^4 + x^3 + x^2 + 1 (0x11D), the one home of it for the encoder, the decoder, the
// running rows and the solver.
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
#include <span>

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
#else
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) { return gf_mul_bitwise(a, b); }
constexpr uint8_t gf_inv(uint8_t a) { return gf_inv_bitwise(a); }
#endif

// Coefficient of source position i in the repair symbol at position x: 1 / (x XOR i), a Cauchy
// row, so any k distinct positions give independent rows (0 when x equals i).
constexpr uint8_t cauchy(uint32_t x, std::size_t i) {
    return gf_inv(static_cast<uint8_t>((x ^ i) & 0xFFu));
}

// dst[i] ^= m · src[i] over the whole row (the elimination step). Same length required.
void gf_add_scaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t m);

// row[i] = m · row[i].
void gf_scale(std::span<uint8_t> row, uint8_t m);

// Running repair rows: row j (row_len bytes at rows + j · row_len, j below count) is the repair
// symbol at position 255 - j; adds sym (sym.size() <= row_len bytes, zeros beyond) at source
// position pos into each. pos + count <= 255.
void rows_add(uint8_t *rows, std::size_t row_len, uint32_t count, uint32_t pos, std::span<const uint8_t> sym);

// The erasure solver: slot s is the len bytes at sym + s · stride, s below n. For c below m,
// slot lost[c] (distinct, below n) holds the repair symbol at position rows[c] (distinct, n to
// 255), every other slot its source symbol; on return slot lost[c] holds source lost[c]. work:
// m · m bytes. The caller has checked every position.
void solve(uint8_t *sym, std::size_t stride, std::size_t len, uint32_t n, const uint8_t *lost,
           const uint8_t *rows, uint32_t m, uint8_t *work);

}  // namespace qx_fec_detail
