// Settling a sender's options (qx_link_settle): each option refused where it takes effect with
// its range, the plan and the batch the compact format gets, a fixed repair's group grown to
// hold a batch, and a sender given the channel sizing its short groups itself.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "qx_link.h"

namespace {

constexpr std::array<uint8_t, 16> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

qx_link_options defaults(uint32_t wire = QX_LINK_WIRE_COMPACT) {
    qx_link_options o{};
    o.wire = wire;
    o.frame = QX_LINK_DEFAULT_FRAME;
    o.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    o.repair = -1;
    o.channel = {QX_LINK_DEFAULT_LOSS_PPM, QX_LINK_DEFAULT_BURST_MILLI, QX_LINK_DEFAULT_DELIVERY_PPM};
    return o;
}

struct Refusal {
    const char *what;
    std::function<void(qx_link_options &)> change;
    qx_link_limit limit;
    uint32_t least, most;
};

TEST(LinkSettle, VersionTwoChoicesReachTheSender) {
    qx_link_options o = defaults();
    o.profile = QX_LINK_PROFILE_FULL;
    o.recent = 4096;
    o.latency = 7;  // named as 8 s, the next bound a session frame can name
    qx_link_settled s{};
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    EXPECT_EQ(s.tx.version, QX_LINK_FORMAT_VERSION);
    EXPECT_EQ(s.tx.profile, QX_LINK_PROFILE_FULL);
    EXPECT_EQ(s.tx.recent_log2, 12);
    EXPECT_EQ(qx_link_latency_of_code(s.tx.latency), 8u);
    o.version = 1;
    o.profile = 0;
    o.recent = 0;
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    EXPECT_EQ(s.tx.version, 1);
    EXPECT_EQ(s.tx.latency, 0);  // version 1 names no bound; the sender keeps its own timing

    // The bounds a session frame names: the next one up, none beyond the largest.
    const std::array<std::array<uint32_t, 2>, 8> named = {{{0, 0}, {1, 1}, {5, 5}, {7, 8}, {30, 30}, {31, 40},
                                                           {3600, 3600}, {3601, 0}}};
    for (const auto &[asked, got] : named) EXPECT_EQ(qx_link_latency_named(asked), got) << asked;
    EXPECT_EQ(qx_link_latency_of_code(32), 0u);
}

// A one-group session repeats its identity until the planned loss losing every copy is within
// half the failure budget: independent loss p loses c copies with p^c.
TEST(LinkSettle, IdentityCopiesFollowTheChannel) {
    struct Case {
        qx_link_channel ch;
        uint32_t copies;
    };
    const Case cases[] = {
        {{0, 1000, 999000}, 1},
        {{10000, 1000, 999000}, 2},     // 1e-4 <= 5e-4
        {{100000, 1000, 999000}, 4},    // 1e-3 > 5e-4, 1e-4 within
        {{100000, 1000, 990000}, 3},    // 1e-3 <= 5e-3
        {{100000, 5000, 999000}, 4},    // bursts: neighbours are lost together; capped at 4
        {{300000, 1000, 999000}, 4},
    };
    for (const Case &c : cases) {
        qx_link_options o = defaults();
        o.channel = c.ch;
        qx_link_settled s{};
        ASSERT_EQ(qx_link_settle(&o, &s), 0);
        EXPECT_EQ(s.tx.session_copies, c.copies) << c.ch.loss_ppm << " " << c.ch.burst_milli;
    }
}

// Interleaving is settled only where it helps: bursts of losses with a planned repair. The plan
// stays the channel's own (a pair's first group may run on alone); the second group's channel
// has shorter bursts, the same loss.
TEST(LinkSettle, InterleavesOnlyAgainstBurstsWithAPlannedRepair) {
    struct Case {
        const char *what;
        qx_link_channel ch;
        int32_t repair;
        bool interleaved;
    };
    const Case cases[] = {
        {"bursts of 5", {100000, 5000, 999000}, -1, true},
        {"independent losses", {100000, 1000, 999000}, -1, false},
        {"a repair count given", {100000, 5000, 999000}, 20, false},
        {"no loss", {0, 1000, 999000}, -1, false},
    };
    for (const Case &c : cases) {
        qx_link_options o = defaults();
        o.channel = c.ch;
        o.repair = c.repair;
        o.interleave = 2;
        qx_link_settled s{};
        ASSERT_EQ(qx_link_settle(&o, &s), 0) << c.what;
        EXPECT_EQ((s.flags & QX_LINK_SETTLED_INTERLEAVED) != 0, c.interleaved) << c.what;
        qx_link_settled in_order{};
        o.interleave = 0;
        ASSERT_EQ(qx_link_settle(&o, &in_order), 0) << c.what;
        EXPECT_EQ(s.plan.group_frames, in_order.plan.group_frames) << c.what;
        EXPECT_EQ(s.plan.repair, in_order.plan.repair) << c.what;
        EXPECT_EQ(s.channel.loss_ppm, c.ch.loss_ppm) << c.what;
        if (c.interleaved) {
            EXPECT_GT(s.channel.burst_milli, 1000u) << c.what;
            EXPECT_LT(s.channel.burst_milli, c.ch.burst_milli) << c.what;
        } else {
            EXPECT_EQ(s.channel.burst_milli, c.ch.burst_milli) << c.what;
        }
    }
}

// With a table of twice the size, the session's first group, when short, takes the repair for a
// quarter of the failure budget; later groups of the same size take the channel's own.
TEST(LinkSender, TheFirstShortGroupHasMargin) {
    const qx_link_options o = defaults();
    qx_link_settled s{};
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    qx_link_tx_config cfg = s.tx;
    cfg.session = 9;
    std::vector<uint8_t> rows(qx_link_tx_rows_size(&cfg));
    qx_link_tx tx{};
    ASSERT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), 0);
    std::array<uint8_t, QX_LINK_TX_TABLE> table{};
    ASSERT_EQ(qx_link_tx_channel(&tx, &o.channel, table.data(), table.size()), 0);
    const std::vector<uint8_t> stream(200, 0x33);  // 9 source frames
    std::array<uint8_t, QX_LINK_MAX_FRAME> f{};
    std::vector<uint32_t> repair;  // per group
    for (int g = 0; g < 2; ++g) {
        uint32_t r = 0;
        const auto drain = [&] {
            for (int32_t n; (n = qx_link_tx_next(&tx, f.data(), f.size())) > 0;) r += (f[0] >> 6) == 2 ? 1u : 0u;
        };
        ASSERT_GT(qx_link_tx_batch(&tx, stream.data(), stream.size()), 0);
        drain();
        ASSERT_EQ(qx_link_tx_flush(&tx), 0);
        drain();
        repair.push_back(r);
    }
    qx_link_channel tight = o.channel;
    tight.delivery_ppm = 1000000 - (1000000 - o.channel.delivery_ppm) / 4;
    uint32_t want_first = 0, want_later = 0;
    ASSERT_EQ(qx_link_repair_for(&tight, 9, s.tx.repair, &want_first), 0);
    ASSERT_EQ(qx_link_repair_for(&o.channel, 9, s.tx.repair, &want_later), 0);
    EXPECT_GT(want_first, want_later);
    EXPECT_EQ(repair, (std::vector<uint32_t>{want_first, want_later}));
}

