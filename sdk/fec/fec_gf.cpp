// fec_gf.cpp: row operations over GF(2^8) (fec_internal.h has the field itself). Builds for
// speed multiply a row through the logarithm tables; builds for size expand the constant's eight
// doublings on the stack and build each product from the source byte's bits.
#include "fec_internal.h"
#include "qx_fec.h"
#include "qx_sos.h"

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
        for (unsigned b = 0; b < 256; b += (a % 16 == 0 ? 1u : 37u))
            if (gf_mul(static_cast<uint8_t>(a), static_cast<uint8_t>(b)) !=
                gf_mul_bitwise(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
                return false;
    }
    return true;
}());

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

#ifdef __OPTIMIZE_SIZE__
uint8_t gf_inv(uint8_t a) { return gf_inv_bitwise(a); }
#endif

void gf_add_scaled(uint8_t *dst, const uint8_t *src, std::size_t len, uint8_t m) {
    if (m == 0) return;
#ifndef __OPTIMIZE_SIZE__
    if (m == 1) {
        for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ src[i]);
        return;
    }
    const uint8_t *e = exp_of(m);
    for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ e[kGf.log[src[i]]]);
#else
    const Doublings t = doublings_of(m);
    for (std::size_t i = 0; i < len; ++i) dst[i] = static_cast<uint8_t>(dst[i] ^ mul_by(t, src[i]));
#endif
}

bool outputs_overlap(const Region *regions, std::size_t n, std::size_t first) {
    for (std::size_t i = first; i < n; ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (qx_sos_overlap(regions[i].at, regions[i].len, regions[j].at, regions[j].len)) return true;
    return false;
}

}  // namespace qx_fec_detail

// Through the row step, so that builds for size carry one multiplication loop.
extern "C" int32_t qx_fec_gf_mul(int32_t a, int32_t b) {
    uint8_t p = 0;
    const auto x = static_cast<uint8_t>(b);
    qx_fec_detail::gf_add_scaled(&p, &x, 1, static_cast<uint8_t>(a));
    return p;
}
