// The receiver against frames an attacker made: frames that pass their tag because they were
// signed with the key (what winning a tag guess gives), replays, garbage and wrong keys. A single
// such frame must spoil at most its own group; nothing genuine is ever counted forged.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "link_wire.h"
#include "qx_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Frames = std::vector<Bytes>;
using namespace qx_link_detail;

constexpr uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

std::vector<Bytes> streams_of(std::size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<Bytes> out;
    for (std::size_t i = 0; i < count; ++i) {
        Bytes b(1 + rng() % 120);
        for (auto &c : b) c = static_cast<uint8_t>(rng());
        out.push_back(std::move(b));
    }
    return out;
}

Frames send(const std::vector<Bytes> &streams, uint64_t session, uint32_t group_frames = 20,
            uint32_t repair = 4, uint32_t wire = QX_LINK_WIRE_COMPACT, uint32_t tag_len = 4, uint16_t stream_id = 0) {
    qx_link_tx_config cfg{};
    cfg.wire = wire;
    cfg.stream_id = stream_id;
    cfg.frame = 32;
    cfg.tag_len = tag_len;
    cfg.group_frames = group_frames;
    cfg.repair = repair;
    cfg.session = session;
    Bytes rows(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg)) + 1);
    qx_link_tx tx{};
    EXPECT_EQ(qx_link_tx_init(&tx, kKey, &cfg, rows.data(), rows.size()), 0);
    Frames frames;
    uint8_t buf[QX_LINK_MAX_FRAME];
    const auto drain = [&] {
        for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) frames.emplace_back(buf, buf + n);
    };
    for (const Bytes &st : streams) {
        EXPECT_GT(qx_link_tx_batch(&tx, st.data(), st.size()), 0);
        drain();
    }
    EXPECT_EQ(qx_link_tx_end(&tx), 0);
    drain();
    return frames;
}

// A session frame of stream 0 signed with the key: what an attacker who won a tag guess sends.
Bytes signed_session_frame(uint64_t session, uint32_t group, uint32_t first_batch, uint8_t flags,
                           uint8_t epoch = 0) {
    Header h;
    h.kind = kSession;
    h.session_low = static_cast<uint8_t>(session & 0x0Fu);
    h.group_low = group & 0x1FFu;
    Bytes f(QX_LINK_HEADER + QX_LINK_SESSION_BODY + 4);
    const std::size_t at = write_header(f.data(), h);
    SessionBody b;
    b.flags = flags;
    b.epoch = epoch;
    b.session = session;
    b.group = group;
    b.first_batch = first_batch;
    write_body(f.data() + at, b);
    write_tag(kKey, 0, session, group, f.data(), at + QX_LINK_SESSION_BODY, 4);
    return f;
}

struct Receiver {
    qx_link_rx_config cfg{};
    std::vector<uint64_t> arena;
    qx_link_rx rx{};
    std::vector<Bytes> batches;
    std::vector<qx_link_loss> losses;

    explicit Receiver(uint32_t wire = QX_LINK_WIRE_COMPACT, uint32_t tag_len = 4, const uint8_t *key = kKey) {
        cfg.wire = wire;
        cfg.tag_len = tag_len;
        cfg.max_frame = QX_LINK_MAX_FRAME;
        cfg.window = wire == QX_LINK_WIRE_COMPACT ? 2 : 16;
        cfg.max_streams = 8;
        cfg.slots = 64;
        cfg.streams = QX_LINK_STREAMS_ALL;
        cfg.held = QX_LINK_DEFAULT_HELD;
        arena.resize(static_cast<std::size_t>(qx_link_rx_arena_size(&cfg) / 8 + 1));
        EXPECT_EQ(qx_link_rx_init(&rx, key, &cfg, arena.data(), arena.size() * 8, on_batch, on_loss, this), 0);
    }
    static void on_batch(void *user, const qx_link_batch *b) {
        static_cast<Receiver *>(user)->batches.emplace_back(b->stream, b->stream + b->len);
    }
    static void on_loss(void *user, const qx_link_loss *l) { static_cast<Receiver *>(user)->losses.push_back(*l); }
    int32_t add(const Bytes &f) { return qx_link_rx_add(&rx, f.data(), f.size()); }
    void add(const Frames &frames) {
        for (const Bytes &f : frames) add(f);
    }
    uint64_t count(int32_t result) const {
        qx_link_rx_stats st{};
        EXPECT_EQ(qx_link_rx_get_stats(&rx, &st), 0);
        return st.frames[result];
    }
};

