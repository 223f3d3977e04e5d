// The receiver against the sender: batches come back exact and in order through losses,
// reordering, duplicates, forgeries, replays and restarts, in both wire formats. Streams here
// are arbitrary bytes: the receiver never looks inside them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link_wire.h"
#include "qx_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;

constexpr uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

struct TxSettings {
    uint32_t wire = QX_LINK_WIRE_COMPACT;
    uint32_t frame = 32;
    uint32_t tag_len = 4;
    uint16_t stream_id = 0;
    uint32_t group_frames = 40;
    uint32_t repair = 8;
    uint64_t session = 1000;
    uint32_t first_seq = 0;
    uint8_t version = 0;  // the sender's default
    uint8_t profile = 0;
    uint8_t recent_log2 = 0;
    uint8_t latency = 0;
    uint32_t copies = 0;
};

// Streams of varied lengths (1 to max_len bytes), reproducible from the seed.
std::vector<Bytes> make_streams(std::size_t count, uint32_t seed, std::size_t max_len = 300) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes b(1 + rng() % max_len);
        for (auto &c : b) c = static_cast<uint8_t>(rng());
        out.push_back(std::move(b));
    }
    return out;
}

Frames send(const std::vector<Bytes> &streams, const TxSettings &s) {
    qx_link_tx_config cfg{};
    cfg.wire = s.wire;
    cfg.frame = s.frame;
    cfg.tag_len = s.tag_len;
    cfg.stream_id = s.stream_id;
    cfg.group_frames = s.group_frames;
    cfg.repair = s.repair;
    cfg.session = s.session;
    cfg.first_seq = s.first_seq;
    cfg.version = s.version;
    cfg.profile = s.profile;
    cfg.recent_log2 = s.recent_log2;
    cfg.latency = s.latency;
    cfg.session_copies = s.copies;
    Bytes rows(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg)) + 1);
    qx_link_tx tx{};
    EXPECT_EQ(qx_link_tx_init(&tx, kKey, &cfg, rows.data(), rows.size()), 0);
    Frames frames;
    uint8_t buf[QX_LINK_MAX_FRAME];
    const auto drain = [&] {
        for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;)
            frames.emplace_back(buf, buf + n);
    };
    for (const Bytes &st : streams) {
        EXPECT_GT(qx_link_tx_batch(&tx, st.data(), st.size()), 0);
        drain();
    }
    EXPECT_EQ(qx_link_tx_end(&tx), 0);
    drain();
    return frames;
}

struct Got {
    std::vector<Bytes> batches;
    std::vector<uint32_t> seqs;
    std::vector<uint16_t> numbered;
    std::vector<uint16_t> ids;
    std::vector<qx_link_loss> losses;
    std::vector<qx_link_batch> named;  // each batch's record (its stream pointer is stale)
};

struct Receiver {
    qx_link_rx_config cfg{};
    std::vector<uint64_t> arena;
    qx_link_rx rx{};
    Got got;

    explicit Receiver(uint32_t wire = QX_LINK_WIRE_COMPACT, uint32_t window = 0, int32_t streams = QX_LINK_STREAMS_ALL,
                      uint32_t max_streams = 8, const uint8_t *key = kKey, uint32_t tag_len = 4,
                      int64_t first_seq = -1, uint32_t held = 0) {
        cfg.wire = wire;
        cfg.held = held;
        cfg.tag_len = tag_len;
        cfg.has_first_seq = first_seq >= 0 ? 1u : 0u;
        cfg.first_seq = first_seq >= 0 ? static_cast<uint32_t>(first_seq) : 0u;
        cfg.max_frame = QX_LINK_MAX_FRAME;
        cfg.window = window != 0 ? window : (wire == QX_LINK_WIRE_COMPACT ? 2 : 16);
        cfg.max_streams = max_streams;
        cfg.slots = 64;
        cfg.streams = streams;
        arena.resize(static_cast<std::size_t>(qx_link_rx_arena_size(&cfg) / 8 + 1));
        EXPECT_EQ(qx_link_rx_init(&rx, key, &cfg, arena.data(), arena.size() * 8, on_batch, on_loss, this), 0);
    }
    static void on_batch(void *user, const qx_link_batch *b) {
        auto *self = static_cast<Receiver *>(user);
        self->got.batches.emplace_back(b->stream, b->stream + b->len);
        self->got.seqs.push_back(b->seq);
        self->got.numbered.push_back(b->numbered);
        self->got.ids.push_back(b->stream_id);
        self->got.named.push_back(*b);
    }
    static void on_loss(void *user, const qx_link_loss *l) { static_cast<Receiver *>(user)->got.losses.push_back(*l); }
    void add(const Frames &frames) {
        for (const Bytes &f : frames) qx_link_rx_add(&rx, f.data(), f.size());
    }
    uint64_t count(int32_t result) const { return rx.stats.frames[result]; }
};

// Every batch handed on is one that was sent, in the order sent (no batch invented, repeated
// or out of order).
void expect_in_order_subset(const std::vector<Bytes> &got, const std::vector<Bytes> &sent) {
    std::size_t at = 0;
    for (const Bytes &b : got) {
        while (at < sent.size() && sent[at] != b) ++at;
        ASSERT_LT(at, sent.size()) << "a batch that was never sent, or out of order";
        ++at;
    }
}