TEST(LinkSettle, RefusesEachOptionWithItsRange) {
    const Refusal cases[] = {
        {"wire", [](qx_link_options &o) { o.wire = 2; }, QX_LINK_LIMIT_WIRE, 0, 1},
        {"tag 6", [](qx_link_options &o) { o.tag_len = 6; }, QX_LINK_LIMIT_TAG_LEN, 4, 8},
        {"pieces seq", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.first_seq = 65536; },
         QX_LINK_LIMIT_FIRST_SEQ, 0, 65535},
        {"compact frame", [](qx_link_options &o) { o.frame = 25; }, QX_LINK_LIMIT_FRAME, 26, 255},
        {"compact frame, stream id, tag 8", [](qx_link_options &o) { o.frame = 31; o.stream_id = 1; o.tag_len = 8; },
         QX_LINK_LIMIT_FRAME, 32, 255},
        {"frame 256", [](qx_link_options &o) { o.frame = 256; }, QX_LINK_LIMIT_FRAME, 26, 255},
        {"pieces frame", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.frame = 13; },
         QX_LINK_LIMIT_FRAME, 14, 255},
        {"batch", [](qx_link_options &o) { o.batch = 65536; }, QX_LINK_LIMIT_BATCH, 1, 65535},
        {"repair", [](qx_link_options &o) { o.repair = 255; }, QX_LINK_LIMIT_REPAIR, 0, 254},
        {"loss", [](qx_link_options &o) { o.channel.loss_ppm = 900001; }, QX_LINK_LIMIT_LOSS, 0, 900000},
        {"burst short", [](qx_link_options &o) { o.channel.burst_milli = 999; }, QX_LINK_LIMIT_BURST, 1000, 1000000},
        // 80 % lost needs bursts of 4 frames at least: 0.8 / 0.2.
        {"burst for loss", [](qx_link_options &o) { o.channel = {800000, 2000, 999000}; }, QX_LINK_LIMIT_BURST,
         4000, 1000000},
        {"delivery", [](qx_link_options &o) { o.channel.delivery_ppm = 1000000; }, QX_LINK_LIMIT_DELIVERY, 0, 999999},
        // 214 source frames of 25 payload bytes, less the stream's length and slack.
        {"batch beyond the group", [](qx_link_options &o) { o.batch = 60000; }, QX_LINK_LIMIT_BATCH, 1, 5339},
        {"pieces", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.batch = 65535; o.repair = 200; },
         QX_LINK_LIMIT_PIECES, 3650, 255},
        {"version 3", [](qx_link_options &o) { o.version = 3; }, QX_LINK_LIMIT_VERSION, 1, 2},
        {"pieces version", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.version = 2; },
         QX_LINK_LIMIT_VERSION, 0, 0},
        {"profile 3", [](qx_link_options &o) { o.profile = 3; }, QX_LINK_LIMIT_PROFILE, 0, 2},
        {"version 1 names no profile", [](qx_link_options &o) { o.version = 1; o.profile = QX_LINK_PROFILE_FULL; },
         QX_LINK_LIMIT_PROFILE, 0, 0},
        {"recent not a power of two", [](qx_link_options &o) { o.recent = 3000; }, QX_LINK_LIMIT_RECENT, 512, 32768},
        {"recent 65536", [](qx_link_options &o) { o.recent = 65536; }, QX_LINK_LIMIT_RECENT, 512, 32768},
        {"recent in version 1", [](qx_link_options &o) { o.version = 1; o.recent = 4096; }, QX_LINK_LIMIT_RECENT, 0, 0},
        {"latency", [](qx_link_options &o) { o.latency = 3601; }, QX_LINK_LIMIT_LATENCY, 0, 3600},
        {"pieces latency", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.latency = 5; },
         QX_LINK_LIMIT_LATENCY, 0, 0},
        {"interleave 3", [](qx_link_options &o) { o.interleave = 3; }, QX_LINK_LIMIT_INTERLEAVE, 0, 2},
        {"pieces interleave", [](qx_link_options &o) { o.wire = QX_LINK_WIRE_PIECES; o.interleave = 2; },
         QX_LINK_LIMIT_INTERLEAVE, 0, 1},
    };
    for (const Refusal &c : cases) {
        qx_link_options o = defaults();
        c.change(o);
        qx_link_settled s{};
        s.batch = 77;
        EXPECT_EQ(qx_link_settle(&o, &s), QX_LINK_EINVAL) << c.what;
        EXPECT_EQ(s.refused, static_cast<uint32_t>(c.limit)) << c.what;
        EXPECT_EQ(s.least, c.least) << c.what;
        EXPECT_EQ(s.most, c.most) << c.what;
        EXPECT_EQ(s.batch, 0u) << c.what;
        EXPECT_EQ(s.tx.frame, 0u) << c.what;
    }
    qx_link_settled s{};
    const qx_link_options o = defaults();
    EXPECT_EQ(qx_link_settle(nullptr, &s), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_settle(&o, nullptr), QX_LINK_EINVAL);
}

