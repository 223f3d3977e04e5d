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

uint32_t decay(uint32_t err, uint64_t diff) {
    err -= err >> 3;
    if (diff != 0) err += 16u * bitlen(umag(diff));
    return err;
}

// ---- The field coder, one function per decision group ----
// Every function runs the same on both sides: t is the field's token when encoding and null when
// decoding, and each decision is made in the same order. A false result refuses the stream.

// One field being coded: the model, the coder, the template's slot and its contexts.
struct field_coder {
    ql_ctx &ctx;
    ql_coder &c;
    ql_slot &S;
    const ql_token *t;
    field_ctx fc;
    int rbit(uint32_t h, bool bit) { return ql_rbit(ctx, c, h, bit ? 1 : 0); }
};

// Template choice: the recency position, as a run of "further down" decisions.
uint32_t code_template_choice(ql_ctx &ctx, ql_coder &c, int encoding, int r) {
    uint32_t rr = 0;
    for (uint32_t j = 0; j + 1u < ctx.tmpl_count; ++j) {
        const int bit = encoding != 0 && static_cast<uint32_t>(r) > j ? 1 : 0;
        if (ql_rbit(ctx, c, hash_mix(hash_h(j) ^ 0xE247D993u), bit) == 0) break;
        ++rr;
    }
    return rr;
}

// Marker decision, in the context of the field's marker history.
bool code_marker(field_coder &f) {
    const bool is_marker = f.rbit(f.fc.keyed(f.S.mark_hist & 0xFFu, 0x306A93B7u),
                                  f.t != nullptr && f.t->kind != kNumberKind) != 0;
    f.S.mark_hist = f.S.mark_hist * 2u + (is_marker ? 1u : 0u);
    return is_marker;
}

// Marker index: which missing-value marker the field holds.
bool code_marker_index(field_coder &f, const uint8_t *&field, uint64_t &n) {
    const uint32_t idx = tree(f.ctx, f.c, f.fc, 4, 0xF31D41ECu, f.t != nullptr ? f.t->kind : 0u);
    if (idx > 14) return false;
    field = reinterpret_cast<const uint8_t *>(kMarkers[idx]);
    n = kMarkerLen[idx];
    return true;
}

// Number format: coded in full the first time, then as "same decimals" or the new decimals.
// More decimals than the held values have rescale last and prev. unit is the factor from the
// token's decimals to the held scale.
bool code_format(field_coder &f, uint64_t &unit) {
    ql_slot &S = f.S;
    const ql_token *t = f.t;
    if ((S.flags & kSlotFormat) == 0) {
        S.decimals = static_cast<uint8_t>(tree(f.ctx, f.c, f.fc, 5, 0xB5CFF021u, t != nullptr ? t->decimals : 0u));
        S.zero_width = static_cast<uint8_t>(tree(f.ctx, f.c, f.fc, 5, 0x3B354C8Bu, t != nullptr ? t->zero_width : 0u));
        if (S.decimals > 17 || S.zero_width > 18) return false;
        S.scale = S.decimals;
        S.flags = static_cast<uint8_t>(S.flags | kSlotFormat);
        unit = 1;
        return true;
    }
    const int same = f.rbit(f.fc.keyed(S.decimals, 0x834D572Au), t != nullptr && t->decimals == S.decimals);
    if (same == 0) {
        S.decimals = static_cast<uint8_t>(tree(f.ctx, f.c, f.fc, 5, 0x4600055Fu, t != nullptr ? t->decimals : 0u));
        if (S.decimals > 17) return false;
    }
    const uint32_t d = S.decimals;
    if (S.scale < d) {
        const uint64_t m = pow10(d - S.scale);
        const uint64_t bound = kP / m;
        if (mag(S.last) > bound) return false;
        S.last = as_signed(static_cast<uint64_t>(S.last) * m);
        if (mag(S.prev) > bound) return false;
        S.prev = as_signed(static_cast<uint64_t>(S.prev) * m);
        S.scale = static_cast<uint8_t>(d);
        unit = 1;
    } else {
        unit = pow10(S.scale - d);
    }
    return true;
}

// The two predictions and the one used: the last value (0 before any) or the linear
// extrapolation 2 last - prev, whichever has erred less.
struct prediction {
    uint64_t base;
    uint64_t lin;
    uint64_t pred;
};