TEST(LinkRx, RoundTripsBothWiresAndSettings) {
    struct Case {
        uint32_t wire, frame, tag_len;
        uint16_t stream_id;
        uint32_t group_frames, repair;
    };
    const Case cases[] = {
        {QX_LINK_WIRE_COMPACT, 32, 4, 0, 40, 8},   {QX_LINK_WIRE_COMPACT, 32, 8, 0, 20, 3},
        {QX_LINK_WIRE_COMPACT, 32, 4, 513, 200, 55}, {QX_LINK_WIRE_COMPACT, 255, 4, 0, 10, 0},
        {QX_LINK_WIRE_COMPACT, 64, 8, 9, 254, 1},  {QX_LINK_WIRE_PIECES, 32, 4, 0, 0, 4},
        {QX_LINK_WIRE_PIECES, 100, 8, 77, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "wire " << c.wire << " frame " << c.frame << " tag " << c.tag_len
                                        << " sid " << c.stream_id << " group " << c.group_frames);
        TxSettings s;
        s.wire = c.wire;
        s.frame = c.frame;
        s.tag_len = c.tag_len;
        s.stream_id = c.stream_id;
        s.group_frames = c.group_frames;
        s.repair = c.repair;
        s.first_seq = 7;
        const auto streams = make_streams(30, c.frame, c.wire == QX_LINK_WIRE_PIECES ? 300 : 120);
        const Frames frames = send(streams, s);
        for (const Bytes &f : frames) ASSERT_LE(f.size(), c.frame);
        Receiver r(c.wire, 0, QX_LINK_STREAMS_ALL, 8, kKey, c.tag_len);
        // Nothing lost: every frame is taken, but the repair frames of groups already complete are
        // surplus.
        for (const Bytes &f : frames) {
            const int32_t res = qx_link_rx_add(&r.rx, f.data(), f.size());
            ASSERT_TRUE(res == QX_LINK_F_ACCEPTED || res == QX_LINK_F_SURPLUS) << res;
        }
        EXPECT_EQ(r.count(QX_LINK_F_SURPLUS) > 0, c.repair > 1);  // the first repair frame names n
        qx_link_rx_finish(&r.rx);
        const Got &got = r.got;
        EXPECT_EQ(got.batches, streams);
        EXPECT_TRUE(got.losses.empty());
        for (std::size_t i = 0; i < got.seqs.size(); ++i) EXPECT_EQ(got.seqs[i], 7 + i);
    }
}

// Losses up to the repair count of each group, anywhere in the group, still rebuild every batch;
// beyond it, what comes out is exact and in order, and the rest is reported lost.
TEST(LinkRx, LossesWithinAndBeyondRepair) {
    for (const uint32_t wire : {QX_LINK_WIRE_COMPACT, QX_LINK_WIRE_PIECES}) {
        for (uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(testing::Message() << "wire " << wire << " seed " << seed);
            TxSettings s;
            s.wire = wire;
            s.group_frames = 30;
            s.repair = 6;
            const auto streams = make_streams(25, seed, wire == QX_LINK_WIRE_PIECES ? 100 : 200);
            const Frames frames = send(streams, s);
            std::mt19937 rng(seed);
            const bool heavy = seed % 4 == 0;
            Frames kept;
            for (const Bytes &f : frames)
                if (rng() % 100 >= (heavy ? 40u : 3u)) kept.push_back(f);
            Receiver r(wire);
            r.add(kept);
            qx_link_rx_finish(&r.rx);
            expect_in_order_subset(r.got.batches, streams);
            if (r.got.batches.size() < streams.size()) {
                EXPECT_FALSE(r.got.losses.empty());
            }
            if (!heavy && wire == QX_LINK_WIRE_COMPACT) {
                // 3 % loss: a group of 36 frames losing more than 6 is possible but rare; the
                // batches of groups that lost at most 6 must all be there.
                EXPECT_GE(r.got.batches.size() + 5, streams.size());
            }
        }
    }
}

TEST(LinkRx, EveryLossPatternUpToRepairRebuildsAGroup) {
    TxSettings s;
    s.group_frames = 12;
    s.repair = 3;
    const auto streams = make_streams(4, 5, 40);
    const Frames frames = send(streams, s);
    // Data frames of the first group: everything but session frames (kind 3).
    std::vector<std::size_t> data;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if ((frames[i][0] >> 6) != 3) data.push_back(i);
    ASSERT_GE(data.size(), 6u);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<std::size_t> drop = data;
        std::shuffle(drop.begin(), drop.end(), rng);
        drop.resize(3);
        Frames kept;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::find(drop.begin(), drop.end(), i) == drop.end()) kept.push_back(frames[i]);
        Receiver r;
        r.add(kept);
        qx_link_rx_finish(&r.rx);
        if (r.got.batches != streams) {
            // Only allowed when the three losses fell in a group of fewer than 3 + n frames:
            // never with these settings, since every group carries 3 repair frames.
            ADD_FAILURE() << "trial " << trial << " lost a batch with 3 losses";
            break;
        }
    }
}

