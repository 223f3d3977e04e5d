// Engine internals shared by the lite_*.cpp files and the engine's tests. Not a public header.
//
// Every hash, mask, shift and table here is part of the on-link stream format: two builds on
// two machines must take the same decisions with the same contexts, bit for bit. All
// arithmetic that wraps is written on unsigned types; `>>` of a negative value is the
// arithmetic shift that C++20 guarantees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "qxpk_lite.h"

namespace ql {

// ---- CRC-32 (reflected 0xEDB88320, preset and final complement) ----
// Builds for speed take a byte per step from a 256-entry table (1 KiB, built at compile time);
// builds for size (__OPTIMIZE_SIZE__, the devices) go bit by bit and keep no table. Both give
// the same value for every input: each table entry is eight bit-wise steps over its index.

constexpr uint32_t kCrcPoly = 0xEDB88320u;

constexpr uint32_t crc32_step8(uint32_t c) {
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kCrcPoly & (0u - (c & 1u)));
    return c;
}

constexpr uint32_t crc32_update_bitwise(uint32_t crc, std::span<const uint8_t> bytes) {
    uint32_t c = ~crc;
    for (uint8_t b : bytes) c = crc32_step8(c ^ b);
    return ~c;
}

#ifndef __OPTIMIZE_SIZE__
constexpr std::array<uint32_t, 256> build_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) t[i] = crc32_step8(i);
    return t;
}
inline constexpr std::array<uint32_t, 256> kCrcTable = build_crc32_table();
static_assert(kCrcTable[1] == 0x77073096u && kCrcTable[128] == 0xEDB88320u && kCrcTable[255] == 0x2D02EF8Du);

constexpr uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    uint32_t c = ~crc;
    for (uint8_t b : bytes) c = kCrcTable[(c ^ b) & 0xFFu] ^ (c >> 8);
    return ~c;
}
#else
constexpr uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    return crc32_update_bitwise(crc, bytes);
}
#endif

constexpr uint8_t kCrcCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32_update(0, kCrcCheck) == 0xCBF43926u);
static_assert(crc32_update_bitwise(0, kCrcCheck) == 0xCBF43926u);

// ---- Context hashing ----

constexpr uint32_t kG = 0x9E3779B1u;
constexpr uint32_t hash_h(uint32_t x) { return x * 0x85EBCA6Bu + 0xCA516EC7u; }
constexpr uint32_t hash_mix(uint32_t x) { return x ^ (x >> 15); }

// ---- Shared records ----

using ql_slot = qxpk_lite_slot;
using ql_tmpl = qxpk_lite_tmpl;

// Bits of ql_slot::flags.
constexpr uint8_t kSlotFormat = 1;  // decimals and zero width are known
constexpr uint8_t kSlotSign = 2;    // the sign style of values >= 0 is known
constexpr uint8_t kSlotLast = 4;    // last holds a value
constexpr uint8_t kSlotPrev = 8;    // prev holds one too: the linear prediction may be used
constexpr uint8_t kSlotPlus = 16;   // values >= 0 are written with "+"

constexpr uint32_t kMaxTokens = 24;
constexpr uint32_t kMaxLine = 255;        // longest line the tokenizer accepts
constexpr uint32_t kMaxFixedText = 160;   // longest fixed text of a template
constexpr uint32_t kMaxMessage = 65535;
constexpr uint32_t kMaxSample = 65536;

// True when the byte ranges [a, a + a_len) and [b, b + b_len) share a byte. Empty or null
// ranges share nothing. Compared as addresses, without forming a pointer past either range.
inline bool ranges_overlap(const void *a, uint64_t a_len, const void *b, uint64_t b_len) {
    if (a == nullptr || b == nullptr || a_len == 0 || b_len == 0) return false;
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x <= y ? y - x < a_len : x - y < b_len;
}

// Output sink: a write that does not fit is dropped whole and sets `overflow`.
struct ql_sink {
    uint8_t *buf;
    uint64_t len;
    uint64_t cap;
    int32_t overflow;
};

// Appends n bytes to the sink, or, when they do not fit, drops them whole and sets `overflow`.
// A null sink, a sink without a buffer and an empty append are ignored.
inline void ql_sink_put(ql_sink *sink, const uint8_t *bytes, uint64_t n) {
    if (sink == nullptr || sink->buf == nullptr || n == 0) return;
    if (sink->len + n > sink->cap) {
        sink->overflow = 1;
        return;
    }
    std::memcpy(sink->buf + sink->len, bytes, static_cast<std::size_t>(n));
    sink->len += n;
}

// Coder state. mode 0 encode, 1 decode, 2 model only.
struct ql_coder {
    int32_t mode;
    int32_t overflow;
    uint32_t low;
    uint32_t high;
    int32_t pending;
    uint32_t code;
    uint8_t *out;
    uint64_t out_cap;
    uint64_t out_bits;
    const uint8_t *in;
    uint64_t in_bits;
    uint64_t in_pos;
};

