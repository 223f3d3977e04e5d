// Byte predictor and mixer: each literal bit is predicted by order-0, order-1, order-2
// and match models, mixed in the logistic domain by one of 16 weight sets (bit position, match
// opinion) and coded with the resulting 12-bit probability. Squash interpolates a 33-entry table;
// stretch is its inverse. Builds for speed read both from full tables built at compile time
// (4095 squash results, 4096 stretch entries); builds for size keep only the 33 entries and
// compute stretch from them, which a compile-time check proves equal to the table over all 4096
// inputs. Integers only, and no division.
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

// squash_of for m already within -2047..2047: the interpolation stays between two neighbouring
// entries of the table, so the result needs no clamping (checked over the whole range below).
constexpr int32_t squash_in_range(int32_t m) {
    const auto lo = static_cast<std::size_t>((m >> 7) + 16);
    return kSquash[lo] + (((kSquash[lo + 1] - kSquash[lo]) * (m & 127) + 64) >> 7);
}

constexpr bool squash_in_range_agrees() {
    for (int32_t m = -2047; m <= 2047; ++m) {
        if (squash_in_range(m) != squash_of(m)) return false;
    }
    return true;
}
static_assert(squash_in_range_agrees());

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

// stretch(p) is the least m in -2047..2047 with squash(m) >= p (squash rises monotonically).
// Computed from the 33 entries: segment s (0..31) holds m = 128 (s - 16) + w, w = 0..127, where
// squash(m) = t[s] + ((d w + 64) >> 7) with d = t[s + 1] - t[s], and w = 128 gives t[s + 1].
// For p >= 2 the answer lies in the last segment with t[s] < p, at the least w with
// d w >= 128 (p - t[s]) - 64; a reciprocal of d estimates w from below and at most a few steps
// up finish it, so no division is needed. p = 0 and 1 give w = 0 of segment 0, m = -2048, which
// clamps to -2047.
struct StretchSegment {
    uint16_t d;    // t[s + 1] - t[s]
    uint16_t inv;  // floor(32768 / d): w is never overestimated
};

constexpr std::array<StretchSegment, 32> build_segments() {
    std::array<StretchSegment, 32> g{};
    for (std::size_t s = 0; s < 32; ++s) {
        const auto d = static_cast<uint32_t>(kSquash[s + 1] - kSquash[s]);
        g[s] = {static_cast<uint16_t>(d), static_cast<uint16_t>(32768u / d)};
    }
    return g;
}
constexpr std::array<StretchSegment, 32> kSegments = build_segments();

constexpr int32_t stretch_computed(uint32_t p) {
    const auto pi = static_cast<int32_t>(p & 4095u);
    uint32_t s = 0;
    for (uint32_t step = 16; step != 0; step >>= 1u)
        if (kSquash[s + step] < pi) s += step;
    const int32_t x = 128 * (pi - kSquash[s]) - 64;
    const StretchSegment g = kSegments[s];
    int32_t w = 0;
    if (x > 0) {
        w = static_cast<int32_t>((static_cast<uint32_t>(x) * g.inv) >> 15u);
        while (static_cast<int32_t>(g.d) * w < x) ++w;
    }
    const int32_t m = 128 * (static_cast<int32_t>(s) - 16) + w;
    return m < -2047 ? -2047 : m;
}

constexpr std::array<int16_t, 4096> kStretchTable = build_stretch();

constexpr bool stretch_computed_agrees() {
    for (uint32_t p = 0; p < 4096; ++p)
        if (stretch_computed(p) != kStretchTable[p]) return false;
    return true;
}
static_assert(stretch_computed_agrees(), "computed stretch differs from the table");

#ifndef __OPTIMIZE_SIZE__
inline int32_t stretch_at(uint32_t p12) { return kStretchTable[p12]; }
#else
inline int32_t stretch_at(uint32_t p12) { return stretch_computed(p12); }
#endif