TEST(LinkRx, ReorderingDuplicatesAndForgeries) {
    TxSettings s;
    s.group_frames = 20;
    s.repair = 4;
    const auto streams = make_streams(20, 3, 150);
    Frames frames = send(streams, s);
    // Swap neighbours, repeat every fifth frame, add a damaged copy of every seventh.
    Frames mixed;
    std::mt19937 rng(9);
    for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
        mixed.push_back(frames[i + 1]);
        mixed.push_back(frames[i]);
    }
    if (frames.size() % 2 == 1) mixed.push_back(frames.back());
    Receiver r;
    uint64_t dups = 0;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        qx_link_rx_add(&r.rx, mixed[i].data(), mixed[i].size());
        if (i % 5 == 0) {
            qx_link_rx_add(&r.rx, mixed[i].data(), mixed[i].size());
            ++dups;
        }
        if (i % 7 == 0) {  // a damaged copy is refused, whatever it hits
            Bytes bad = mixed[i];
            bad[rng() % bad.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            EXPECT_NE(qx_link_rx_add(&r.rx, bad.data(), bad.size()), QX_LINK_F_ACCEPTED) << i;
        }
    }
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.got.batches, streams);
    EXPECT_GE(r.count(QX_LINK_F_DUPLICATE), dups - 2);  // a repeat of a refused frame is refused again
    EXPECT_EQ(r.count(QX_LINK_F_LATE), 0u);
}

TEST(LinkRx, WrongKeyDeliversNothing) {
    const auto streams = make_streams(5, 4);
    const Frames frames = send(streams, TxSettings{});
    uint8_t other[16] = {1};
    Receiver r(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_ALL, 8, other);
    r.add(frames);
    qx_link_rx_finish(&r.rx);
    EXPECT_TRUE(r.got.batches.empty());
    EXPECT_EQ(r.count(QX_LINK_F_ACCEPTED), 0u);
    EXPECT_EQ(r.count(QX_LINK_F_FORGED) + r.count(QX_LINK_F_NO_SESSION), frames.size());
}

// A sender restart is a newer session: both runs' batches come out, though their batch and
// group numbers repeat; frames of the older session replayed afterwards are refused.
TEST(LinkRx, RestartsAndReplays) {
    const auto first = make_streams(12, 21);
    const auto second = make_streams(12, 22);
    TxSettings s;
    s.session = 500;
    const Frames a = send(first, s);
    s.session = 501;
    const Frames b = send(second, s);
    Receiver r;
    r.add(a);
    r.add(b);
    r.add(a);  // yesterday's frames again
    qx_link_rx_finish(&r.rx);
    std::vector<Bytes> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(r.got.batches, both);
    EXPECT_GT(r.count(QX_LINK_F_REPLAYED), 0u);
    EXPECT_EQ(r.count(QX_LINK_F_REPLAYED) + r.count(QX_LINK_F_NO_SESSION) + r.count(QX_LINK_F_FORGED), a.size());
    EXPECT_EQ(r.count(QX_LINK_F_FORGED), 0u);
}

TEST(LinkRx, RestoredPositionRefusesWhatWasWritten) {
    const auto streams = make_streams(10, 31);
    TxSettings s;
    s.session = 77;
    const Frames frames = send(streams, s);
    Receiver r;
    ASSERT_EQ(qx_link_rx_restore(&r.rx, 0, 77, 6), 0);
    r.add(frames);
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.got.batches, std::vector<Bytes>(streams.begin() + 6, streams.end()));
    Receiver newer;
    ASSERT_EQ(qx_link_rx_restore(&newer.rx, 0, 78, 0), 0);
    newer.add(frames);
    qx_link_rx_finish(&newer.rx);
    EXPECT_TRUE(newer.got.batches.empty());
    EXPECT_GT(newer.count(QX_LINK_F_REPLAYED), 0u);
}

// Batch numbers run modulo 2^32 and 4294967295 is one like any other: a session that numbers
// its batches across it is received exactly as one numbered far from it (same batches, same
// numbers counted from the first, same losses), a restored position before the top lets its
// batches through, and nothing is unnumbered that was numbered there.
TEST(LinkRx, BatchNumbersAcrossTheTopOfTheRange) {
    const auto streams = make_streams(40, 41, 120);
    struct Outcome {
        std::vector<Bytes> batches;
        std::vector<uint32_t> seqs;  // counted from the first batch; UINT32_MAX when not numbered
        std::vector<std::vector<uint32_t>> losses;  // reason, known, first and last counted from the first
    };
    const auto run = [&](uint32_t first_seq, bool restore, std::size_t drop_from, std::size_t drop_to) {
        TxSettings s;
        s.first_seq = first_seq;
        s.group_frames = 20;
        s.repair = 2;
        Frames frames = send(streams, s);
        EXPECT_GT(frames.size(), drop_to);
        frames.erase(frames.begin() + static_cast<std::ptrdiff_t>(drop_from),
                     frames.begin() + static_cast<std::ptrdiff_t>(drop_to));
        Receiver r;
        if (restore) {
            EXPECT_EQ(qx_link_rx_restore(&r.rx, 0, s.session, first_seq), 0);
        }
        r.add(frames);
        qx_link_rx_finish(&r.rx);
        Outcome o;
        o.batches = r.got.batches;
        for (std::size_t i = 0; i < r.got.seqs.size(); ++i)
            o.seqs.push_back(r.got.numbered[i] != 0 ? r.got.seqs[i] - first_seq : UINT32_MAX);
        for (const qx_link_loss &l : r.got.losses)
            o.losses.push_back({l.reason, l.known, l.known != 0 ? l.first_seq - first_seq : 0,
                                l.known != 0 ? l.last_seq - first_seq : 0});
        return o;
    };
    const struct {
        uint32_t first_seq;
        bool restore;
        std::size_t drop_from, drop_to;  // frames [drop_from, drop_to) lost
    } cases[] = {
        {4294967290u, false, 0, 0}, {4294967295u, false, 0, 0}, {4294967290u, true, 0, 0},
        {4294967280u, false, 40, 110}, {4294967290u, false, 25, 95}, {4294967295u, false, 10, 30},
        {4294967290u, true, 25, 95},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first_seq << " restore " << c.restore << " drop "
                                        << c.drop_from << ".." << c.drop_to);
        const Outcome top = run(c.first_seq, c.restore, c.drop_from, c.drop_to);
        const Outcome far = run(1000, c.restore, c.drop_from, c.drop_to);
        expect_in_order_subset(top.batches, streams);
        EXPECT_EQ(top.batches, far.batches);
        EXPECT_EQ(top.seqs, far.seqs);
        EXPECT_EQ(top.losses, far.losses);
        if (c.drop_to == 0) {
            EXPECT_EQ(top.batches, streams);
            for (std::size_t i = 0; i < top.seqs.size(); ++i) EXPECT_EQ(top.seqs[i], i);
        } else {
            EXPECT_FALSE(top.losses.empty());
        }
    }
}

