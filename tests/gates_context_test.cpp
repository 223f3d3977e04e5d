// Caller-owned gate contexts: the packetizer and the FuelEU text gate primed once, batches told
// apart by their stream id and batch number, contexts refused unless initialised for the gate,
// outputs refused over the sample or the context, and one context per thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "cvn_gates.h"
#include "gates_test_util.h"

namespace {

using gates_test::Bytes;
using gates_test::ctd_log;

constexpr std::array<uint8_t, 16> kKey = {0x6d, 0x20, 0x9c, 0x41, 0xfa, 0x03, 0x88, 0x5e,
                                          0x17, 0xb2, 0x4c, 0xe9, 0x30, 0x75, 0xd6, 0xaf};
constexpr std::size_t kFrame = CVN_SEATRAC32_FRAME;

const Bytes &sample() {
    static const Bytes s = ctd_log(2000, 1);
    return s;
}

std::unique_ptr<cvn_seatrac32_ctx> packetizer() {
    auto ctx = std::make_unique<cvn_seatrac32_ctx>();
    EXPECT_EQ(cvn_seatrac32_ctx_init(ctx.get(), kKey.data(), sample().data(), sample().size()), 0);
    return ctx;
}

// The frames of one batch as sent.
struct Frames {
    int32_t r = 0;
    uint32_t k = 0;
    uint32_t total = 0;
    Bytes slots = Bytes(CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES), 0xEE);
    Bytes lens = Bytes(CVN_SEATRAC32_MAX_PIECES, 0xEE);
};

Frames send(cvn_seatrac32_ctx &ctx, uint16_t stream_id, uint16_t batch_seq, const Bytes &batch,
            uint32_t repair) {
    Frames f;
    f.r = cvn_seatrac32_ctx_encode(&ctx, stream_id, batch_seq, batch.data(), batch.size(), repair,
                                   f.slots.data(), f.lens.data(), CVN_SEATRAC32_MAX_PIECES, &f.k, &f.total);
    return f;
}

// What arrives: chosen frames of several batches, in order.
struct Arrivals {
    Bytes slots, lens;
    void add(const Frames &f, uint32_t i) {
        slots.insert(slots.end(), f.slots.begin() + i * kFrame, f.slots.begin() + (i + 1) * kFrame);
        lens.push_back(f.lens[i]);
    }
    void add_all(const Frames &f, uint32_t from = 0) {
        for (uint32_t i = from; i < f.total; ++i) add(f, i);
    }
    void add_forged(const Frames &f, uint32_t i) {
        add(f, i);
        slots[slots.size() - kFrame + 12] ^= 0x40;  // a payload byte
    }
    uint32_t n() const { return static_cast<uint32_t>(lens.size()); }
};

int32_t receive(cvn_seatrac32_ctx &ctx, const Arrivals &a, const cvn_seatrac32_batch *expect, Bytes &out,
                cvn_seatrac32_tally &t) {
    out.assign(CVN_SEATRAC32_MAX_BATCH, 0);
    const int32_t r = cvn_seatrac32_ctx_decode(&ctx, a.slots.data(), a.lens.data(), a.n(), expect, out.data(),
                                               out.size(), &t);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return r;
}

