// The four gate checks of the tool's self-test, on the device: the same built-in data, the same
// calls in the same order, the same "[PASS]" lines and failure statuses (2 to 9). Output goes
// through semihosting instead of stdio. The packetizer's encode and decode and the scrub run
// under the stack watermark and report their peak stack as well.
#include <cstring>

#include "cvn_gates.h"
#include "firmware.h"
#include "self_test_data.h"

namespace {

using namespace self_test;

// ---- Test 1: 32-byte packetizer ----
constexpr uint32_t kSlot = CVN_SEATRAC32_FRAME;
constexpr uint32_t kSlots = 16;

// Static, as a device would keep them, so the measured stack is the gate's own.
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

int32_t packetizer_test() {
    Frames &f = g_frames;
    int32_t a = 0;
    fw::report_stack("cvn_seatrac32_encode_batch", fw::stack_used(run_encode, &f, &a));
    // The counts are checked too, so that a faulty gate cannot lead the copying below astray.
    if (a < 1 || f.k < 1 || f.total != f.k + 3 || f.total > kSlots) return 2;

    // Pieces 0 and 2 are lost; a copy of piece 0 with one payload byte altered arrives first.
    f.n = 0;
    std::memcpy(f.received, f.sent, kSlot);
    f.received[10] ^= 0x55u;
    f.received_lens[f.n++] = f.sent_lens[0];
    for (uint32_t i = 0; i < f.total; ++i) {
        if (i == 0 || i == 2) continue;
        std::memcpy(f.received + f.n * kSlot, f.sent + i * kSlot, kSlot);
        f.received_lens[f.n++] = f.sent_lens[i];
    }
    f.forged = 0;
    int32_t d = 0;
    fw::report_stack("cvn_seatrac32_decode_pieces", fw::stack_used(run_decode, &f, &d));
    if (d != static_cast<int32_t>(kSampleLen) || std::memcmp(f.out, kSampleB, kSampleLen) != 0 ||
        f.forged != 1)
        return 3;
    fw::put("[PASS] 1/4 32-byte packetizer (no modem tested): 148 B -> ");
    fw::put_u32(static_cast<uint32_t>(a));
    fw::put(" B (");
    fw::put_u32(f.k);
    fw::put("+");
    fw::put_u32(f.total - f.k);
    fw::put(" frames <=32B), 2 lost + 1 forged refused, exact recovery.\n");
    return 0;
}

// ---- Test 2: FuelEU meter gate ----
int32_t fueleu_test() {
    Series s;
    fill_series(s);
    const int32_t d = cvn_fueleu_meter_guard_ex(s.s1, s.s2, kSeriesLen, 0);
    const int32_t e = cvn_fueleu_meter_guard_ex(s.s4, s.s5, kSeriesLen, 0);
    const int32_t f = cvn_fueleu_meter_guard_ex(s.s3, s.s2, kSeriesLen, 0);
    uint8_t chain1[32] = {};
    uint8_t chain2[32] = {};
    (void)cvn_fueleu_chain_gap_record(chain1, kGap180);
    (void)cvn_fueleu_chain_gap_record(chain2, kGap060);
    if (d != 0 || e != 0 || f != CVN_FUELEU_LOW || std::memcmp(chain1, chain2, 32) == 0) return 4;
    fw::put("[PASS] 2/4 FuelEU meter check (synthetic, tolerance 5 %): ramp flags=0x00, steady "
            "flags=0x00, 18% low flags=0x02, gap edit caught.\n");
    return 0;
}

// ---- Test 3: DORA vendor gate ----
int32_t dora_test() {
    const int32_t a = cvn_dora_route_vendor(kLei1, 1, 1, 0, 0);
    const int32_t b = cvn_dora_route_vendor(kLei2, 1, 0, 0, 0);
    const int32_t c = cvn_dora_route_vendor(kLei3, 1, 1, 0, 0);
    if (a != CVN_DORA_APPROVE || b != CVN_DORA_DENY || c != CVN_DORA_ABSTAIN) return 5;
    fw::put("[PASS] 3/4 DORA RT.02 Gate: ISSUED->APPROVE, LAPSED->DENY, bad ISO-17442 "
            "MOD97-10->ABSTAIN.\n");
    return 0;
}

// ---- Test 4: GDPR scene scrub and seal ----
struct Scene {
    uint8_t raw[4096];
    uint8_t scrubbed[4096];
    uint8_t receipt[32];
    cvn_roi roi;
};
Scene g_scene;

int32_t run_scrub(void *ctx) {
    Scene &s = *static_cast<Scene *>(ctx);
    return cvn_gdpr_scrub_and_seal_u8(kSceneKey, s.raw, s.scrubbed, 64, 64, &s.roi, 1, s.receipt);
}

int32_t gdpr_test() {
    Scene &s = g_scene;
    fill_frame(s.raw);
    s.roi = cvn_roi{kRoi[0], kRoi[1], kRoi[2], kRoi[3]};
    int32_t r = 0;
    fw::report_stack("cvn_gdpr_scrub_and_seal_u8", fw::stack_used(run_scrub, &s, &r));
    if (r != 0) return 6;
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, s.scrubbed, 64, 64, &s.roi, 1, s.receipt) != 0)
        return 7;
    s.scrubbed[5] ^= 1u;  // row 0, column 5: outside the rectangle
    if (cvn_gdpr_verify_receipt_u8(kSceneKey, s.scrubbed, 64, 64, &s.roi, 1, s.receipt) != -4)
        return 8;
    uint32_t left = 0;
    for (uint8_t b : s.raw) left += b != 0u ? 1u : 0u;
    if (left != 0) return 9;
    fw::put("[PASS] 4/4 Edge GDPR Vault: PII ROI scrubbed, raw RAM wiped (0 B left), 1-LSB scene "
            "edit caught.\n");
    return 0;
}

}  // namespace

int32_t gate_checks() {
    constexpr int32_t (*kTests[])() = {packetizer_test, fueleu_test, dora_test, gdpr_test};
    for (int32_t (*test)() : kTests) {
        const int32_t status = test();
        if (status != 0) return status;
    }
    fw::put("ALL TESSEL SELF-TESTS PASSED.\n");
    return 0;
}