// A run of lost batches that begins after an unnumbered stretch of its group (frames lost in
// the middle, so the batches after them have no number) still ends before the next group's first
// batch: it is reported with that end. A loss's `ends` says which numbers it carries.
TEST(LinkRx, LossAfterAnUnnumberedStretchCarriesItsEnd) {
    using namespace qx_link_detail;
    std::mt19937 rng(51);
    std::vector<Bytes> streams(30, Bytes(40));
    for (Bytes &b : streams)
        for (auto &c : b) c = static_cast<uint8_t>(rng());
    TxSettings s;
    s.group_frames = 20;
    s.repair = 0;
    s.first_seq = 4294967290u;
    const Frames frames = send(streams, s);
    // Group 1: its source positions, and the first batch of group 2 from its session frame.
    uint32_t last_pos = 0;
    int64_t next_first = -1;
    for (const Bytes &f : frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        if (h.kind != kSession && h.kind != kRepair && h.group_low == 1) last_pos = std::max<uint32_t>(last_pos, h.pos);
        if (h.kind == kSession && h.group_low == 2) next_first = parse_body(f[2], f.data() + h.len).first_batch;
    }
    ASSERT_GE(last_pos, 15u);
    ASSERT_GE(next_first, 0);
    Frames kept;
    for (const Bytes &f : frames) {
        Header h;
        parse_header(f.data(), f.size(), h);
        const bool dropped = h.kind != kSession && h.kind != kRepair && h.group_low == 1 &&
                             ((h.pos >= 5 && h.pos <= 7) || h.pos + 3u > last_pos);
        if (!dropped) kept.push_back(f);
    }
    Receiver r;
    r.add(kept);
    qx_link_rx_finish(&r.rx);
    expect_in_order_subset(r.got.batches, streams);
    bool end_only = false;
    for (const qx_link_loss &l : r.got.losses) {
        SCOPED_TRACE(testing::Message() << "loss of group " << l.group << " ends " << l.ends);
        EXPECT_EQ(l.known, l.ends == (QX_LINK_LOSS_FIRST | QX_LINK_LOSS_LAST) ? 1u : 0u);
        if (l.ends == QX_LINK_LOSS_LAST) {
            end_only = true;
            EXPECT_EQ(l.group, 1u);
            EXPECT_EQ(l.last_seq, static_cast<uint32_t>(next_first - 1));
        }
    }
    EXPECT_TRUE(end_only) << "the run at the group's end is reported with its last number";
}

// Without repair frames the receiver learns where a group ends from the next group's session
// frame, and the end of the session from its end marker: no loss is reported for a clean run.
TEST(LinkRx, NoRepairNoFalseLosses) {
    TxSettings s;
    s.repair = 0;
    s.group_frames = 9;
    const auto streams = make_streams(15, 41, 60);
    const Frames frames = send(streams, s);
    Receiver r;
    std::size_t handed_before_end = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) qx_link_rx_add(&r.rx, frames[i].data(), frames[i].size());
    handed_before_end = r.got.batches.size();
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(handed_before_end, streams.size());  // nothing waited for the end of input
    EXPECT_EQ(r.got.batches, streams);
    EXPECT_TRUE(r.got.losses.empty());
}

TEST(LinkRx, StreamsKeptApart) {
    TxSettings s;
    s.stream_id = 4;
    const auto a = make_streams(8, 51);
    const Frames fa = send(a, s);
    s.stream_id = 9;
    s.session = 3;
    const auto b = make_streams(8, 52);
    const Frames fb = send(b, s);
    Frames mixed;
    for (std::size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
        if (i < fa.size()) mixed.push_back(fa[i]);
        if (i < fb.size()) mixed.push_back(fb[i]);
    }
    Receiver all;
    all.add(mixed);
    qx_link_rx_finish(&all.rx);
    std::vector<Bytes> got_a, got_b;
    for (std::size_t i = 0; i < all.got.batches.size(); ++i)
        (all.got.ids[i] == 4 ? got_a : got_b).push_back(all.got.batches[i]);
    EXPECT_EQ(got_a, a);
    EXPECT_EQ(got_b, b);

    Receiver first(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_FIRST);
    first.add(mixed);
    qx_link_rx_finish(&first.rx);
    EXPECT_EQ(first.got.batches, a);
    EXPECT_GT(first.count(QX_LINK_F_OTHER_STREAM), 0u);

    Receiver one(QX_LINK_WIRE_COMPACT, 0, 9);
    one.add(mixed);
    qx_link_rx_finish(&one.rx);
    EXPECT_EQ(one.got.batches, b);
}