// The context gives the frames of the functions that prime on every call, primes once for any
// number of batches, and each batch stands alone: the first batch coded again after others
// gives the same frames.
TEST(Seatrac32Context, PrimedOnceCodesLikeTheFunctionsWithoutContext) {
    auto ctx = packetizer();
    const Bytes batches[] = {ctd_log(600, 2), ctd_log(37, 3), ctd_log(2048, 4)};
    std::vector<Frames> sent;
    for (uint16_t seq = 0; seq < 3; ++seq) {
        const Bytes &batch = batches[seq];
        Frames f = send(*ctx, 9, seq, batch, 3);
        ASSERT_GT(f.r, 0) << seq;
        Frames g;
        g.r = cvn_seatrac32_encode_batch(kKey.data(), 9, seq, sample().data(), sample().size(), batch.data(),
                                         batch.size(), 3, g.slots.data(), g.lens.data(), 64, &g.k, &g.total);
        EXPECT_EQ(f.r, g.r);
        EXPECT_EQ(f.slots, g.slots) << seq;
        EXPECT_EQ(f.lens, g.lens);

        // Three frames lost; k comes from the pieces.
        Arrivals a;
        a.add_all(f, 3);
        const cvn_seatrac32_batch want = {9, seq};
        for (const cvn_seatrac32_batch *expect : {&want, static_cast<const cvn_seatrac32_batch *>(nullptr)}) {
            Bytes out;
            cvn_seatrac32_tally t{};
            ASSERT_EQ(receive(*ctx, a, expect, out, t), static_cast<int32_t>(batch.size())) << seq;
            EXPECT_EQ(out, batch);
            EXPECT_EQ(t.stream_id, 9);
            EXPECT_EQ(t.batch_seq, seq);
            EXPECT_EQ(t.k, f.k);
            EXPECT_EQ(t.forged + t.replayed + t.foreign, 0u);
        }
        sent.push_back(f);
    }
    const Frames again = send(*ctx, 9, 0, batches[0], 3);
    EXPECT_EQ(again.slots, sent[0].slots);
}

// Recorded pieces of an earlier batch, of another stream, of a batch sent again under a
// reused number, and forgeries, mixed into the frames of the batch being decoded.
TEST(Seatrac32Context, OtherBatchesNeitherBlockNorReplaceTheExpectedOne) {
    auto ctx = packetizer();
    const Bytes now = ctd_log(600, 5), old = ctd_log(400, 6), reused = ctd_log(500, 7);
    const Frames cur = send(*ctx, 7, 3, now, 2);
    const Frames prev = send(*ctx, 7, 2, old, 2);
    const Frames other = send(*ctx, 8, 3, now, 2);
    const Frames again = send(*ctx, 7, 3, reused, 2);  // a restarted sender reusing the number
    ASSERT_TRUE(cur.r > 0 && prev.r > 0 && other.r > 0 && again.r > 0);
    ASSERT_NE(again.r, cur.r);
    ASSERT_GE(again.total, 6u);
    ASSERT_LE(prev.k, cur.k);  // the function without context sizes its work area by cur.k
    const cvn_seatrac32_batch want = {7, 3};

    struct Case {
        const char *what;
        Arrivals a;
        uint32_t forged, replayed, foreign;
        int32_t old_function;  // what cvn_seatrac32_decode_pieces makes of the same slots
    };
    std::vector<Case> cases;
    {   // one recorded piece of the previous batch arrives first: it used to block the decoder
        Case c{"an old piece first", {}, 0, 1, 0, CVN_ENOTREBUILT};
        c.a.add(prev, 4);
        c.a.add_all(cur, 2);
        cases.push_back(c);
    }
    {   // a complete recorded batch first: it used to replace the batch
        Case c{"a whole old batch first", {}, 0, prev.total, 0, static_cast<int32_t>(old.size())};
        c.a.add_all(prev);
        c.a.add_all(cur, 1);
        cases.push_back(c);
    }
    {   // pieces of another stream with the same batch number, and forgeries of both batches
        Case c{"another stream and forgeries", {}, 2, 0, 3, CVN_ENOTREBUILT};
        c.a.add(other, 0);
        c.a.add_forged(cur, 0);
        c.a.add(other, 1);
        c.a.add_forged(other, 2);
        c.a.add(other, 3);
        c.a.add_all(cur, 1);
        cases.push_back(c);
    }
    {   // the same number on a batch of another length, incomplete, ahead of the real one
        Case c{"a reused number first", {}, 0, 2, 0, CVN_ENOTREBUILT};
        c.a.add(again, 0);
        c.a.add(again, 5);
        c.a.add_all(cur);
        cases.push_back(c);
    }
    for (const Case &c : cases) {
        Bytes out;
        cvn_seatrac32_tally t{};
        ASSERT_EQ(receive(*ctx, c.a, &want, out, t), static_cast<int32_t>(now.size())) << c.what;
        EXPECT_EQ(out, now) << c.what;
        EXPECT_EQ(t.batch_seq, 3);
        EXPECT_EQ(t.forged, c.forged) << c.what;
        EXPECT_EQ(t.replayed, c.replayed) << c.what;
        EXPECT_EQ(t.foreign, c.foreign) << c.what;
        Bytes legacy(CVN_SEATRAC32_MAX_BATCH);
        EXPECT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), sample().data(), sample().size(), c.a.slots.data(),
                                              c.a.lens.data(), c.a.n(), cur.k, legacy.data(), legacy.size(),
                                              nullptr),
                  c.old_function)
            << c.what;
    }

    // Accepting any batch, the first one complete in slot order is rebuilt and named.
    Bytes out;
    cvn_seatrac32_tally t{};
    ASSERT_EQ(receive(*ctx, cases[1].a, nullptr, out, t), static_cast<int32_t>(old.size()));
    EXPECT_EQ(out, old);
    EXPECT_EQ(t.batch_seq, 2);
    EXPECT_EQ(t.replayed, 0u);
    EXPECT_EQ(t.foreign, cur.total - 1);  // a later batch of the stream
    ASSERT_EQ(receive(*ctx, cases[0].a, nullptr, out, t), static_cast<int32_t>(now.size()));
    EXPECT_EQ(t.batch_seq, 3);
    EXPECT_EQ(t.replayed, 1u);
    EXPECT_EQ(t.foreign, 0u);

    // Too few pieces of the expected batch: not rebuilt, whatever else arrived.
    Arrivals few;
    few.add_all(prev);
    few.add_forged(cur, 0);
    few.add_all(cur, cur.total - cur.k + 1);
    few.add(other, 0);
    EXPECT_EQ(receive(*ctx, few, &want, out, t), CVN_ENOTREBUILT);
    EXPECT_EQ(t.forged, 1u);
    EXPECT_EQ(t.replayed, prev.total);
    EXPECT_EQ(t.foreign, 1u);
    EXPECT_EQ(t.k, 0u);
}

