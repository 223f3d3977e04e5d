// Fuzz target: the acoustic packetizer's decode paths (cvn_seatrac32_decode_pieces and the
// context decode, cvn_seatrac32_ctx_decode), and its encode side as the source of genuine frames.
//
// The first byte picks a mode:
// - raw: arbitrary slots, length entries, slot count, k and capacity. Checked: -2 exactly for
//   k outside 1..64; otherwise the forged count is written and equals the number of slots whose
//   length entry is at most 32 and that a fresh piece decoder refuses as not authentic (a
//   longer entry is skipped, never read past its 32-byte slot); the result is the batch
//   length, -3 or -5, a batch fits the capacity and nothing past it is written.
// - made: a batch and a repair count from the input are encoded, then frames are dropped,
//   repeated, damaged or given a wrong length as the input says. Checked on encoding: k is
//   ceil(r / 19), every frame is 13 + ceil(r / k) bytes, at most 32, and slots past the total
//   are untouched, or -3 with nothing written when the frames would not fit the usable slots.
//   Checked on decoding: k distinct genuine frames give back the batch exactly (or -3 when the
//   capacity is too small), fewer give -5, and the forged count is as in raw mode.
//   With bit 3 of the mode, the frames of an earlier batch of the same stream are inserted where
//   the input says: the context decode expecting the current batch still gives exactly what it
//   gives without them and counts each inserted frame as replayed (or as forged under another
//   key); accepting any batch, it rebuilds one of the two and names the one it rebuilt.
// Every slot array also goes through the context decode, expecting the batch the frames name and
// accepting any: the forged count is as above, the replayed and foreign counts at most the
// authentic rest, the result the batch length, -3 or -5, and nothing is written past the result.
#include <cstring>
#include <vector>

#include "cvn_gates.h"
#include "fuzz_check.h"
#include "qx_fec.h"