// One signed session frame far ahead (a newer session, or a group far on) changes nothing until
// another authentic frame confirms it: the genuine stream is delivered whole, and its position
// (what a state file stores) stays the genuine one.
TEST(LinkRxForgery, OneSignedSessionFrameMovesNothing) {
    const auto streams = streams_of(40, 1);
    const Frames genuine = send(streams, 1000);
    const struct {
        const char *what;
        Bytes frame;
    } cases[] = {
        {"the largest session", signed_session_frame(UINT64_MAX, 0, 0, kFlagFirstGroup)},
        {"a newer session far on", signed_session_frame(1001, 50000, 900000, 0)},
        {"a group far ahead", signed_session_frame(1000, 100000, 123456, 0)},
        {"a group half the space ahead", signed_session_frame(1000, 0x80000001u, 5, 0)},
    };
    for (const auto &c : cases) {
        for (const std::size_t at : {std::size_t{0}, genuine.size() / 2}) {
            SCOPED_TRACE(testing::Message() << c.what << " at " << at);
            Receiver r;
            r.add(Frames(genuine.begin(), genuine.begin() + static_cast<std::ptrdiff_t>(at)));
            r.add(c.frame);
            r.add(Frames(genuine.begin() + static_cast<std::ptrdiff_t>(at), genuine.end()));
            qx_link_rx_finish(&r.rx);
            EXPECT_EQ(r.batches, streams);
            EXPECT_TRUE(r.losses.empty());
            EXPECT_EQ(r.count(QX_LINK_F_FORGED), 0u);
            uint64_t session = 0;
            uint32_t next = 0;
            ASSERT_EQ(qx_link_rx_position(&r.rx, 0, &session, &next), 1);
            EXPECT_EQ(session, 1000u);
            EXPECT_EQ(next, streams.size());
        }
    }
}

// Two signed session frames whose groups are half the group space apart: the receiver still
// finishes (every loop bounded by its input).
TEST(LinkRxForgery, GroupsHalfTheSpaceApartFinish) {
    for (const uint32_t base : {0u, 7u, 0x7FFFFFF0u}) {
        Receiver r;
        r.add(signed_session_frame(5, base, 0, 0));
        r.add(signed_session_frame(5, base + 1, 0, 0));
        r.add(signed_session_frame(5, base + 0x80000000u, 0, 0));
        r.add(signed_session_frame(5, base + 0x80000001u, 0, 0));
        r.add(send(streams_of(3, 2), 5));
        qx_link_rx_finish(&r.rx);
        SUCCEED();
    }
}

// Flags this version does not define and another sample epoch are refused; a signed end flag on a
// group that has batches drops none of them.
TEST(LinkRxForgery, UnknownFlagsEpochAndAFalseEnd) {
    Receiver r;
    EXPECT_EQ(r.add(signed_session_frame(9, 0, 0, kFlagFirstGroup | 4)), QX_LINK_F_VERSION);
    EXPECT_EQ(r.add(signed_session_frame(9, 0, 0, kFlagFirstGroup | 8)), QX_LINK_F_VERSION);
    EXPECT_EQ(r.add(signed_session_frame(9, 0, 0, kFlagFirstGroup, 1)), QX_LINK_F_VERSION);

    const auto streams = streams_of(12, 3);
    const Frames genuine = send(streams, 9, 60, 4);  // one group of batches, then the end
    Receiver e;
    e.add(genuine.front());
    e.add(signed_session_frame(9, 0, 0, kFlagFirstGroup | kFlagEnd));
    e.add(Frames(genuine.begin() + 1, genuine.end()));
    qx_link_rx_finish(&e.rx);
    EXPECT_EQ(e.batches, streams);
    EXPECT_TRUE(e.losses.empty());
}