// More streams than the table holds: the least recent is dropped and reported, and memory stays
// the arena.
TEST(LinkRx, LeastRecentStreamDropped) {
    Receiver r(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_ALL, 2);
    for (uint16_t id = 1; id <= 5; ++id) {
        TxSettings s;
        s.stream_id = id;
        r.add(send(make_streams(2, id, 30), s));
    }
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.rx.stats.streams_seen, 5u);
    EXPECT_EQ(r.rx.stats.streams_dropped, 3u);
    EXPECT_EQ(r.got.batches.size(), 10u);  // each stream was complete before it was dropped
}

// Pieces: a frame from far behind (an old batch replayed) is late, never a future batch, and
// gives up nothing genuine.
TEST(LinkRx, PiecesOldFrameGivesUpNothing) {
    TxSettings s;
    s.wire = QX_LINK_WIRE_PIECES;
    s.first_seq = 40000;
    s.repair = 2;
    const auto streams = make_streams(10, 61, 80);
    const Frames frames = send(streams, s);
    s.first_seq = 5;
    const Frames old = send(make_streams(1, 62, 80), s);
    Receiver r(QX_LINK_WIRE_PIECES, 0, QX_LINK_STREAMS_ALL, 8, kKey, 4, 40000);
    r.add(Frames(frames.begin(), frames.begin() + 3));
    r.add(Frames(old.begin(), old.begin() + 1));  // one frame of batch 5, 25,541 numbers "ahead"
    r.add(Frames(frames.begin() + 3, frames.end()));
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.got.batches, streams);
    // Its own batch is reported, not the 25,000 numbers between.
    for (const qx_link_loss &l : r.got.losses) EXPECT_EQ(l.last_seq, l.first_seq);
}

TEST(LinkRx, ArenaAndArguments) {
    qx_link_rx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.tag_len = 4;
    cfg.max_frame = 32;
    cfg.window = 2;
    cfg.max_streams = 4;
    cfg.slots = 8;
    cfg.streams = QX_LINK_STREAMS_ALL;
    const uint64_t need = qx_link_rx_arena_size(&cfg);
    ASSERT_GT(need, 0u);
    std::vector<uint64_t> arena(static_cast<std::size_t>(need / 8));
    qx_link_rx rx{};
    auto cb = [](void *, const qx_link_batch *) {};
    EXPECT_EQ(qx_link_rx_init(&rx, kKey, &cfg, arena.data(), need - 8, cb, nullptr, nullptr), QX_LINK_ENOSPACE);
    EXPECT_EQ(qx_link_rx_init(&rx, kKey, &cfg, arena.data(), need, cb, nullptr, nullptr), 0);
    for (auto bad : {&qx_link_rx_config::window, &qx_link_rx_config::slots}) {
        qx_link_rx_config c = cfg;
        c.*bad = 0;
        EXPECT_EQ(qx_link_rx_arena_size(&c), 0u);
    }
    qx_link_rx_config tag6 = cfg;
    tag6.tag_len = 6;
    EXPECT_EQ(qx_link_rx_arena_size(&tag6), 0u);
    // Frames too short, too long or of no known shape are malformed, never a crash.
    const uint8_t junk[40] = {0xC0, 0, 0};
    for (uint64_t n = 0; n <= sizeof junk; ++n) {
        const int32_t res = qx_link_rx_add(&rx, junk, n);
        EXPECT_TRUE(res == QX_LINK_F_MALFORMED || res == QX_LINK_F_FORGED || res == QX_LINK_F_NO_SESSION) << n;
    }
}

}  // namespace

