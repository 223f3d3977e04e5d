// Byte predictor and mixer: each literal bit is predicted by order-0, order-1, order-2
// and match models, mixed in the logistic domain by one of 16 weight sets (bit position, match
// opinion) and coded with the resulting 12-bit probability. Squash interpolates a 33-entry table;
// stretch is its inverse, built from squash at compile time. Integers only.
#include "lite_internal.h"

namespace ql {
namespace {

// t[i] = 4096 / (1 + e^(-(i - 16) / 2)), rounded: the definition, stored literally.
constexpr std::array<int32_t, 33> kSquash = {1,    2,    4,    6,    10,   17,   27,   45,   74,
                                             120,  194,  311,  488,  747,  1102, 1546, 2048, 2550,
                                             2994, 3349, 3608, 3785, 3902, 3976, 4022, 4051, 4069,
                                             4079, 4086, 4090, 4092, 4094, 4095};

constexpr int32_t squash_of(int32_t m) {
    if (m > 2047) m = 2047;
    if (m < -2047) m = -2047;
    const int32_t j = m >> 7;  // floor(m / 128), -16..15
    const int32_t w = m & 127;
    const auto lo = static_cast<std::size_t>(j + 16);
    int32_t v = kSquash[lo] + (((kSquash[lo + 1] - kSquash[lo]) * w + 64) >> 7);
    if (v < 1) v = 1;
    if (v > 4095) v = 4095;
    return v;
}

constexpr std::array<int16_t, 4096> build_stretch() {
    std::array<int16_t, 4096> t{};
    int32_t k = 0;
    for (int32_t x = -2047; x <= 2047; ++x) {
        const int32_t v = squash_of(x);
        for (int32_t i = k; i <= v; ++i) t[static_cast<std::size_t>(i)] = static_cast<int16_t>(x);
        k = v + 1;
    }
    for (int32_t i = k; i < 4096; ++i) t[static_cast<std::size_t>(i)] = 2047;
    return t;
}

constexpr std::array<int16_t, 4096> kStretch = build_stretch();

static_assert(squash_of(0) == 2048 && squash_of(1) == 2052 && squash_of(-1) == 2044);
static_assert(squash_of(100) == 2440 && squash_of(1000) == 4013 && squash_of(-1000) == 83);
static_assert(squash_of(2047) == 4095 && squash_of(-2047) == 1);
static_assert(kStretch[0] == -2047 && kStretch[1] == -2047 && kStretch[2] == -1984 && kStretch[3] == -1888);
static_assert(kStretch[2044] == -1 && kStretch[2045] == 0 && kStretch[2048] == 0 && kStretch[2049] == 1);
static_assert(kStretch[4094] == 1888 && kStretch[4095] == 1984);

// q + ((T - q) >> s) with the difference as a signed 32-bit value.
inline uint16_t adapt(uint16_t q, int y, uint32_t s) {
    const int32_t qs = q;
    const int32_t target = y != 0 ? 0xFFFF : 0;
    return static_cast<uint16_t>(qs + ((target - qs) >> s));
}

// w + d modulo 2^32 (reading d of issue 12: never reached in practice, never undefined).
inline int32_t wadd(int32_t w, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(d));
}

}  // namespace

const std::array<int16_t, 4096> ql_stretch_tab = kStretch;
const std::array<int32_t, 33> ql_squash_tab = kSquash;

int32_t ql_squash(int32_t m) { return squash_of(m); }
int32_t ql_stretch(uint32_t p12) { return kStretch[p12 & 4095u]; }

int ql_code_byte(ql_ctx &ctx, ql_coder &c, int byte) {
    const int e = ctx.mm_len != 0 ? ql_byte_at(ctx, ctx.mm_ptr, ctx.hist_len) : -1;
    const uint32_t ml = (ctx.mm_len < 15u ? ctx.mm_len : 15u) * 2u;
    const uint32_t c1g = static_cast<uint32_t>(ctx.c1) * kG;
    const uint32_t o2base = hash_h(ctx.c1) ^ 0xAFE7529Du ^ (static_cast<uint32_t>(ctx.c2) * kG);
    // Locals: the coder's byte stores may alias the view, so the loop keeps its own copies.
    uint16_t *const o0 = ctx.o0_p;
    uint16_t *const o1 = ctx.o1_p;
    uint16_t *const o2 = ctx.o2_p;
    uint16_t *const mmp = ctx.mm_p;
    int32_t(*const mixw)[6] = ctx.mix_w;
    const uint32_t hmask = ctx.hash_mask;
    uint32_t ch = 1;
    for (uint32_t k = 0; k < 8; ++k) {
        const uint32_t n = 7u - k;
        const uint32_t i1 = hash_mix(hash_h(ch) ^ c1g ^ 0x381F0F99u) & hmask;
        const uint32_t i2 = hash_mix(o2base ^ (ch * 0xC2B2AE35u + 0x956FC5A5u)) & hmask;
        const int32_t s0 = kStretch[o0[ch] >> 4];
        const int32_t s1 = kStretch[o1[i1] >> 4];
        const int32_t s2 = kStretch[o2[i2] >> 4];
        int32_t sm = 0;
        uint32_t set = n;
        uint32_t im = 0;
        const bool match = e >= 0 && ch == ((static_cast<uint32_t>(e) + 256u) >> (8u - k));
        if (match) {
            const uint32_t eb = (static_cast<uint32_t>(e) >> n) & 1u;
            im = ml + eb;
            sm = kStretch[mmp[im] >> 4];
            set = n + 8u;
        }
        int32_t *w = mixw[set];
        const int64_t dot = static_cast<int64_t>(w[0]) * s0 + static_cast<int64_t>(w[1]) * s1 +
                            static_cast<int64_t>(w[2]) * s2 + static_cast<int64_t>(w[3]) * 256 +
                            static_cast<int64_t>(w[5]) * sm;
        int32_t m = static_cast<int32_t>(dot >> 16);  // modulo 2^32 (C++20 conversion)
        if (m > 2047) m = 2047;
        if (m < -2047) m = -2047;
        const int32_t p = squash_of(m);
        const int bit = byte >= 0 ? (byte >> n) & 1 : 0;
        const int y = ql_bit(c, bit, static_cast<uint32_t>(p)) != 0 ? 1 : 0;
        const int32_t err = (y != 0 ? 4095 : 1) - p;
        w[0] = wadd(w[0], (s0 * err) >> 10);
        w[1] = wadd(w[1], (s1 * err) >> 10);
        w[2] = wadd(w[2], (s2 * err) >> 10);
        w[3] = wadd(w[3], (256 * err) >> 10);
        if (sm != 0) w[5] = wadd(w[5], (sm * err) >> 10);
        if (match) mmp[im] = adapt(mmp[im], y, 5);
        o0[ch] = adapt(o0[ch], y, 5);
        o1[i1] = adapt(o1[i1], y, 4);
        o2[i2] = adapt(o2[i2], y, 3);
        ch = ch * 2u + static_cast<uint32_t>(y);
    }
    const auto out = static_cast<uint8_t>(ch - 256u);
    ql_observe(ctx, out);
    return out;
}

}  // namespace ql
