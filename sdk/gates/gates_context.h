// gates_context.h: what the gates' caller-owned contexts share. Both the packetizer's and the
// FuelEU text gate's context keep the caller's sample and an 8k model primed on it once, and both
// refuse a buffer of the caller that overlaps the context or another buffer the call writes.
// Internal to the gates; not a public header.
#pragma once

#include "qx_sos.h"
#include "qxpk_lite.h"

#include <cstdint>
#include <initializer_list>

namespace cvn::context {

// A byte range of the caller's; a null or empty range overlaps nothing.
struct Range {
    const void *at;
    uint64_t len;
};

// True when any two of the ranges share a byte.
inline bool any_overlap(std::initializer_list<Range> ranges) {
    for (const Range *a = ranges.begin(); a != ranges.end(); ++a)
        for (const Range *b = a + 1; b != ranges.end(); ++b)
            if (qx_sos_overlap(a->at, a->len, b->at, b->len) != 0) return true;
    return false;
}

// The range of a whole record.
template <class T>
Range whole(const T *p) {
    return {p, p != nullptr ? sizeof *p : 0u};
}

// Whether a context may be primed on the sample: both present and apart.
template <class Ctx>
bool can_prime(const Ctx *ctx, const uint8_t *sample, uint64_t sample_len) {
    return ctx != nullptr && sample != nullptr &&
           qx_sos_overlap(sample, sample_len, ctx, sizeof *ctx) == 0;
}

// Keeps the sample, primes the context's model on it once and marks the context ready for its
// gate. The context reads as not initialised until the model is primed.
template <class Ctx>
void prime(Ctx &ctx, uint32_t magic, const uint8_t *sample, uint64_t sample_len) {
    ctx.magic = 0;
    ctx.sample = sample;
    ctx.sample_len = sample_len;
    qxpk_lite_prime_8k(&ctx.primed, sample, sample_len);
    ctx.magic = magic;
}

}  // namespace cvn::context
