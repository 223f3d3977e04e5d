// Interleaving against bursts of losses: the frames of each two groups go out alternately, the
// second group of a pair never outgrows the first, and the receiver rebuilds every batch exact,
// through bursts a group in order could not have carried.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "link_host.h"
#include "link_interleave.h"
#include "qx_link.h"

namespace {

using namespace tessel::link;
using Frame = std::vector<uint8_t>;

const Key kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Group number parity from a compact header: the low bit of the group's low bits.
uint32_t group_parity(const Frame &f) {
    const uint32_t kind = f[0] >> 6;
    return kind == 2 ? (f[0] >> 2) & 1u : f[1] & 1u;
}

struct Sent {
    std::vector<Frame> frames;
    std::vector<std::vector<uint8_t>> streams;
};

// Streams of 100 to 700 random bytes through an interleaving sender settled for 10 % loss in
// bursts of 5 frames.
Sent send(std::size_t batches, uint32_t seed) {
    qx_link_options o{};
    o.wire = QX_LINK_WIRE_COMPACT;
    o.frame = 32;
    o.tag_len = 4;
    o.repair = -1;
    o.channel = {100000, 5000, 999000};
    o.interleave = 2;
    qx_link_settled s{};
    EXPECT_EQ(qx_link_settle(&o, &s), 0);
    EXPECT_NE(s.flags & QX_LINK_SETTLED_INTERLEAVED, 0u);
    EXPECT_LT(s.channel.burst_milli, o.channel.burst_milli);  // every other frame: shorter bursts
    int32_t why = 0;
    auto sender = Sender::make(kKey, s, o.channel, 77, &why);  // interleaving, as settled
    EXPECT_TRUE(sender);
    Sent run;
    std::mt19937 rng(seed);
    const auto keep = [&](Bytes f) { run.frames.emplace_back(f.begin(), f.end()); };
    for (std::size_t i = 0; i < batches; ++i) {
        std::vector<uint8_t> st(100 + rng() % 600);
        for (auto &c : st) c = static_cast<uint8_t>(rng());
        EXPECT_GT(sender->batch(st, keep), 0);
        run.streams.push_back(std::move(st));
    }
    EXPECT_EQ(sender->end(keep), 0);
    return run;
}

std::vector<std::vector<uint8_t>> receive(const std::vector<Frame> &frames) {
    qx_link_rx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.tag_len = 4;
    cfg.max_frame = 32;
    cfg.window = QX_LINK_DEFAULT_COMPACT_WINDOW;
    cfg.max_streams = 1;
    cfg.slots = qx_link_rx_default_slots(cfg.wire, cfg.window);
    cfg.held = QX_LINK_DEFAULT_HELD;
    cfg.streams = QX_LINK_STREAMS_ALL;
    std::vector<std::vector<uint8_t>> got;
    auto rx = Receiver::make(
        kKey, cfg, [&](const qx_link_batch &b) { got.emplace_back(b.stream, b.stream + b.len); },
        [](const qx_link_loss &) {});
    EXPECT_TRUE(rx);
    for (const Frame &f : frames) rx->add(f);
    rx->finish();
    return got;
}

TEST(LinkInterleave, SecondGroupsNeverRunOnAlone) {
    const Sent run = send(200, 1);
    // No two frames of a pair's second group side by side: each has one of the first between.
    std::size_t odd_frames = 0;
    for (std::size_t i = 0; i < run.frames.size(); ++i) {
        if (group_parity(run.frames[i]) == 0) continue;
        ++odd_frames;
        if (i + 1 < run.frames.size()) {
            EXPECT_EQ(group_parity(run.frames[i + 1]), 0u) << i;
        }
    }
    EXPECT_GT(odd_frames, run.frames.size() / 3);  // several pairs, evenly shared
    EXPECT_EQ(receive(run.frames), run.streams);
}

// A burst of losses falls on both groups of a pair: 100 frames in a row, more than any group's
// repair, lost every 500 frames (away from the end, where a first group may run on alone), cost
// each group about 50 and are repaired.
TEST(LinkInterleave, BurstsSplitAcrossThePairAreRepaired) {
    const Sent run = send(200, 2);
    const std::size_t end = run.frames.size() * 2 / 3;
    std::vector<Frame> kept;
    for (std::size_t i = 0; i < run.frames.size(); ++i)
        if (i >= end || i % 500 < 200 || i % 500 >= 300) kept.push_back(run.frames[i]);
    EXPECT_LT(kept.size(), run.frames.size() - 150);
    EXPECT_EQ(receive(kept), run.streams);
}

TEST(LinkInterleave, HoldsAPairUntilItIsCompleteAndFinishesWhatIsLeft) {
    Interleaver il;
    // Session frames (kind 3) of groups 0, 1, 2 and data frames after each.
    const auto session = [](uint32_t g) { return Frame{static_cast<uint8_t>(0xC0 | (g >> 8)), static_cast<uint8_t>(g), 0, 9}; };
    const auto data = [](uint8_t tag) { return Frame{0x40, 0, 0, tag}; };
    il.take(session(0));
    il.take(data(1));
    il.take(data(2));
    il.take(session(0));  // a copy stays with its group
    il.take(session(1));
    il.take(data(3));
    EXPECT_TRUE(il.ready().empty());
    il.take(session(2));  // the pair is complete
    const std::vector<Frame> pair = il.ready();
    const std::vector<Frame> want = {session(0), session(1), data(1), data(3), data(2), session(0)};
    EXPECT_EQ(pair, want);
    EXPECT_EQ(il.held(), 1u);
    il.take(data(4));
    il.finish();
    EXPECT_EQ(il.ready(), (std::vector<Frame>{session(2), data(4)}));
}

}  // namespace
