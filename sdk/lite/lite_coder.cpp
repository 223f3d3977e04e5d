// Binary arithmetic coder: a 32-bit interval narrowed by 12-bit probabilities, settled
// bits sent most significant first, straddling intervals deferred through `pending`. One routine
// serves encoding, decoding and model-only mode. ql_rbit codes one decision of the message coder
// under a hashed adaptive context whose rate slows down with use (kShift).
#include "lite_internal.h"

namespace ql {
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
    for (int k = 0; k < 32; ++k) c.code = (c.code << 1) | coder_detail::next_in_bit(c);
}

void ql_coder_init_model_only(ql_coder &c) {
    c = ql_coder{};
    c.mode = kModelOnly;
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
