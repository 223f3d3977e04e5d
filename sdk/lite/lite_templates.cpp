// Line templates and field coder: the fixed text of a line layout with per-field state
// (last two values, number format, sign style, predictor errors). A line that fits a template is
// coded as its recency position plus a few decisions per field; values are predicted from the
// field's earlier values and only the difference is coded. Arithmetic on values is done on
// unsigned 64-bit integers (two's complement modulo 2^64), so crafted streams cannot reach
// undefined behaviour.
#include <cstring>

#include "lite_internal.h"

namespace ql {
namespace {

constexpr uint64_t kP = 1000000000000000000ull;  // 10^18 bounds every stored value

constexpr uint64_t pow10(uint32_t g) {
    uint64_t v = 1;
    for (uint32_t i = 0; i < g; ++i) v *= 10u;
    return v;
}

inline uint64_t mag(int64_t v) { return v < 0 ? 0u - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }
inline uint64_t umag(uint64_t v) { return (v >> 63) != 0 ? 0u - v : v; }
inline int64_t as_signed(uint64_t v) { return static_cast<int64_t>(v); }  // modulo 2^64 (C++20)

inline uint32_t bitlen(uint64_t x) {
    uint32_t n = 0;
    while (x != 0) {
        ++n;
        x >>= 1;
    }
    return n;
}

uint32_t layout_crc(const uint8_t *line, const ql_tokens &t) {
    static constexpr uint8_t kSep[1] = {0xFF};
    uint32_t crc = 0;
    for (int32_t k = 0; k < t.count; ++k) {
        const ql_token &tok = t.tok[k];
        crc = crc32_update(crc, {line + tok.gap_off, tok.gap_len});
        crc = crc32_update(crc, kSep);
    }
    return crc32_update(crc, {line + t.tail_off, t.tail_len});
}

// Contexts of one field: f = H(k) ^ (crc * G).
struct field_ctx {
    uint32_t f;
    uint32_t fixed(uint32_t salt) const { return hash_mix(f ^ salt); }
    uint32_t keyed(uint32_t x, uint32_t salt) const {
        return hash_mix((x * 0x27D4EB2Du + 0x603D7C43u) ^ f ^ salt);
    }
};

uint32_t tree(ql_ctx &ctx, ql_coder &c, const field_ctx &fc, uint32_t bits, uint32_t salt, uint32_t value) {
    uint32_t node = 1;
    for (uint32_t b = bits; b-- > 0;) {
        const int y = ql_rbit(ctx, c, fc.keyed(node, salt), static_cast<int>((value >> b) & 1u));
        node = node * 2u + (y != 0 ? 1u : 0u);
    }
    return node - (1u << bits);
}

void put(ql_sink *sink, const uint8_t *bytes, uint64_t n) {
    if (sink == nullptr || n == 0) return;
    if (sink->len + n > sink->cap) {
        sink->overflow = 1;
        return;
    }
    std::memcpy(sink->buf + sink->len, bytes, static_cast<std::size_t>(n));
    sink->len += n;
}

uint32_t decay(uint32_t err, uint64_t diff) {
    err -= err >> 3;
    if (diff != 0) err += 16u * bitlen(umag(diff));
    return err;
}

}  // namespace

void ql_learn_template(ql_ctx &ctx, const uint8_t *line, const ql_tokens &t) {
    uint32_t slot;
    if (ctx.tmpl_count < ctx.max_tmpl) {
        slot = ctx.tmpl_count++;
    } else {
        slot = ctx.tmpl_mru[ctx.max_tmpl - 1u];
    }
    const uint32_t n = ctx.tmpl_count;
    for (uint32_t k = n - 1u; k > 0; --k) ctx.tmpl_mru[k] = ctx.tmpl_mru[k - 1u];
    ctx.tmpl_mru[0] = static_cast<uint8_t>(slot);
    ql_tmpl &T = ctx.tmpl[slot];
    std::memset(&T, 0, sizeof T);
    T.crc = layout_crc(line, t);
    T.ntok = static_cast<uint16_t>(t.count);
    for (int32_t k = 0; k < t.count; ++k) {
        const ql_token &tok = t.tok[k];
        ql_slot &S = T.slot[k];
        S.fix_off = T.text_used;
        S.fix_len = tok.gap_len;
        std::memcpy(T.text + T.text_used, line + tok.gap_off, tok.gap_len);
        T.text_used = static_cast<uint16_t>(T.text_used + tok.gap_len);
        S.spaces = tok.spaces;
        S.width = tok.width;
        if (tok.kind == kNumberKind) {
            S.last = tok.value;
            S.mark_hist = 0;
            S.decimals = tok.decimals;
            S.zero_width = tok.zero_width;
            S.scale = tok.decimals;
            S.flags = 5;
            if (tok.value > 0 || (tok.value == 0 && tok.neg_zero == 0)) S.flags = tok.plus != 0 ? 23 : 7;
        } else {
            S.mark_hist = 1;
        }
    }
    T.tail_off = T.text_used;
    T.tail_len = t.tail_len;
    std::memcpy(T.text + T.text_used, line + t.tail_off, t.tail_len);
    T.text_used = static_cast<uint16_t>(T.text_used + t.tail_len);
}

int ql_find_template(const ql_ctx &ctx, const uint8_t *line, const ql_tokens &t) {
    for (uint32_t r = 0; r < ctx.tmpl_count; ++r) {
        const ql_tmpl &T = ctx.tmpl[ctx.tmpl_mru[r]];
        if (T.ntok != t.count || T.tail_len != t.tail_len) continue;
        if (std::memcmp(T.text + T.tail_off, line + t.tail_off, t.tail_len) != 0) continue;
        bool ok = true;
        for (int32_t k = 0; k < t.count && ok; ++k) {
            const ql_slot &S = T.slot[k];
            const ql_token &tok = t.tok[k];
            ok = S.fix_len == tok.gap_len && std::memcmp(T.text + S.fix_off, line + tok.gap_off, tok.gap_len) == 0 &&
                 (S.width == tok.width || S.spaces == tok.spaces);
            if (!ok || tok.kind != kNumberKind) continue;
            ok = tok.decimals <= 17 && tok.zero_width <= 18;
            // A field learned from a marker has no known format yet: any number fits it.
            if (!ok || (S.flags & 1u) == 0) continue;
            const uint32_t M = S.scale > tok.decimals ? S.scale : tok.decimals;
            const uint64_t bound_t = kP / pow10(M - tok.decimals);
            const uint64_t bound_s = kP / pow10(M - S.scale);
            ok = mag(tok.value) <= bound_t && mag(S.last) <= bound_s && mag(S.prev) <= bound_s;
            if (tok.zero_width != 0) {
                ok = ok && tok.zero_width == S.zero_width;
            } else {
                ok = ok && (S.zero_width == 0 || tok.int_digits >= S.zero_width);
            }
            if (ok && (tok.value > 0 || (tok.value == 0 && tok.neg_zero == 0)) && (S.flags & 2u) != 0)
                ok = tok.plus == ((S.flags >> 4) & 1u);
        }
        if (ok) return static_cast<int>(r);
    }
    return -1;
}

int ql_code_template_line(ql_ctx &ctx, ql_coder &c, int encoding, int r, const ql_tokens *tokens, ql_sink *sink) {
    // 1. Template choice.
    uint32_t rr = 0;
    for (uint32_t j = 0; j + 1u < ctx.tmpl_count; ++j) {
        const int bit = encoding != 0 && static_cast<uint32_t>(r) > j ? 1 : 0;
        if (ql_rbit(ctx, c, hash_mix(hash_h(j) ^ 0xE247D993u), bit) == 0) break;
        ++rr;
    }
    const uint32_t slot_no = ctx.tmpl_mru[rr];
    ql_tmpl &T = ctx.tmpl[slot_no];
    const uint32_t fcrc = T.crc * kG;
    for (uint32_t k = 0; k < T.ntok; ++k) {
        ql_slot &S = T.slot[k];
        const ql_token *t = encoding != 0 ? &tokens->tok[k] : nullptr;
        const field_ctx fc{hash_h(k) ^ fcrc};
        uint8_t text[kNumberText];
        const uint8_t *field = text;
        uint64_t n;
        // 1. Marker decision.
        const int is_marker = ql_rbit(ctx, c, fc.keyed(S.mark_hist & 0xFFu, 0x306A93B7u),
                                      t != nullptr && t->kind != kNumberKind ? 1 : 0) != 0;
        S.mark_hist = S.mark_hist * 2u + (is_marker ? 1u : 0u);
        if (is_marker) {
            // 2. Marker index.
            const uint32_t idx = tree(ctx, c, fc, 4, 0xF31D41ECu, t != nullptr ? t->kind : 0u);
            if (idx > 14) return 0;
            field = reinterpret_cast<const uint8_t *>(kMarkers[idx]);
            n = kMarkerLen[idx];
        } else {
            uint64_t unit;
            if ((S.flags & 1u) == 0) {
                // 3. Format, first time.
                S.decimals = static_cast<uint8_t>(tree(ctx, c, fc, 5, 0xB5CFF021u, t != nullptr ? t->decimals : 0u));
                S.zero_width = static_cast<uint8_t>(tree(ctx, c, fc, 5, 0x3B354C8Bu, t != nullptr ? t->zero_width : 0u));
                if (S.decimals > 17 || S.zero_width > 18) return 0;
                S.scale = S.decimals;
                S.flags = static_cast<uint8_t>(S.flags | 1u);
                unit = 1;
            } else {
                // 4. Format known.
                const int same = ql_rbit(ctx, c, fc.keyed(S.decimals, 0x834D572Au),
                                         t != nullptr && t->decimals == S.decimals ? 1 : 0);
                if (same == 0) {
                    S.decimals = static_cast<uint8_t>(tree(ctx, c, fc, 5, 0x4600055Fu, t != nullptr ? t->decimals : 0u));
                    if (S.decimals > 17) return 0;
                }
                const uint32_t d = S.decimals;
                if (S.scale < d) {
                    const uint64_t f = pow10(d - S.scale);
                    const uint64_t bound = kP / f;
                    if (mag(S.last) > bound) return 0;
                    S.last = as_signed(static_cast<uint64_t>(S.last) * f);
                    if (mag(S.prev) > bound) return 0;
                    S.prev = as_signed(static_cast<uint64_t>(S.prev) * f);
                    S.scale = static_cast<uint8_t>(d);
                    unit = 1;
                } else {
                    unit = pow10(S.scale - d);
                }
            }
            // 5. Prediction.
            const uint64_t last = static_cast<uint64_t>(S.last);
            const uint64_t base = (S.flags & 4u) != 0 ? last : 0u;
            const uint64_t lin = 2u * last - static_cast<uint64_t>(S.prev);
            const uint64_t pred = (S.flags & 8u) != 0 && S.err_lin < S.err_last ? lin : base;
            // 6. Difference (encoding side).
            uint64_t e = 0;
            if (t != nullptr) {
                if (mag(t->value) > kP / unit) return 0;
                e = static_cast<uint64_t>(t->value) * unit - pred;
            }
            // 7. Exact, sign, length steps, mantissa.
            uint64_t v;
            if (ql_rbit(ctx, c, fc.fixed(0x381F0F99u), t != nullptr && e == 0 ? 1 : 0) != 0) {
                v = pred;
            } else {
                const int neg = ql_rbit(ctx, c, fc.fixed(0x7AE85E4Cu), t != nullptr && as_signed(e) < 0 ? 1 : 0) != 0;
                const uint64_t ae = umag(e);
                const uint32_t q_enc = bitlen(ae);
                uint32_t q = 63;
                for (uint32_t j = 0; j <= 61; ++j) {
                    if (ql_rbit(ctx, c, fc.keyed(j, 0xDD87D044u), t != nullptr && j + 1u < q_enc ? 1 : 0) == 0) {
                        q = j + 1u;
                        break;
                    }
                }
                uint64_t a = 1;
                for (uint32_t l = q - 1u; l-- > 0;) {
                    uint32_t h;
                    if (l == q - 2u) {
                        h = fc.keyed(q, 0xA03A7E79u);
                    } else if (l == q - 3u) {
                        h = fc.keyed(q, 0x62ED2CAEu);
                    } else {
                        h = 0xC7DA78B1u;
                    }
                    const int y = ql_rbit(ctx, c, h, static_cast<int>((ae >> l) & 1u));
                    a = a * 2u + (y != 0 ? 1u : 0u);
                }
                v = neg ? pred - a : pred + a;
            }
            // 8. Value and statistics.
            const int64_t vs = as_signed(v);
            if (vs % static_cast<int64_t>(unit) != 0) return 0;
            const int64_t shown = vs / static_cast<int64_t>(unit);
            S.err_last = decay(S.err_last, v - base);
            if ((S.flags & 8u) != 0) S.err_lin = decay(S.err_lin, v - lin);
            S.prev = S.last;
            S.last = vs;
            S.flags = static_cast<uint8_t>((S.flags & ~12u) | ((S.flags & 4u) << 1) | 4u);
            // 9. Sign style.
            uint8_t plus = 0;
            uint8_t negz = 0;
            if (vs == 0) {
                negz = ql_rbit(ctx, c, fc.fixed(0xA0A7D4B6u), t != nullptr ? t->neg_zero : 0) != 0 ? 1 : 0;
            }
            if (vs > 0 || (vs == 0 && negz == 0)) {
                if ((S.flags & 2u) == 0) {
                    const int p = ql_rbit(ctx, c, fc.fixed(0x9DDA8683u), t != nullptr ? t->plus : 0);
                    S.flags = static_cast<uint8_t>(S.flags | 2u | (p != 0 ? 16u : 0u));
                }
                plus = (S.flags & 16u) != 0 ? 1 : 0;
            }
            const uint32_t at = ql_render_number(text, shown, S.decimals, S.zero_width, plus, negz);
            field = text + at;
            n = kNumberText - at;
        }
        // 10. Spacing.
        uint32_t pad = S.spaces;
        if (n + S.spaces != S.width) {
            if (ql_rbit(ctx, c, fc.fixed(0x18BFE215u), t != nullptr && t->width == S.width ? 1 : 0) != 0) {
                if (n > S.width) return 0;
                pad = static_cast<uint32_t>(S.width - n);
            }
        }
        // 11. Decoding side: fixed text, padding, field text.
        if (encoding == 0) {
            put(sink, T.text + S.fix_off, S.fix_len);
            static constexpr uint8_t kSpace[1] = {' '};
            for (uint32_t s = 0; s < pad; ++s) put(sink, kSpace, 1);
            put(sink, field, n);
        }
    }
    if (encoding == 0) put(sink, T.text + T.tail_off, T.tail_len);
    for (uint32_t k = rr; k > 0; --k) ctx.tmpl_mru[k] = ctx.tmpl_mru[k - 1u];
    ctx.tmpl_mru[0] = static_cast<uint8_t>(slot_no);
    return 1;
}

}  // namespace ql