#ifndef __OPTIMIZE_SIZE__
// Squash of every mixer output, -2047..2047: one load instead of the interpolation on the
// critical path of every bit. Builds for size keep the 33-entry table and interpolate; the two
// agree everywhere (checked above).
constexpr std::array<int16_t, 4095> build_squash_all() {
    std::array<int16_t, 4095> t{};
    for (int32_t m = -2047; m <= 2047; ++m) t[static_cast<std::size_t>(m + 2047)] = static_cast<int16_t>(squash_of(m));
    return t;
}
constexpr std::array<int16_t, 4095> kSquashAll = build_squash_all();
inline int32_t squash_clamped(int32_t m) { return kSquashAll[static_cast<std::size_t>(m + 2047)]; }
#else
inline int32_t squash_clamped(int32_t m) { return squash_in_range(m); }
#endif

static_assert(squash_of(0) == 2048 && squash_of(1) == 2052 && squash_of(-1) == 2044);
static_assert(squash_of(100) == 2440 && squash_of(1000) == 4013 && squash_of(-1000) == 83);
static_assert(squash_of(2047) == 4095 && squash_of(-2047) == 1);
static_assert(kStretchTable[0] == -2047 && kStretchTable[1] == -2047 && kStretchTable[2] == -1984 &&
              kStretchTable[3] == -1888);
static_assert(kStretchTable[2044] == -1 && kStretchTable[2045] == 0 && kStretchTable[2048] == 0 &&
              kStretchTable[2049] == 1);
static_assert(kStretchTable[4094] == 1888 && kStretchTable[4095] == 1984);

// q + ((T - q) >> s) with the difference as a signed 32-bit value.
inline uint16_t adapt(uint16_t q, int y, uint32_t s) {
    const int32_t qs = q;
    const int32_t target = y * 0xFFFF;  // y is 0 or 1: arithmetic, not a branch on the bit
    return static_cast<uint16_t>(qs + ((target - qs) >> s));
}

// w + d modulo 2^32: a crafted stream may drive a weight that far; valid ones never do.
inline int32_t wadd(int32_t w, int32_t d) {
    return static_cast<int32_t>(static_cast<uint32_t>(w) + static_cast<uint32_t>(d));
}

}  // namespace

const std::array<int32_t, 33> ql_squash_tab = kSquash;

int32_t ql_squash(int32_t m) { return squash_of(m); }
int32_t ql_stretch(uint32_t p12) { return stretch_at(p12 & 4095u); }

