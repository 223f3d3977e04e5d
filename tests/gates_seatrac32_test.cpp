/*
 * Exercises the Seatrac32 batch gate, which compresses a batch against a shared priming sample,
 * splits it into 32-byte frames with optional repair pieces, and reassembles it from any
 * sufficient subset of those frames. Encoding goes through pack() into a Packed whose buffers
 * start filled with 0xEE, so tests can see exactly which bytes the encoder wrote. Decoding goes
 * through unpack(), which reorders or drops frames before they reach the decoder. Both sides must
 * use the same key and the same sample(), or decoding fails. The tests pin down the return codes:
 * -2 for bad arguments, -3 for size or decompression failures, and -5 for too few usable pieces.
 * They also pin down how the forged counter treats rejected pieces.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cvn_gates.h"
#include "gates_test_util.h"
#include "qx_fec.h"

namespace {

using gates_test::Bytes;
using gates_test::ctd_log;

// The two keys differ only in their first byte, so any decode with kOtherKey exercises how a
// near-identical key is rejected.
constexpr std::array<uint8_t, 16> kKey = {0x3a, 0x91, 0x0c, 0x55, 0xe2, 0x17, 0x6b, 0xd4,
                                          0x08, 0x7f, 0xa3, 0x2e, 0xc6, 0x49, 0xb0, 0x1d};
constexpr std::array<uint8_t, 16> kOtherKey = {0x3b, 0x91, 0x0c, 0x55, 0xe2, 0x17, 0x6b, 0xd4,
                                               0x08, 0x7f, 0xa3, 0x2e, 0xc6, 0x49, 0xb0, 0x1d};
// Every piece occupies a fixed 32-byte slot, and slot i starts at byte i * kFrame.
constexpr std::size_t kFrame = 32;

// The 0xEE fill gives room for 64 pieces and marks every byte the encoder never touched. The
// failure tests compare against this fill to prove that outputs were left alone.
struct Packed {
    int32_t r = 0;
    uint32_t k = 0;
    uint32_t total = 0;
    Bytes slots = Bytes(64 * kFrame, 0xEE);
    Bytes lens = Bytes(64, 0xEE);
};

// The sample is built once and shared, because encoder and decoder must be primed on identical
// bytes. DecompressionFailureIsMinusThree shows that a different sample yields -3.
const Bytes &sample() {
    static const Bytes s = ctd_log(2000, 1);
    return s;
}

// The stream id 0xF29B and sequence 3 passed here are the values PiecesFillFramesInNumberOrder
// reads back from every piece header.
Packed pack(const Bytes &batch, uint32_t repair, uint32_t max_pieces = 64) {
    Packed p;
    p.r = cvn_seatrac32_encode_batch(kKey.data(), 0xF29B, 3, sample().data(), sample().size(),
                                     batch.data(), batch.size(), repair, p.slots.data(),
                                     p.lens.data(), max_pieces, &p.k, &p.total);
    return p;
}

// Hands over the chosen slots, packed into a fresh slot array of exactly their number.
int32_t unpack(const Packed &p, const std::vector<uint32_t> &which, Bytes &out,
               uint32_t *forged, const uint8_t *key = kKey.data()) {
    // Clamping to at least one entry keeps data() pointing at real storage when which is empty, as
    // in NoPiecesGivesMinusFive.
    Bytes slots(std::max<std::size_t>(which.size(), 1) * kFrame);
    Bytes lens(std::max<std::size_t>(which.size(), 1));
    for (std::size_t j = 0; j < which.size(); ++j) {
        std::copy_n(p.slots.begin() + which[j] * kFrame, kFrame,
                    slots.begin() + static_cast<std::ptrdiff_t>(j * kFrame));
        lens[j] = p.lens[which[j]];
    }
    return cvn_seatrac32_decode_pieces(key, sample().data(), sample().size(), slots.data(),
                                       lens.data(), static_cast<uint32_t>(which.size()), p.k,
                                       out.data(), out.size(), forged);
}

// Returns the surviving indices in ascending order, and callers shuffle or rotate them when
// arrival order matters. A lost index of total or above is simply never matched.
std::vector<uint32_t> all_but(uint32_t total, std::vector<uint32_t> lost) {
    std::vector<uint32_t> v;
    for (uint32_t i = 0; i < total; ++i)
        if (std::find(lost.begin(), lost.end(), i) == lost.end()) v.push_back(i);
    return v;
}

TEST(Seatrac32, PiecesFillFramesInNumberOrder) {
    const Bytes batch = ctd_log(600, 2);
    const Packed p = pack(batch, 3);
    ASSERT_GT(p.r, 0);
    // Each piece carries at most 19 bytes of the r-byte stream, so k is the ceiling of r / 19. For
    // example, r = 100 gives k = 118 / 19 = 6 and total = 9.
    EXPECT_EQ(p.k, (static_cast<uint32_t>(p.r) + 18) / 19);
    EXPECT_EQ(p.total, p.k + 3);
    const uint64_t block = qx_fec_block(static_cast<uint64_t>(p.r), p.k);
    EXPECT_LE(block, 19u);
    for (uint32_t i = 0; i < p.total; ++i) {
        // The 13-byte header plus a block of at most 19 bytes fits the 32-byte frame.
        EXPECT_EQ(p.lens[i], 13 + block) << i;  // all pieces of a batch have one length
        const uint8_t *slot = p.slots.data() + i * kFrame;
        uint16_t sid = 0, seq = 0;
        uint32_t k = 0;
        uint64_t len = 0;
        ASSERT_EQ(qx_fec_peek(slot, p.lens[i], &sid, &seq, &k, &len, nullptr), 1) << i;
        EXPECT_EQ(slot[0], 0xA1) << i;  // 4-byte tag
        EXPECT_EQ(slot[8], i) << i;     // piece i in slot i
        EXPECT_EQ(sid, 0xF29B);
        EXPECT_EQ(seq, 3);
        EXPECT_EQ(k, p.k);
        EXPECT_EQ(len, static_cast<uint64_t>(p.r));
    }
    EXPECT_EQ(p.lens[p.total], 0xEE);  // nothing beyond the pieces made
}

TEST(Seatrac32, BatchLengthLimits) {
    const Bytes big = ctd_log(2049, 3);
    Packed p;
    auto encode = [&](uint64_t len) {
        return cvn_seatrac32_encode_batch(kKey.data(), 1, 1, sample().data(), sample().size(),
                                          big.data(), len, 0, p.slots.data(), p.lens.data(), 64,
                                          &p.k, &p.total);
    };
    // 2048 is the largest accepted batch, and both one byte more and an empty batch are argument
    // errors.
    EXPECT_GT(encode(2048), 0);
    EXPECT_EQ(encode(2049), -2);
    EXPECT_EQ(encode(0), -2);
    const Bytes batch(big.begin(), big.begin() + 2048);
    Bytes out(2048);
    // The decode only succeeds because the two refused encodes left the slots, lens, k and total
    // from the 2048-byte encode in place.
    ASSERT_EQ(unpack(p, all_but(p.total, {}), out, nullptr), 2048);
    EXPECT_EQ(out, batch);
}

TEST(Seatrac32, RefusesNullArguments) {
    const Bytes batch = ctd_log(300, 4);
    Packed p;
    const uint8_t *key = kKey.data(), *smp = sample().data(), *b = batch.data();
    uint8_t *slots = p.slots.data(), *lens = p.lens.data();
    uint32_t *k = &p.k, *total = &p.total;
    // Each pass nulls exactly one of the seven pointer arguments while keeping the others valid.
    for (int which = 0; which < 7; ++which) {
        EXPECT_EQ(cvn_seatrac32_encode_batch(which == 0 ? nullptr : key, 1, 1,
                                             which == 1 ? nullptr : smp, sample().size(),
                                             which == 2 ? nullptr : b, batch.size(), 2,
                                             which == 3 ? nullptr : slots,
                                             which == 4 ? nullptr : lens, 64,
                                             which == 5 ? nullptr : k, which == 6 ? nullptr : total),
                  -2)
            << which;
    }
    // The seven refused calls wrote nothing into the slots.
    EXPECT_EQ(p.slots, Bytes(64 * kFrame, 0xEE));
    Bytes out(700);
    // The forged pointer is never nulled here, because nullptr is the accepted "not wanted" value
    // used throughout these tests.
    for (int which = 0; which < 5; ++which) {
        EXPECT_EQ(cvn_seatrac32_decode_pieces(which == 0 ? nullptr : key, which == 1 ? nullptr : smp,
                                              sample().size(), which == 2 ? nullptr : slots,
                                              which == 3 ? nullptr : lens, 4, 4,
                                              which == 4 ? nullptr : out.data(), out.size(), nullptr),
                  -2)
            << which;
    }
}

TEST(Seatrac32, DecodeKMustBeOneTo64) {
    const Packed p = pack(ctd_log(600, 5), 2);
    ASSERT_GT(p.r, 0);
    Bytes out(700);
    // These k values fall below 1 or above 64. They are checked before any piece is examined, so
    // forged keeps its 99.
    for (uint32_t k : {0u, 65u, 1000u}) {
        uint32_t forged = 99;
        EXPECT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), sample().data(), sample().size(),
                                              p.slots.data(), p.lens.data(), p.total, k, out.data(),
                                              out.size(), &forged),
                  -2)
            << k;
        EXPECT_EQ(forged, 99u) << k;
    }
}

TEST(Seatrac32, WithoutRepairEveryPieceIsNeeded) {
    const Bytes batch = ctd_log(600, 6);
    const Packed p = pack(batch, 0);
    ASSERT_GT(p.r, 0);
    // With no repair, every slot holds a source piece, which is why the index byte at offset 8
    // stays below k.
    ASSERT_EQ(p.total, p.k);
    for (uint32_t i = 0; i < p.k; ++i) EXPECT_LT(p.slots[i * kFrame + 8], p.k);  // all source
    Bytes out(700);
    ASSERT_EQ(unpack(p, all_but(p.total, {}), out, nullptr), 600);
    for (uint32_t lost = 0; lost < p.k; ++lost) {
        uint32_t forged = 99;
        // A missing source piece is counted as a shortfall, not as a forgery.
        EXPECT_EQ(unpack(p, all_but(p.total, {lost}), out, &forged), -5) << lost;
        EXPECT_EQ(forged, 0u);
    }
}

TEST(Seatrac32, AnyRepairPiecesLostStillExact) {
    std::mt19937 rng(8);
    const Bytes batch = ctd_log(600, 7);
    const uint32_t repair = 5;
    const Packed p = pack(batch, repair);
    ASSERT_GT(p.r, 0);
    // The fixed patterns lose the first five pieces, the last two, or nothing. The loop then adds
    // 30 random sets of exactly five losses.
    std::vector<std::vector<uint32_t>> losses = {{0, 1, 2, 3, 4}, {p.total - 1, p.total - 2}, {}};
    for (int i = 0; i < 30; ++i) {
        std::vector<uint32_t> all = all_but(p.total, {});
        std::shuffle(all.begin(), all.end(), rng);
        all.resize(repair);
        losses.push_back(all);
    }
    for (const std::vector<uint32_t> &lost : losses) {
        std::vector<uint32_t> kept = all_but(p.total, lost);
        std::shuffle(kept.begin(), kept.end(), rng);  // arrival order does not matter
        Bytes out(700, 0);
        uint32_t forged = 99;
        ASSERT_EQ(unpack(p, kept, out, &forged), 600) << lost.size();
        EXPECT_EQ(Bytes(out.begin(), out.begin() + 600), batch);
        EXPECT_EQ(forged, 0u);
    }
    // One more loss than the repair count is too many.
    Bytes out(700);
    EXPECT_EQ(unpack(p, all_but(p.total, {0, 1, 2, 3, 4, 5}), out, nullptr), -5);
}

// The self-test's case: pieces 0 and 2 of a batch with three repair pieces lost, and an
// altered copy of piece 0 among the rest.
TEST(Seatrac32, AlteredCopyCountedOnceAsForged) {
    const Bytes batch = ctd_log(600, 9);
    Packed p = pack(batch, 3);
    ASSERT_GT(p.r, 0);
    ASSERT_LT(p.total, 64u);
    // The extra copy goes into slot total, which is why the assertion above requires total < 64.
    std::copy_n(p.slots.begin(), kFrame, p.slots.begin() + p.total * kFrame);
    p.slots[p.total * kFrame + 12] ^= 0x20;  // a payload byte
    p.lens[p.total] = p.lens[0];
    // Dropping pieces 0 and 2 leaves one loss of margin under the three repairs, so the altered
    // copy cannot supply piece 0.
    std::vector<uint32_t> kept = all_but(p.total + 1, {0, 2});
    std::rotate(kept.begin(), kept.end() - 1, kept.end());  // the forgery arrives first
    Bytes out(700);
    uint32_t forged = 99;
    ASSERT_EQ(unpack(p, kept, out, &forged), 600);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 600), batch);
    // The forgery is rejected and counted once, and the batch is still rebuilt from the genuine
    // pieces.
    EXPECT_EQ(forged, 1u);
}

TEST(Seatrac32, AnotherKeyRefusesEveryPiece) {
    const Packed p = pack(ctd_log(600, 10), 4);
    ASSERT_GT(p.r, 0);
    Bytes out(700);
    uint32_t forged = 0;
    EXPECT_EQ(unpack(p, all_but(p.total, {}), out, &forged, kOtherKey.data()), -5);
    // Every piece fails under the wrong key, so the forged count equals the number of pieces
    // offered.
    EXPECT_EQ(forged, p.total);
}

TEST(Seatrac32, NoPiecesGivesMinusFive) {
    const Packed p = pack(ctd_log(600, 11), 4);
    Bytes out(700);
    uint32_t forged = 99;
    // An empty piece list is not an argument error but simply too few pieces.
    EXPECT_EQ(unpack(p, {}, out, &forged), -5);
    EXPECT_EQ(forged, 0u);
}

TEST(Seatrac32, UsableSlotsAreAtMost64) {
    const Bytes batch = ctd_log(600, 12);
    const Packed probe = pack(batch, 0);
    ASSERT_GT(probe.r, 0);
    const uint32_t k = probe.k;
    struct Case {
        uint32_t repair, max_pieces;
        bool ok;
    };
    // The last two repair values overflow a 32-bit sum. k + 0xFFFFFFFF wraps to k - 1, and k +
    // (0xFFFFFFFF - k + 1) wraps to 0, so a wrapped check would wrongly accept both.
    const Case cases[] = {
        {64 - k, 1000, true},        // above 64 behaves as 64
        {65 - k, 1000, false},
        {2, k + 2, true},
        {3, k + 2, false},
        {0xFFFFFFFFu, 1000, false},  // k + repair taken exactly, never wrapped
        {0xFFFFFFFFu - k + 1, 1000, false},
    };
    for (const Case &c : cases) {
        Packed p;
        // These sentinel values show that a refused encode writes neither k nor total.
        p.k = 777;
        p.total = 888;
        const int32_t r = cvn_seatrac32_encode_batch(
            kKey.data(), 1, 1, sample().data(), sample().size(), batch.data(), batch.size(),
            c.repair, p.slots.data(), p.lens.data(), c.max_pieces, &p.k, &p.total);
        if (c.ok) {
            // On success the return value is the same as the repair-free probe, so repair pieces
            // do not change r.
            EXPECT_EQ(r, probe.r) << c.repair;
            EXPECT_EQ(p.total, k + c.repair);
        } else {
            EXPECT_EQ(r, -3) << c.repair;
            EXPECT_EQ(p.k, 777u);
            EXPECT_EQ(p.total, 888u);
            EXPECT_EQ(p.slots, Bytes(64 * kFrame, 0xEE)) << c.repair;
            EXPECT_EQ(p.lens, Bytes(64, 0xEE));
        }
    }
}

// Random bytes do not compress: 2048 of them need far more than 64 frames.
TEST(Seatrac32, IncompressibleBatchIsRefused) {
    std::mt19937 rng(13);
    Bytes noise(2048);
    for (uint8_t &b : noise) b = static_cast<uint8_t>(rng());
    const Packed p = pack(noise, 0);
    EXPECT_EQ(p.r, -3);
    // The refusal comes after compression, yet the encoder still wrote no length entries.
    EXPECT_EQ(p.lens, Bytes(64, 0xEE));
}

TEST(Seatrac32, WrongLengthEntryIgnoredNotCounted) {
    const Bytes batch = ctd_log(600, 14);
    const Packed p = pack(batch, 1);
    ASSERT_GT(p.r, 0);
    // The bad lengths cover one short, one long, zero, just past the frame, and the byte maximum.
    for (uint8_t bad : {uint8_t(p.lens[0] - 1), uint8_t(p.lens[0] + 1), uint8_t(0), uint8_t(33),
                        uint8_t(255)}) {
        // The damaged entry is on the last slot, whose storage ends exactly at its 32 bytes:
        // the sanitizer build shows any read past it.
        std::vector<uint32_t> order = all_but(p.total, {});
        std::rotate(order.begin(), order.begin() + 1, order.end());  // slot 0's piece goes last
        Bytes slots(order.size() * kFrame), lens(order.size());
        for (std::size_t j = 0; j < order.size(); ++j) {
            std::copy_n(p.slots.begin() + order[j] * kFrame, kFrame,
                        slots.begin() + static_cast<std::ptrdiff_t>(j * kFrame));
            lens[j] = p.lens[order[j]];
        }
        // The last position holds source piece 0. Its repair piece, the highest index, sits second
        // to last and is damaged by the second call.
        lens.back() = bad;
        Bytes out(700);
        uint32_t forged = 99;
        const int32_t r = cvn_seatrac32_decode_pieces(
            kKey.data(), sample().data(), sample().size(), slots.data(), lens.data(),
            static_cast<uint32_t>(order.size()), p.k, out.data(), out.size(), &forged);
        EXPECT_EQ(r, 600) << int(bad);  // the repair piece stands in for it
        EXPECT_EQ(forged, 0u) << int(bad);
        // Without the repair piece the same damage leaves too few.
        lens[lens.size() - 2] = bad;
        // The forged counter is reused without a reset, so the expected 0 also confirms the first
        // call left it at 0.
        EXPECT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), sample().data(), sample().size(),
                                              slots.data(), lens.data(),
                                              static_cast<uint32_t>(order.size()), p.k,
                                              out.data(), out.size(), &forged),
                  -5)
            << int(bad);
        EXPECT_EQ(forged, 0u) << int(bad);
    }
}

TEST(Seatrac32, DecompressionFailureIsMinusThree) {
    const Bytes batch = ctd_log(600, 15);
    const Packed p = pack(batch, 0);
    ASSERT_GT(p.r, 0);
    Bytes out(599);  // one byte too small
    EXPECT_EQ(unpack(p, all_but(p.total, {}), out, nullptr), -3);
    const Bytes other = ctd_log(2000, 99);  // the receiver primed on another sample
    Bytes out2(700);
    EXPECT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), other.data(), other.size(), p.slots.data(),
                                          p.lens.data(), p.total, p.k, out2.data(), out2.size(),
                                          nullptr),
              -3);
}

// k only sizes the work area: a k smaller than the sender's leaves it too small, every piece
// is refused inside the decoder, and none counts as forged.
TEST(Seatrac32, UndersizedKRefusesAllWithoutForgeries) {
    const Packed p = pack(ctd_log(600, 16), 2);
    // This keeps k - 2 at 1 or more, inside the accepted range, so the call reaches the pieces
    // instead of returning -2.
    ASSERT_GT(p.k, 2u);
    Bytes out(700);
    uint32_t forged = 99;
    // The sender's k + 2 pieces are offered, yet the work area sized for k - 2 rejects all of
    // them.
    EXPECT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), sample().data(), sample().size(),
                                          p.slots.data(), p.lens.data(), p.total, p.k - 2,
                                          out.data(), out.size(), &forged),
              -5);
    EXPECT_EQ(forged, 0u);
}

}  // namespace