namespace {

// Frames that come before their session frame are held and read once it arrives: a file of one
// group shuffled whole still gives every batch; with nothing held they are refused.
TEST(LinkRx, FramesBeforeTheirSessionFrameAreHeld) {
    TxSettings s;
    s.group_frames = 60;
    s.repair = 6;
    const auto streams = make_streams(6, 71, 150);
    Frames frames = send(streams, s);
    std::mt19937 rng(5);
    std::shuffle(frames.begin(), frames.end(), rng);
    for (const uint32_t held : {QX_LINK_DEFAULT_HELD, 0u}) {
        Receiver r(QX_LINK_WIRE_COMPACT, 8);
        qx_link_rx_config cfg = r.cfg;
        cfg.held = held;
        std::vector<uint64_t> arena(static_cast<std::size_t>(qx_link_rx_arena_size(&cfg) / 8 + 1));
        ASSERT_EQ(qx_link_rx_init(&r.rx, kKey, &cfg, arena.data(), arena.size() * 8, Receiver::on_batch,
                                  Receiver::on_loss, &r),
                  0);
        r.add(frames);
        qx_link_rx_finish(&r.rx);
        uint64_t counted = 0;
        for (uint64_t c : r.rx.stats.frames) counted += c;
        EXPECT_EQ(counted, frames.size());
        EXPECT_EQ(r.count(QX_LINK_F_HELD), 0u);  // all settled by the end
        if (held != 0) {
            EXPECT_EQ(r.got.batches, streams);
            EXPECT_EQ(r.count(QX_LINK_F_NO_SESSION), 0u);
        } else {
            expect_in_order_subset(r.got.batches, streams);
            EXPECT_GT(r.count(QX_LINK_F_NO_SESSION), 0u);
        }
    }
}

// A sender given the channel sizes every short group itself: the frames are those of a sender
// whose caller asks the planner at each short close, over groups closed by batches that do not
// fit, by flushes and by the end.
TEST(LinkTx, ChannelSizesShortGroupsAsThePlannerWould) {
    const qx_link_channel ch{100000, 1000, 999000};
    qx_link_tx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = 32;
    cfg.tag_len = 4;
    cfg.group_frames = 214;
    cfg.repair = 41;
    cfg.session = 9;
    Bytes rows_a(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg))), rows_b(rows_a.size());
    qx_link_tx a{}, b{};
    ASSERT_EQ(qx_link_tx_init(&a, kKey, &cfg, rows_a.data(), rows_a.size()), 0);
    ASSERT_EQ(qx_link_tx_init(&b, kKey, &cfg, rows_b.data(), rows_b.size()), 0);
    uint8_t table[QX_LINK_MAX_GROUP + 1];
    EXPECT_EQ(qx_link_tx_channel(&a, &ch, table, QX_LINK_MAX_GROUP), QX_LINK_EINVAL);  // too small
    ASSERT_EQ(qx_link_tx_channel(&a, &ch, table, sizeof table), 0);
    const auto size_b = [&] {
        uint32_t r = 0;
        if (b.group_used > 0 && b.group_used < b.cfg.group_frames &&
            qx_link_repair_for(&ch, b.group_used, b.cfg.repair, &r) == 0) {
            ASSERT_EQ(qx_link_tx_set_repair(&b, r), 0);
        }
    };
    Frames fa, fb;
    uint8_t buf[QX_LINK_MAX_FRAME];
    const auto drain = [&](qx_link_tx &tx, Frames &out) {
        for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) out.emplace_back(buf, buf + n);
    };
    uint32_t x = 5;
    for (int i = 0; i < 60; ++i) {
        const Bytes stream(40 + (x = x * 1103515245u + 12345u) % 1500, static_cast<uint8_t>(i));
        if (qx_link_tx_closes(&b, stream.size()) != 0) size_b();
        ASSERT_GT(qx_link_tx_batch(&a, stream.data(), stream.size()), 0);
        ASSERT_GT(qx_link_tx_batch(&b, stream.data(), stream.size()), 0);
        drain(a, fa);
        drain(b, fb);
        if (i % 17 == 16) {
            size_b();
            ASSERT_EQ(qx_link_tx_flush(&a), 0);
            ASSERT_EQ(qx_link_tx_flush(&b), 0);
            drain(a, fa);
            drain(b, fb);
        }
    }
    size_b();
    ASSERT_EQ(qx_link_tx_end(&a), 0);
    ASSERT_EQ(qx_link_tx_end(&b), 0);
    drain(a, fa);
    drain(b, fb);
    EXPECT_EQ(fa, fb);
    EXPECT_GT(fa.size(), 1000u);
    ASSERT_EQ(qx_link_tx_channel(&a, nullptr, nullptr, 0), 0);
    EXPECT_EQ(a.short_repair, nullptr);
}

// A short last group carries the repair its own size needs: the first rows of the running ones.
TEST(LinkRx, ShortGroupRepairSizedToTheGroup) {
    const qx_link_channel ch{100000, 1000, 999000};
    uint32_t small = 0, full = 0;
    ASSERT_EQ(qx_link_repair_for(&ch, 10, 40, &small), 0);
    ASSERT_EQ(qx_link_repair_for(&ch, 214, 41, &full), 0);
    EXPECT_LT(small, full);
    uint32_t fail = 0;
    ASSERT_EQ(qx_link_fail_ppb(&ch, 10 + small, small, &fail), 0);
    EXPECT_LE(fail, 1000000u);
    ASSERT_EQ(qx_link_fail_ppb(&ch, 10 + small - 1, small - 1, &fail), 0);
    EXPECT_GT(fail, 1000000u);  // one fewer would miss the goal

    qx_link_tx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = 32;
    cfg.tag_len = 4;
    cfg.group_frames = 200;
    cfg.repair = 40;
    cfg.session = 9;
    Bytes rows(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg)));
    qx_link_tx tx{};
    ASSERT_EQ(qx_link_tx_init(&tx, kKey, &cfg, rows.data(), rows.size()), 0);
    const Bytes stream(200, 0x5A);
    ASSERT_GT(qx_link_tx_batch(&tx, stream.data(), stream.size()), 0);
    uint8_t buf[QX_LINK_MAX_FRAME];
    Frames frames;
    for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) frames.emplace_back(buf, buf + n);
    EXPECT_EQ(qx_link_tx_set_repair(&tx, 41), QX_LINK_EINVAL);
    ASSERT_EQ(qx_link_tx_set_repair(&tx, 3), 0);
    ASSERT_EQ(qx_link_tx_end(&tx), 0);
    for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) frames.emplace_back(buf, buf + n);
    std::size_t repair = 0;
    for (const Bytes &f : frames) repair += (f[0] >> 6) == 2 ? 1u : 0u;
    EXPECT_EQ(repair, 3u);
    // Any 3 source frames lost still rebuild it.
    Frames kept;
    std::size_t dropped = 0;
    for (const Bytes &f : frames)
        if ((f[0] >> 6) < 2 && dropped < 3 && (f[0] >> 6) != 3) ++dropped; else kept.push_back(f);
    Receiver r;
    r.add(kept);
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.got.batches, std::vector<Bytes>{stream});
}

