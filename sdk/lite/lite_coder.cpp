// Binary arithmetic coder (Part 1.3): a 32-bit interval narrowed by 12-bit probabilities, settled
// bits sent most significant first, straddling intervals deferred through `pending`. One routine
// serves encoding, decoding and model-only mode. ql_rbit codes one decision of the message coder
// under a hashed adaptive context whose rate slows down with use (kShift).
#include "lite_internal.h"

namespace ql {
namespace {

// Appends one bit to the output area; past out_cap the bit is only counted.
inline void emit(ql_coder &c, int bit) {
    const uint64_t at = c.out_bits >> 3;
    if (at >= c.out_cap) {
        c.overflow = 1;
    } else {
        const uint32_t sh = static_cast<uint32_t>(c.out_bits & 7u);
        if (sh == 0) c.out[at] = 0;
        if (bit != 0) c.out[at] = static_cast<uint8_t>(c.out[at] | (0x80u >> sh));
    }
    ++c.out_bits;
}

inline uint32_t next_in_bit(ql_coder &c) {
    if (c.in_pos >= c.in_bits) return 0;
    const uint32_t byte = c.in[c.in_pos >> 3];
    const uint32_t b = (byte >> (7u - static_cast<uint32_t>(c.in_pos & 7u))) & 1u;
    ++c.in_pos;
    return b;
}

}  // namespace

void ql_coder_init_encoder(ql_coder &c, uint8_t *out, uint64_t out_cap) {
    c = ql_coder{};
    c.mode = kEncode;
    c.high = 0xFFFFFFFFu;
    c.out = out;
    c.out_cap = out_cap;
}

void ql_coder_init_decoder(ql_coder &c, const uint8_t *in, uint64_t in_bytes) {
    c = ql_coder{};
    c.mode = kDecode;
    c.high = 0xFFFFFFFFu;
    c.in = in;
    c.in_bits = in_bytes * 8u;
    for (int k = 0; k < 32; ++k) c.code = (c.code << 1) | next_in_bit(c);
}

void ql_coder_init_model_only(ql_coder &c) {
    c = ql_coder{};
    c.mode = kModelOnly;
}

void ql_put_pending(ql_coder &c, int bit) {
    emit(c, bit);
    for (; c.pending > 0; --c.pending) emit(c, bit == 0 ? 1 : 0);
    c.pending = 0;
}

int ql_bit(ql_coder &c, int bit, uint32_t p12) {
    if (c.mode == kModelOnly) return bit;
    const uint64_t range = static_cast<uint64_t>(c.high - c.low) + 1u;
    const uint32_t split = c.low + static_cast<uint32_t>((range * p12) >> 12);
    int y;
    if (c.mode == kDecode) {
        y = c.code <= split - 1u ? 1 : 0;
    } else {
        y = bit;
    }
    if (y != 0) {
        c.high = split - 1u;
    } else {
        c.low = split;
    }
    const bool enc = c.mode == kEncode;
    for (;;) {
        if (c.high < 0x80000000u) {
            if (enc) ql_put_pending(c, 0);
        } else if (c.low >= 0x80000000u) {
            if (enc) ql_put_pending(c, 1);
            c.low -= 0x80000000u;
            c.high -= 0x80000000u;
            c.code -= 0x80000000u;
        } else if (c.low >= 0x40000000u && c.high <= 0xBFFFFFFFu) {
            if (enc) ++c.pending;
            c.low -= 0x40000000u;
            c.high -= 0x40000000u;
            c.code -= 0x40000000u;
        } else {
            break;
        }
        c.low <<= 1;
        c.high = (c.high << 1) | 1u;
        if (!enc) c.code = (c.code << 1) | next_in_bit(c);
    }
    return y;
}

void ql_coder_finish(ql_coder &c) {
    ++c.pending;
    ql_put_pending(c, c.low > 0x3FFFFFFFu ? 1 : 0);
}

int ql_rbit(ql_ctx &ctx, ql_coder &c, uint32_t hash, int bit) {
    const uint32_t i = hash & ctx.rbit_mask;
    const uint32_t p16 = ctx.rbit_p[i];
    uint32_t p = p16 >> 4;
    if (p == 0) p = 1;
    const int y = ql_bit(c, bit, p);
    const int32_t target = y != 0 ? 0xFFFF : 0;
    const uint8_t n = ctx.rbit_n[i];
    const uint32_t s = kShift[n < 15 ? n : 15];
    const int32_t p16s = static_cast<int32_t>(p16);
    ctx.rbit_p[i] = static_cast<uint16_t>(p16s + ((target - p16s) >> s));
    if (n != 255) ctx.rbit_n[i] = static_cast<uint8_t>(n + 1);
    return y;
}

}  // namespace ql