TEST(Seatrac32Context, RefusesContextsNotInitialisedForIt) {
    const Bytes batch = ctd_log(300, 8);
    auto never = std::make_unique<cvn_seatrac32_ctx>();
    std::memset(never.get(), 0, sizeof *never);
    auto cleared = packetizer();
    cvn_seatrac32_ctx_clear(cleared.get());
    EXPECT_EQ(cleared->key[0], 0);
    // A FuelEU context in the packetizer's place, and the other way round.
    auto fuel = std::make_unique<cvn_fueleu_ctx>();
    ASSERT_EQ(cvn_fueleu_ctx_init(fuel.get(), sample().data(), sample().size()), 0);
    auto good = packetizer();

    Frames f;
    Bytes out(1000);
    for (cvn_seatrac32_ctx *ctx : {never.get(), cleared.get(), reinterpret_cast<cvn_seatrac32_ctx *>(fuel.get()),
                                   static_cast<cvn_seatrac32_ctx *>(nullptr)}) {
        EXPECT_EQ(cvn_seatrac32_ctx_encode(ctx, 1, 1, batch.data(), batch.size(), 0, f.slots.data(), f.lens.data(),
                                           64, &f.k, &f.total),
                  CVN_EINVAL);
        EXPECT_EQ(cvn_seatrac32_ctx_decode(ctx, f.slots.data(), f.lens.data(), 1, nullptr, out.data(), out.size(),
                                           nullptr),
                  CVN_EINVAL);
    }
    EXPECT_EQ(f.slots, Frames().slots);
    auto *not_fuel = reinterpret_cast<cvn_fueleu_ctx *>(good.get());
    EXPECT_EQ(cvn_fueleu_ctx_compress(not_fuel, batch.data(), batch.size(), out.data(), out.size()), CVN_EINVAL);
    EXPECT_EQ(cvn_fueleu_ctx_decompress(not_fuel, batch.data(), batch.size(), out.data(), out.size()), CVN_EINVAL);

    EXPECT_EQ(cvn_seatrac32_ctx_init(never.get(), nullptr, sample().data(), sample().size()), CVN_EINVAL);
    EXPECT_EQ(cvn_seatrac32_ctx_init(never.get(), kKey.data(), nullptr, 0), CVN_EINVAL);
    EXPECT_EQ(cvn_fueleu_ctx_init(fuel.get(), nullptr, 0), CVN_EINVAL);
    EXPECT_EQ(cvn_seatrac32_ctx_size(), sizeof(cvn_seatrac32_ctx));
    EXPECT_EQ(cvn_fueleu_ctx_size(), sizeof(cvn_fueleu_ctx));
}

