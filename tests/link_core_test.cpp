// The host side of the link: where text is cut into batches, keys, the engine's refusals, the
// pieces sender against the packetizer gate, and the receiver (through the tool's owner of it)
// under loss, reordering, duplicates, forgeries, several streams, sessions and bad frames, on
// both wires.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cvn_gates.h"
#include "link_host.h"
#include "qxpk_lite.h"

namespace {

using namespace tessel::link;

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    const std::string t = s.str();
    return {t.begin(), t.end()};
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string text(Bytes b) { return {b.begin(), b.end()}; }

const std::vector<uint8_t> &nmea() {
    static const std::vector<uint8_t> log = read_file(TESSEL_SOURCE_DIR "/examples/survey_nmea.log");
    return log;
}
// The first 1500 bytes prime both ends; the whole log is the traffic.
std::vector<uint8_t> nmea_sample() { return {nmea().begin(), nmea().begin() + 1500}; }

constexpr Key kKey = {0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x6d, 0xf4, 0x18,
                      0x8b, 0x20, 0xce, 0x53, 0x79, 0xe6, 0x0f, 0xb4};

// The batches text is cut into (whole input at hand).
std::vector<std::string> cut_all(Bytes input, uint32_t max_batch) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < input.size();) {
        const uint64_t len = qx_link_batch_end(input.data() + at, input.size() - at, max_batch, QX_LINK_TEXT_END);
        if (len == 0) break;
        out.emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    }
    return out;
}

// ---- Batches ----

// Feeds text as it arrives (in pieces of `step` bytes), cutting what is settled, then the end.
std::vector<std::string> cut_arriving(Bytes input, uint32_t max_batch, std::size_t step) {
    std::vector<std::string> out;
    std::string pending;
    auto cut = [&](uint32_t mode) {
        for (;;) {
            const auto *p = reinterpret_cast<const uint8_t *>(pending.data());
            const uint64_t len = qx_link_batch_end(p, pending.size(), max_batch, mode);
            if (len == 0) return;
            out.push_back(pending.substr(0, len));
            pending.erase(0, len);
        }
    };
    for (std::size_t at = 0; at < input.size(); at += step) {
        pending.append(input.begin() + static_cast<std::ptrdiff_t>(at),
                       input.begin() + static_cast<std::ptrdiff_t>(std::min(input.size(), at + step)));
        cut(QX_LINK_TEXT_MORE);
    }
    cut(QX_LINK_TEXT_END);
    return out;
}

TEST(LinkBatches, CutAtLineEndsAndLongLinesAtTheBatchSize) {
    struct Case {
        std::string_view input;
        uint32_t max;
        std::vector<std::string_view> batches;
    };
    const Case cases[] = {
        {"", 5, {}},
        {"a\nbb\nccc\n", 5, {"a\nbb\n", "ccc\n"}},
        {"abc\nd\nef\n", 6, {"abc\nd\n", "ef\n"}},                  // exactly full
        {"abcdefghij\nxy\n", 4, {"abcd", "efgh", "ij\n", "xy\n"}},  // the rest of a cut line is a line
        {"abcd\nxy\n", 4, {"abcd", "\nxy\n"}},                      // line of batch size plus its line end
        {"ab\ncd", 10, {"ab\ncd"}},                                 // no final line end
        {"a\nb\nc\n", 1, {"a", "\n", "b", "\n", "c", "\n"}},
    };
    for (const Case &c : cases) {
        // Whole, and byte by byte: where the input is cut must not matter.
        for (std::size_t step : {std::size_t{1000}, std::size_t{1}}) {
            const auto got = cut_arriving(bytes(c.input), c.max, step);
            ASSERT_EQ(got.size(), c.batches.size()) << c.input << " max " << c.max << " step " << step;
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_EQ(got[i], c.batches[i]) << c.input;
                EXPECT_LE(got[i].size(), c.max);
            }
        }
    }
}

TEST(LinkBatches, BatchIsSettledAsSoonAsItsLastLineArrivesAndAPauseCutsAtTheLastLine) {
    struct Case {
        std::string_view waiting;
        uint32_t mode;
        uint64_t end;
    };
    const Case cases[] = {
        {"abc\n", QX_LINK_TEXT_MORE, 0},            // the next line might still fit
        {"abc\ndefg\n", QX_LINK_TEXT_MORE, 4},      // it does not: the first line is a batch
        {"defg\nhi\n", QX_LINK_TEXT_MORE, 8},       // exactly full: settled at once
        {"j\nkl", QX_LINK_TEXT_PAUSE, 2},           // a pause: the complete line goes, "kl" stays
        {"kl", QX_LINK_TEXT_PAUSE, 0},              // nothing complete: nothing
        {"kl", QX_LINK_TEXT_END, 2},                // the end: everything
    };
    for (const Case &c : cases)
        EXPECT_EQ(qx_link_batch_end(reinterpret_cast<const uint8_t *>(c.waiting.data()), c.waiting.size(), 8, c.mode),
                  c.end)
            << c.waiting << " mode " << c.mode;
}