constexpr int32_t kEncode = 0;
constexpr int32_t kDecode = 1;
constexpr int32_t kModelOnly = 2;

// Model view: table members point into a profile object, scalars are loaded from it.
struct ql_ctx {
    uint16_t *rbit_p;
    uint16_t *o0_p;
    uint16_t *o1_p;
    uint16_t *o2_p;
    uint16_t *mm_p;
    uint8_t *rbit_n;
    uint8_t *hist;
    uint8_t *tmpl_mru;
    int32_t (*mix_w)[6];
    uint32_t *mm_tab;
    ql_tmpl *tmpl;
    const uint8_t *sample;
    uint32_t rbit_mask;
    uint32_t hash_mask;
    uint32_t mm_shift;
    uint32_t hist_size;
    uint32_t max_tmpl;
    uint32_t profile;
    uint32_t sample_crc;
    uint32_t sample_len;
    uint32_t hist_len;
    uint32_t h4;
    uint32_t mm_ptr;
    uint16_t mm_len;
    uint8_t tmpl_count;
    uint8_t line_hit;
    uint8_t c1;
    uint8_t c2;
};

// One field of a tokenized line. Lines are at most 255 bytes, so offsets and lengths fit a byte,
// and a number has at most 18 digits: the record packs into 16 bytes, which keeps the token
// list (on the stack of every compress, decompress and prime call) small.
struct ql_token {
    int64_t value;
    uint8_t gap_off;
    uint8_t gap_len;
    uint8_t spaces;
    uint8_t width;
    uint8_t kind;  // 255 number, 0..14 marker index
    uint8_t zero_width;
    uint8_t int_digits;
    uint8_t decimals : 5;
    uint8_t plus : 1;
    uint8_t neg_zero : 1;
};
static_assert(sizeof(ql_token) == 16);

struct ql_tokens {
    int32_t count;
    ql_token tok[kMaxTokens];
    uint16_t tail_off;
    uint16_t tail_len;
};

constexpr uint8_t kNumberKind = 255;

// ---- coder ----

constexpr std::array<uint8_t, 16> kShift = {1, 2, 2, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 5, 5};

void ql_coder_init_encoder(ql_coder &c, uint8_t *out, uint64_t out_cap);
void ql_coder_init_decoder(ql_coder &c, const uint8_t *in, uint64_t in_bytes);
void ql_coder_init_model_only(ql_coder &c);

// The coder's bit primitives are inline: they run once per coded bit.
namespace coder_detail {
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
}  // namespace coder_detail

inline void ql_put_pending(ql_coder &c, int bit) {
    coder_detail::emit(c, bit);
    for (; c.pending > 0; --c.pending) coder_detail::emit(c, bit == 0 ? 1 : 0);
    c.pending = 0;
}

// Mode argument of ql_bit_as: the coder's own mode, read at run time (one copy of the code).
constexpr int32_t kAnyMode = -1;

// One decision with P(1) = p12 / 4096 for an encoder or a decoder: kEncode or kDecode when the
// mode is known at compile time, kAnyMode otherwise.
template <int32_t Mode>
inline int ql_bit_as(ql_coder &c, int bit, uint32_t p12) {
    const bool enc = Mode == kAnyMode ? c.mode == kEncode : Mode == kEncode;
    const uint64_t range = static_cast<uint64_t>(c.high - c.low) + 1u;
    const uint32_t split = c.low + static_cast<uint32_t>((range * p12) >> 12);
    const int y = enc ? bit : (c.code <= split - 1u ? 1 : 0);
    if (enc) {
        // The encoder knows its bits, and a branch on them is as good as random to the branch
        // predictor: select with a mask. The decoder branches, which lets the processor start on
        // the next bit before this one is settled.
        const uint32_t ym = 0u - static_cast<uint32_t>(y != 0);
        c.high = ((split - 1u) & ym) | (c.high & ~ym);
        c.low = (c.low & ym) | (split & ~ym);
    } else if (y != 0) {
        c.high = split - 1u;
    } else {
        c.low = split;
    }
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
        if (!enc) c.code = (c.code << 1) | coder_detail::next_in_bit(c);
    }
    return y;
}

// One decision in the coder's own mode; model-only returns bit and changes nothing.
inline int ql_bit(ql_coder &c, int bit, uint32_t p12) {
    if (c.mode == kModelOnly) return bit;
    return ql_bit_as<kAnyMode>(c, bit, p12);
}

void ql_coder_finish(ql_coder &c);
int ql_rbit(ql_ctx &ctx, ql_coder &c, uint32_t hash, int bit);

// ---- model state and match model ----

