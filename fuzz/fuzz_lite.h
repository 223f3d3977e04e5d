// Engine fixtures shared by the stream and round-trip fuzz targets: a fixed priming sample,
// objects of each profile primed once (on the sample and without one), and an independent
// reading of the stream header that says which status a stream must get before any decoding.
#pragma once

#include <cstring>
#include <string_view>

#include "fuzz_check.h"
#include "lite_profile_api.h"
#include "qxpk_lite.h"

namespace fuzz {

// Instrument lines of the kind the engine is built for: sentences with checksums and missing
// values, and CSV rows with a header and markers.
constexpr std::string_view kSample =
    "$SDDPT,12.2,0.5,*4F\n$SDDPT,12.3,0.5,*4E\n$SDCTD,0030.0,11.42,35.123,1492.9*70\n"
    "$SDDPT,12.4,0.5,*49\n$SDCTD,0050.0,11.43,35.129,1493.3*76\n$SDDPT,12.2,0.5,*4F\n"
    "$SDCTD,0070.0,11.44,35.129,1493.1*71\n$SDDPT,12.1,0.5,*4C\n$SDDPT,N/A,0.5,*70\n"
    "$HCHDG,274.3,,,3.1,W*3B\n$SDDPT,12.0,0.5,*4D\n$SDDPT,12.0,0.5,*4D\n$SDDPT,12.3,0.5,*4E\n"
    "# time,pressure_dbar,temp_C,cond_mS,sal_psu,flag\n"
    "2026-11-13T10:00:00Z,1.99,14.1882,42.068,34.8953,NaN\n"
    "2026-11-13T10:00:01Z,2.80,14.1638,42.056,34.8955,-\n"
    "2026-11-13T10:00:02Z,3.64,14.1180,42.028,34.8968,0\n"
    "2026-11-13T10:00:03Z,4.64,14.0870,42.021,34.9063,0\n"
    "2026-11-13T10:00:04Z,5.53,14.0808,42.013,34.8914,0\n"
    "2026-11-13T10:00:05Z,6.63,14.0506,41.979,34.8971,0\n";

inline const uint8_t *sample_bytes() { return reinterpret_cast<const uint8_t *>(kSample.data()); }

// The public functions of one profile, so the targets are written once for all three.
template <class M>
using engine = lite_api<M>;

// Objects of one profile: primed on kSample, primed without a sample, copies of both to show
// that no call changes them, two work objects and an all-zero object (no magic).
template <class M>
struct models {
    M primed, bare, primed_copy, bare_copy, work, work2, zero;
};

template <class M>
models<M> &objects() {
    static models<M> *m = [] {
        auto *p = new models<M>();
        std::memset(static_cast<void *>(p), 0, sizeof *p);
        engine<M>::prime(&p->primed, sample_bytes(), kSample.size());
        engine<M>::prime(&p->bare, nullptr, 0);
        p->primed_copy = p->primed;
        p->bare_copy = p->bare;
        return p;
    }();
    return *m;
}

template <class M>
void check_objects_unchanged() {
    models<M> &m = objects<M>();
    FUZZ_CHECK(std::memcmp(&m.primed, &m.primed_copy, sizeof(M)) == 0);
    FUZZ_CHECK(std::memcmp(&m.bare, &m.bare_copy, sizeof(M)) == 0);
}

// The stream check: CRC-32 over the seed's four bytes, least significant first, then the data.
inline uint32_t stream_check(uint32_t seed, const uint8_t *data, std::size_t len) {
    const uint8_t s[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
                          static_cast<uint8_t>(seed >> 16), static_cast<uint8_t>(seed >> 24)};
    return qxpk_lite_crc32(qxpk_lite_crc32(0, s, 4), data, len);
}

inline uint32_t sample_seed() { return qxpk_lite_crc32(0, sample_bytes(), kSample.size()); }

// What the header of a stream says, read without the engine.
struct stream_header {
    int32_t status = 0;  // the status the header alone decides, or 0 when it is sound
    bool stored = false;
    uint32_t length = 0;  // L
    std::size_t payload_at = 0;  // H
    uint32_t check = 0;
};

inline stream_header read_header(const uint8_t *s, std::size_t n, uint32_t profile, uint64_t cap) {
    stream_header h;
    if (n <= 5 || cap == 0) {
        h.status = QXPK_LITE_EINVAL;
        return h;
    }
    const uint8_t kind = s[0] & 0xF0;
    if (kind != 0xD0 && kind != 0xE0) {
        h.status = QXPK_LITE_EFOREIGN;
        return h;
    }
    h.stored = kind == 0xD0;
    std::size_t at = 1;
    if (!h.stored) {
        if (profile != 0 && s[1] != 0) h.status = QXPK_LITE_EFOREIGN;
        if (profile == 0 && s[1] == 0) h.status = QXPK_LITE_EFOREIGN;
        if (h.status != 0) return h;
        at = profile != 0 ? 2 : 1;
    }
    uint32_t value = 0;
    std::size_t k = 0;
    for (;; ++k) {
        const uint8_t b = s[at + k];
        value |= static_cast<uint32_t>(b & 0x7F) << (7 * k);
        if ((b & 0x80) == 0) break;
        if (k == 2 || at + k + 1 == n) {
            h.status = QXPK_LITE_EBADLENGTH;
            return h;
        }
    }
    const std::size_t after = at + k + 1;  // first byte after the length field
    if (!h.stored && profile != 0) {
        if ((value & 1) != (profile == 2 ? 1u : 0u)) {
            h.status = QXPK_LITE_EFOREIGN;
            return h;
        }
        value >>= 1;
    }
    h.length = value;
    if (value == 0 || value > 65535 || value > cap || n - after < 4) {
        h.status = QXPK_LITE_EBADLENGTH;
        return h;
    }
    h.check = static_cast<uint32_t>(s[after]) | static_cast<uint32_t>(s[after + 1]) << 8 |
              static_cast<uint32_t>(s[after + 2]) << 16 | static_cast<uint32_t>(s[after + 3]) << 24;
    h.payload_at = after + 4;
    return h;
}

}  // namespace fuzz