// ---- Names and numbers ----

TEST(LinkKeys, ParsesOnlyThirtyTwoHexDigits) {
    const auto good = parse_key(bytes("3C915e07a26df4188b20ce5379e60fb4\n"), nullptr);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(*good, kKey);
    EXPECT_TRUE(parse_key(bytes("3c915e07a26df4188b20ce5379e60fb4"), nullptr).has_value());
    EXPECT_TRUE(parse_key(bytes("3c915e07a26df4188b20ce5379e60fb4\r\n"), nullptr).has_value());
    for (std::string_view bad : {"", "3c915e07a26df4188b20ce5379e60fb", "3c915e07a26df4188b20ce5379e60fb4a",
                                 "3c915e07a26df4188b20ce5379e60fbx", "3c915e07a26df4188b20ce5379e60fb4\n\n",
                                 " 3c915e07a26df4188b20ce5379e60fb4"}) {
        std::string why;
        EXPECT_FALSE(parse_key(bytes(bad), &why).has_value()) << bad;
        EXPECT_FALSE(why.empty());
        EXPECT_EQ(why.find("3c91"), std::string::npos);  // a reason never repeats the text
    }
}

TEST(LinkNumbers, PercentagesAndBurstsInFixedPoint) {
    const std::pair<std::string_view, std::optional<uint32_t>> shares[] = {
        {"10%", 100000}, {"10", 100000}, {"0.5%", 5000}, {"0.0001%", 1}, {"99.9%", 999000},
        {"100%", 1000000}, {"0", 0}, {"100.01", std::nullopt}, {"0.00001", std::nullopt},
        {"-1%", std::nullopt}, {"", std::nullopt}, {"%", std::nullopt}, {"1e2", std::nullopt},
        {"5.%", 50000}, {".5", 5000}, {"1.2.3", std::nullopt},
    };
    for (const auto &[t, ppm] : shares) EXPECT_EQ(parse_percent_ppm(t), ppm) << t;
    EXPECT_EQ(percent_text(100000), "10 %");
    EXPECT_EQ(percent_text(999000), "99.9 %");
    EXPECT_EQ(percent_text(5), "0.0005 %");
    const std::pair<std::string_view, std::optional<uint32_t>> bursts[] = {
        {"1", 1000}, {"5", 5000}, {"2.5", 2500}, {"1000", 1000000}, {"1000.001", std::nullopt},
        {"2.0005", std::nullopt}, {"x", std::nullopt},
    };
    for (const auto &[t, milli] : bursts) EXPECT_EQ(parse_milli(t, 1000000), milli) << t;
}

TEST(LinkCodec, AnotherSampleOrProfileIsRefusedWithItsOwnStatus) {
    Codec sender(Profile::k8k, nmea_sample());
    std::vector<uint8_t> stream, back;
    ASSERT_GT(sender.compress(Bytes(nmea()).first(600), stream), 0);
    ASSERT_EQ(sender.decompress(stream, back), 600);
    EXPECT_EQ(text(back), text(Bytes(nmea()).first(600)));
    std::vector<uint8_t> other_sample = nmea_sample();
    other_sample[1400] ^= 1;
    Codec other(Profile::k8k, other_sample);
    Codec full(Profile::kFull, nmea_sample());
    const int32_t wrong_sample = other.decompress(stream, back);
    const int32_t wrong_profile = full.decompress(stream, back);
    EXPECT_LT(wrong_sample, 0);
    EXPECT_EQ(wrong_profile, QXPK_LITE_EFOREIGN);
    EXPECT_NE(stream_refusal(wrong_sample).find("same sample"), std::string_view::npos);
    EXPECT_NE(stream_refusal(wrong_profile).find("same --profile"), std::string_view::npos);
}