// The byte at virtual-history position pos with `hist_len` = len, or -1 when there is none.
inline int ql_byte_at(const ql_ctx &ctx, uint32_t pos, uint32_t len) {
    if (pos < ctx.sample_len) return ctx.sample != nullptr ? ctx.sample[pos] : -1;
    if (pos < len && len - pos <= ctx.hist_size) return ctx.hist[(pos - ctx.sample_len) & (ctx.hist_size - 1u)];
    return -1;
}
void ql_observe(ql_ctx &ctx, uint8_t b);
void ql_reset_tables(ql_ctx &ctx);
void ql_prime_ctx(ql_ctx &ctx, const uint8_t *text, uint64_t len);

// ---- byte predictor and mixer ----

int32_t ql_squash(int32_t m);
int32_t ql_stretch(uint32_t p12);
extern const std::array<int32_t, 33> ql_squash_tab;
int ql_code_byte(ql_ctx &ctx, ql_coder &c, int byte);

// ---- tokenizer and number rendering ----

inline constexpr const char *kMarkers[15] = {"***", "---", "MMM", "N/A", "NaN", "nan", "NAN", "null",
                                             "None", "**", "--", "MM", "NA", "*", "?"};
inline constexpr uint8_t kMarkerLen[15] = {3, 3, 3, 3, 3, 3, 3, 4, 4, 2, 2, 2, 2, 1, 1};

int ql_sep_ok(uint8_t ch);
int ql_tokenize(const uint8_t *line, uint64_t n, ql_tokens &tokens);
// Longest rendered number: a sign, 48 digits and a point, with room to spare.
constexpr uint32_t kNumberText = 52;
// Renders a number into the end of text and returns where it starts (it ends at kNumberText).
uint32_t ql_render_number(uint8_t (&text)[kNumberText], int64_t value, uint8_t decimals, uint8_t zero_width,
                          uint8_t plus, uint8_t neg_zero);
// Appends the rendered number to sink (a write that does not fit is dropped whole).
void ql_emit_number(ql_sink *sink, int64_t value, uint8_t decimals, uint8_t zero_width, uint8_t plus,
                    uint8_t neg_zero);

// ---- templates ----

void ql_learn_template(ql_ctx &ctx, const uint8_t *line, const ql_tokens &tokens);
int ql_find_template(const ql_ctx &ctx, const uint8_t *line, const ql_tokens &tokens);  // -1 = none
int ql_code_template_line(ql_ctx &ctx, ql_coder &c, int encoding, int r, const ql_tokens *tokens,
                          ql_sink *sink);

// ---- message coder ----

constexpr uint32_t kAnotherLineCtx = 0x6C875DF9u;
constexpr uint32_t literal_ctx(uint32_t line_hit) { return hash_mix(hash_h(line_hit) ^ 0x401E63C0u); }
int ql_message(ql_ctx &ctx, ql_coder &c, int encoding, const uint8_t *text, uint64_t len, ql_sink *sink);

// ---- stream container ----

uint32_t ql_header(uint8_t *buf, uint8_t first, uint32_t profile, uint32_t len, uint32_t check);
uint32_t ql_stream_crc(uint32_t seed, const uint8_t *data, uint64_t len);
int32_t ql_compress_ctx(ql_ctx &ctx, const uint8_t *sample, uint64_t sample_size, uint32_t tag,
                        const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap);
int32_t ql_decompress_ctx(ql_ctx &ctx, const uint8_t *sample, uint64_t sample_size, const uint8_t *stream,
                          uint64_t n, uint8_t *dst, uint64_t cap);

// ---- size profiles ----

// The constants of one profile (the profile table). Only `magic` is stored in an object; the
// rest is put into every view.
struct ql_profile_consts {
    uint32_t magic;
    uint8_t profile;
    uint16_t rbit_mask;
    uint16_t hash_mask;
    uint8_t mm_shift;
    uint16_t hist_size;
    uint8_t max_tmpl;
};

template <class Obj>
struct ql_profile;
template <>
struct ql_profile<qxpk_lite_model> {
    static constexpr ql_profile_consts k{0x51584C31u, 0, 0xFFF, 0xFFF, 20, 1024, 8};  // "QXL1"
};
template <>
struct ql_profile<qxpk_lite_model_16k> {
    static constexpr ql_profile_consts k{0x51584C32u, 1, 0x3FF, 0x3FF, 22, 256, 3};  // "QXL2"
};
template <>
struct ql_profile<qxpk_lite_model_8k> {
    static constexpr ql_profile_consts k{0x51584C33u, 2, 0xFF, 0x1FF, 24, 256, 2};  // "QXL3"
};