// The channel takes effect only where the repair is planned for it.
TEST(LinkSettle, PiecesIgnoreTheChannel) {
    qx_link_options o = defaults(QX_LINK_WIRE_PIECES);
    o.channel = {950000, 10, 1000000};
    qx_link_settled s{};
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    EXPECT_EQ(s.batch, QX_LINK_DEFAULT_PIECES_BATCH);
    EXPECT_EQ(s.tx.repair, QX_LINK_DEFAULT_PIECES_REPAIR);
    EXPECT_EQ(s.flags, 0u);
    EXPECT_EQ(s.payload, qx_link_payload(QX_LINK_WIRE_PIECES, 32, 4, 0));
}

TEST(LinkSettle, CompactPlansForTheChannelAndLowersTheDefaultBatch) {
    struct Case {
        const char *what;
        qx_link_channel ch;
        uint32_t frame, batch;
    };
    const Case cases[] = {
        {"defaults", {100000, 1000, 999000}, 32, 0},
        {"bursts", {200000, 3000, 990000}, 32, 0},
        {"lossless", {0, 1000, 999000}, 32, 0},
        {"lossy, small frames: the default batch is lowered", {400000, 20000, 999000}, 32, 0},
        {"batch given", {100000, 1000, 999000}, 64, 1000},
    };
    for (const Case &c : cases) {
        qx_link_options o = defaults();
        o.channel = c.ch;
        o.frame = c.frame;
        o.batch = c.batch;
        qx_link_settled s{};
        ASSERT_EQ(qx_link_settle(&o, &s), 0) << c.what;
        qx_link_plan want{};
        ASSERT_EQ(qx_link_plan_for(&c.ch, QX_LINK_MAX_GROUP, -1, &want), 0);
        EXPECT_EQ(s.plan.group_frames, want.group_frames) << c.what;
        EXPECT_EQ(s.plan.repair, want.repair) << c.what;
        EXPECT_EQ(s.tx.group_frames, want.group_frames) << c.what;
        EXPECT_EQ(s.tx.repair, want.repair) << c.what;
        EXPECT_NE(s.flags & QX_LINK_SETTLED_PLANNED, 0u) << c.what;
        EXPECT_EQ(s.flags & QX_LINK_SETTLED_GROUP_GROWN, 0u) << c.what;
        const uint64_t room = uint64_t{want.group_frames} * s.payload;
        const uint64_t largest = room - QX_LINK_BATCH_PREFIX - QX_LINK_STREAM_SLACK;
        if (c.batch != 0) {
            EXPECT_EQ(s.batch, c.batch) << c.what;
        } else {
            EXPECT_EQ(s.batch, std::min<uint64_t>(QX_LINK_DEFAULT_BATCH, largest)) << c.what;
            EXPECT_EQ((s.flags & QX_LINK_SETTLED_BATCH_LOWERED) != 0, largest < QX_LINK_DEFAULT_BATCH) << c.what;
        }
        // What the sender is given, it takes.
        qx_link_tx_config cfg = s.tx;
        cfg.session = 9;
        std::vector<uint8_t> rows(qx_link_tx_rows_size(&cfg) + 1);
        qx_link_tx tx{};
        EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), 0) << c.what;
    }
}

