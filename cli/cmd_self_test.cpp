// --self-test: runs the four application gates end to end on fixed built-in data, each test
// proving the property its gate exists for. The first failure ends the run with that test's
// status and no message; every buffer is a local, nothing comes from the heap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "cvn_gates.h"
#include "self_test_data.h"

namespace {

using namespace self_test;

constexpr std::size_t kSlot = 32;
constexpr std::size_t kSlots = 16;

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
    Series s;
    fill_series(s);
    const int32_t d = cvn_fueleu_meter_guard_ex(s.s1, s.s2, kSeriesLen, 0);
    const int32_t e = cvn_fueleu_meter_guard_ex(s.s4, s.s5, kSeriesLen, 0);
    const int32_t f = cvn_fueleu_meter_guard_ex(s.s3, s.s2, kSeriesLen, 0);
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
    constexpr uint32_t side = kSide;
    uint8_t raw[side * side];
    uint8_t scrubbed[side * side] = {};
    uint8_t receipt[32] = {};
    fill_frame(raw);
    const cvn_roi roi = {kRoi[0], kRoi[1], kRoi[2], kRoi[3]};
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