// Outputs may not land on the sample, on each other or on the context; the slots may hold the
// batch they are made from, and a decode may write over the slots it reads.
TEST(Seatrac32Context, OutputsOverTheSampleOrContextAreRefused) {
    Bytes arena = ctd_log(CVN_SEATRAC32_SLOTS_SIZE(64) + 64 + 2000, 9);
    uint8_t *const smp = arena.data() + arena.size() - 2000;
    auto ctx = std::make_unique<cvn_seatrac32_ctx>();
    ASSERT_EQ(cvn_seatrac32_ctx_init(ctx.get(), kKey.data(), smp, 2000), 0);
    const Bytes batch = ctd_log(600, 10);
    uint32_t k = 0, total = 0;
    uint8_t *const slots = arena.data();
    uint8_t *const lens = arena.data() + CVN_SEATRAC32_SLOTS_SIZE(64);
    const Bytes before = arena;
    EXPECT_EQ(cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 2, slots, slots + 100, 64, &k,
                                       &total),
              CVN_EINVAL);  // lengths inside the slots
    EXPECT_EQ(cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 2, smp - 32, lens, 64, &k,
                                       &total),
              CVN_EINVAL);  // slots over the sample
    EXPECT_EQ(cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 2, slots,
                                       reinterpret_cast<uint8_t *>(ctx.get()) + 8, 64, &k, &total),
              CVN_EINVAL);  // lengths over the context
    EXPECT_EQ(arena, before);

    // The batch itself may sit in the slot array.
    std::copy(batch.begin(), batch.end(), slots);
    ASSERT_GT(cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, slots, batch.size(), 2, slots, lens, 64, &k, &total), 0);
    const Bytes sent = arena;
    EXPECT_EQ(cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, total, nullptr, smp + 1999, 600, nullptr), CVN_EINVAL);
    EXPECT_EQ(cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, total, nullptr, reinterpret_cast<uint8_t *>(ctx.get()),
                                       600, nullptr),
              CVN_EINVAL);
    EXPECT_EQ(arena, sent);
    ASSERT_EQ(cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, total, nullptr, slots, 600, nullptr), 600);
    EXPECT_EQ(Bytes(slots, slots + 600), batch);
}

