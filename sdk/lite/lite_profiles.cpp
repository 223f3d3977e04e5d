// Public interface: prime, compress and decompress for the three size profiles, one
// template over the object types (constants and views in lite_internal.h), and ql_prime_ctx.
// Each compress or decompress call copies the primed object into the work object and codes with
// the copy, so no model state passes from one message to the next.
#include <cstddef>
#include <cstring>

#include "lite_internal.h"

namespace ql {
namespace {

template <class Obj>
struct profile {
    static constexpr uint32_t Magic = ql_profile<Obj>::k.magic;

    static void prime(Obj *m, const uint8_t *sample, uint64_t size) {
        if (m == nullptr) return;
        std::memset(static_cast<void *>(m), 0, sizeof(Obj));
        m->magic = Magic;
        ql_ctx v = ql_view(*m);
        ql_prime_ctx(v, sample, size);
        m->sample_crc = v.sample_crc;
        m->sample_len = v.sample_len;
        m->hist_len = v.hist_len;
        m->h4 = v.h4;
        m->mm_ptr = v.mm_ptr;
        m->mm_len = v.mm_len;
        m->tmpl_count = v.tmpl_count;
        m->line_hit = v.line_hit;
        m->c1 = v.c1;
        m->c2 = v.c2;
    }

    // How compress and decompress begin: check the magic, copy primed over work. One
    // object passed as both primed and work is coded in place, without the copy.
    static bool start(const Obj *primed, Obj *work) {
        if (primed == nullptr || work == nullptr) return false;
        uint32_t magic;
        std::memcpy(&magic, primed, sizeof magic);
        if (magic != Magic) return false;
        if (work != primed) std::memcpy(static_cast<void *>(work), primed, sizeof(Obj));
        return true;
    }

    // An output range over any input (or over either object) is refused before anything is
    // written: coding reads the source, the sample and the model while it writes.
    static bool dest_clear(const Obj *primed, const Obj *work, const uint8_t *sample, uint64_t sample_len,
                           const uint8_t *input, uint64_t input_len, const uint8_t *dst, uint64_t cap) {
        return !ranges_overlap(dst, cap, input, input_len) && !ranges_overlap(dst, cap, sample, sample_len) &&
               !ranges_overlap(dst, cap, primed, sizeof(Obj)) && !ranges_overlap(dst, cap, work, sizeof(Obj));
    }

    // An object coded in place no longer holds the primed state: its magic is cleared, so that a
    // further call without priming it again is refused rather than coded from what the last
    // message left behind.
    static int32_t finish(const Obj *primed, Obj *work, int32_t result) {
        if (work == primed) work->magic = 0;
        return result;
    }

    static int32_t compress(const Obj *primed, Obj *work, const uint8_t *sample, uint64_t sample_len, int32_t tag,
                            const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap) {
        if (!dest_clear(primed, work, sample, sample_len, src, len, dst, cap)) return QXPK_LITE_EINVAL;
        if (!start(primed, work)) return QXPK_LITE_EINVAL;
        ql_ctx v = ql_view(*work);
        return finish(primed, work,
                      ql_compress_ctx(v, sample, sample_len, static_cast<uint32_t>(tag), src, len, dst, cap));
    }

    static int32_t decompress(const Obj *primed, Obj *work, const uint8_t *sample, uint64_t sample_len,
                              const uint8_t *stream, uint64_t n, uint8_t *dst, uint64_t cap) {
        if (!dest_clear(primed, work, sample, sample_len, stream, n, dst, cap)) return QXPK_LITE_EINVAL;
        if (!start(primed, work)) return QXPK_LITE_EINVAL;
        ql_ctx v = ql_view(*work);
        return finish(primed, work, ql_decompress_ctx(v, sample, sample_len, stream, n, dst, cap));
    }