// A repair count given with a batch that does not fit the planner's group: the group grows to
// hold the batch (and the failure chance follows the larger group) instead of a refusal.
TEST(LinkSettle, AFixedRepairsGroupGrowsToHoldTheBatch) {
    qx_link_options o = defaults();
    o.repair = 5;
    o.batch = 1000;
    qx_link_settled s{};
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    EXPECT_EQ(s.tx.repair, 5u);
    EXPECT_EQ(s.batch, 1000u);
    EXPECT_EQ(s.tx.group_frames, (1000u + QX_LINK_BATCH_PREFIX + QX_LINK_STREAM_SLACK + s.payload - 1) / s.payload);
    EXPECT_EQ(s.flags & QX_LINK_SETTLED_PLANNED, 0u);
    EXPECT_NE(s.flags & QX_LINK_SETTLED_GROUP_GROWN, 0u);
    EXPECT_NE(s.flags & QX_LINK_SETTLED_GOAL_MISSED, 0u);
    uint32_t fail = 0;
    ASSERT_EQ(qx_link_fail_ppb(&o.channel, s.tx.group_frames + 5, 5, &fail), 0);
    EXPECT_EQ(s.plan.fail_ppb, fail);
    // The largest group cannot hold it: refused, with the group named.
    o.batch = 10000;
    ASSERT_EQ(qx_link_settle(&o, &s), QX_LINK_EINVAL);
    EXPECT_EQ(s.refused, static_cast<uint32_t>(QX_LINK_LIMIT_BATCH));
    EXPECT_EQ(s.plan.group_frames, QX_LINK_MAX_GROUP - 5u);
    EXPECT_EQ(s.most, (QX_LINK_MAX_GROUP - 5u) * s.payload - QX_LINK_BATCH_PREFIX - QX_LINK_STREAM_SLACK);
}