// Buffers a call writes may not overlap each other, the sample or the context, and buffers it
// reads may not lie in the context whose work area it writes: each such call is refused with
// CVN_EINVAL before anything is written.
TEST(Seatrac32Context, BuffersOverlappingEachOtherOrTheContextAreRefused) {
    Bytes arena = ctd_log(4096 + 2000, 11);
    uint8_t *const smp = arena.data() + 4096;
    auto ctx = std::make_unique<cvn_seatrac32_ctx>();
    ASSERT_EQ(cvn_seatrac32_ctx_init(ctx.get(), kKey.data(), smp, 2000), 0);
    auto fuel = std::make_unique<cvn_fueleu_ctx>();
    ASSERT_EQ(cvn_fueleu_ctx_init(fuel.get(), smp, 2000), 0);

    // A batch as it arrives, in the arena: slots at 0, lengths at 2048, room for out at 2560.
    const Bytes batch = ctd_log(300, 12);
    const Frames f = send(*ctx, 4, 4, batch, 1);
    ASSERT_GT(f.r, 0);
    uint8_t *const slots = arena.data();
    uint8_t *const lens = arena.data() + 2048;
    uint8_t *const out = arena.data() + 2560;
    std::copy(f.slots.begin(), f.slots.begin() + f.total * kFrame, slots);
    std::copy(f.lens.begin(), f.lens.begin() + f.total, lens);
    const uint32_t n = f.total;
    // Addresses inside a buffer, 8-byte aligned for the records written there.
    const auto in_ctx = [&](std::size_t at) { return reinterpret_cast<uint8_t *>(ctx.get()) + at; };
    const auto tally_at = [](uint8_t *p) { return reinterpret_cast<cvn_seatrac32_tally *>(p); };
    const auto u32_at = [](uint8_t *p) { return reinterpret_cast<uint32_t *>(p); };
    uint32_t k = 0, total = 0, forged = 0;
    cvn_seatrac32_tally t{};
    Bytes plain(600), stream(QXPK_LITE_COMPRESS_BOUND(300u));
    const int32_t m = cvn_fueleu_ctx_compress(fuel.get(), batch.data(), batch.size(), stream.data(), stream.size());
    ASSERT_GT(m, 0);

    struct Case {
        const char *what;
        std::function<int32_t()> call;
    };
    const Case cases[] = {
        {"decode: tally over the context",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, n, nullptr, out, 600, tally_at(in_ctx(64))); }},
        {"decode: tally over out",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, n, nullptr, out, 600, tally_at(out + 304)); }},
        {"decode: tally over the sample",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, n, nullptr, out, 600, tally_at(smp + 8)); }},
        {"decode: out over the context",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, n, nullptr, in_ctx(200), 600, &t); }},
        {"decode: slots in the context",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), in_ctx(1024), lens, n, nullptr, out, 600, &t); }},
        {"decode: lengths in the context",
         [&] { return cvn_seatrac32_ctx_decode(ctx.get(), slots, in_ctx(1024), n, nullptr, out, 600, &t); }},
        {"encode: k over the slots",
         [&] { return cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 1, slots, lens, 64,
                                               u32_at(slots + 64), &total); }},
        {"encode: k and total the same",
         [&] { return cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 1, slots, lens, 64,
                                               &k, &k); }},
        {"encode: total over the context",
         [&] { return cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 1, slots, lens, 64,
                                               &k, u32_at(in_ctx(8))); }},
        {"encode: total over the sample",
         [&] { return cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, batch.data(), batch.size(), 1, slots, lens, 64,
                                               &k, u32_at(smp + 16)); }},
        {"encode: batch in the context",
         [&] { return cvn_seatrac32_ctx_encode(ctx.get(), 1, 1, in_ctx(512), 300, 1, slots, lens, 64, &k,
                                               &total); }},
        {"no context: forged count over out",
         [&] { return cvn_seatrac32_decode_pieces(kKey.data(), smp, 2000, slots, lens, n, f.k, out, 600,
                                                  u32_at(out + 8)); }},
        {"no context: forged count over the sample",
         [&] { return cvn_seatrac32_decode_pieces(kKey.data(), smp, 2000, slots, lens, n, f.k, out, 600,
                                                  u32_at(smp)); }},
        {"fueleu: text in the context",
         [&] { return cvn_fueleu_ctx_compress(fuel.get(), reinterpret_cast<uint8_t *>(fuel.get()), 300, out, 600); }},
        {"fueleu: stream in the context",
         [&] { return cvn_fueleu_ctx_decompress(fuel.get(), reinterpret_cast<uint8_t *>(fuel.get()) + 400,
                                                static_cast<uint64_t>(m), plain.data(), plain.size()); }},
    };
    for (const Case &c : cases) {
        const Bytes arena_before = arena;
        const Bytes ctx_before(in_ctx(0), in_ctx(sizeof *ctx));
        const Bytes fuel_before(reinterpret_cast<uint8_t *>(fuel.get()),
                                reinterpret_cast<uint8_t *>(fuel.get()) + sizeof *fuel);
        k = total = forged = 0xA5A5A5A5u;
        std::memset(&t, 0xA5, sizeof t);
        EXPECT_EQ(c.call(), CVN_EINVAL) << c.what;
        EXPECT_EQ(arena, arena_before) << c.what;
        EXPECT_EQ(Bytes(in_ctx(0), in_ctx(sizeof *ctx)), ctx_before) << c.what;
        EXPECT_EQ(Bytes(reinterpret_cast<uint8_t *>(fuel.get()), reinterpret_cast<uint8_t *>(fuel.get()) + sizeof *fuel),
                  fuel_before)
            << c.what;
        EXPECT_EQ(k & total & forged, 0xA5A5A5A5u) << c.what;
        EXPECT_EQ(t.forged, 0xA5A5A5A5u) << c.what;
    }

    // The same buffers apart are accepted.
    ASSERT_EQ(cvn_seatrac32_ctx_decode(ctx.get(), slots, lens, n, nullptr, out, 300, tally_at(out + 304)), 300);
    EXPECT_EQ(Bytes(out, out + 300), batch);
    EXPECT_EQ(tally_at(out + 304)->batch_seq, 4);
    ASSERT_EQ(cvn_seatrac32_decode_pieces(kKey.data(), smp, 2000, slots, lens, n, f.k, out, 300, u32_at(out + 304)),
              300);
    EXPECT_EQ(*u32_at(out + 304), 0u);
}