// Repair frames a complete group did not need are surplus; the same frame twice is a duplicate.
TEST(LinkRxForgery, SurplusApartFromDuplicates) {
    const auto streams = streams_of(10, 4);
    const Frames frames = send(streams, 3, 30, 6);
    Receiver r;
    uint64_t repair_frames = 0;
    for (const Bytes &f : frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        if (h.kind == kRepair) ++repair_frames;
        const int32_t res = r.add(f);
        EXPECT_NE(res, QX_LINK_F_DUPLICATE);
        if (h.kind != kRepair) {
            EXPECT_NE(res, QX_LINK_F_SURPLUS);
        }
    }
    EXPECT_GT(r.count(QX_LINK_F_SURPLUS), 0u);
    // Each group's first repair frame names its size; the rest were not needed.
    EXPECT_LT(r.count(QX_LINK_F_SURPLUS), repair_frames);
    const uint64_t before = r.count(QX_LINK_F_DUPLICATE);
    r.add(frames);  // everything again
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.batches, streams);
    EXPECT_GT(r.count(QX_LINK_F_DUPLICATE) + r.count(QX_LINK_F_LATE), before);
}

// Genuine repair frames delayed more groups than their 3 group bits tell apart are late or
// surplus, never forged.
TEST(LinkRxForgery, RepairFramesDelayedManyGroupsAreNotForged) {
    const auto streams = streams_of(60, 5);
    const Frames frames = send(streams, 11, 6, 3);
    // Every other group's repair frames arrive 60 frames (about 6 groups) late.
    std::vector<std::pair<std::size_t, Bytes>> order;  // (when, frame)
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Header h;
        ASSERT_TRUE(parse_header(frames[i].data(), frames[i].size(), h));
        order.emplace_back(h.kind == kRepair && h.group_low % 2 == 0 ? i + 60 : i, frames[i]);
    }
    std::stable_sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    Receiver r;
    for (const auto &[when, f] : order) r.add(f);
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.batches, streams);
    EXPECT_EQ(r.count(QX_LINK_F_FORGED), 0u);
}

// A wrong key: every frame is counted forged, none "without session", so that the caller can
// tell the key is wrong.
TEST(LinkRxForgery, WrongKeyIsForged) {
    const Frames frames = send(streams_of(30, 6), 12);
    const uint8_t other[16] = {9};
    Receiver r(QX_LINK_WIRE_COMPACT, 4, other);
    r.add(frames);
    qx_link_rx_finish(&r.rx);
    EXPECT_TRUE(r.batches.empty());
    EXPECT_EQ(r.count(QX_LINK_F_FORGED), frames.size());
    EXPECT_EQ(r.count(QX_LINK_F_NO_SESSION), 0u);
}

// Garbage names no stream: frames that pass no tag check are never "of another stream".
TEST(LinkRxForgery, GarbageNamesNoStream) {
    Receiver r;
    r.cfg.streams = 0;
    ASSERT_EQ(qx_link_rx_init(&r.rx, kKey, &r.cfg, r.arena.data(), r.arena.size() * 8, Receiver::on_batch,
                              Receiver::on_loss, &r),
              0);
    std::mt19937 rng(7);
    for (int i = 0; i < 2000; ++i) {
        Bytes f(10 + rng() % 20);
        for (auto &c : f) c = static_cast<uint8_t>(rng());
        f[0] = static_cast<uint8_t>(f[0] | 0x20);  // a stream id follows
        r.add(f);
    }
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.count(QX_LINK_F_OTHER_STREAM), 0u);
    EXPECT_EQ(r.count(QX_LINK_F_ACCEPTED), 0u);
}

// A recorded session replayed without its session frames to a receiver that restored its
// position (from a state file) writes nothing again.
TEST(LinkRxForgery, ReplayWithoutSessionFramesAfterRestoreWritesNothing) {
    const auto streams = streams_of(30, 8);
    const Frames frames = send(streams, 21, 20, 2);
    Frames data;
    for (const Bytes &f : frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        if (h.kind != kSession) data.push_back(f);
    }
    Receiver r;
    ASSERT_EQ(qx_link_rx_restore(&r.rx, 0, 21, static_cast<uint32_t>(streams.size())), 0);
    r.add(data);
    qx_link_rx_finish(&r.rx);
    EXPECT_TRUE(r.batches.empty());
    // And with its session frames: everything is refused as written before.
    Receiver all;
    ASSERT_EQ(qx_link_rx_restore(&all.rx, 0, 21, static_cast<uint32_t>(streams.size())), 0);
    all.add(frames);
    qx_link_rx_finish(&all.rx);
    EXPECT_TRUE(all.batches.empty());
}

