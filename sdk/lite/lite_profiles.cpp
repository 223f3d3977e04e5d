// Public interface: prime, compress and decompress for the three size profiles, and
// ql_prime_ctx. One routine of each serves the three profiles: it is given where the fields of
// the profile's object lie (ql_layout, lite_internal.h), so none is compiled three times.
// Each compress or decompress call copies the primed object into the work object and codes with
// the copy, so no model state passes from one message to the next.
#include <cstddef>
#include <cstring>

#include "lite_internal.h"

namespace ql {
namespace {

// The field of type T at byte offset `at` of a profile object.
template <class T>
T *field_at(void *obj, uint32_t at) {
    return reinterpret_cast<T *>(static_cast<uint8_t *>(obj) + at);
}
template <class T>
const T *field_at(const void *obj, uint32_t at) {
    return reinterpret_cast<const T *>(static_cast<const uint8_t *>(obj) + at);
}

}  // namespace

ql_ctx ql_view_of(const ql_layout &l, void *obj) {
    ql_ctx v{};
    v.rbit_p = field_at<uint16_t>(obj, l.rbit_p);
    v.o0_p = field_at<uint16_t>(obj, l.o0_p);
    v.o1_p = field_at<uint16_t>(obj, l.o1_p);
    v.o2_p = field_at<uint16_t>(obj, l.o2_p);
    v.mm_p = field_at<uint16_t>(obj, l.mm_p);
    v.rbit_n = field_at<uint8_t>(obj, l.rbit_n);
    v.hist = field_at<uint8_t>(obj, l.hist);
    v.tmpl_mru = field_at<uint8_t>(obj, l.tmpl_mru);
    v.mix_w = field_at<int32_t[6]>(obj, l.mix_w);
    v.mm_tab = field_at<uint32_t>(obj, l.mm_tab);
    v.tmpl = field_at<ql_tmpl>(obj, l.tmpl);
    v.sample = static_cast<const uint8_t *>(*field_at<void *>(obj, l.reserved));
    v.rbit_mask = l.k.rbit_mask;
    v.hash_mask = l.k.hash_mask;
    v.mm_shift = l.k.mm_shift;
    v.hist_size = l.k.hist_size;
    v.max_tmpl = l.k.max_tmpl;
    v.profile = l.k.profile;
    v.sample_crc = *field_at<uint32_t>(obj, kSampleCrcAt);
    const uint32_t s = l.sample_len;
    v.sample_len = *field_at<uint32_t>(obj, s);
    v.hist_len = *field_at<uint32_t>(obj, s + kAtHistLen);
    v.h4 = *field_at<uint32_t>(obj, s + kAtH4);
    v.mm_ptr = *field_at<uint32_t>(obj, s + kAtMmPtr);
    v.mm_len = *field_at<uint16_t>(obj, s + kAtMmLen);
    const uint32_t t = l.tmpl_count;
    v.tmpl_count = *field_at<uint8_t>(obj, t);
    v.line_hit = *field_at<uint8_t>(obj, t + kAtLineHit);
    v.c1 = *field_at<uint8_t>(obj, t + kAtC1);
    v.c2 = *field_at<uint8_t>(obj, t + kAtC2);
    return v;
}

namespace {

// Stores the view's scalars (sample_crc to c2) back into the object.
void store_scalars(const ql_layout &l, void *obj, const ql_ctx &v) {
    *field_at<uint32_t>(obj, kSampleCrcAt) = v.sample_crc;
    const uint32_t s = l.sample_len;
    *field_at<uint32_t>(obj, s) = v.sample_len;
    *field_at<uint32_t>(obj, s + kAtHistLen) = v.hist_len;
    *field_at<uint32_t>(obj, s + kAtH4) = v.h4;
    *field_at<uint32_t>(obj, s + kAtMmPtr) = v.mm_ptr;
    *field_at<uint16_t>(obj, s + kAtMmLen) = v.mm_len;
    const uint32_t t = l.tmpl_count;
    *field_at<uint8_t>(obj, t) = v.tmpl_count;
    *field_at<uint8_t>(obj, t + kAtLineHit) = v.line_hit;
    *field_at<uint8_t>(obj, t + kAtC1) = v.c1;
    *field_at<uint8_t>(obj, t + kAtC2) = v.c2;
}

void prime(const ql_layout &l, void *m, const uint8_t *sample, uint64_t size) {
    if (m == nullptr) return;
    std::memset(m, 0, l.size);
    *field_at<uint32_t>(m, kMagicAt) = l.k.magic;
    ql_ctx v = ql_view_of(l, m);
    ql_prime_ctx(v, sample, size);
    store_scalars(l, m, v);
}

// Priming on a tail trains exactly as on the whole sample, which the model reads only the last
// kMaxSample bytes of; the identity is then the whole sample's, the caller's.
int32_t prime_tail(const ql_layout &l, void *m, const uint8_t *tail, uint64_t len, uint32_t crc) {
    if (m == nullptr || (tail == nullptr && len != 0) || len > kMaxSample) return QXPK_LITE_EINVAL;
    prime(l, m, tail, len);
    *field_at<uint32_t>(m, kSampleCrcAt) = crc;
    return 0;
}

// How compress and decompress begin: check the magic, copy primed over work. One object passed
// as both primed and work is coded in place, without the copy.
bool start(const ql_layout &l, const void *primed, void *work) {
    if (primed == nullptr || work == nullptr) return false;
    uint32_t magic;
    std::memcpy(&magic, primed, sizeof magic);
    if (magic != l.k.magic) return false;
    if (work != primed) std::memcpy(work, primed, l.size);
    return true;
}

// An output range over any input (or over either object) is refused before anything is
// written: coding reads the source, the sample and the model while it writes.
bool dest_clear(const ql_layout &l, const void *primed, const void *work, const uint8_t *sample,
                uint64_t sample_len, const uint8_t *input, uint64_t input_len, const uint8_t *dst, uint64_t cap) {
    return !ranges_overlap(dst, cap, input, input_len) && !ranges_overlap(dst, cap, sample, sample_len) &&
           !ranges_overlap(dst, cap, primed, l.size) && !ranges_overlap(dst, cap, work, l.size);
}

// An object coded in place no longer holds the primed state: its magic is cleared, so that a
// further call without priming it again is refused rather than coded from what the last message
// left behind.
int32_t finish(const void *primed, void *work, int32_t result) {
    if (work == primed) *field_at<uint32_t>(work, kMagicAt) = 0;
    return result;
}

// The layout comes first in compress and decompress: the arguments after it then lie where the
// public call received them, and the call passes them on without copying.
int32_t compress(const ql_layout &l, const void *primed, void *work, const uint8_t *sample, uint64_t sample_len,
                 int32_t tag, const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap) {
    if (!dest_clear(l, primed, work, sample, sample_len, src, len, dst, cap)) return QXPK_LITE_EINVAL;
    if (!start(l, primed, work)) return QXPK_LITE_EINVAL;
    ql_ctx v = ql_view_of(l, work);
    return finish(primed, work, ql_compress_ctx(v, sample, sample_len, static_cast<uint32_t>(tag), src, len, dst, cap));
}

int32_t decompress(const ql_layout &l, const void *primed, void *work, const uint8_t *sample, uint64_t sample_len,
                   const uint8_t *stream, uint64_t n, uint8_t *dst, uint64_t cap) {
    if (!dest_clear(l, primed, work, sample, sample_len, stream, n, dst, cap)) return QXPK_LITE_EINVAL;
    if (!start(l, primed, work)) return QXPK_LITE_EINVAL;
    ql_ctx v = ql_view_of(l, work);
    return finish(primed, work, ql_decompress_ctx(v, sample, sample_len, stream, n, dst, cap));
}

// The sample is identified by its CRC-32 and the length the model trained on.
int32_t sample_matches(const ql_layout &l, const void *m, const uint8_t *sample, uint64_t size) {
    if (m == nullptr || *field_at<uint32_t>(m, kMagicAt) != l.k.magic || (sample == nullptr && size != 0))
        return QXPK_LITE_EINVAL;
    const uint64_t trained = size < kMaxSample ? size : kMaxSample;
    const uint32_t crc = size == 0 ? 0u : crc32_update(0, {sample, static_cast<std::size_t>(size)});
    return *field_at<uint32_t>(m, l.sample_len) == trained && *field_at<uint32_t>(m, kSampleCrcAt) == crc ? 1 : 0;
}

constexpr const ql_layout &kFull = ql_layout_of<qxpk_lite_model>;
constexpr const ql_layout &k16k = ql_layout_of<qxpk_lite_model_16k>;
constexpr const ql_layout &k8k = ql_layout_of<qxpk_lite_model_8k>;

}  // namespace

// Reset and training: the whole message coder runs over the sample tail with a
// model-only coder, so every context learns exactly as during compression.
void ql_prime_ctx(ql_ctx &ctx, const uint8_t *text, uint64_t len) {
    ql_reset_tables(ctx);
    if (text != nullptr && len > 0) {
        ctx.sample_crc = crc32_update(0, {text, static_cast<std::size_t>(len)});
        ctx.sample_len = static_cast<uint32_t>(len < kMaxSample ? len : kMaxSample);
        ctx.sample = text + (len - ctx.sample_len);
        ql_coder c;
        ql_coder_init_model_only(c);
        ql_message(ctx, c, 1, ctx.sample, ctx.sample_len, nullptr);
    } else {
        ctx.sample_crc = 0;
        ctx.sample_len = 0;
    }
    ctx.sample = nullptr;
    ctx.hist_len = ctx.sample_len;
    ctx.mm_len = 0;
}

}  // namespace ql