// Each forged slot costs one tag check whatever batch it names, so tens of thousands of them,
// of one batch or each of its own, ahead of the real frames take no more than a pass.
TEST(Seatrac32Context, ManyForgedSlotsAheadOfTheBatch) {
    auto ctx = packetizer();
    const Bytes now = ctd_log(600, 13);
    const Frames cur = send(*ctx, 7, 3, now, 2);
    ASSERT_GT(cur.r, 0);
    constexpr uint32_t kForged = 60000;
    Arrivals a;
    a.slots.reserve((kForged + cur.total) * kFrame);
    for (uint32_t i = 0; i < kForged; ++i) {
        a.add_forged(cur, i % cur.total);
        if (i % 2 == 1) {  // another stream id in the header each time, the tag unchanged
            uint8_t *header = a.slots.data() + a.slots.size() - kFrame;
            header[1] = static_cast<uint8_t>(i >> 8);
            header[2] = static_cast<uint8_t>(i);
        }
    }
    a.add_all(cur);
    const cvn_seatrac32_batch want = {7, 3};
    for (const cvn_seatrac32_batch *expect : {&want, static_cast<const cvn_seatrac32_batch *>(nullptr)}) {
        Bytes out;
        cvn_seatrac32_tally t{};
        ASSERT_EQ(receive(*ctx, a, expect, out, t), static_cast<int32_t>(now.size()));
        EXPECT_EQ(out, now);
        EXPECT_EQ(t.forged, kForged);
        EXPECT_EQ(t.replayed + t.foreign, 0u);
    }
}

// A forged slot naming an older complete batch, ahead of everything, does not move that batch
// ahead of the one whose authentic pieces come first.
TEST(Seatrac32Context, AForgeryDoesNotChooseTheBatch) {
    auto ctx = packetizer();
    const Bytes now = ctd_log(600, 14), old = ctd_log(400, 15);
    const Frames cur = send(*ctx, 7, 3, now, 2);
    const Frames prev = send(*ctx, 7, 2, old, 2);
    ASSERT_TRUE(cur.r > 0 && prev.r > 0);
    Arrivals a;
    a.add_forged(prev, 0);
    a.add_all(cur);
    a.add_all(prev, 1);
    Bytes out;
    cvn_seatrac32_tally t{};
    ASSERT_EQ(receive(*ctx, a, nullptr, out, t), static_cast<int32_t>(now.size()));
    EXPECT_EQ(out, now);
    EXPECT_EQ(t.batch_seq, 3);
    EXPECT_EQ(t.forged, 1u);
    EXPECT_EQ(t.replayed, prev.total - 1);
}