TEST(LinkCodec, TheTrainedTailWithTheWholeFilesCrcActsAsTheWholeSample) {
    // A sample above what the profiles train on: its head only changes the identity.
    std::vector<uint8_t> whole;
    while (whole.size() < 70000 + nmea().size()) whole.insert(whole.end(), nmea().begin(), nmea().end());
    whole.resize(70000);
    const uint64_t keep = trained_bytes(whole.size());
    ASSERT_LT(keep, whole.size());
    const std::vector<uint8_t> tail(whole.end() - static_cast<std::ptrdiff_t>(keep), whole.end());
    const uint32_t crc = qxpk_lite_crc32(0, whole.data(), whole.size());
    std::vector<uint8_t> other_head = whole;
    other_head[10] ^= 1;
    for (const Profile p : {Profile::k8k, Profile::k16k, Profile::kFull}) {
        Codec from_whole(p, whole), from_tail(p, tail, crc);
        Codec tail_alone(p, tail), other(p, other_head);
        EXPECT_EQ(from_tail.sample_crc(), crc);
        std::vector<uint8_t> a, b, back;
        ASSERT_GT(from_whole.compress(Bytes(nmea()).first(900), a), 0);
        ASSERT_GT(from_tail.compress(Bytes(nmea()).first(900), b), 0);
        EXPECT_EQ(a, b);
        EXPECT_EQ(from_tail.decompress(a, back), 900);
        // The tail with its own CRC, or a file that differs before the tail, is another sample.
        EXPECT_LT(tail_alone.decompress(a, back), 0);
        EXPECT_LT(other.decompress(a, back), 0);
    }
}

// ---- Sending and receiving ----

struct Link {
    Wire wire = Wire::kCompact;
    uint32_t frame = 32;
    uint32_t tag = 4;
    uint32_t repair = 4;
    uint32_t group = 40;      // compact: source frames per group
    uint16_t sid = 0;
    uint32_t first_seq = 0;
    uint64_t session = 1;
    uint32_t batch = 600;
};

struct Frame {
    uint32_t unit;       // pieces: the batch's number; compact: the group (from the header)
    bool repair;         // a repair frame
    std::vector<uint8_t> bytes;
};

// Compact header fields the tests pick frames by (docs/formats.md): kind and the group's low bits.
uint32_t kind_of(const std::vector<uint8_t> &f) { return f[0] >> 6; }

// Sends input over a link; batch_units (when given) gets each batch's unit.
std::vector<Frame> send(Codec &codec, Bytes input, const Link &l, const Key &key = kKey,
                        std::vector<uint32_t> *batch_units = nullptr) {
    qx_link_tx_config cfg{};
    cfg.wire = wire_code(l.wire);
    cfg.frame = l.frame;
    cfg.tag_len = l.tag;
    cfg.stream_id = l.sid;
    cfg.group_frames = l.group;
    cfg.repair = l.repair;
    cfg.session = l.session;
    cfg.first_seq = l.first_seq;
    int32_t why = 0;
    auto tx = Sender::make(key, cfg, &why);
    EXPECT_NE(tx, nullptr) << why;
    std::vector<Frame> frames;
    if (!tx) return frames;
    uint32_t batch_no = l.first_seq, group = 0;
    auto on_frame = [&](Bytes f) {
        Frame fr{batch_no, false, {f.begin(), f.end()}};
        if (l.wire == Wire::kCompact) {
            fr.repair = kind_of(fr.bytes) == 2;
            if (!fr.repair) group = static_cast<uint32_t>((fr.bytes[1] | (fr.bytes[0] & 1u) << 8));
            fr.unit = group;
        } else {
            fr.repair = false;
        }
        EXPECT_LE(f.size(), l.frame);
        frames.push_back(std::move(fr));
    };
    std::vector<uint8_t> stream;
    for (const std::string &b : cut_all(input, l.batch)) {
        EXPECT_GT(codec.compress(bytes(b), stream), 0);
        EXPECT_GT(tx->batch(stream, on_frame), 0);
        if (batch_units != nullptr) batch_units->push_back(l.wire == Wire::kCompact ? group : batch_no);
        ++batch_no;
    }
    EXPECT_EQ(tx->end(on_frame), 0);
    return frames;
}

struct Decoded {
    std::string out;
    std::vector<qx_link_loss> lost;
    std::vector<std::pair<uint16_t, uint32_t>> order;  // (stream, batch) of written batches
    qx_link_rx_stats stats{};
};

qx_link_rx_config rx_config(const Link &l) {
    qx_link_rx_config c{};
    c.wire = wire_code(l.wire);
    c.tag_len = l.tag;
    c.max_frame = QX_LINK_MAX_FRAME;
    c.window = l.wire == Wire::kCompact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW;
    c.max_streams = QX_LINK_DEFAULT_MAX_STREAMS;
    c.slots = qx_link_rx_default_slots(c.wire, c.window) * 2;
    c.held = QX_LINK_DEFAULT_HELD;
    c.streams = QX_LINK_STREAMS_ALL;
    return c;
}

Decoded receive(Codec &codec, const std::vector<std::vector<uint8_t>> &frames, const qx_link_rx_config &cfg,
                const Key &key = kKey) {
    Decoded d;
    std::vector<uint8_t> plain;
    auto rx = Receiver::make(
        key, cfg,
        [&](const qx_link_batch &b) {
            EXPECT_GT(codec.decompress(Bytes(b.stream, b.len), plain), 0);
            d.out.append(plain.begin(), plain.end());
            d.order.emplace_back(b.stream_id, b.seq);
        },
        [&](const qx_link_loss &l) { d.lost.push_back(l); });
    EXPECT_NE(rx, nullptr);
    if (!rx) return d;
    for (const auto &f : frames) rx->add(f);
    rx->finish();
    d.stats = rx->stats();
    return d;
}