// Each loss reason has its own word, the one the tool's and the Python package's reports use and
// logs keep; a value that is no reason reads "unknown".
TEST(LinkRx, LossReasonsHaveStableWords) {
    const struct {
        qx_link_lost reason;
        const char *word;
    } cases[] = {{QX_LINK_LOST_INCOMPLETE, "incomplete"}, {QX_LINK_LOST_MISSING, "missing"},
                 {QX_LINK_LOST_SESSION, "session"},       {QX_LINK_LOST_STREAM, "stream"},
                 {QX_LINK_LOST_SLOTS, "slots"},           {QX_LINK_LOST_WAIT, "wait"},
                 {QX_LINK_LOST_STRAY, "stray"}};
    for (const auto &c : cases) EXPECT_STREQ(qx_link_loss_name(c.reason), c.word) << c.reason;
    EXPECT_STREQ(qx_link_loss_name(static_cast<qx_link_lost>(7)), "unknown");
}

}  // namespace

namespace {

// Each session's frames name its choices, and every batch comes with them; version 1 and the
// pieces format name none (8k, the sample alone, no bound).
TEST(LinkVersions, EachBatchComesWithWhatItsSessionNames) {
    struct Case {
        const char *what;
        TxSettings tx;
        uint16_t version, profile;
        uint32_t recent, latency, frame;
    };
    TxSettings v1;
    v1.version = 1;
    TxSettings full;
    full.profile = QX_LINK_PROFILE_FULL;
    full.recent_log2 = 12;
    full.latency = static_cast<uint8_t>(qx_link_latency_code(30));
    TxSettings wide;
    wide.frame = 40;
    wide.tag_len = 8;
    wide.stream_id = 7;
    wide.profile = QX_LINK_PROFILE_16K;
    wide.recent_log2 = 15;
    wide.latency = static_cast<uint8_t>(qx_link_latency_code(3600));
    TxSettings pieces;
    pieces.wire = QX_LINK_WIRE_PIECES;
    pieces.repair = 2;
    const Case cases[] = {
        {"version 1", v1, 1, QX_LINK_PROFILE_8K, 0, 0, 0},
        {"version 2 by default", TxSettings{}, 2, QX_LINK_PROFILE_8K, 0, 0, 32},
        {"full, 4 KiB, 30 s", full, 2, QX_LINK_PROFILE_FULL, 4096, 30, 32},
        {"16k, 32 KiB, an hour, 8-byte tags, stream 7", wide, 2, QX_LINK_PROFILE_16K, 32768, 3600, 40},
        {"pieces", pieces, 0, QX_LINK_PROFILE_8K, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const auto streams = make_streams(30, 11);
        Receiver r(c.tx.wire, 0, QX_LINK_STREAMS_ALL, 8, kKey, c.tx.tag_len);
        r.add(send(streams, c.tx));
        qx_link_rx_finish(&r.rx);
        ASSERT_EQ(r.got.batches, streams) << c.what;
        for (const qx_link_batch &b : r.got.named) {
            EXPECT_EQ(b.version, c.version) << c.what;
            EXPECT_EQ(b.profile, c.profile) << c.what;
            EXPECT_EQ(b.recent, c.recent) << c.what;
            EXPECT_EQ(b.latency, c.latency) << c.what;
            EXPECT_EQ(b.frame, c.frame) << c.what;
        }
    }
}

// A signed version 2 session frame of stream 0 (32-byte frames, 4-byte tags) with the header's
// low byte and body byte 1 as given.
Bytes signed_v2_session(uint64_t session, uint32_t group, uint8_t low, uint8_t recent_latency, uint8_t frame = 32) {
    using namespace qx_link_detail;
    Header h;
    h.kind = kSession;
    h.session_low = static_cast<uint8_t>(session & 0x0Fu);
    h.group_low = group & 0x1FFu;
    h.pos = low;
    Bytes f(QX_LINK_HEADER + QX_LINK_SESSION_BODY + 4);
    const std::size_t at = write_header(f.data(), h);
    SessionBody b;
    b.version = QX_LINK_FORMAT_VERSION;
    b.session = session;
    b.group = group;
    b.recent_latency = recent_latency;
    b.frame = frame;
    b.profile = static_cast<uint8_t>((low >> 2) & 3u);
    b.tag8 = static_cast<uint8_t>((low >> 1) & 1u);
    write_body(f.data() + at, b);
    write_tag(kKey, 0, session, group, f.data(), at + QX_LINK_SESSION_BODY, 4);
    return f;
}

// Session frames that a version 2 receiver cannot read, or that disagree with their session,
// change nothing; each is counted under its reason.
TEST(LinkVersions, SessionFramesThatDisagreeAreRefused) {
    struct Case {
        const char *what;
        Frames frames;
        int32_t last;  // what becomes of the last frame
    };
    const Case cases[] = {
        {"a profile no version defines", {signed_v2_session(9, 0, 0x2C, 0)}, QX_LINK_F_VERSION},
        {"version 3", {signed_v2_session(9, 0, 0x30, 0)}, QX_LINK_F_VERSION},
        {"8-byte tags named on a 4-byte frame", {signed_v2_session(9, 0, 0x22, 0)}, QX_LINK_F_MALFORMED},
        {"a frame size below its own length", {signed_v2_session(9, 0, 0x20, 0, 25)}, QX_LINK_F_MALFORMED},
        {"another group of the session naming other recent text",
         {signed_v2_session(9, 0, 0x20, 0), signed_v2_session(9, 1, 0x20, 0), signed_v2_session(9, 2, 0x20, 0x40)},
         QX_LINK_F_CONFLICTING},
        {"another profile", {signed_v2_session(9, 0, 0x24, 0), signed_v2_session(9, 1, 0x24, 0), signed_v2_session(9, 2, 0x28, 0)},
         QX_LINK_F_CONFLICTING},
        {"the same choices", {signed_v2_session(9, 0, 0x24, 0x2D), signed_v2_session(9, 1, 0x24, 0x2D)}, QX_LINK_F_ACCEPTED},
    };
    for (const Case &c : cases) {
        Receiver r;
        int32_t res = -1;
        for (const Bytes &f : c.frames) res = qx_link_rx_add(&r.rx, f.data(), f.size());
        EXPECT_EQ(res, c.last) << c.what;
    }
}

// A device that wakes, sends one batch and sleeps: with its identity sent four times, any three
// of those frames may be lost and the batch still arrives; sent once (twice with the end frame),
// losing both loses the batch.
TEST(LinkVersions, AOneGroupSessionOutlivesLostSessionFrames) {
    using namespace qx_link_detail;
    const auto streams = make_streams(1, 5, 200);
    for (const uint32_t copies : {1u, 4u}) {
        TxSettings tx;
        tx.repair = 3;
        tx.copies = copies;
        const Frames frames = send(streams, tx);
        std::vector<std::size_t> identity;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i][0] >> 6 == kSession) identity.push_back(i);
        ASSERT_EQ(identity.size(), copies == 1 ? 2u : 4u);
        // Every way of keeping one of them.
        for (const std::size_t keep : identity) {
            Frames received;
            for (std::size_t i = 0; i < frames.size(); ++i)
                if (i == keep || std::find(identity.begin(), identity.end(), i) == identity.end()) received.push_back(frames[i]);
            Receiver r(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_ALL, 8, kKey, 4, -1, QX_LINK_DEFAULT_HELD);
            r.add(received);
            qx_link_rx_finish(&r.rx);
            EXPECT_EQ(r.got.batches, streams) << copies << " copies, keeping frame " << keep;
        }
        Frames none;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::find(identity.begin(), identity.end(), i) == identity.end()) none.push_back(frames[i]);
        Receiver r(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_ALL, 8, kKey, 4, -1, QX_LINK_DEFAULT_HELD);
        r.add(none);
        qx_link_rx_finish(&r.rx);
        EXPECT_TRUE(r.got.batches.empty());
    }
}

}  // namespace