prediction predict(const ql_slot &S) {
    const uint64_t last = static_cast<uint64_t>(S.last);
    const uint64_t base = (S.flags & kSlotLast) != 0 ? last : 0u;
    const uint64_t lin = 2u * last - static_cast<uint64_t>(S.prev);
    return {base, lin, (S.flags & kSlotPrev) != 0 && S.err_lin < S.err_last ? lin : base};
}

// Encoding side: the difference of the token's value, at the held scale, from the prediction.
bool difference(const ql_token *t, uint64_t unit, uint64_t pred, uint64_t &e) {
    if (t == nullptr) return true;
    if (mag(t->value) > kP / unit) return false;
    e = static_cast<uint64_t>(t->value) * unit - pred;
    return true;
}

// The difference's decisions: exact, sign, bit length as a unary run, then the bits below the
// leading one (the top two in contexts of the length). Returns the value, pred + difference.
uint64_t code_difference(field_coder &f, uint64_t pred, uint64_t e) {
    const ql_token *t = f.t;
    if (f.rbit(f.fc.fixed(0x381F0F99u), t != nullptr && e == 0) != 0) return pred;
    const int neg = f.rbit(f.fc.fixed(0x7AE85E4Cu), t != nullptr && as_signed(e) < 0) != 0;
    const uint64_t ae = umag(e);
    const uint32_t q_enc = bitlen(ae);
    uint32_t q = 63;
    for (uint32_t j = 0; j <= 61; ++j) {
        if (f.rbit(f.fc.keyed(j, 0xDD87D044u), t != nullptr && j + 1u < q_enc) == 0) {
            q = j + 1u;
            break;
        }
    }
    uint64_t a = 1;
    for (uint32_t l = q - 1u; l-- > 0;) {
        uint32_t h;
        if (l == q - 2u) {
            h = f.fc.keyed(q, 0xA03A7E79u);
        } else if (l == q - 3u) {
            h = f.fc.keyed(q, 0x62ED2CAEu);
        } else {
            h = 0xC7DA78B1u;
        }
        const int y = ql_rbit(f.ctx, f.c, h, static_cast<int>((ae >> l) & 1u));
        a = a * 2u + (y != 0 ? 1u : 0u);
    }
    return neg ? pred - a : pred + a;
}

// The new value: refused unless whole at the token's scale; shown is the value at that scale.
// Then the predictors' errors decay and last, prev and their flags move on.
bool update_value(ql_slot &S, uint64_t v, uint64_t unit, const prediction &p, int64_t &shown) {
    const int64_t vs = as_signed(v);
    // Divided as magnitudes (truncation toward zero, as for the signed quotient), so that a
    // device links only the unsigned 64-bit division routine.
    const uint64_t m = mag(vs);
    if (m % unit != 0) return false;
    shown = as_signed(vs < 0 ? 0u - m / unit : m / unit);
    S.err_last = decay(S.err_last, v - p.base);
    if ((S.flags & kSlotPrev) != 0) S.err_lin = decay(S.err_lin, v - p.lin);
    S.prev = S.last;
    S.last = vs;
    // prev is known once last was; last is known now.
    const uint32_t moved = (S.flags & kSlotLast) != 0 ? kSlotPrev : 0u;
    const uint32_t kept = S.flags & ~uint32_t{kSlotLast | kSlotPrev};
    S.flags = static_cast<uint8_t>(kept | moved | kSlotLast);
    return true;
}

// Sign style: negative zero is a decision of its own; whether a value >= 0 carries "+" is
// learned once per field.
struct sign_style {
    uint8_t plus;
    uint8_t negz;
};

sign_style code_sign_style(field_coder &f, int64_t vs) {
    sign_style s{0, 0};
    if (vs == 0) s.negz = f.rbit(f.fc.fixed(0xA0A7D4B6u), f.t != nullptr && f.t->neg_zero != 0) != 0 ? 1 : 0;
    if (vs > 0 || (vs == 0 && s.negz == 0)) {
        if ((f.S.flags & kSlotSign) == 0) {
            const int p = f.rbit(f.fc.fixed(0x9DDA8683u), f.t != nullptr && f.t->plus != 0);
            f.S.flags = static_cast<uint8_t>(f.S.flags | kSlotSign | (p != 0 ? kSlotPlus : 0u));
        }
        s.plus = (f.S.flags & kSlotPlus) != 0 ? 1 : 0;
    }
    return s;
}