// Pieces: without a configured tag length each stream takes its first authentic piece's (the
// piece type names it); pieces of the other length are then refused. A batch far off is
// confirmed by another batch, never by its own repair pieces.
TEST(LinkRxForgery, PiecesTagLengthFromTheTypeAndFarBatches) {
    const auto streams = streams_of(8, 9);
    const Frames eight = send(streams, 0, 0, 2, QX_LINK_WIRE_PIECES, 8);
    const Frames four = send(streams, 0, 0, 2, QX_LINK_WIRE_PIECES, 4);
    Receiver any(QX_LINK_WIRE_PIECES, 0);
    any.add(eight);
    const uint64_t accepted = any.count(QX_LINK_F_ACCEPTED);
    any.add(four);
    qx_link_rx_finish(&any.rx);
    EXPECT_EQ(any.batches, streams);
    EXPECT_GT(accepted, 0u);
    EXPECT_EQ(any.count(QX_LINK_F_FORGED), four.size());

    // Batches 0 to 7, then a batch numbered 30000 with repair pieces, then 8 to 15.
    const auto more = streams_of(8, 10);
    qx_link_tx_config cfg{};
    Frames far;
    {
        cfg.wire = QX_LINK_WIRE_PIECES;
        cfg.frame = 32;
        cfg.tag_len = 4;
        cfg.repair = 3;
        cfg.first_seq = 30000;
        qx_link_tx tx{};
        ASSERT_EQ(qx_link_tx_init(&tx, kKey, &cfg, nullptr, 0), 0);
        uint8_t buf[QX_LINK_MAX_FRAME];
        const Bytes stray(70, 0x5A);
        ASSERT_GT(qx_link_tx_batch(&tx, stray.data(), stray.size()), 0);
        for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) far.emplace_back(buf, buf + n);
    }
    Frames second;
    {
        cfg.first_seq = 8;
        qx_link_tx tx{};
        ASSERT_EQ(qx_link_tx_init(&tx, kKey, &cfg, nullptr, 0), 0);
        uint8_t buf[QX_LINK_MAX_FRAME];
        for (const Bytes &st : more) {
            ASSERT_GT(qx_link_tx_batch(&tx, st.data(), st.size()), 0);
            for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) second.emplace_back(buf, buf + n);
        }
    }
    Receiver r(QX_LINK_WIRE_PIECES, 4);
    r.cfg.has_first_seq = 1;
    r.cfg.first_seq = 0;
    ASSERT_EQ(qx_link_rx_init(&r.rx, kKey, &r.cfg, r.arena.data(), r.arena.size() * 8, Receiver::on_batch,
                              Receiver::on_loss, &r),
              0);
    r.add(send(streams, 0, 0, 3, QX_LINK_WIRE_PIECES, 4));
    r.add(far);
    r.add(second);
    qx_link_rx_finish(&r.rx);
    std::vector<Bytes> want = streams;
    want.insert(want.end(), more.begin(), more.end());
    EXPECT_EQ(r.batches, want);
    EXPECT_EQ(r.count(QX_LINK_F_LATE), 0u);
}

}  // namespace