std::vector<std::vector<uint8_t>> only_bytes(const std::vector<Frame> &frames) {
    std::vector<std::vector<uint8_t>> out;
    for (const Frame &f : frames) out.push_back(f.bytes);
    return out;
}

uint64_t authentic(const qx_link_rx_stats &s) {
    return s.frames[QX_LINK_F_ACCEPTED] + s.frames[QX_LINK_F_DUPLICATE] + s.frames[QX_LINK_F_LATE] +
           s.frames[QX_LINK_F_REPLAYED] + s.frames[QX_LINK_F_CONFLICTING] + s.frames[QX_LINK_F_SURPLUS];
}

TEST(LinkPieces, MatchTheGateFrameForFrame) {
    Codec codec(Profile::k8k, nmea_sample());
    const std::vector<uint8_t> sample = nmea_sample();
    const uint16_t sid = 0x0102;
    for (uint32_t repair : {0u, 4u, 9u}) {
        Link l;
        l.wire = Wire::kPieces;
        l.repair = repair;
        l.sid = sid;
        l.first_seq = 65534;  // numbers wrap
        const auto frames = send(codec, nmea(), l);
        ASSERT_FALSE(frames.empty());
        uint16_t seq = 65534;
        std::size_t at = 0;
        for (const std::string &b : cut_all(nmea(), 600)) {
            std::vector<uint8_t> slots(CVN_SEATRAC32_MAX_PIECES * CVN_SEATRAC32_FRAME);
            std::vector<uint8_t> lens(CVN_SEATRAC32_MAX_PIECES);
            uint32_t k = 0, total = 0;
            ASSERT_GT(cvn_seatrac32_encode_batch(kKey.data(), sid, seq, sample.data(), sample.size(),
                                                 reinterpret_cast<const uint8_t *>(b.data()), b.size(), repair,
                                                 slots.data(), lens.data(), CVN_SEATRAC32_MAX_PIECES, &k, &total),
                      0);
            for (uint32_t i = 0; i < total; ++i, ++at) {
                ASSERT_LT(at, frames.size());
                const std::vector<uint8_t> gate(slots.begin() + i * CVN_SEATRAC32_FRAME,
                                                slots.begin() + i * CVN_SEATRAC32_FRAME + lens[i]);
                EXPECT_EQ(frames[at].bytes, gate) << "seq " << seq << " piece " << i;
            }
            ++seq;
        }
        EXPECT_EQ(at, frames.size());
    }
}

TEST(LinkReceiver, RoundTripsInEveryProfileFrameTagAndWire) {
    struct Case {
        Wire wire;
        Profile profile;
        uint32_t frame, tag, batch;
        uint16_t sid;
    };
    const Case cases[] = {
        {Wire::kPieces, Profile::k8k, 32, 4, 600, 0},    {Wire::kPieces, Profile::k16k, 64, 8, 1000, 3},
        {Wire::kPieces, Profile::kFull, 255, 4, 4000, 0}, {Wire::kPieces, Profile::k8k, 14, 4, 200, 0},
        {Wire::kCompact, Profile::k8k, 32, 4, 600, 0},   {Wire::kCompact, Profile::k16k, 64, 8, 1500, 3},
        {Wire::kCompact, Profile::kFull, 255, 4, 4000, 0}, {Wire::kCompact, Profile::k8k, 26, 4, 300, 0},
        {Wire::kCompact, Profile::kFull, 36, 8, 300, 9},
    };
    for (const Case &c : cases) {
        Codec codec(c.profile, nmea_sample());
        Link l;
        l.wire = c.wire;
        l.frame = c.frame;
        l.tag = c.tag;
        l.batch = c.batch;
        l.sid = c.sid;
        l.group = 200;
        const auto frames = send(codec, nmea(), l);
        const Decoded d = receive(codec, only_bytes(frames), rx_config(l));
        EXPECT_EQ(d.out, text(nmea())) << wire_name(c.wire) << " " << profile_name(c.profile) << " frame " << c.frame;
        EXPECT_TRUE(d.lost.empty());
        EXPECT_EQ(authentic(d.stats), frames.size());
        EXPECT_EQ(d.stats.frames[QX_LINK_F_FORGED] + d.stats.frames[QX_LINK_F_MALFORMED], 0u);
    }
}