namespace {

constexpr uint8_t kKey[16] = {0x51, 0x0a, 0xe3, 0x7c, 0x26, 0x9d, 0x44, 0xb8,
                              0x0f, 0x63, 0xd1, 0x2a, 0x97, 0x5e, 0xc0, 0x18};
constexpr uint8_t kOtherKey[16] = {0x51, 0x0a, 0xe3, 0x7c, 0x26, 0x9d, 0x44, 0xb8,
                                   0x0f, 0x63, 0xd1, 0x2a, 0x97, 0x5e, 0xc0, 0x19};
// A short shared sample: both sides prime on it in every call.
constexpr char kSample[] =
    "$SDDPT,12.2,0.5,*4F\n$SDCTD,0030.0,11.42,35.123,1492.9*70\n$SDDPT,N/A,0.5,*70\n"
    "$HCHDG,274.3,,,3.1,W*3B\n$SDDPT,12.0,0.5,*4D\n";
const uint8_t *sample() { return reinterpret_cast<const uint8_t *>(kSample); }
constexpr uint64_t kSampleLen = sizeof kSample - 1;

// Slots the decoder must count as forged: a length entry of at most 32 and a refusal as not
// authentic by a piece decoder of its own (the authenticity checks come before any other
// decoder state is consulted).
uint32_t forged_reference(const uint8_t *key, const uint8_t *slots, const uint8_t *lens, uint32_t n) {
    uint32_t forged = 0;
    uint8_t work[8192];
    for (uint32_t i = 0; i < n; ++i) {
        if (lens[i] > 32) continue;
        qx_fec_dec dec;
        qx_fec_dec_init(&dec, work, sizeof work);
        if (qx_fec_dec_add(&dec, key, slots + 32 * i, lens[i]) == QX_FEC_EAUTH) ++forged;
    }
    return forged;
}

// n slots and their length entries in exact heap blocks, so the sanitizers see any read past them.
struct exact_slots {
    fuzz::exact_buffer slots, lens;
    exact_slots(const std::vector<uint8_t> &slot_bytes, const std::vector<uint8_t> &len_bytes, uint32_t n)
        : slots(32 * static_cast<std::size_t>(n)), lens(n) {
        if (n == 0) return;
        std::memcpy(slots.data(), slot_bytes.data(), 32 * static_cast<std::size_t>(n));
        std::memcpy(lens.data(), len_bytes.data(), n);
    }
};

// Contexts primed once, under the key and under the other key; and one never initialised.
cvn_seatrac32_ctx &context(bool other_key) {
    static cvn_seatrac32_ctx ctx[2];
    static bool ready = [] {
        return cvn_seatrac32_ctx_init(&ctx[0], kKey, sample(), kSampleLen) == 0 &&
               cvn_seatrac32_ctx_init(&ctx[1], kOtherKey, sample(), kSampleLen) == 0;
    }();
    FUZZ_CHECK(ready);
    return ctx[other_key ? 1 : 0];
}

struct ctx_result {
    int32_t r;
    cvn_seatrac32_tally tally;
    std::vector<uint8_t> out;
};

// The context decode of the slots, in exact heap blocks, with the invariants of every call.
ctx_result ctx_decode_checked(bool other_key, const std::vector<uint8_t> &slot_bytes,
                              const std::vector<uint8_t> &len_bytes, uint32_t n, const cvn_seatrac32_batch *expect,
                              uint64_t cap) {
    const exact_slots in(slot_bytes, len_bytes, n);
    const fuzz::exact_buffer &slots = in.slots;
    const fuzz::exact_buffer &lens = in.lens;
    fuzz::exact_buffer out(static_cast<std::size_t>(cap));
    ctx_result res{};
    res.r = cvn_seatrac32_ctx_decode(&context(other_key), slots.data(), lens.data(), n, expect, out.data(), cap,
                                     &res.tally);
    FUZZ_CHECK(res.r == CVN_EFAILED || res.r == CVN_ENOTREBUILT || (res.r > 0 && static_cast<uint64_t>(res.r) <= cap));
    const uint32_t forged = forged_reference(other_key ? kOtherKey : kKey, slots.data(), lens.data(), n);
    FUZZ_CHECK(res.tally.forged == forged && res.tally.replayed + res.tally.foreign <= n - forged);
    if (res.r == CVN_ENOTREBUILT) FUZZ_CHECK(out.untouched(0, out.size()) && res.tally.k == 0);
    if (res.r > 0) {
        FUZZ_CHECK(out.untouched(static_cast<std::size_t>(res.r), out.size()) && res.tally.k >= 1);
        if (expect != nullptr)
            FUZZ_CHECK(res.tally.stream_id == expect->stream_id && res.tally.batch_seq == expect->batch_seq);
        res.out.assign(out.data(), out.data() + res.r);
    }
    return res;
}

// Decodes with the slots in exact heap blocks and checks what every call must satisfy.
int32_t decode_checked(const uint8_t *key, const std::vector<uint8_t> &slot_bytes,
                       const std::vector<uint8_t> &len_bytes, uint32_t n, uint32_t k, uint64_t cap) {
    const exact_slots in(slot_bytes, len_bytes, n);
    const fuzz::exact_buffer &slots = in.slots;
    const fuzz::exact_buffer &lens = in.lens;
    fuzz::exact_buffer out(static_cast<std::size_t>(cap));
    uint32_t forged = 0xDEADBEEF;
    const int32_t r = cvn_seatrac32_decode_pieces(key, sample(), kSampleLen, slots.data(), lens.data(),
                                                  n, k, out.data(), cap, &forged);
    if (k == 0 || k > 64) {
        FUZZ_CHECK(r == -2 && forged == 0xDEADBEEF && out.untouched(0, out.size()));
        return r;
    }
    FUZZ_CHECK(forged == forged_reference(key, slots.data(), lens.data(), n));
    FUZZ_CHECK(r == -3 || r == -5 || (r > 0 && static_cast<uint64_t>(r) <= cap));
    if (r > 0) {
        FUZZ_CHECK(out.untouched(static_cast<std::size_t>(r), out.size()));
    }
    // Without a forged-count pointer the result is the same.
    fuzz::exact_buffer out2(static_cast<std::size_t>(cap));
    FUZZ_CHECK(cvn_seatrac32_decode_pieces(key, sample(), kSampleLen, slots.data(), lens.data(), n, k,
                                           out2.data(), cap, nullptr) == r);
    if (r > 0) FUZZ_CHECK(std::memcmp(out.data(), out2.data(), static_cast<std::size_t>(r)) == 0);
    return r;
}

void raw_mode(fuzz::input &in, uint8_t mode) {
    const uint32_t k = in.u8();
    const uint64_t cap = in.u16() % 4097;
    const uint32_t n = in.u8() % 80;
    std::vector<uint8_t> lens(n), slots(32 * static_cast<std::size_t>(n));
    for (uint32_t i = 0; i < n; ++i) {
        lens[i] = in.u8();
        std::size_t got = 0;
        const uint8_t *p = in.take(32, got);
        std::memcpy(slots.data() + 32 * i, p, got);
    }
    decode_checked((mode & 2) != 0 ? kOtherKey : kKey, slots, lens, n, k, cap);
    const cvn_seatrac32_batch expect = {static_cast<uint16_t>(k | k << 8), static_cast<uint16_t>(cap)};
    ctx_decode_checked((mode & 2) != 0, slots, lens, n, nullptr, cap);
    ctx_decode_checked((mode & 2) != 0, slots, lens, n, &expect, cap);

    // A context that was never initialised is refused before anything is read or written.
    cvn_seatrac32_ctx blank;
    std::memset(&blank, static_cast<int>(mode), sizeof blank);
    blank.magic = CVN_SEATRAC32_MAGIC ^ (static_cast<uint32_t>(mode) | 1u);
    fuzz::exact_buffer out(static_cast<std::size_t>(cap));
    FUZZ_CHECK(cvn_seatrac32_ctx_decode(&blank, slots.data(), lens.data(), n, nullptr, out.data(), cap, nullptr) ==
               CVN_EINVAL);
    FUZZ_CHECK(out.untouched(0, out.size()));
}

// The frames of an earlier batch of the same stream, inserted among the received ones.
void mixed_with_earlier_batch(fuzz::input &in, bool other_key, uint16_t sid, const fuzz::exact_buffer &batch,
                              std::vector<uint8_t> rx_slots, std::vector<uint8_t> rx_lens, const ctx_result &alone,
                              uint64_t cap) {
    // The earlier batch: the current one cut at a point the input picks (at least one byte).
    const std::size_t old_len = 1 + in.u16() % batch.size();
    std::vector<uint8_t> old_slots(32 * 64), old_lens(64);
    uint32_t old_k = 0, old_total = 0;
    if (cvn_seatrac32_encode_batch(kKey, sid, 8, sample(), kSampleLen, batch.data(), old_len, in.u8() % 4,
                                   old_slots.data(), old_lens.data(), 64, &old_k, &old_total) <= 0)
        return;
    for (uint32_t i = 0; i < old_total; ++i) {
        const std::size_t at = in.u8() % (rx_lens.size() + 1);
        rx_slots.insert(rx_slots.begin() + static_cast<std::ptrdiff_t>(32 * at), old_slots.begin() + 32 * i,
                        old_slots.begin() + 32 * (i + 1));
        rx_lens.insert(rx_lens.begin() + static_cast<std::ptrdiff_t>(at), old_lens[i]);
    }
    const auto n = static_cast<uint32_t>(rx_lens.size());
    const cvn_seatrac32_batch current = {sid, 9};
    const ctx_result mixed = ctx_decode_checked(other_key, rx_slots, rx_lens, n, &current, cap);
    FUZZ_CHECK(mixed.r == alone.r && mixed.out == alone.out);
    FUZZ_CHECK(mixed.tally.replayed == alone.tally.replayed + (other_key ? 0 : old_total) &&
               mixed.tally.foreign == alone.tally.foreign);

    const ctx_result any = ctx_decode_checked(other_key, rx_slots, rx_lens, n, nullptr, cap);
    if (any.r > 0) {
        FUZZ_CHECK(any.tally.stream_id == sid && (any.tally.batch_seq == 8 || any.tally.batch_seq == 9));
        const std::size_t want = any.tally.batch_seq == 8 ? old_len : batch.size();
        FUZZ_CHECK(any.out == std::vector<uint8_t>(batch.data(), batch.data() + want));
    }
}

void made_mode(fuzz::input &in, uint8_t mode) {
    const std::size_t batch_want = in.u16() % 2049;
    const uint32_t repair = in.u8() % 24;
    const uint32_t max_pieces = in.u8() % 72;
    const uint16_t sid = in.u16();
    std::size_t batch_len = 0;
    const uint8_t *batch_src = in.take(batch_want, batch_len);
    fuzz::exact_buffer batch(batch_len);
    if (batch_len != 0) std::memcpy(batch.data(), batch_src, batch_len);

    fuzz::exact_buffer slots(32 * static_cast<std::size_t>(max_pieces));
    fuzz::exact_buffer lens(max_pieces);
    uint32_t k = 0xDEADBEEF, total = 0xDEADBEEF;
    const int32_t r = cvn_seatrac32_encode_batch(kKey, sid, 9, sample(), kSampleLen, batch.data(), batch_len,
                                                 repair, slots.data(), lens.data(), max_pieces, &k, &total);
    if (batch_len == 0) {
        FUZZ_CHECK(r == -2 && k == 0xDEADBEEF && total == 0xDEADBEEF);
        return;
    }
    if (r == -3) {
        // Frames that would not fit the usable slots: nothing written.
        FUZZ_CHECK(k == 0xDEADBEEF && total == 0xDEADBEEF);
        FUZZ_CHECK(slots.untouched(0, slots.size()) && lens.untouched(0, lens.size()));
        return;
    }
    FUZZ_CHECK(r > 0 && r <= 64 * 19);
    const auto rr = static_cast<uint32_t>(r);
    FUZZ_CHECK(k == (rr + 18) / 19 && total == k + repair && total <= max_pieces && total <= 64);
    const uint32_t piece_len = 13 + (rr + k - 1) / k;
    FUZZ_CHECK(piece_len <= 32);
    for (uint32_t i = 0; i < total; ++i) FUZZ_CHECK(lens[i] == piece_len);
    FUZZ_CHECK(slots.untouched(32 * static_cast<std::size_t>(total), slots.size()) &&
               lens.untouched(total, lens.size()));

    // What arrives: every frame once, then the input's changes.
    std::vector<uint8_t> rx_slots(slots.data(), slots.data() + 32 * static_cast<std::size_t>(total));
    std::vector<uint8_t> rx_lens(lens.data(), lens.data() + total);
    // Appends a copy of a slot (through a local: a vector's insert may not take its own range).
    const auto append_copy = [&](uint32_t at) {
        uint8_t frame[32];
        std::memcpy(frame, rx_slots.data() + 32 * std::size_t{at}, sizeof frame);
        rx_slots.insert(rx_slots.end(), frame, frame + sizeof frame);
        rx_lens.push_back(rx_lens[at]);
    };
    for (int ops = 0; ops < 64 && in.left() >= 2; ++ops) {
        const uint8_t op = in.u8();
        const uint32_t at = in.u8() % static_cast<uint32_t>(rx_lens.size());
        switch (op & 3) {
        case 0:  // lost: a slot whose length entry is above 32 is skipped
            rx_lens[at] = 33;
            break;
        case 1:  // repeated
            append_copy(at);
            break;
        case 2: {  // a damaged copy
            append_copy(at);
            const std::size_t byte = rx_slots.size() - 32 + in.u8() % piece_len;
            rx_slots[byte] = static_cast<uint8_t>(rx_slots[byte] ^ (in.u8() | 1));
            break;
        }
        default: {  // a wrong length entry
            const uint8_t len = in.u8();
            if (len == rx_lens[at]) break;
            rx_lens[at] = len;
            break;
        }
        }
        if (rx_lens.size() >= 200) break;
    }
    // A slot is genuine when its length entry and bytes are those of a sent frame, whatever the
    // operations did: a damaged copy of a damaged copy can restore the original bytes.
    bool seen[64] = {};
    uint32_t distinct = 0;
    for (std::size_t i = 0; i < rx_lens.size(); ++i) {
        if (rx_lens[i] != piece_len) continue;
        for (uint32_t j = 0; j < total; ++j)
            if (!seen[j] && std::memcmp(rx_slots.data() + 32 * i, slots.data() + 32 * std::size_t{j}, piece_len) == 0) {
                seen[j] = true;
                ++distinct;
            }
    }
    const bool other_key = (mode & 2) != 0;
    const uint64_t cap = (mode & 4) != 0 ? batch_len - 1 : batch_len + (mode >> 4);
    const cvn_seatrac32_batch current = {sid, 9};
    const ctx_result alone = ctx_decode_checked(other_key, rx_slots, rx_lens, static_cast<uint32_t>(rx_lens.size()),
                                                &current, cap);
    if ((mode & 8) != 0) {
        mixed_with_earlier_batch(in, other_key, sid, batch, rx_slots, rx_lens, alone, cap);
        return;
    }
    const auto n = static_cast<uint32_t>(rx_lens.size());
    const int32_t d = decode_checked(other_key ? kOtherKey : kKey, rx_slots, rx_lens, n, k, cap);
    // Without pieces of other batches the context decode agrees with the one without context.
    FUZZ_CHECK(alone.r == d && alone.tally.replayed == 0 && alone.tally.foreign == 0);
    if (d > 0) FUZZ_CHECK(alone.out == std::vector<uint8_t>(batch.data(), batch.data() + d));
    if (other_key || distinct < k) {
        FUZZ_CHECK(d == -5);
    } else if (cap < batch_len) {
        FUZZ_CHECK(d == -3);
    } else {
        FUZZ_CHECK(d == static_cast<int32_t>(batch_len));
        // decode_checked compared both outputs; one more decode to see the bytes
        fuzz::exact_buffer out(static_cast<std::size_t>(cap));
        FUZZ_CHECK(cvn_seatrac32_decode_pieces(kKey, sample(), kSampleLen, rx_slots.data(), rx_lens.data(), n, k,
                                               out.data(), cap, nullptr) == d);
        FUZZ_CHECK(std::memcmp(out.data(), batch.data(), batch_len) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::two_modes(data, size, raw_mode, made_mode);
}
