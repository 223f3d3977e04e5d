// fec_gf.cpp: GF(2^8) arithmetic of the erasure code, modulo x^8 + x^4 + x^3 + x^2 + 1.
// The module keeps no tables: row operations multiply by one constant, so they expand that
// constant's eight doublings on the stack and build each product from the source byte's bits.
#include "fec_internal.h"
#include "qx_fec.h"

namespace qx_fec_detail {
namespace {

// Products worked by hand from the polynomial (a carry out of bit 7 folds back as 0x1D).
static_assert(gf_mul(2, 0x80) == 0x1D);
static_assert(gf_mul(0x53, 0xCA) == 0x8F);
static_assert(gf_mul(0xFF, 0) == 0 && gf_mul(0, 0xFF) == 0 && gf_mul(1, 0x9C) == 0x9C);
static_assert(gf_inv(0) == 0 && gf_inv(1) == 1 && gf_inv(2) == 0x8E && gf_inv(3) == 0xF4 &&
              gf_inv(0xFF) == 0xFD);
static_assert([] {
    for (unsigned a = 1; a < 256; ++a)
        if (gf_mul(static_cast<uint8_t>(a), gf_inv(static_cast<uint8_t>(a))) != 1) return false;
    return true;
}());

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

}  // namespace

void gf_add_scaled(std::span<uint8_t> dst, std::span<const uint8_t> src, uint8_t m) {
    if (m == 0) return;
    if (m == 1) {
        for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ src[i]);
        return;
    }
    const Doublings t = doublings_of(m);
    for (std::size_t i = 0; i < dst.size(); ++i)
        dst[i] = static_cast<uint8_t>(dst[i] ^ mul_by(t, src[i]));
}

void gf_scale(std::span<uint8_t> row, uint8_t m) {
    const Doublings t = doublings_of(m);
    for (uint8_t &b : row) b = mul_by(t, b);
}

}  // namespace qx_fec_detail

extern "C" int32_t qx_fec_gf_mul(int32_t a, int32_t b) {
    return qx_fec_detail::gf_mul(static_cast<uint8_t>(a & 0xFF), static_cast<uint8_t>(b & 0xFF));
}

extern "C" int32_t qx_fec_gf_inv(int32_t a) {
    return qx_fec_detail::gf_inv(static_cast<uint8_t>(a & 0xFF));
}

extern "C" int32_t qx_fec_cauchy(uint32_t x, uint32_t i) {
    return qx_fec_detail::gf_inv(static_cast<uint8_t>((x ^ i) & 0xFFu));
}

extern "C" void qx_fec_add_scaled(uint8_t *dst, const uint8_t *src, uint64_t len, uint32_t m) {
    if (dst == nullptr || src == nullptr || len == 0) return;
    const auto n = static_cast<std::size_t>(len);
    qx_fec_detail::gf_add_scaled({dst, n}, {src, n}, static_cast<uint8_t>(m & 0xFFu));
}

extern "C" void qx_fec_scale(uint8_t *row, uint64_t len, uint32_t m) {
    if (row == nullptr || len == 0) return;
    qx_fec_detail::gf_scale({row, static_cast<std::size_t>(len)}, static_cast<uint8_t>(m & 0xFFu));
}