TEST(LinkReceiver, WithoutRepairACleanLinkLosesNothing) {
    // No repair frame tells the receiver a group's size: the unused positions after a group's
    // last batch are no loss.
    for (uint32_t group : {1u, 7u, 255u}) {
        Codec codec(Profile::k8k, nmea_sample());
        Link l;
        l.repair = 0;
        l.group = group;
        l.batch = group == 1 ? 14 : 150;
        const Decoded d = receive(codec, only_bytes(send(codec, nmea(), l)), rx_config(l));
        EXPECT_EQ(d.out, text(nmea())) << "group " << group;
        EXPECT_TRUE(d.lost.empty()) << "group " << group << ": " << d.lost.size() << " losses, first group "
                                    << (d.lost.empty() ? 0 : d.lost[0].group);
        EXPECT_EQ(d.stats.batches_lost, 0u);
    }
}

// Drops `drop` frames of one unit (pieces: a batch; compact: a group), chosen at random.
std::vector<std::vector<uint8_t>> drop_from(const std::vector<Frame> &frames, uint32_t unit, uint32_t drop,
                                            std::mt19937 &rng, bool sources_only) {
    std::vector<std::size_t> of_unit;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].unit == unit && !(sources_only && frames[i].repair) &&
            !(frames[i].bytes.size() > 2 && kind_of(frames[i].bytes) == 3))
            of_unit.push_back(i);
    std::shuffle(of_unit.begin(), of_unit.end(), rng);
    std::set<std::size_t> gone(of_unit.begin(),
                               of_unit.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(drop, of_unit.size())));
    std::vector<std::vector<uint8_t>> kept;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (gone.count(i) == 0) kept.push_back(frames[i].bytes);
    return kept;
}

// True when out is the batches in order, each of them present but those of unit `victim`, which
// may each be missing.
bool batches_but(const std::string &out, const std::vector<std::string> &batches, const std::vector<uint32_t> &units,
                 uint32_t victim) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        if (out.compare(at, batches[i].size(), batches[i]) == 0)
            at += batches[i].size();
        else if (units[i] != victim)
            return false;
    }
    return at == out.size();
}

TEST(LinkReceiver, AnyRepairCountOfFramesLostStillExactOneMoreLosesOnlyThatUnit) {
    for (const Wire wire : {Wire::kPieces, Wire::kCompact}) {
        Codec codec(Profile::k8k, nmea_sample());
        Link l;
        l.wire = wire;
        l.repair = 3;
        l.group = 12;
        l.batch = wire == Wire::kPieces ? 600 : 200;
        std::vector<uint32_t> units;
        const auto frames = send(codec, nmea(), l, kKey, &units);
        const auto batches = cut_all(nmea(), l.batch);
        // (Compact: the last group may hold too few source frames to lose more than its repair.)
        const uint32_t count = wire == Wire::kCompact ? units.back() : frames.back().unit + 1;
        ASSERT_GE(count, 3u);
        std::mt19937 rng(7);
        for (int trial = 0; trial < 12; ++trial) {
            const uint32_t victim = static_cast<uint32_t>(trial) % count;
            // Within repair: exact.
            Decoded d = receive(codec, drop_from(frames, victim, 3, rng, false), rx_config(l));
            EXPECT_EQ(d.out, text(nmea())) << wire_name(wire) << " unit " << victim;
            EXPECT_TRUE(d.lost.empty());
            // One source frame more: only batches of that unit are lost, the rest is exact and in
            // order.
            d = receive(codec, drop_from(frames, victim, 4, rng, true), rx_config(l));
            ASSERT_FALSE(d.lost.empty()) << wire_name(wire) << " unit " << victim;
            for (const qx_link_loss &loss : d.lost) {
                EXPECT_EQ(loss.reason, QX_LINK_LOST_INCOMPLETE);
                if (wire == Wire::kPieces) {
                    EXPECT_EQ(loss.first_seq, victim);
                    EXPECT_EQ(loss.held + 1, loss.needed);
                } else {
                    EXPECT_EQ(loss.group, victim);
                }
            }
            EXPECT_LT(d.out.size(), nmea().size());
            EXPECT_TRUE(batches_but(d.out, batches, units, victim)) << wire_name(wire) << " unit " << victim;
        }
    }
}

