// Model state and match model: the virtual history over the priming sample and the
// ring of observed bytes, the four-byte match index, and the reset values of the tables. The
// match model reads old bytes straight from the caller's sample, so compress and decompress need
// the same sample again.
#include "lite_internal.h"

namespace ql {

void ql_observe(ql_ctx &ctx, uint8_t b) {
    const uint32_t len = ctx.hist_len;
    if (ctx.mm_len != 0) {
        const int e = ql_byte_at(ctx, ctx.mm_ptr, len);
        if (e == b) {
            ++ctx.mm_ptr;
            if (ctx.mm_len < 65535u) ++ctx.mm_len;
        } else {
            ctx.mm_len = 0;
        }
    }
    if (len >= ctx.sample_len) ctx.hist[(len - ctx.sample_len) & (ctx.hist_size - 1u)] = b;
    ctx.c2 = ctx.c1;
    ctx.c1 = b;
    ctx.h4 = (ctx.h4 << 8) | b;
    ctx.hist_len = len + 1u;
    if (ctx.hist_len <= 3u) return;
    const uint32_t slot = (ctx.h4 * kG) >> ctx.mm_shift;
    const uint32_t e = ctx.mm_tab[slot];
    if (ctx.mm_len == 0 && e != 0 && e - 1u > 3u && ctx.hist_len > e - 1u) {
        bool same = true;
        for (uint32_t j = 1; j <= 4 && same; ++j) {
            const int got = ql_byte_at(ctx, e - 1u - j, ctx.hist_len);
            same = got >= 0 && static_cast<uint32_t>(got) == ((ctx.h4 >> (8u * (j - 1u))) & 0xFFu);
        }
        if (same) {
            ctx.mm_ptr = e - 1u;
            ctx.mm_len = 4;
        }
    }
    ctx.mm_tab[slot] = ctx.hist_len + 1u;
}

void ql_reset_tables(ql_ctx &ctx) {
    for (uint32_t i = 0; i <= ctx.rbit_mask; ++i) ctx.rbit_p[i] = 0x8000;
    for (uint32_t i = 0; i < 256; ++i) ctx.o0_p[i] = 0x8000;
    for (uint32_t i = 0; i <= ctx.hash_mask; ++i) {
        ctx.o1_p[i] = 0x8000;
        ctx.o2_p[i] = 0x8000;
    }
    for (uint32_t i = 0; i < 128; ++i) ctx.mm_p[i] = 0x8000;
    for (uint32_t s = 0; s < 16; ++s) {
        int32_t *w = ctx.mix_w[s];
        w[0] = w[1] = w[2] = 0x5555;
        w[3] = 0;
        w[4] = 0;
        w[5] = s < 8 ? 0 : 0x8000;
    }
}

}  // namespace ql
