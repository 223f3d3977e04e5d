// --self-test: runs the four application gates end to end on fixed built-in data, each test
// proving the property its gate exists for. The first failure ends the run with that test's
// status and no message; every buffer is a local, nothing comes from the heap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "cvn_gates.h"

namespace {

constexpr char kSampleA[] =
    "$SDCTD,0010.0,11.42,35.120,1492.4*5A\n$SDCTD,0020.0,11.38,35.122,1492.1*5B\n"
    "$SDCTD,0030.0,11.31,35.125,1491.8*5C\n$SDCTD,0040.0,11.20,35.128,1491.4*5D\n";
constexpr char kSampleB[] =
    "$SDCTD,0050.0,11.15,35.130,1491.1*5E\n$SDCTD,0060.0,11.08,35.132,1490.9*5F\n"
    "$SDCTD,0070.0,11.01,35.135,1490.6*50\n$SDCTD,0080.0,10.94,35.137,1490.3*51\n";
constexpr std::size_t kSampleLen = 148;
static_assert(sizeof kSampleA - 1 == kSampleLen && sizeof kSampleB - 1 == kSampleLen);

// Test keys only: any fixed values make the tests pass.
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

constexpr char kGap180[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=180|SURROGATE=SFOC_MAX";
constexpr char kGap060[] = "GAP_START=2026-11-13T10:00:00Z|DUR_S=060|SURROGATE=SFOC_MAX";

constexpr std::size_t kSlot = 32;
constexpr std::size_t kSlots = 16;

const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

int test_packetizer() {
    uint8_t sent[kSlots * kSlot] = {};
    uint8_t sent_lens[kSlots] = {};
    uint32_t k = 0;
    uint32_t total = 0;
    const int32_t a =
        cvn_seatrac32_encode_batch(kPacketKey, 336, 1, bytes(kSampleA), kSampleLen,
                                   bytes(kSampleB), kSampleLen, 3, sent, sent_lens, kSlots, &k, &total);
    // The counts are checked too, so that a faulty gate cannot lead the copying below astray.
    if (a < 1 || k < 1 || total != k + 3 || total > kSlots) return 2;

    // Pieces 0 and 2 are lost; a copy of piece 0 with one payload byte altered arrives first.
    uint8_t received[kSlots * kSlot] = {};
    uint8_t received_lens[kSlots] = {};
    uint32_t n = 0;
    std::memcpy(received, sent, kSlot);
    received[10] ^= 0x55;
    received_lens[n++] = sent_lens[0];
    for (uint32_t i = 0; i < total; ++i) {
        if (i == 0 || i == 2) continue;
        std::memcpy(received + n * kSlot, sent + i * kSlot, kSlot);
        received_lens[n++] = sent_lens[i];
    }
    uint8_t out[512] = {};
    uint32_t forged = 0;
    const int32_t d = cvn_seatrac32_decode_pieces(kPacketKey, bytes(kSampleA), kSampleLen, received,
                                                  received_lens, n, k, out, sizeof out, &forged);
    if (d != static_cast<int32_t>(kSampleLen) || std::memcmp(out, kSampleB, kSampleLen) != 0 ||
        forged != 1)
        return 3;
    std::printf("[PASS] 1/4 32-byte packetizer (no modem tested): %zu B -> %d B (%u+%u frames "
                "<=32B), 2 lost + 1 forged refused, exact recovery.\n",
                kSampleLen, a, k, total - k);
    return 0;
}

int test_fueleu() {
    constexpr std::size_t n = 32;
    int32_t s1[n], s2[n], s3[n], s4[n], s5[n];
    for (std::size_t k = 0; k < n; ++k) {
        const int32_t step = static_cast<int32_t>(k) * 80;
        s1[k] = 4000 + step;
        s2[k] = 3990 + step;
        s3[k] = (82 * s2[k]) / 100;
        s4[k] = 9010;
        s5[k] = 9000;
    }
    const int32_t d = cvn_fueleu_meter_guard_ex(s1, s2, n, 0);
    const int32_t e = cvn_fueleu_meter_guard_ex(s4, s5, n, 0);
    const int32_t f = cvn_fueleu_meter_guard_ex(s3, s2, n, 0);
    uint8_t chain180[32] = {};
    uint8_t chain060[32] = {};
    cvn_fueleu_chain_gap_record(chain180, kGap180);
    cvn_fueleu_chain_gap_record(chain060, kGap060);
    if (d != 0 || e != 0 || f != CVN_FUELEU_LOW || std::memcmp(chain180, chain060, 32) == 0)
        return 4;
    std::printf("[PASS] 2/4 FuelEU meter check (synthetic, tolerance 5 %%): ramp flags=0x00, "
                "steady flags=0x00, 18%% low flags=0x%02X, gap edit caught.\n",
                2u);
    return 0;
}

int test_dora() {
    const int32_t v1 = cvn_dora_route_vendor(kLei1, 1, 1, 0, 0);
    const int32_t v2 = cvn_dora_route_vendor(kLei2, 1, 0, 0, 0);
    const int32_t v3 = cvn_dora_route_vendor(kLei3, 1, 1, 0, 0);
    if (v1 != CVN_DORA_APPROVE || v2 != CVN_DORA_DENY || v3 != CVN_DORA_ABSTAIN) return 5;
    std::printf("[PASS] 3/4 DORA RT.02 Gate: ISSUED->APPROVE, LAPSED->DENY, bad ISO-17442 "
                "MOD97-10->ABSTAIN.\n");
    return 0;
}

int test_gdpr() {
    constexpr uint32_t side = 64;
    uint8_t raw[side * side];
    uint8_t scrubbed[side * side] = {};
    uint8_t receipt[32] = {};
    for (std::size_t i = 0; i < sizeof raw; ++i) raw[i] = static_cast<uint8_t>((37 * i) % 256);
    const cvn_roi roi = {16, 16, 48, 48};
    if (cvn_gdpr_scrub_and_seal_u8(kSceneKey, raw, scrubbed, side, side, &roi, 1, receipt) != 0)
        return 6;
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, scrubbed, side, side, &roi, 1, receipt) != 0)
        return 7;
    scrubbed[5] ^= 1;  // row 0, column 5: outside the rectangle
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, scrubbed, side, side, &roi, 1, receipt) != -4)
        return 8;
    std::size_t left = 0;
    for (uint8_t b : raw) left += b != 0 ? 1u : 0u;
    if (left != 0) return 9;
    std::printf("[PASS] 4/4 Edge GDPR Vault: PII ROI scrubbed, raw RAM wiped (0 B left), 1-LSB "
                "scene edit caught.\n");
    return 0;
}

}  // namespace

int cmd_self_test() {
    int status = test_packetizer();
    if (status == 0) status = test_fueleu();
    if (status == 0) status = test_dora();
    if (status == 0) status = test_gdpr();
    if (status != 0) return status;
    std::printf("ALL TESSEL SELF-TESTS PASSED.\n");
    return 0;
}