extern "C" {

void qxpk_lite_prime(qxpk_lite_model *model, const uint8_t *sample, uint64_t sample_len) {
    ql::prime(ql::kFull, model, sample, sample_len);
}
void qxpk_lite_prime_16k(qxpk_lite_model_16k *model, const uint8_t *sample, uint64_t sample_len) {
    ql::prime(ql::k16k, model, sample, sample_len);
}
void qxpk_lite_prime_8k(qxpk_lite_model_8k *model, const uint8_t *sample, uint64_t sample_len) {
    ql::prime(ql::k8k, model, sample, sample_len);
}

int32_t qxpk_lite_prime_tail(qxpk_lite_model *model, const uint8_t *tail, uint64_t tail_len, uint32_t sample_crc) {
    return ql::prime_tail(ql::kFull, model, tail, tail_len, sample_crc);
}
int32_t qxpk_lite_prime_tail_16k(qxpk_lite_model_16k *model, const uint8_t *tail, uint64_t tail_len,
                                 uint32_t sample_crc) {
    return ql::prime_tail(ql::k16k, model, tail, tail_len, sample_crc);
}
int32_t qxpk_lite_prime_tail_8k(qxpk_lite_model_8k *model, const uint8_t *tail, uint64_t tail_len,
                                uint32_t sample_crc) {
    return ql::prime_tail(ql::k8k, model, tail, tail_len, sample_crc);
}

uint64_t qxpk_lite_model_size(void) { return sizeof(qxpk_lite_model); }
uint64_t qxpk_lite_model_16k_size(void) { return sizeof(qxpk_lite_model_16k); }
uint64_t qxpk_lite_model_8k_size(void) { return sizeof(qxpk_lite_model_8k); }

int32_t qxpk_lite_sample_matches(const qxpk_lite_model *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::sample_matches(ql::kFull, model, sample, sample_len);
}
int32_t qxpk_lite_sample_matches_16k(const qxpk_lite_model_16k *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::sample_matches(ql::k16k, model, sample, sample_len);
}
int32_t qxpk_lite_sample_matches_8k(const qxpk_lite_model_8k *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::sample_matches(ql::k8k, model, sample, sample_len);
}

int32_t qxpk_lite_compress(const qxpk_lite_model *primed, qxpk_lite_model *work, const uint8_t *sample,
                           uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                           uint8_t *dest, uint64_t dest_cap) {
    return ql::compress(ql::kFull, primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}
int32_t qxpk_lite_compress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work, const uint8_t *sample,
                               uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                               uint8_t *dest, uint64_t dest_cap) {
    return ql::compress(ql::k16k, primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}
int32_t qxpk_lite_compress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work, const uint8_t *sample,
                              uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                              uint8_t *dest, uint64_t dest_cap) {
    return ql::compress(ql::k8k, primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}

int32_t qxpk_lite_decompress(const qxpk_lite_model *primed, qxpk_lite_model *work, const uint8_t *sample,
                             uint64_t sample_len, const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                             uint64_t dest_cap) {
    return ql::decompress(ql::kFull, primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}
int32_t qxpk_lite_decompress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work,
                                 const uint8_t *sample, uint64_t sample_len, const uint8_t *stream,
                                 uint64_t stream_len, uint8_t *dest, uint64_t dest_cap) {
    return ql::decompress(ql::k16k, primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}
int32_t qxpk_lite_decompress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work, const uint8_t *sample,
                                uint64_t sample_len, const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                uint64_t dest_cap) {
    return ql::decompress(ql::k8k, primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}

}  // extern "C"