TEST(LinkReceiver, ReorderedDuplicatedAndForgedFramesOfTwoStreams) {
    for (const Wire wire : {Wire::kPieces, Wire::kCompact}) {
        Codec codec(Profile::k8k, nmea_sample());
        Link a;
        a.wire = wire;
        a.sid = 1;
        a.batch = 300;
        a.group = 20;
        Link b = a;
        b.sid = 2;
        b.batch = 500;
        b.first_seq = 100;
        const auto fa = send(codec, nmea(), a);
        const auto fb = send(codec, Bytes(nmea()).first(2000), b);
        std::vector<std::vector<uint8_t>> mixed = only_bytes(fa);
        for (const Frame &f : fb) mixed.push_back(f.bytes);
        // Shuffle within spans of 20 frames (each frame moves by at most about one group or two
        // batches), duplicate every seventh frame, forge a copy of every eleventh with one
        // payload byte changed.
        std::mt19937 rng(11);
        for (std::size_t i = 0; i + 20 < mixed.size(); i += 10)
            std::shuffle(mixed.begin() + static_cast<std::ptrdiff_t>(i),
                         mixed.begin() + static_cast<std::ptrdiff_t>(i + 20), rng);
        // Compact frames of a group need their session frame first: keep each stream's first
        // frame (its first session frame) at the front.
        if (wire == Wire::kCompact) {
            for (const auto *first : {&fa[0].bytes, &fb[0].bytes}) {
                mixed.erase(std::find(mixed.begin(), mixed.end(), *first));
                mixed.insert(mixed.begin(), *first);
            }
        }
        std::vector<std::vector<uint8_t>> sent;
        uint64_t forged = 0, dups = 0;
        for (std::size_t i = 0; i < mixed.size(); ++i) {
            if (i % 11 == 5) {
                auto bad = mixed[i];
                bad[bad.size() - 6] ^= 0x40;
                sent.push_back(bad);
                ++forged;
            }
            sent.push_back(mixed[i]);
            if (i % 7 == 0) {
                sent.push_back(mixed[i]);
                ++dups;
            }
        }
        for (uint16_t only : {uint16_t{1}, uint16_t{2}}) {
            qx_link_rx_config c = rx_config(a);
            c.streams = only;
            const Decoded d = receive(codec, sent, c);
            EXPECT_EQ(d.out, only == 1 ? text(nmea()) : text(Bytes(nmea()).first(2000))) << wire_name(wire);
            EXPECT_TRUE(d.lost.empty()) << wire_name(wire);
            EXPECT_GT(d.stats.frames[QX_LINK_F_OTHER_STREAM], 0u);
        }
        // The first stream authenticated (that of the first frame, which is genuine), the other
        // counted.
        uint16_t first_id = 0;
        ASSERT_EQ(qx_link_frame_stream(wire_code(wire), sent[0].data(), sent[0].size(), &first_id), 1);
        qx_link_rx_config first = rx_config(a);
        first.streams = QX_LINK_STREAMS_FIRST;
        const Decoded one = receive(codec, sent, first);
        EXPECT_EQ(one.out, first_id == 1 ? text(nmea()) : text(Bytes(nmea()).first(2000))) << wire_name(wire);
        EXPECT_GT(one.stats.frames[QX_LINK_F_OTHER_STREAM], 0u);

        const Decoded all = receive(codec, sent, rx_config(a));
        EXPECT_TRUE(all.lost.empty()) << wire_name(wire);
        EXPECT_EQ(all.stats.frames[QX_LINK_F_FORGED], forged) << wire_name(wire);
        EXPECT_GE(all.stats.frames[QX_LINK_F_DUPLICATE] + all.stats.frames[QX_LINK_F_LATE], dups);
        EXPECT_EQ(authentic(all.stats), fa.size() + fb.size() + dups) << wire_name(wire);
        // Each stream's batches are written in order.
        uint32_t next1 = 0, next2 = 100;
        for (auto [sid, seq] : all.order) EXPECT_EQ(seq, sid == 1 ? next1++ : next2++);
        EXPECT_EQ(next1, cut_all(nmea(), 300).size());
        EXPECT_EQ(next2 - 100, cut_all(Bytes(nmea()).first(2000), 500).size());
    }
}

TEST(LinkReceiver, WrongKeyOrTagLengthRefusesEverythingAndWritesNothing) {
    for (const Wire wire : {Wire::kPieces, Wire::kCompact}) {
        Codec codec(Profile::k8k, nmea_sample());
        Link l;
        l.wire = wire;
        const auto frames = send(codec, nmea(), l);
        Key other = kKey;
        other[15] ^= 1;
        Decoded d = receive(codec, only_bytes(frames), rx_config(l), other);
        EXPECT_EQ(d.out, "");
        EXPECT_EQ(d.stats.frames[QX_LINK_F_ACCEPTED], 0u);
        EXPECT_EQ(authentic(d.stats), 0u);
        EXPECT_GT(d.stats.frames[QX_LINK_F_FORGED], 0u);
        EXPECT_TRUE(d.lost.empty());
        Link eight = l;
        eight.tag = 8;
        d = receive(codec, only_bytes(frames), rx_config(eight));
        EXPECT_EQ(d.out, "");
        EXPECT_EQ(d.stats.frames[QX_LINK_F_ACCEPTED], 0u);
    }
}

