// fec_gf.cpp: row operations over GF(2^8) (fec_internal.h has the field itself). Builds for
// speed multiply a row through the logarithm tables; builds for size expand the constant's eight
// doublings on the stack and build each product from the source byte's bits.
#include "fec_internal.h"
#include "qx_fec.h"

namespace qx_fec_detail {
namespace {

// Products worked by hand from the polynomial (a carry out of bit 7 folds back as 0x1D).
static_assert(gf_mul_bitwise(2, 0x80) == 0x1D);
static_assert(gf_mul_bitwise(0x53, 0xCA) == 0x8F);
static_assert(gf_mul_bitwise(0xFF, 0) == 0 && gf_mul_bitwise(0, 0xFF) == 0 && gf_mul_bitwise(1, 0x9C) == 0x9C);
static_assert(gf_inv_bitwise(0) == 0 && gf_inv_bitwise(1) == 1 && gf_inv_bitwise(2) == 0x8E &&
              gf_inv_bitwise(3) == 0xF4 && gf_inv_bitwise(0xFF) == 0xFD);
static_assert([] {
    for (unsigned a = 1; a < 256; ++a)
        if (gf_mul_bitwise(static_cast<uint8_t>(a), gf_inv_bitwise(static_cast<uint8_t>(a))) != 1) return false;
    return true;
}());

#ifndef __OPTIMIZE_SIZE__
// The tables against the bit-wise routines, every inverse and the products of a sample of rows.
static_assert([] {
    for (unsigned a = 0; a < 256; ++a) {
        if (kGf.inv[a] != gf_inv_bitwise(static_cast<uint8_t>(a))) return false;
        for (unsigned b = 0; b < 256; b += (a % 16 == 0 ? 1 : 37))
            if (gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) !=
                gf_mul_bitwise(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
                return false;
    }
    return true;
}());

// m · src[i] for every i, through m's logarithm: a zero byte reads the zeros past 509.
inline const uint8_t *exp_of(uint8_t m) { return kGf.exp.data() + kGf.log[m]; }
#else
struct Doublings {
    uint8_t d[8];  // m · 2^bit
};

Doublings doublings_of(uint8_t m) {
    Doublings t{};
    for (unsigned bit = 0; bit < 8; ++bit) {
        t.d[bit] = m;
        m = gf_double(m);
    }
    return t;
}

// m · b from m's doublings, without branches on b.
inline uint8_t mul_by(const Doublings &t, uint8_t b) {
    unsigned p = 0;
    for (unsigned bit = 0; bit < 8; ++bit) p ^= t.d[bit] & (0u - ((static_cast<unsigned>(b) >> bit) & 1u));
    return static_cast<uint8_t>(p);
}
#endif

}  // namespace

void gf_add_scaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t m) {
    if (m == 0) return;
#ifndef __OPTIMIZE_SIZE__
    if (m == 1) {
        for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ src[i]);
        return;
    }
    const uint8_t *e = exp_of(m);
    for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ e[kGf.log[src[i]]]);
#else
    const Doublings t = doublings_of(m);
    for (std::size_t i = 0; i < dst.size(); ++i)
        dst[i] = static_cast<uint8_t>(dst[i] ^ mul_by(t, src[i]));
#endif
}

void gf_scale(std::span<uint8_t> row, uint8_t m) {
#ifndef __OPTIMIZE_SIZE__
    if (m == 0) {
        for (uint8_t &b : row) b = 0;
        return;
    }
    const uint8_t *e = exp_of(m);
    for (uint8_t &b : row) b = e[kGf.log[b]];
#else
    const Doublings t = doublings_of(m);
    for (uint8_t &b : row) b = mul_by(t, b);
#endif
}

void rows_add(uint8_t *rows, std::size_t row_len, uint32_t count, uint32_t pos, std::span<const uint8_t> sym) {
#ifndef __OPTIMIZE_SIZE__
    // The symbol's logarithms once, then one table read per byte and row.
    for (std::size_t off = 0; off < sym.size(); off += 256) {
        const std::size_t n = sym.size() - off < 256 ? sym.size() - off : 256;
        uint16_t logs[256];
        for (std::size_t i = 0; i < n; ++i) logs[i] = kGf.log[sym[off + i]];
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t *e = exp_of(cauchy(255u - j, pos));
            uint8_t *row = rows + j * row_len + off;
            for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] ^ e[logs[i]]);
        }
    }
#else
    for (uint32_t j = 0; j < count; ++j)
        gf_add_scaled({rows + j * row_len, sym.size()}, sym, cauchy(255u - j, pos));
#endif
}

}  // namespace qx_fec_detail

extern "C" int32_t qx_fec_gf_mul(int32_t a, int32_t b) {
    return qx_fec_detail::gf_mul(static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>(b & 0xFF));
}
