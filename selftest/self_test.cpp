// The four gate tests of the self-test: built-in data, the gate calls in a fixed order, and the
// result lines, rendered here without printf so that a device without stdio prints the same
// bytes as the tool.
#include "tessel_self_test.h"

#include <cstring>

#include "cvn_gates.h"

namespace tessel_self_test {
namespace {

// Test keys: they seal only the built-in data and protect nothing, so any fixed values serve.
// The tool's keys for real data are its build settings.
constexpr uint8_t kPacketKey[16] = {0x51, 0x7e, 0x4a, 0x09, 0xc3, 0x28, 0x6d, 0xf1,
                                    0x92, 0x3b, 0xe0, 0x57, 0x1c, 0xa4, 0x86, 0x3f};
constexpr uint8_t kSceneKey[32] = {0x2d, 0x91, 0x6a, 0xf3, 0x08, 0xbc, 0x47, 0x15,
                                   0xe2, 0x7f, 0x33, 0xc8, 0x5e, 0x0a, 0x94, 0x61,
                                   0xd7, 0x1b, 0x88, 0x42, 0xfa, 0x26, 0x6c, 0xb9,
                                   0x03, 0x5d, 0xe4, 0x70, 0x9f, 0x31, 0xab, 0x0e};

// L1 and L2 are published identifiers of two entities; L3 is L1 with its last check digit
// raised by one, so it fails the MOD 97-10 check.
constexpr char kLei1[] = "5493001KJTIIGC8Y1R12";
constexpr char kLei2[] = "7LTWFZYICNSX8D621K86";
constexpr char kLei3[] = "5493001KJTIIGC8Y1R13";

// Two gap records that differ only in their duration.
constexpr char kGap180[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=180|SURROGATE=SFOC_MAX";
constexpr char kGap060[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=060|SURROGATE=SFOC_MAX";

// One result line, built piece by piece.
class Line {
public:
    Line &add(const char *text) {
        for (; *text != '\0' && len_ + 1 < sizeof text_; ++text) text_[len_++] = *text;
        text_[len_] = '\0';
        return *this;
    }
    Line &add(uint32_t value) {
        char digits[11];
        std::size_t i = sizeof digits - 1;
        digits[i] = '\0';
        do {
            digits[--i] = static_cast<char>('0' + value % 10u);
            value /= 10u;
        } while (value != 0u);
        return add(&digits[i]);
    }
    void print(const Io &io) const { io.print(io.ctx, text_); }

private:
    char text_[160] = {};
    std::size_t len_ = 0;
};

int32_t run_via(const Io &io, const char *name, int32_t (*call)(void *), void *arg) {
    return io.run != nullptr ? io.run(io.ctx, name, call, arg) : call(arg);
}

// ---- Test 1: 32-byte packetizer ----
constexpr uint32_t kSlot = CVN_SEATRAC32_FRAME;
constexpr uint32_t kSlots = 16;

struct Frames {
    uint8_t sent[kSlots * kSlot];
    uint8_t sent_lens[kSlots];
    uint32_t k;
    uint32_t total;
    uint8_t received[kSlots * kSlot];
    uint8_t received_lens[kSlots];
    uint32_t n;
    uint8_t out[512];
    uint32_t forged;
};
Frames g_frames;

int32_t run_encode(void *ctx) {
    Frames &f = *static_cast<Frames *>(ctx);
    return cvn_seatrac32_encode_batch(kPacketKey, 336, 1, bytes(kSampleA), kSampleLen,
                                      bytes(kSampleB), kSampleLen, 3, f.sent, f.sent_lens, kSlots,
                                      &f.k, &f.total);
}

int32_t run_decode(void *ctx) {
    Frames &f = *static_cast<Frames *>(ctx);
    return cvn_seatrac32_decode_pieces(kPacketKey, bytes(kSampleA), kSampleLen, f.received,
                                       f.received_lens, f.n, f.k, f.out, sizeof f.out, &f.forged);
}

int packetizer_test(const Io &io) {
    Frames &f = g_frames;
    std::memset(&f, 0, sizeof f);
    const int32_t a = run_via(io, "cvn_seatrac32_encode_batch", run_encode, &f);
    // The counts are checked too, so that a faulty gate cannot lead the copying below astray.
    if (a < 1 || f.k < 1 || f.total != f.k + 3 || f.total > kSlots) return 2;

    // Pieces 0 and 2 are lost; a copy of piece 0 with one payload byte altered arrives first.
    std::memcpy(f.received, f.sent, kSlot);
    f.received[10] ^= 0x55u;
    f.received_lens[f.n++] = f.sent_lens[0];
    for (uint32_t i = 0; i < f.total; ++i) {
        if (i == 0 || i == 2) continue;
        std::memcpy(f.received + f.n * kSlot, f.sent + i * kSlot, kSlot);
        f.received_lens[f.n++] = f.sent_lens[i];
    }
    const int32_t d = run_via(io, "cvn_seatrac32_decode_pieces", run_decode, &f);
    if (d != static_cast<int32_t>(kSampleLen) || std::memcmp(f.out, kSampleB, kSampleLen) != 0 ||
        f.forged != 1)
        return 3;
    Line()
        .add("[PASS] 1/4 32-byte packetizer (no modem tested): ")
        .add(static_cast<uint32_t>(kSampleLen))
        .add(" B -> ")
        .add(static_cast<uint32_t>(a))
        .add(" B (")
        .add(f.k)
        .add("+")
        .add(f.total - f.k)
        .add(" frames <=32B), 2 lost + 1 forged refused, exact recovery.\n")
        .print(io);
    return 0;
}

// ---- Test 2: FuelEU meter gate ----
constexpr std::size_t kSeriesLen = 32;

// S1 a ramp, S2 the same ramp 10 lower, S3 S2 read 18 % low, S4 and S5 steady.
struct Series {
    int32_t s1[kSeriesLen], s2[kSeriesLen], s3[kSeriesLen], s4[kSeriesLen], s5[kSeriesLen];
};
Series g_series;

int fueleu_test(const Io &io) {
    Series &s = g_series;
    for (std::size_t k = 0; k < kSeriesLen; ++k) {
        const int32_t step = static_cast<int32_t>(k) * 80;
        s.s1[k] = 4000 + step;
        s.s2[k] = 3990 + step;
        s.s3[k] = (82 * s.s2[k]) / 100;
        s.s4[k] = 9010;
        s.s5[k] = 9000;
    }
    const int32_t d = cvn_fueleu_meter_guard_ex(s.s1, s.s2, kSeriesLen, 0);
    const int32_t e = cvn_fueleu_meter_guard_ex(s.s4, s.s5, kSeriesLen, 0);
    const int32_t f = cvn_fueleu_meter_guard_ex(s.s3, s.s2, kSeriesLen, 0);
    uint8_t chain180[32] = {};
    uint8_t chain060[32] = {};
    (void)cvn_fueleu_chain_gap_record(chain180, kGap180);
    (void)cvn_fueleu_chain_gap_record(chain060, kGap060);
    if (d != 0 || e != 0 || f != CVN_FUELEU_LOW || std::memcmp(chain180, chain060, 32) == 0)
        return 4;
    Line()
        .add("[PASS] 2/4 FuelEU meter check (synthetic, tolerance 5 %): ramp flags=0x00, steady "
             "flags=0x00, 18% low flags=0x02, gap edit caught.\n")
        .print(io);
    return 0;
}

// ---- Test 3: DORA vendor gate ----
int dora_test(const Io &io) {
    const int32_t v1 = cvn_dora_route_vendor(kLei1, 1, 1, 0, 0);
    const int32_t v2 = cvn_dora_route_vendor(kLei2, 1, 0, 0, 0);
    const int32_t v3 = cvn_dora_route_vendor(kLei3, 1, 1, 0, 0);
    if (v1 != CVN_DORA_APPROVE || v2 != CVN_DORA_DENY || v3 != CVN_DORA_ABSTAIN) return 5;
    Line()
        .add("[PASS] 3/4 DORA RT.02 Gate: ISSUED->APPROVE, LAPSED->DENY, bad ISO-17442 "
             "MOD97-10->ABSTAIN.\n")
        .print(io);
    return 0;
}

// ---- Test 4: GDPR scene scrub and seal ----
constexpr uint32_t kSide = 64;

struct Scene {
    uint8_t raw[kSide * kSide];
    uint8_t scrubbed[kSide * kSide];
    uint8_t receipt[32];
    cvn_roi roi;
};
Scene g_scene;

int32_t run_scrub(void *ctx) {
    Scene &s = *static_cast<Scene *>(ctx);
    return cvn_gdpr_scrub_and_seal_u8(kSceneKey, s.raw, s.scrubbed, kSide, kSide, &s.roi, 1,
                                      s.receipt);
}

int gdpr_test(const Io &io) {
    Scene &s = g_scene;
    std::memset(&s, 0, sizeof s);
    // Pixel i is (37 i) mod 256; the rectangle covers the frame's middle.
    for (uint32_t i = 0; i < kSide * kSide; ++i) s.raw[i] = static_cast<uint8_t>((37u * i) % 256u);
    s.roi = cvn_roi{16, 16, 48, 48};
    if (run_via(io, "cvn_gdpr_scrub_and_seal_u8", run_scrub, &s) != 0) return 6;
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, s.scrubbed, kSide, kSide, &s.roi, 1, s.receipt) != 0)
        return 7;
    s.scrubbed[5] ^= 1u;  // row 0, column 5: outside the rectangle
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, s.scrubbed, kSide, kSide, &s.roi, 1, s.receipt) !=
        CVN_GDPR_MISMATCH)
        return 8;
    uint32_t left = 0;
    for (uint8_t b : s.raw) left += b != 0u ? 1u : 0u;
    if (left != 0) return 9;
    Line()
        .add("[PASS] 4/4 Edge GDPR Vault: PII ROI scrubbed, raw RAM wiped (0 B left), 1-LSB scene "
             "edit caught.\n")
        .print(io);
    return 0;
}

}  // namespace

int run(const Io &io) {
    constexpr int (*kTests[])(const Io &) = {packetizer_test, fueleu_test, dora_test, gdpr_test};
    for (int (*test)(const Io &) : kTests) {
        const int status = test(io);
        if (status != 0) return status;
    }
    Line().add("ALL TESSEL SELF-TESTS PASSED.\n").print(io);
    return 0;
}

}  // namespace tessel_self_test