TEST(LinkReceiver, SenderRestartDeliversBothRunsAndOldSessionFramesAreReplays) {
    Codec codec(Profile::k8k, nmea_sample());
    Link run1;
    run1.session = 1000;
    run1.batch = 500;
    Link run2 = run1;
    run2.session = 2000;
    const Bytes first = Bytes(nmea()).first(2500), second = Bytes(nmea()).subspan(2500);
    const auto f1 = only_bytes(send(codec, first, run1));
    const auto f2 = only_bytes(send(codec, second, run2));
    std::vector<std::vector<uint8_t>> both = f1;
    both.insert(both.end(), f2.begin(), f2.end());
    Decoded d = receive(codec, both, rx_config(run1));
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_TRUE(d.lost.empty());
    // The first run's frames again after the second's: replays, never written.
    both.insert(both.end(), f1.begin(), f1.end());
    d = receive(codec, both, rx_config(run1));
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_EQ(d.stats.frames[QX_LINK_F_REPLAYED], f1.size());
}

TEST(LinkReceiver, LosingTheSessionsFirstSessionFrameLosesNoBatch) {
    // The session frame is no symbol of its group: without it every source frame still
    // arrives, and the later session frames of the group name the session. Frames that came
    // before the receiver learnt the session must not be lost for it.
    Codec codec(Profile::k8k, nmea_sample());
    Link l;
    l.batch = 1000;
    l.group = 200;
    l.repair = 0;  // no source frame is lost: no repair is needed
    const auto frames = send(codec, nmea(), l);
    ASSERT_EQ(kind_of(frames[0].bytes), 3u);
    std::vector<std::vector<uint8_t>> kept = only_bytes(frames);
    kept.erase(kept.begin());
    const Decoded d = receive(codec, kept, rx_config(l));
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_TRUE(d.lost.empty());
}

TEST(LinkReceiver, WindowGivesUpEarlyAndLateFramesAreNotWritten) {
    // Pieces: the window counts batches.
    Codec codec(Profile::k8k, nmea_sample());
    Link l;
    l.wire = Wire::kPieces;
    l.repair = 0;
    l.batch = 150;  // about 30 batches
    const auto frames = send(codec, nmea(), l);
    // The first frame of batch 0 comes after everything else.
    std::vector<std::vector<uint8_t>> late_first;
    for (std::size_t i = 1; i < frames.size(); ++i) late_first.push_back(frames[i].bytes);
    late_first.push_back(frames[0].bytes);

    qx_link_rx_config wide = rx_config(l);
    wide.window = 1024;
    wide.slots = 1100;
    wide.max_frame = 32;
    EXPECT_EQ(receive(codec, late_first, wide).out, text(nmea()));  // still in the window: exact

    qx_link_rx_config narrow = rx_config(l);
    narrow.window = 4;
    std::vector<uint32_t> lost_seqs;
    auto rx = Receiver::make(kKey, narrow, [](const qx_link_batch &) {},
                             [&](const qx_link_loss &loss) { lost_seqs.push_back(loss.first_seq); });
    ASSERT_NE(rx, nullptr);
    std::size_t at = 0;
    for (; at < late_first.size() && frames[at + 1].unit < 4; ++at) rx->add(late_first[at]);
    EXPECT_TRUE(lost_seqs.empty());
    rx->add(late_first[at]);  // first frame of batch 4: batch 0 is given up now
    ASSERT_EQ(lost_seqs.size(), 1u);
    EXPECT_EQ(lost_seqs[0], 0u);

    const Decoded d = receive(codec, late_first, narrow);
    ASSERT_EQ(d.lost.size(), 1u);
    EXPECT_EQ(d.lost[0].first_seq, 0u);
    EXPECT_EQ(d.stats.frames[QX_LINK_F_LATE], 1u);  // the held-back frame
    EXPECT_EQ(d.stats.batches_lost, 1u);
    EXPECT_EQ(d.stats.batches + 1, frames.back().unit + 1u);
}