namespace {

// One byte through the predictor and mixer. decide(p, n) codes bit n (7 = most significant) with
// P(1) = p / 4096 and returns the bit.
template <class Decide>
uint32_t model_byte(ql_ctx &ctx, Decide &&decide) {
    const int e = ctx.mm_len != 0 ? ql_byte_at(ctx, ctx.mm_ptr, ctx.hist_len) : -1;
    // The expected byte with a leading 1, so that its top bits line up with the partial byte ch;
    // 0 when there is no match (ch is never 0).
    const uint32_t expect = e >= 0 ? static_cast<uint32_t>(e) | 256u : 0u;
    uint16_t *const mmp = ctx.mm_p + (ctx.mm_len < 15u ? ctx.mm_len : 15u) * 2u;
    const uint32_t c1g = (static_cast<uint32_t>(ctx.c1) * kG) ^ 0x381F0F99u;
    const uint32_t o2base = hash_h(ctx.c1) ^ 0xAFE7529Du ^ (static_cast<uint32_t>(ctx.c2) * kG);
    uint16_t *const o0 = ctx.o0_p;
    uint16_t *const o1 = ctx.o1_p;
    uint16_t *const o2 = ctx.o2_p;
    int32_t(*const mixw)[6] = ctx.mix_w;
    const uint32_t hmask = ctx.hash_mask;
    uint32_t ch = 1;
    for (uint32_t n = 8; n-- > 0;) {
        const uint32_t i1 = hash_mix(hash_h(ch) ^ c1g) & hmask;
        const uint32_t i2 = hash_mix(o2base ^ (ch * 0xC2B2AE35u + 0x956FC5A5u)) & hmask;
        const int32_t s0 = stretch_at(static_cast<uint32_t>(o0[ch]) >> 4u);
        const int32_t s1 = stretch_at(static_cast<uint32_t>(o1[i1]) >> 4u);
        const int32_t s2 = stretch_at(static_cast<uint32_t>(o2[i2]) >> 4u);
        int32_t *w = mixw[n];
        uint16_t *mq = nullptr;
        int32_t sm = 0;
        if (ch == (expect >> (n + 1u))) {  // the partial byte agrees with the expected byte
            mq = mmp + ((expect >> n) & 1u);
            sm = stretch_at(static_cast<uint32_t>(*mq) >> 4u);
            w = mixw[n + 8u];
        }
        const int64_t dot = static_cast<int64_t>(w[0]) * s0 + static_cast<int64_t>(w[1]) * s1 +
                            static_cast<int64_t>(w[2]) * s2 + static_cast<int64_t>(w[3]) * 256 +
                            static_cast<int64_t>(w[5]) * sm;
        int32_t m = static_cast<int32_t>(dot >> 16);  // modulo 2^32 (C++20 conversion)
        if (m > 2047) m = 2047;
        if (m < -2047) m = -2047;
        const int32_t p = squash_clamped(m);
        const int y = decide(static_cast<uint32_t>(p), n) != 0 ? 1 : 0;
        const int32_t err = 1 + 4094 * y - p;  // (y ? 4095 : 1) - p
        w[0] = wadd(w[0], (s0 * err) >> 10);
        w[1] = wadd(w[1], (s1 * err) >> 10);
        w[2] = wadd(w[2], (s2 * err) >> 10);
        w[3] = wadd(w[3], (256 * err) >> 10);
        w[5] = wadd(w[5], (sm * err) >> 10);  // unchanged while sm is 0
        if (mq != nullptr) *mq = adapt(*mq, y, 5);
        o0[ch] = adapt(o0[ch], y, 5);
        o1[i1] = adapt(o1[i1], y, 4);
        o2[i2] = adapt(o2[i2], y, 3);
        ch = ch * 2u + static_cast<uint32_t>(y);
    }
    const auto out = static_cast<uint8_t>(ch - 256u);
    ql_observe(ctx, out);
    return out;
}

}  // namespace

int ql_code_byte(ql_ctx &ctx, ql_coder &c, int byte) {
#ifdef __OPTIMIZE_SIZE__
    // Builds for size keep one copy of the byte loop for all three modes.
    const uint32_t b = byte >= 0 ? static_cast<uint32_t>(byte) : 0u;
    return static_cast<int>(
        model_byte(ctx, [&c, b](uint32_t p, uint32_t n) { return ql_bit(c, static_cast<int>((b >> n) & 1u), p); }));
#else
    if (c.mode == kDecode) {
        return static_cast<int>(model_byte(ctx, [&c](uint32_t p, uint32_t) { return ql_bit_as<kDecode>(c, 0, p); }));
    }
    // Encoding and model-only: the bits are known, so the model runs first and the coder then
    // codes the eight decisions in one tight loop.
    const uint32_t bits = byte >= 0 ? static_cast<uint32_t>(byte) : 0u;
    std::array<uint32_t, 8> p{};
    const uint32_t out = model_byte(ctx, [&p, bits](uint32_t p12, uint32_t n) {
        p[n] = p12;
        return static_cast<int>((bits >> n) & 1u);
    });
    if (c.mode == kEncode) {
        ql_coder e = c;  // a private copy, which the output stores cannot alias: kept in registers
        for (uint32_t n = 8; n-- > 0;) ql_bit_as<kEncode>(e, static_cast<int>((bits >> n) & 1u), p[n]);
        c = e;
    }
    return static_cast<int>(out);
#endif
}

}  // namespace ql