// The table counts of each object follow from its constants.
template <class Obj>
constexpr bool ql_layout_ok() {
    constexpr ql_profile_consts k = ql_profile<Obj>::k;
    return sizeof(Obj::rbit_p) / sizeof(uint16_t) == k.rbit_mask + 1u && sizeof(Obj::rbit_n) == k.rbit_mask + 1u &&
           sizeof(Obj::o1_p) / sizeof(uint16_t) == k.hash_mask + 1u &&
           sizeof(Obj::o2_p) / sizeof(uint16_t) == k.hash_mask + 1u &&
           sizeof(Obj::mm_tab) / sizeof(uint32_t) == (uint64_t{1} << (32u - k.mm_shift)) &&
           sizeof(Obj::hist) == k.hist_size && (k.hist_size & (k.hist_size - 1u)) == 0 &&
           sizeof(Obj::tmpl) / sizeof(ql_tmpl) == k.max_tmpl && sizeof(Obj::tmpl_mru) == k.max_tmpl &&
           offsetof(Obj, magic) == 0;
}
static_assert(ql_layout_ok<qxpk_lite_model>() && ql_layout_ok<qxpk_lite_model_16k>() &&
              ql_layout_ok<qxpk_lite_model_8k>());
static_assert(sizeof(qxpk_lite_model_8k) < 8192, "the 8k profile stays under 8 KiB");
static_assert(sizeof(qxpk_lite_model_16k) < 16384, "the 16k profile stays under 16 KiB");
static_assert(sizeof(qxpk_lite_model) > 50 * 1024 && sizeof(qxpk_lite_model) < 60 * 1024, "about 55 KiB");

// Where the fields of one profile object lie, with its constants and size: the three objects
// share one field order but not one layout, and this record lets one routine serve them all
// (lite_profiles.cpp). The scalars from sample_len to mm_len and from tmpl_count to c2 lie at
// the same distances from the first of their run in every profile (checked below).
struct ql_layout {
    ql_profile_consts k;
    uint32_t size;
    uint16_t rbit_p, o0_p, o1_p, o2_p, mm_p, rbit_n, hist, tmpl_mru, mix_w, mm_tab, tmpl, reserved;
    uint16_t sample_len;  // then hist_len, h4, mm_ptr and mm_len
    uint16_t tmpl_count;  // then line_hit, c1 and c2
};

// Every profile object begins with its magic and the sample's CRC-32; the distances of the
// other scalars from the first of their run.
constexpr uint32_t kMagicAt = 0, kSampleCrcAt = 4;
constexpr uint32_t kAtHistLen = 4, kAtH4 = 8, kAtMmPtr = 12, kAtMmLen = 16;
constexpr uint32_t kAtLineHit = 1, kAtC1 = 2, kAtC2 = 3;

template <class Obj>
constexpr ql_layout ql_layout_for() {
    static_assert(sizeof(Obj) <= 0xFFFFu, "offsets fit 16 bits");
    static_assert(offsetof(Obj, hist_len) - offsetof(Obj, sample_len) == kAtHistLen &&
                  offsetof(Obj, h4) - offsetof(Obj, sample_len) == kAtH4 &&
                  offsetof(Obj, mm_ptr) - offsetof(Obj, sample_len) == kAtMmPtr &&
                  offsetof(Obj, mm_len) - offsetof(Obj, sample_len) == kAtMmLen &&
                  offsetof(Obj, line_hit) - offsetof(Obj, tmpl_count) == kAtLineHit &&
                  offsetof(Obj, c1) - offsetof(Obj, tmpl_count) == kAtC1 &&
                  offsetof(Obj, c2) - offsetof(Obj, tmpl_count) == kAtC2 && offsetof(Obj, magic) == kMagicAt &&
                  offsetof(Obj, sample_crc) == kSampleCrcAt);
    return {ql_profile<Obj>::k,
            sizeof(Obj),
            offsetof(Obj, rbit_p),
            offsetof(Obj, o0_p),
            offsetof(Obj, o1_p),
            offsetof(Obj, o2_p),
            offsetof(Obj, mm_p),
            offsetof(Obj, rbit_n),
            offsetof(Obj, hist),
            offsetof(Obj, tmpl_mru),
            offsetof(Obj, mix_w),
            offsetof(Obj, mm_tab),
            offsetof(Obj, tmpl),
            offsetof(Obj, reserved),
            offsetof(Obj, sample_len),
            offsetof(Obj, tmpl_count)};
}

template <class Obj>
inline constexpr ql_layout ql_layout_of = ql_layout_for<Obj>();

// A view over a profile object (obj, laid out as l): table members point into it, constants
// come from the profile, scalars are loaded from the object's fields of the same names, `sample`
// from `reserved`.
ql_ctx ql_view_of(const ql_layout &l, void *obj);

template <class Obj>
ql_ctx ql_view(Obj &m) {
    return ql_view_of(ql_layout_of<Obj>, &m);
}

}  // namespace ql