TEST(LinkReceiver, CompactWindowCountsGroups) {
    Codec codec(Profile::k8k, nmea_sample());
    Link l;
    l.repair = 1;
    l.group = 10;
    l.batch = 200;
    const auto frames = send(codec, nmea(), l);
    ASSERT_GE(frames.back().unit, 5u);
    // Two source frames of group 1 go missing; one of them arrives after the frames of group
    // 1 + window: too late, the group's lost batches are reported once.
    std::vector<std::size_t> g1;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].unit == 1 && !frames[i].repair && kind_of(frames[i].bytes) != 3) g1.push_back(i);
    ASSERT_GE(g1.size(), 2u);
    for (const uint32_t window : {2u, 8u}) {
        std::vector<std::vector<uint8_t>> sent;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i == g1[0] || i == g1[1]) continue;
            sent.push_back(frames[i].bytes);
            if (frames[i].unit == 4 && (i + 1 == frames.size() || frames[i + 1].unit != 4))
                sent.push_back(frames[g1[0]].bytes);  // after group 4
        }
        qx_link_rx_config c = rx_config(l);
        c.window = window;
        c.slots = qx_link_rx_default_slots(QX_LINK_WIRE_COMPACT, window);
        const Decoded d = receive(codec, sent, c);
        if (window == 8) {
            EXPECT_EQ(d.out, text(nmea()));  // in time: group 1 rebuilt with its repair frame
            EXPECT_TRUE(d.lost.empty());
        } else {
            ASSERT_FALSE(d.lost.empty());
            EXPECT_EQ(d.lost[0].group, 1u);
            EXPECT_GE(d.stats.frames[QX_LINK_F_LATE], 1u);
        }
    }
}

TEST(LinkReceiver, MissingBatchNumbersAreCountedAsOneRange) {
    Codec codec(Profile::k8k, nmea_sample());
    Link l;
    l.wire = Wire::kPieces;
    l.batch = 300;
    const auto frames = send(codec, nmea(), l);
    std::vector<std::vector<uint8_t>> kept;
    for (const Frame &f : frames)
        if (f.unit < 2 || f.unit > 5) kept.push_back(f.bytes);
    const Decoded d = receive(codec, kept, rx_config(l));
    ASSERT_EQ(d.lost.size(), 1u);
    EXPECT_EQ(d.lost[0].reason, QX_LINK_LOST_MISSING);
    EXPECT_EQ(d.lost[0].first_seq, 2u);
    EXPECT_EQ(d.lost[0].last_seq, 5u);
    EXPECT_EQ(d.stats.batches_lost, 4u);
}

TEST(LinkReceiver, PiecesStartMovesBackUntilTheFirstBatchIsWrittenUnlessItIsKnown) {
    Codec codec(Profile::k8k, nmea_sample());
    Link l;
    l.wire = Wire::kPieces;
    l.first_seq = 5;
    const auto frames = send(codec, nmea(), l);
    // One frame of batch 7 first, then everything in order: the start moves back to 5.
    std::vector<std::vector<uint8_t>> sent;
    for (const Frame &f : frames)
        if (f.unit == 7) {
            sent.push_back(f.bytes);
            break;
        }
    for (const Frame &f : frames) sent.push_back(f.bytes);
    Decoded d = receive(codec, sent, rx_config(l));
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_EQ(d.stats.frames[QX_LINK_F_DUPLICATE], 1u);
    for (bool known : {false, true}) {
        qx_link_rx_config c = rx_config(l);
        c.has_first_seq = known ? 1 : 0;
        c.first_seq = 5;
        std::size_t written = 0;
        auto rx = Receiver::make(kKey, c, [&](const qx_link_batch &b) { written += b.seq == 5; }, {});
        ASSERT_NE(rx, nullptr);
        for (std::size_t i = 0; i < frames.size() && frames[i].unit == 5; ++i) rx->add(frames[i].bytes);
        // Unknown start: an earlier batch could still come, so batch 5 waits.
        EXPECT_EQ(written, known ? 1u : 0u);
        rx->finish();
        EXPECT_EQ(written, 1u);
    }
    // With the start known to be 6, frames of batch 5 are late.
    qx_link_rx_config c = rx_config(l);
    c.has_first_seq = 1;
    c.first_seq = 6;
    d = receive(codec, only_bytes(frames), c);
    EXPECT_EQ(d.out, text(nmea()).substr(cut_all(nmea(), 600)[0].size()));
    EXPECT_GT(d.stats.frames[QX_LINK_F_LATE], 0u);
}

TEST(LinkReceiver, MalformedFramesAreCountedNotFatal) {
    for (const Wire wire : {Wire::kPieces, Wire::kCompact}) {
        Codec codec(Profile::k8k, nmea_sample());
        Link l;
        l.wire = wire;
        const auto frames = send(codec, nmea(), l);
        std::vector<std::vector<uint8_t>> sent;
        for (const Frame &f : frames) {
            sent.push_back(f.bytes);
            sent.push_back(std::vector<uint8_t>(f.bytes.begin(), f.bytes.begin() + 2));  // cut inside the header
        }
        sent.push_back({});
        const Decoded d = receive(codec, sent, rx_config(l));
        EXPECT_EQ(d.out, text(nmea())) << wire_name(wire);
        EXPECT_EQ(d.stats.frames[QX_LINK_F_MALFORMED], frames.size() + 1) << wire_name(wire);
        uint64_t counted = 0;
        for (const uint64_t c : d.stats.frames) counted += c;
        EXPECT_EQ(counted, sent.size());
    }
}

}  // namespace