// Frames of a stream of n bytes per batch through a sender; counts repair frames per group.
struct Sent {
    std::vector<uint32_t> repair_per_group;
    uint32_t frames = 0;
};

Sent send(const qx_link_settled &s, const qx_link_channel *ch, const std::vector<uint32_t> &batches, bool flush_each) {
    qx_link_tx_config cfg = s.tx;
    cfg.session = 5;
    std::vector<uint8_t> rows(qx_link_tx_rows_size(&cfg) + 1);
    qx_link_tx tx{};
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), 0);
    std::array<uint8_t, QX_LINK_MAX_GROUP + 1> table{};
    if (ch != nullptr) {
        EXPECT_EQ(qx_link_tx_channel(&tx, ch, table.data(), table.size()), 0);
    }
    Sent run;
    std::vector<uint8_t> stream(65535, 0x5A);
    std::array<uint8_t, QX_LINK_MAX_FRAME> f{};
    uint32_t repair = 0;
    uint32_t last_group = 0;
    const auto drain = [&] {
        for (int32_t n; (n = qx_link_tx_next(&tx, f.data(), f.size())) > 0;) {
            ++run.frames;
            const uint32_t kind = f[0] >> 6;
            if (kind == 2) ++repair;
            // A session frame of the next group closes the group before it (copies of a group's
            // own session frame do not).
            const uint32_t group = ((f[0] & 1u) << 8) | f[1];
            if (kind == 3 && run.frames > 1 && group != last_group) {
                run.repair_per_group.push_back(repair);
                repair = 0;
            }
            if (kind == 3) last_group = group;
        }
    };
    for (const uint32_t len : batches) {
        EXPECT_GT(qx_link_tx_batch(&tx, stream.data(), len), 0);
        drain();
        EXPECT_GT(qx_link_tx_group_used(&tx), 0u);
        if (flush_each) {
            EXPECT_EQ(qx_link_tx_flush(&tx), 0);
            drain();
        }
    }
    EXPECT_EQ(qx_link_tx_end(&tx), 0);
    drain();
    EXPECT_EQ(qx_link_tx_group_used(&tx), 0u);
    return run;
}

TEST(LinkSender, GivenTheChannelItSizesShortGroupsItself) {
    const qx_link_options o = defaults();
    qx_link_settled s{};
    ASSERT_EQ(qx_link_settle(&o, &s), 0);
    const uint32_t payload = s.payload;
    // Two small batches, each flushed: two short groups; then one that fills a group exactly.
    const uint32_t full = s.tx.group_frames * payload - QX_LINK_BATCH_PREFIX;
    const std::vector<uint32_t> batches = {100, 300, full};
    const Sent planned = send(s, &o.channel, batches, true);
    const Sent fixed = send(s, nullptr, batches, true);
    ASSERT_GE(planned.repair_per_group.size(), 3u);  // and the session's end after an empty group
    ASSERT_GE(fixed.repair_per_group.size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
        const uint32_t sources = (batches[g] + QX_LINK_BATCH_PREFIX + payload - 1) / payload;
        uint32_t want = s.tx.repair;
        if (sources < s.tx.group_frames) {
            ASSERT_EQ(qx_link_repair_for(&o.channel, sources, s.tx.repair, &want), 0);
        }
        EXPECT_EQ(planned.repair_per_group[g], want) << g;
        EXPECT_EQ(fixed.repair_per_group[g], s.tx.repair) << g;
    }
    EXPECT_LT(planned.repair_per_group[0], s.tx.repair);
    // A batch that does not fit the group's rest closes it short, with the short size's repair.
    const uint32_t most = (s.tx.group_frames - 1) * payload - QX_LINK_BATCH_PREFIX;
    const Sent closed = send(s, &o.channel, {most, 400}, false);
    uint32_t want = 0;
    ASSERT_EQ(qx_link_repair_for(&o.channel, s.tx.group_frames - 1, s.tx.repair, &want), 0);
    ASSERT_FALSE(closed.repair_per_group.empty());
    EXPECT_EQ(closed.repair_per_group[0], want);

    EXPECT_EQ(qx_link_tx_group_used(nullptr), 0u);
}

}  // namespace