namespace {

// Batches of each group: the session frames number them, so what was lost is told with its
// numbers, one range per gap: before a late join (from --first-seq, or from a restored
// position), and across an outage of whole groups.
TEST(LinkRxLosses, RangesAreNumberedOnePerGap) {
    const auto streams = streams_of(60, 11);
    const Frames frames = send(streams, 40, 8, 2);
    // The frames of each group, in order (a group begins with its session frame).
    std::vector<Frames> groups;
    for (const Bytes &f : frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        const bool opens = h.kind == kSession && (groups.empty() || h.group_low != (groups.size() & 0x1FFu) - 1);
        if (groups.empty() || opens) groups.emplace_back();
        groups.back().push_back(f);
    }
    ASSERT_GT(groups.size(), 10u);
    // The first batch of each group, from its session frame.
    const auto first_of = [&](std::size_t g) {
        const Bytes &f = groups[g].front();
        return parse_body(f[2], f.data() + QX_LINK_HEADER).first_batch;
    };
    const auto received = [&](std::size_t from, std::size_t skip_from, std::size_t skip_to) {
        Frames out;
        for (std::size_t g = from; g < groups.size(); ++g)
            if (g < skip_from || g >= skip_to) out.insert(out.end(), groups[g].begin(), groups[g].end());
        return out;
    };
    struct Case {
        const char *what;
        std::size_t join, skip_from, skip_to;
        bool first_seq, restore;
        uint32_t want_first, want_last;
    };
    const Case cases[] = {
        {"late join with --first-seq", 4, 0, 0, true, false, 0, first_of(4) - 1},
        {"late join after a restore", 5, 0, 0, false, true, 3, first_of(5) - 1},
        {"an outage of four groups", 0, 3, 7, false, false, first_of(3), first_of(7) - 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Receiver r;
        if (c.first_seq) {
            r.cfg.has_first_seq = 1;
            r.cfg.first_seq = 0;
            ASSERT_EQ(qx_link_rx_init(&r.rx, kKey, &r.cfg, r.arena.data(), r.arena.size() * 8, Receiver::on_batch,
                                      Receiver::on_loss, &r),
                      0);
        }
        if (c.restore) {
            ASSERT_EQ(qx_link_rx_restore(&r.rx, 0, 40, 3), 0);
        }
        r.add(received(c.join, c.skip_from, c.skip_to));
        qx_link_rx_finish(&r.rx);
        ASSERT_EQ(r.losses.size(), 1u);
        EXPECT_EQ(r.losses[0].known, 1u);
        EXPECT_EQ(r.losses[0].first_seq, c.want_first);
        EXPECT_EQ(r.losses[0].last_seq, c.want_last);
        std::vector<Bytes> want(streams.begin(), streams.begin() + c.want_first);
        if (c.restore) want.clear();
        want.insert(want.end(), streams.begin() + c.want_last + 1, streams.end());
        EXPECT_EQ(r.batches, want);
    }
}

}  // namespace

namespace {

// Positions restored for the stream ids that unchecked frames name never push out a stream that
// authentic frames made.
TEST(LinkRxForgery, RestoredPositionsNeverEvictAnAuthenticStream) {
    const auto streams = streams_of(20, 12);
    const Frames frames = send(streams, 50);
    Receiver r;
    r.cfg.max_streams = 1;
    ASSERT_EQ(qx_link_rx_init(&r.rx, kKey, &r.cfg, r.arena.data(), r.arena.size() * 8, Receiver::on_batch,
                              Receiver::on_loss, &r),
              0);
    const std::size_t half = frames.size() / 2;
    r.add(Frames(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(half)));
    EXPECT_EQ(qx_link_rx_restore(&r.rx, 7, 1, 0), QX_LINK_ENOSPACE);
    r.add(Frames(frames.begin() + static_cast<std::ptrdiff_t>(half), frames.end()));
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.batches, streams);
    EXPECT_TRUE(r.losses.empty());

    // A restored position no frame used gives way to the next one.
    Receiver p;
    p.cfg.max_streams = 1;
    ASSERT_EQ(qx_link_rx_init(&p.rx, kKey, &p.cfg, p.arena.data(), p.arena.size() * 8, Receiver::on_batch,
                              Receiver::on_loss, &p),
              0);
    EXPECT_EQ(qx_link_rx_restore(&p.rx, 7, 1, 0), 0);
    EXPECT_EQ(qx_link_rx_restore(&p.rx, 8, 1, 0), 0);
    EXPECT_EQ(qx_link_rx_position(&p.rx, 7, nullptr, nullptr), 0);
    EXPECT_EQ(qx_link_rx_position(&p.rx, 8, nullptr, nullptr), 1);
}

}  // namespace