// Spacing: the learned spaces, unless the field's length differs from the learned one; then one
// decision keeps the learned width (right-aligned) or the learned spaces.
bool code_spacing(field_coder &f, uint64_t n, uint32_t &pad) {
    const ql_slot &S = f.S;
    pad = S.spaces;
    if (n + S.spaces == S.width) return true;
    if (f.rbit(f.fc.fixed(0x18BFE215u), f.t != nullptr && f.t->width == S.width) == 0) return true;
    if (n > S.width) return false;
    pad = static_cast<uint32_t>(S.width - n);
    return true;
}

// Decoding side: the fixed text before the field, its padding, then the field text.
void write_field(ql_sink *sink, const ql_tmpl &T, const ql_slot &S, uint32_t pad, const uint8_t *field, uint64_t n) {
    ql_sink_put(sink, T.text + S.fix_off, S.fix_len);
    static constexpr uint8_t kSpace[1] = {' '};
    for (uint32_t s = 0; s < pad; ++s) ql_sink_put(sink, kSpace, 1);
    ql_sink_put(sink, field, n);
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
            S.flags = kSlotFormat | kSlotLast;
            if (tok.value > 0 || (tok.value == 0 && tok.neg_zero == 0))
                S.flags = static_cast<uint8_t>(S.flags | kSlotSign | (tok.plus != 0 ? kSlotPlus : 0u));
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
            if (!ok || (S.flags & kSlotFormat) == 0) continue;
            const uint32_t M = S.scale > tok.decimals ? S.scale : tok.decimals;
            const uint64_t bound_t = kP / pow10(M - tok.decimals);
            const uint64_t bound_s = kP / pow10(M - S.scale);
            ok = mag(tok.value) <= bound_t && mag(S.last) <= bound_s && mag(S.prev) <= bound_s;
            if (tok.zero_width != 0) {
                ok = ok && tok.zero_width == S.zero_width;
            } else {
                ok = ok && (S.zero_width == 0 || tok.int_digits >= S.zero_width);
            }
            if (ok && (tok.value > 0 || (tok.value == 0 && tok.neg_zero == 0)) && (S.flags & kSlotSign) != 0)
                ok = tok.plus == ((S.flags & kSlotPlus) != 0 ? 1u : 0u);
        }
        if (ok) return static_cast<int>(r);
    }
    return -1;
}

int ql_code_template_line(ql_ctx &ctx, ql_coder &c, int encoding, int r, const ql_tokens *tokens, ql_sink *sink) {
    const uint32_t rr = code_template_choice(ctx, c, encoding, r);
    const uint32_t slot_no = ctx.tmpl_mru[rr];
    ql_tmpl &T = ctx.tmpl[slot_no];
    const uint32_t fcrc = T.crc * kG;
    for (uint32_t k = 0; k < T.ntok; ++k) {
        field_coder f{ctx, c, T.slot[k], encoding != 0 ? &tokens->tok[k] : nullptr, field_ctx{hash_h(k) ^ fcrc}};
        uint8_t text[kNumberText];
        const uint8_t *field = text;
        uint64_t n;
        if (code_marker(f)) {
            if (!code_marker_index(f, field, n)) return 0;
        } else {
            uint64_t unit;
            if (!code_format(f, unit)) return 0;
            const prediction p = predict(f.S);
            uint64_t e = 0;
            if (!difference(f.t, unit, p.pred, e)) return 0;
            const uint64_t v = code_difference(f, p.pred, e);
            int64_t shown;
            if (!update_value(f.S, v, unit, p, shown)) return 0;
            const sign_style sign = code_sign_style(f, as_signed(v));
            const uint32_t at = ql_render_number(text, shown, f.S.decimals, f.S.zero_width, sign.plus, sign.negz);
            field = text + at;
            n = kNumberText - at;
        }
        uint32_t pad;
        if (!code_spacing(f, n, pad)) return 0;
        if (encoding == 0) write_field(sink, T, f.S, pad, field, n);
    }
    if (encoding == 0) ql_sink_put(sink, T.text + T.tail_off, T.tail_len);
    for (uint32_t k = rr; k > 0; --k) ctx.tmpl_mru[k] = ctx.tmpl_mru[k - 1u];
    ctx.tmpl_mru[0] = static_cast<uint8_t>(slot_no);
    return 1;
}

}  // namespace ql