namespace {

// A receiver told no tag length takes each stream's from its first authentic session frame:
// streams of 4- and 8-byte tags side by side come back whole; a session frame of the other
// length is then refused as forged, so a shorter tag never stands in for the longer.
TEST(LinkVersions, TagLengthFromTheSessionFrames) {
    using namespace qx_link_detail;
    for (const uint8_t version : {uint8_t{1}, uint8_t{2}}) {
        TxSettings four;
        four.version = version;
        four.stream_id = 1;
        TxSettings eight = four;
        eight.stream_id = 2;
        eight.tag_len = 8;
        const auto a = make_streams(20, 3);
        const auto b = make_streams(20, 4);
        const Frames fa = send(a, four);
        const Frames fb = send(b, eight);
        Frames mixed;
        for (std::size_t i = 0; i < std::max(fa.size(), fb.size()); ++i) {
            if (i < fa.size()) mixed.push_back(fa[i]);
            if (i < fb.size()) mixed.push_back(fb[i]);
        }
        Receiver r(QX_LINK_WIRE_COMPACT, 0, QX_LINK_STREAMS_ALL, 8, kKey, 0);
        r.add(mixed);
        // Stream 2's first session frame cut to a 4-byte tag: the other length, forged (version 2
        // names 8 bytes in the frame itself: malformed).
        Bytes cut = fb.front();
        cut.resize(cut.size() - 4);
        EXPECT_EQ(qx_link_rx_add(&r.rx, cut.data(), cut.size()), version == 1 ? QX_LINK_F_FORGED : QX_LINK_F_MALFORMED)
            << int(version);
        qx_link_rx_finish(&r.rx);
        std::vector<Bytes> got_a, got_b;
        for (std::size_t i = 0; i < r.got.batches.size(); ++i)
            (r.got.ids[i] == 1 ? got_a : got_b).push_back(r.got.batches[i]);
        EXPECT_EQ(got_a, a) << int(version);
        EXPECT_EQ(got_b, b) << int(version);
    }
}

}  // namespace