namespace {

// A restarted sender whose session has the old one's low bits, and whose first group's session
// frames are all lost: its first data frames fail under the old session. They are held until its
// next session frame names the new session, then read; frames that fail under every session
// (here, genuine frames with a byte changed) are counted forged at the end.
TEST(LinkRxForgery, RestartWithTheSameSessionBitsIsNotForged) {
    const auto first = streams_of(12, 61);
    const auto second = streams_of(30, 62);
    const Frames old_frames = send(first, 1000);
    const Frames new_frames = send(second, 1000 + 16);  // the same low session bits
    Frames input = old_frames;
    std::size_t spoiled = 0;
    for (std::size_t i = 0; i < old_frames.size() && spoiled < 3; ++i) {
        Header h;
        ASSERT_TRUE(parse_header(old_frames[i].data(), old_frames[i].size(), h));
        if (h.kind == kSession) continue;
        Bytes f = old_frames[i];
        f[h.len] ^= 0x40u;
        input.push_back(f);
        ++spoiled;
    }
    bool second_group_named = false;
    for (const Bytes &f : new_frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        if (h.kind == kSession && h.group_low == 0) continue;  // the first group's session frames lost
        second_group_named = second_group_named || (h.kind == kSession && h.group_low == 1);
        input.push_back(f);
    }
    ASSERT_TRUE(second_group_named) << "the new session needs a second group";
    Receiver r;
    r.add(input);
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.count(QX_LINK_F_FORGED), spoiled);
    std::vector<Bytes> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(r.batches, both);
}

}  // namespace

namespace {

// Frames waiting for their session frame are held in a space that garbage naming another stream
// id cannot take from them: a flood of such frames pushes out its own, and the stream's frames are
// read once its session frames come.
TEST(LinkRxForgery, HeldFramesOfOneStreamSurviveAFloodNamingAnother) {
    using namespace qx_link_detail;
    const auto streams = streams_of(12, 71);
    const Frames genuine = send(streams, 2000, 20, 4, QX_LINK_WIRE_COMPACT, 4, 5);
    Frames late_session, data;
    for (const Bytes &f : genuine) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        (h.kind == kSession ? late_session : data).push_back(f);
    }
    ASSERT_LT(data.size(), std::size_t{QX_LINK_DEFAULT_HELD} / 2);
    std::mt19937 rng(72);
    Receiver r;
    r.add(data);
    for (int i = 0; i < 1000; ++i) {
        Header h;
        h.kind = kContinue;
        h.has_sid = 1;
        h.stream_id = 7;
        h.session_low = static_cast<uint8_t>(rng() % 16);
        h.group_low = rng() % 512;
        h.pos = static_cast<uint8_t>(rng() % 200);
        Bytes f(32);
        const std::size_t at = write_header(f.data(), h);
        for (std::size_t j = at; j < f.size(); ++j) f[j] = static_cast<uint8_t>(rng());
        EXPECT_EQ(r.add(f), QX_LINK_F_HELD);
    }
    r.add(late_session);
    qx_link_rx_finish(&r.rx);
    EXPECT_EQ(r.batches, streams);
    EXPECT_EQ(r.count(QX_LINK_F_NO_SESSION), 1000u);  // the flood: pushed out or still held at the end
}

// Within a stream, held frames whose session bits match a session the stream named are kept
// before others: a restarted sender's first frames (its session frames lost, the old session's
// bits) survive a flood naming the stream under other bits, and are read once its next session
// frame comes.
TEST(LinkRxForgery, HeldFramesBoundToANamedSessionOutlastUnboundOnes) {
    using namespace qx_link_detail;
    const auto first = streams_of(6, 81);
    const auto second = streams_of(30, 82);
    const Frames old_frames = send(first, 3000);
    const Frames new_frames = send(second, 3000 + 16);
    Frames new_first, new_rest;
    for (const Bytes &f : new_frames) {
        Header h;
        ASSERT_TRUE(parse_header(f.data(), f.size(), h));
        if (h.kind == kSession && h.group_low == 0) continue;  // its first group's session frames lost
        (h.kind != kSession && h.group_low == 0 ? new_first : new_rest).push_back(f);
    }
    std::mt19937 rng(83);
    Receiver r;
    r.add(old_frames);
    r.add(new_first);
    for (int i = 0; i < 1000; ++i) {
        Header h;
        h.kind = kContinue;
        h.session_low = static_cast<uint8_t>((3000 + 1 + i % 15) & 0x0F);  // never the session's bits
        h.group_low = rng() % 512;
        h.pos = static_cast<uint8_t>(rng() % 200);
        Bytes f(32);
        const std::size_t at = write_header(f.data(), h);
        for (std::size_t j = at; j < f.size(); ++j) f[j] = static_cast<uint8_t>(rng());
        r.add(f);
    }
    r.add(new_rest);
    qx_link_rx_finish(&r.rx);
    std::vector<Bytes> both = first;
    both.insert(both.end(), second.begin(), second.end());
    EXPECT_EQ(r.batches, both);
}

}  // namespace