// Contexts share nothing: threads with one context each, all coding at once, each get their
// own batches back.
TEST(Seatrac32Context, OneContextPerThread) {
    constexpr int kThreads = 4;
    std::array<int, kThreads> exact{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &exact] {
            auto ctx = std::make_unique<cvn_seatrac32_ctx>();
            if (cvn_seatrac32_ctx_init(ctx.get(), kKey.data(), sample().data(), sample().size()) != 0) return;
            for (uint16_t seq = 0; seq < 8; ++seq) {
                const Bytes batch = ctd_log(200 + 50 * static_cast<std::size_t>(t), 100u * static_cast<unsigned>(t) + seq);
                Frames f = send(*ctx, static_cast<uint16_t>(t), seq, batch, 1);
                Arrivals a;
                a.add_all(f, 1);
                Bytes out;
                cvn_seatrac32_tally tally{};
                const cvn_seatrac32_batch want = {static_cast<uint16_t>(t), seq};
                if (receive(*ctx, a, &want, out, tally) == static_cast<int32_t>(batch.size()) && out == batch)
                    ++exact[static_cast<std::size_t>(t)];
            }
        });
    }
    for (std::thread &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(exact[static_cast<std::size_t>(t)], 8) << t;
}

TEST(FuelEuContext, CodesLikeTheFunctionsWithoutContext) {
    auto ctx = std::make_unique<cvn_fueleu_ctx>();
    ASSERT_EQ(cvn_fueleu_ctx_init(ctx.get(), sample().data(), sample().size()), 0);
    for (unsigned seed : {20u, 21u, 20u}) {
        const Bytes text = ctd_log(700, seed);
        Bytes a(QXPK_LITE_COMPRESS_BOUND(700u)), b(a.size()), back(700);
        const int32_t n = cvn_fueleu_ctx_compress(ctx.get(), text.data(), text.size(), a.data(), a.size());
        ASSERT_GT(n, 0);
        ASSERT_EQ(cvn_fueleu_compress_8k(sample().data(), sample().size(), text.data(), text.size(), b.data(),
                                         b.size()),
                  n);
        EXPECT_EQ(a, b);
        ASSERT_EQ(cvn_fueleu_ctx_decompress(ctx.get(), a.data(), static_cast<uint64_t>(n), back.data(), back.size()),
                  700);
        EXPECT_EQ(back, text);
    }
    // A receiver primed on another sample fails; a stream onto itself or the sample is refused.
    const Bytes other = ctd_log(2000, 99), text = ctd_log(300, 22);
    auto rx = std::make_unique<cvn_fueleu_ctx>();
    ASSERT_EQ(cvn_fueleu_ctx_init(rx.get(), other.data(), other.size()), 0);
    Bytes buf(QXPK_LITE_COMPRESS_BOUND(300u) + 300);
    const int32_t n = cvn_fueleu_ctx_compress(ctx.get(), text.data(), text.size(), buf.data(), buf.size() - 300);
    ASSERT_GT(n, 0);
    EXPECT_EQ(cvn_fueleu_ctx_decompress(rx.get(), buf.data(), static_cast<uint64_t>(n), buf.data() + n, 300),
              CVN_EFAILED);
    EXPECT_EQ(cvn_fueleu_ctx_decompress(ctx.get(), buf.data(), static_cast<uint64_t>(n), buf.data(), 300), CVN_EINVAL);
    Bytes smp_copy = sample();
    EXPECT_EQ(cvn_fueleu_ctx_compress(ctx.get(), text.data(), text.size(), const_cast<uint8_t *>(sample().data()) + 10,
                                      400),
              CVN_EINVAL);
    EXPECT_EQ(sample(), smp_copy);
    EXPECT_EQ(cvn_fueleu_ctx_compress(ctx.get(), buf.data(), 100, buf.data() + 50, 200), CVN_EINVAL);
}

}  // namespace
