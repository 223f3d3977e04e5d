// The self-test's fixed data, shared by the tool's --self-test and the device firmware, so that
// both run the same checks on the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace self_test {

// Two 148-byte batches of CTD sentences: A primes, B is sent.
inline constexpr char kSampleA[] =
    "$SDCTD,0010.0,11.42,35.120,1492.4*5A\n$SDCTD,0020.0,11.38,35.122,1492.1*5B\n"
    "$SDCTD,0030.0,11.31,35.125,1491.8*5C\n$SDCTD,0040.0,11.20,35.128,1491.4*5D\n";
inline constexpr char kSampleB[] =
    "$SDCTD,0050.0,11.15,35.130,1491.1*5E\n$SDCTD,0060.0,11.08,35.132,1490.9*5F\n"
    "$SDCTD,0070.0,11.01,35.135,1490.6*50\n$SDCTD,0080.0,10.94,35.137,1490.3*51\n";
inline constexpr std::size_t kSampleLen = 148;
static_assert(sizeof kSampleA - 1 == kSampleLen && sizeof kSampleB - 1 == kSampleLen);

// Test keys: they seal only the built-in data above and protect nothing, so any fixed values
// serve. The tool's own keys for real data are build settings.
inline constexpr uint8_t kPacketKey[16] = {0x51, 0x7e, 0x4a, 0x09, 0xc3, 0x28, 0x6d, 0xf1,
                                           0x92, 0x3b, 0xe0, 0x57, 0x1c, 0xa4, 0x86, 0x3f};
inline constexpr uint8_t kSceneKey[32] = {0x2d, 0x91, 0x6a, 0xf3, 0x08, 0xbc, 0x47, 0x15,
                                          0xe2, 0x7f, 0x33, 0xc8, 0x5e, 0x0a, 0x94, 0x61,
                                          0xd7, 0x1b, 0x88, 0x42, 0xfa, 0x26, 0x6c, 0xb9,
                                          0x03, 0x5d, 0xe4, 0x70, 0x9f, 0x31, 0xab, 0x0e};

// L1 and L2 are published identifiers of two entities; L3 is L1 with its last check digit
// raised by one, so it fails the MOD 97-10 check.
inline constexpr char kLei1[] = "5493001KJTIIGC8Y1R12";
inline constexpr char kLei2[] = "7LTWFZYICNSX8D621K86";
inline constexpr char kLei3[] = "5493001KJTIIGC8Y1R13";

// Two gap records that differ only in their duration.
inline constexpr char kGap180[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=180|SURROGATE=SFOC_MAX";
inline constexpr char kGap060[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=060|SURROGATE=SFOC_MAX";

// Meter series: S1 a ramp, S2 the same ramp 10 lower, S3 S2 read 18 % low, S4/S5 steady.
inline constexpr std::size_t kSeriesLen = 32;
struct Series {
    int32_t s1[kSeriesLen], s2[kSeriesLen], s3[kSeriesLen], s4[kSeriesLen], s5[kSeriesLen];
};
inline void fill_series(Series &s) {
    for (std::size_t k = 0; k < kSeriesLen; ++k) {
        const int32_t step = static_cast<int32_t>(k) * 80;
        s.s1[k] = 4000 + step;
        s.s2[k] = 3990 + step;
        s.s3[k] = (82 * s.s2[k]) / 100;
        s.s4[k] = 9010;
        s.s5[k] = 9000;
    }
}

// The 64 x 64 grey frame: pixel i is (37 i) mod 256; the rectangle covers its middle.
inline constexpr uint32_t kSide = 64;
inline void fill_frame(uint8_t (&raw)[kSide * kSide]) {
    for (uint32_t i = 0; i < kSide * kSide; ++i) raw[i] = static_cast<uint8_t>((37u * i) % 256u);
}
inline constexpr uint16_t kRoi[4] = {16, 16, 48, 48};  // x0, y0, x1, y1

inline const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

}  // namespace self_test
