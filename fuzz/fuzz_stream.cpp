// Fuzz target: decompression of arbitrary streams under each profile, with a fixed primed
// model, an arbitrary destination capacity and each way of passing the sample.
//
// Input: byte 0 picks the profile (modulo 3) and the model and sample (the object primed on
// the sample or without one, called with the sample or without it); bytes 1-2 the capacity
// (0..4096, or 65535); the rest is the stream.
// Checked: the status is exactly what an independent reading of the header predicts (-1, -2,
// -3) and, behind a sound header, a stored stream gives L with its payload or -4 exactly when
// the payload is short or its check fails; a coded stream gives -1 when the sample rule is
// broken and otherwise L or -4. A positive result is L, within the capacity, and the written
// text passes the stream check; a coded -4 leaves the first L destination bytes zero; no other
// destination byte is ever written (-1, -2, -3 and a stored -4 write nothing, success writes
// L bytes). The primed objects never change, and a missing object or one without the
// profile's magic gives -1.
#include "fuzz_lite.h"

namespace {

template <class M>
void run(uint8_t mode, uint64_t cap, const uint8_t *stream, std::size_t n) {
    using E = fuzz::engine<M>;
    fuzz::models<M> &m = fuzz::objects<M>();
    const bool primed_on_sample = mode == 0 || mode == 1;
    const bool pass_sample = mode == 0 || mode == 3;
    const M *obj = primed_on_sample ? &m.primed : &m.bare;
    const uint8_t *sample = pass_sample ? fuzz::sample_bytes() : nullptr;
    const uint64_t sample_len = pass_sample ? fuzz::kSample.size() : 0;
    const bool sample_ok = primed_on_sample == pass_sample;
    const uint32_t seed = primed_on_sample ? fuzz::sample_seed() : 0;

    fuzz::exact_buffer dest(static_cast<std::size_t>(cap));
    const int32_t got = E::decompress(obj, &m.work, sample, sample_len, stream, n, dest.data(), cap);
    const fuzz::stream_header h = fuzz::read_header(stream, n, E::profile, cap);
    const std::size_t L = h.length;
    if (h.status != 0) {
        FUZZ_CHECK(got == h.status && dest.untouched(0, dest.size()));
    } else if (h.stored) {
        const bool whole = n - h.payload_at >= L;
        if (whole && fuzz::stream_check(seed, stream + h.payload_at, L) == h.check) {
            FUZZ_CHECK(got == static_cast<int32_t>(L));
            FUZZ_CHECK(std::memcmp(dest.data(), stream + h.payload_at, L) == 0);
            FUZZ_CHECK(dest.untouched(L, dest.size()));
        } else {
            FUZZ_CHECK(got == QXPK_LITE_ECORRUPT && dest.untouched(0, dest.size()));
        }
    } else if (!sample_ok) {
        FUZZ_CHECK(got == QXPK_LITE_EINVAL && dest.untouched(0, dest.size()));
    } else if (got == QXPK_LITE_ECORRUPT) {
        for (std::size_t i = 0; i < L; ++i) FUZZ_CHECK(dest[i] == 0);
        FUZZ_CHECK(dest.untouched(L, dest.size()));
    } else {
        FUZZ_CHECK(got == static_cast<int32_t>(L));
        FUZZ_CHECK(fuzz::stream_check(seed, dest.data(), L) == h.check);
        FUZZ_CHECK(dest.untouched(L, dest.size()));
    }

    // No object, no work object or no magic: -1 before anything else is looked at.
    fuzz::exact_buffer spare(static_cast<std::size_t>(cap));
    FUZZ_CHECK(E::decompress(nullptr, &m.work, sample, sample_len, stream, n, spare.data(), cap) == QXPK_LITE_EINVAL);
    FUZZ_CHECK(E::decompress(obj, nullptr, sample, sample_len, stream, n, spare.data(), cap) == QXPK_LITE_EINVAL);
    FUZZ_CHECK(E::decompress(&m.zero, &m.work, sample, sample_len, stream, n, spare.data(), cap) == QXPK_LITE_EINVAL);
    FUZZ_CHECK(spare.untouched(0, spare.size()));
    fuzz::check_objects_unchanged<M>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t sel = in.u8();
    const uint16_t raw_cap = in.u16();
    const uint64_t cap = raw_cap == 0xFFFF ? 65535 : raw_cap % 4097;
    std::size_t n = 0;
    const uint8_t *body = in.rest(n);
    fuzz::exact_buffer stream(n);
    if (n != 0) std::memcpy(stream.data(), body, n);
    const uint8_t mode = static_cast<uint8_t>((sel / 3) % 4);
    switch (sel % 3) {
    case 0: run<qxpk_lite_model>(mode, cap, stream.data(), n); break;
    case 1: run<qxpk_lite_model_16k>(mode, cap, stream.data(), n); break;
    default: run<qxpk_lite_model_8k>(mode, cap, stream.data(), n); break;
    }
    return 0;
}