    // The sample is identified by its CRC-32 and the length the model trained on.
    static int32_t sample_matches(const Obj *m, const uint8_t *sample, uint64_t size) {
        if (m == nullptr || m->magic != Magic || (sample == nullptr && size != 0)) return QXPK_LITE_EINVAL;
        const uint64_t trained = size < kMaxSample ? size : kMaxSample;
        const uint32_t crc = size == 0 ? 0u : crc32_update(0, {sample, static_cast<std::size_t>(size)});
        return m->sample_len == trained && m->sample_crc == crc ? 1 : 0;
    }
};

using full_profile = profile<qxpk_lite_model>;
using p16k_profile = profile<qxpk_lite_model_16k>;
using p8k_profile = profile<qxpk_lite_model_8k>;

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

// Priming on a tail trains exactly as on the whole sample, which the model reads only the last
// kMaxSample bytes of; the identity is then the whole sample's, the caller's. sample_crc is the
// second field of every profile object, so one routine serves the three.
namespace {
struct profile_head {
    uint32_t magic;
    uint32_t sample_crc;
};
static_assert(offsetof(qxpk_lite_model, sample_crc) == offsetof(profile_head, sample_crc) &&
              offsetof(qxpk_lite_model_16k, sample_crc) == offsetof(profile_head, sample_crc) &&
              offsetof(qxpk_lite_model_8k, sample_crc) == offsetof(profile_head, sample_crc));

template <class Obj>
int32_t prime_tail(Obj *m, const uint8_t *tail, uint64_t len, uint32_t crc, void (*prime)(Obj *, const uint8_t *, uint64_t)) {
    if (m == nullptr || (tail == nullptr && len != 0) || len > ql::kMaxSample) return QXPK_LITE_EINVAL;
    prime(m, tail, len);
    m->sample_crc = crc;
    return 0;
}
}  // namespace

extern "C" {

void qxpk_lite_prime(qxpk_lite_model *model, const uint8_t *sample, uint64_t sample_len) {
    ql::full_profile::prime(model, sample, sample_len);
}
void qxpk_lite_prime_16k(qxpk_lite_model_16k *model, const uint8_t *sample, uint64_t sample_len) {
    ql::p16k_profile::prime(model, sample, sample_len);
}
void qxpk_lite_prime_8k(qxpk_lite_model_8k *model, const uint8_t *sample, uint64_t sample_len) {
    ql::p8k_profile::prime(model, sample, sample_len);
}

int32_t qxpk_lite_prime_tail(qxpk_lite_model *model, const uint8_t *tail, uint64_t tail_len, uint32_t sample_crc) {
    return prime_tail(model, tail, tail_len, sample_crc, qxpk_lite_prime);
}
int32_t qxpk_lite_prime_tail_16k(qxpk_lite_model_16k *model, const uint8_t *tail, uint64_t tail_len,
                                 uint32_t sample_crc) {
    return prime_tail(model, tail, tail_len, sample_crc, qxpk_lite_prime_16k);
}
int32_t qxpk_lite_prime_tail_8k(qxpk_lite_model_8k *model, const uint8_t *tail, uint64_t tail_len,
                                uint32_t sample_crc) {
    return prime_tail(model, tail, tail_len, sample_crc, qxpk_lite_prime_8k);
}

uint64_t qxpk_lite_model_size(void) { return sizeof(qxpk_lite_model); }
uint64_t qxpk_lite_model_16k_size(void) { return sizeof(qxpk_lite_model_16k); }
uint64_t qxpk_lite_model_8k_size(void) { return sizeof(qxpk_lite_model_8k); }

int32_t qxpk_lite_sample_matches(const qxpk_lite_model *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::full_profile::sample_matches(model, sample, sample_len);
}
int32_t qxpk_lite_sample_matches_16k(const qxpk_lite_model_16k *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::p16k_profile::sample_matches(model, sample, sample_len);
}
int32_t qxpk_lite_sample_matches_8k(const qxpk_lite_model_8k *model, const uint8_t *sample, uint64_t sample_len) {
    return ql::p8k_profile::sample_matches(model, sample, sample_len);
}

int32_t qxpk_lite_compress(const qxpk_lite_model *primed, qxpk_lite_model *work, const uint8_t *sample,
                           uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                           uint8_t *dest, uint64_t dest_cap) {
    return ql::full_profile::compress(primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}
int32_t qxpk_lite_compress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work, const uint8_t *sample,
                               uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                               uint8_t *dest, uint64_t dest_cap) {
    return ql::p16k_profile::compress(primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}
int32_t qxpk_lite_compress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work, const uint8_t *sample,
                              uint64_t sample_len, int32_t tag, const uint8_t *source, uint64_t source_len,
                              uint8_t *dest, uint64_t dest_cap) {
    return ql::p8k_profile::compress(primed, work, sample, sample_len, tag, source, source_len, dest, dest_cap);
}

int32_t qxpk_lite_decompress(const qxpk_lite_model *primed, qxpk_lite_model *work, const uint8_t *sample,
                             uint64_t sample_len, const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                             uint64_t dest_cap) {
    return ql::full_profile::decompress(primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}
int32_t qxpk_lite_decompress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work,
                                 const uint8_t *sample, uint64_t sample_len, const uint8_t *stream,
                                 uint64_t stream_len, uint8_t *dest, uint64_t dest_cap) {
    return ql::p16k_profile::decompress(primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}
int32_t qxpk_lite_decompress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work, const uint8_t *sample,
                                uint64_t sample_len, const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                uint64_t dest_cap) {
    return ql::p8k_profile::decompress(primed, work, sample, sample_len, stream, stream_len, dest, dest_cap);
}

}  // extern "C"
