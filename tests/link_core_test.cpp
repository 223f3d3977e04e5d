// The link format library: batch cutting, frame files, the batch encoder against the packetizer
// gate, and the reassembler under loss, reordering, duplicates, forgeries and mismatched ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cvn_gates.h"
#include "link_core.h"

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

struct Frame {
    uint16_t seq;
    std::vector<uint8_t> bytes;
};

std::vector<Frame> encode_text(Codec &codec, Bytes input, const EncodeOptions &o, std::size_t batch,
                               uint16_t first_seq = 0, const Key &key = kKey) {
    BatchEncoder enc(codec, key, o);
    BatchCutter cut(batch);
    std::vector<Frame> frames;
    uint16_t seq = first_seq;
    auto emit = [&](Bytes b) {
        const int32_t n = enc.encode(b, seq, [&](Bytes f) { frames.push_back({seq, {f.begin(), f.end()}}); });
        EXPECT_GT(n, 0);
        ++seq;
    };
    cut.push(input, emit);
    cut.finish(emit);
    return frames;
}

struct Decoded {
    std::string out;
    std::vector<LostBatches> lost;
    std::vector<std::pair<uint16_t, uint16_t>> order;  // (stream, seq) of written batches
    DecodeStats stats;
};

Decoded decode_frames(Codec &codec, const std::vector<std::vector<uint8_t>> &frames,
                      DecodeOptions o = {}, const Key &key = kKey) {
    Decoded d;
    Reassembler r(codec, key, o,
                  [&](const BatchOut &b) {
                      d.out.append(b.data.begin(), b.data.end());
                      d.order.emplace_back(b.stream_id, b.seq);
                  },
                  [&](const LostBatches &l) { d.lost.push_back(l); });
    for (const auto &f : frames) r.add_frame(f);
    r.finish();
    d.stats = r.stats();
    return d;
}

std::vector<std::vector<uint8_t>> only_bytes(const std::vector<Frame> &frames) {
    std::vector<std::vector<uint8_t>> out;
    for (const Frame &f : frames) out.push_back(f.bytes);
    return out;
}

// ---- Batches ----

struct CutCase {
    std::string_view input;
    std::size_t max;
    std::vector<std::string_view> batches;
};

TEST(LinkBatches, CutAtLineEndsAndLongLinesAtTheBatchSize) {
    const CutCase cases[] = {
        {"", 5, {}},
        {"a\nbb\nccc\n", 5, {"a\nbb\n", "ccc\n"}},
        {"abc\nd\nef\n", 6, {"abc\nd\n", "ef\n"}},      // exactly full
        {"abcdefghij\nxy\n", 4, {"abcd", "efgh", "ij\n", "xy\n"}},  // the rest of a cut line is a line
        {"abcd\nxy\n", 4, {"abcd", "\nxy\n"}},           // line of batch size plus its line end
        {"ab\ncd", 10, {"ab\ncd"}},                        // no final line end
        {"a\nb\nc\n", 1, {"a", "\n", "b", "\n", "c", "\n"}},
    };
    for (const CutCase &c : cases) {
        // Whole, and byte by byte: where the input is cut must not matter.
        for (bool bytewise : {false, true}) {
            BatchCutter cut(c.max);
            std::vector<std::string> got;
            auto emit = [&](Bytes b) {
                EXPECT_LE(b.size(), c.max);
                got.push_back(text(b));
            };
            const auto in = bytes(c.input);
            if (bytewise)
                for (uint8_t ch : in) cut.push(Bytes(&ch, 1), emit);
            else
                cut.push(in, emit);
            cut.finish(emit);
            ASSERT_EQ(got.size(), c.batches.size()) << c.input << " max " << c.max;
            for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.batches[i]) << c.input;
        }
    }
}

TEST(LinkBatches, BatchLeavesAsSoonAsItsLastLineArrives) {
    BatchCutter cut(8);
    std::vector<std::string> got;
    auto emit = [&](Bytes b) { got.push_back(text(b)); };
    cut.push(bytes("abc\n"), emit);
    EXPECT_TRUE(got.empty());
    cut.push(bytes("defg\n"), emit);  // does not fit: the first line is a batch now
    ASSERT_EQ(got.size(), 1u);
    cut.push(bytes("hi\n"), emit);    // exactly full: leaves at once
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "defg\nhi\n");
    cut.push(bytes("j\nkl"), emit);    // the source pauses: the complete line leaves, "kl" stays
    cut.end_batch(emit);
    cut.end_batch(emit);               // nothing complete: nothing
    cut.finish(emit);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[2], "j\n");
    EXPECT_EQ(got[3], "kl");
}

// ---- Frame files ----

TEST(LinkFrames, BothFormatsReadBackWhatWasWritten) {
    const std::vector<std::vector<uint8_t>> frames = {{0x00}, {0xa1, 0xff, 0x10}, std::vector<uint8_t>(255, 0x5a)};
    for (FrameFormat fmt : {FrameFormat::kHex, FrameFormat::kBin}) {
        std::string file;
        for (const auto &f : frames) append_frame(fmt, f, file);
        if (fmt == FrameFormat::kHex) {
            EXPECT_EQ(file.substr(0, 11), "00\na1ff10\n5");
        }
        // Fed in pieces of every size from 1 to 7 bytes.
        for (std::size_t step = 1; step <= 7; ++step) {
            std::vector<std::vector<uint8_t>> got;
            int bad = 0;
            FrameReader reader(fmt, kMaxFrame, [&](Bytes f) { got.emplace_back(f.begin(), f.end()); },
                               [&](Malformed) { ++bad; });
            const auto *p = reinterpret_cast<const uint8_t *>(file.data());
            for (std::size_t i = 0; i < file.size(); i += step)
                reader.push(Bytes(p + i, std::min(step, file.size() - i)));
            reader.finish();
            EXPECT_EQ(got, frames) << "step " << step;
            EXPECT_EQ(bad, 0);
        }
    }
}

struct ReadCase {
    FrameFormat fmt;
    std::string input;
    std::size_t max;
    std::vector<std::string> frames;       // as lower-case hex
    std::vector<Malformed> refused;
};

std::string hex(Bytes b) {
    std::string s;
    append_frame(FrameFormat::kHex, b, s);
    s.pop_back();
    return s;
}

TEST(LinkFrames, RefusesMalformedRecordsAndKeepsReading) {
    using M = Malformed;
    const ReadCase cases[] = {
        {FrameFormat::kHex, "0a1\nab\n", 255, {"ab"}, {M::kOddLength}},
        {FrameFormat::kHex, "0g\n\nAB\r\n", 255, {"ab"}, {M::kNotHex}},  // empty line skipped
        {FrameFormat::kHex, "ab cd\nab\rcd\n", 255, {}, {M::kNotHex, M::kNotHex}},
        {FrameFormat::kHex, "aabbcc\naabb\n", 2, {"aabb"}, {M::kTooLong}},
        {FrameFormat::kHex, std::string("\x00\xff\x01\n", 4) + "01", 255, {"01"}, {M::kNotHex}},
        {FrameFormat::kHex, "abc", 255, {}, {M::kOddLength}},  // last line without a line end
        {FrameFormat::kBin, std::string("\x00\x01\x7f", 3), 255, {"7f"}, {M::kZeroLength}},
        {FrameFormat::kBin, std::string("\x03\x01\x02\x03\x01\x09", 6), 2, {"09"}, {M::kTooLong}},
        {FrameFormat::kBin, std::string("\x01\x09\x05\x01", 4), 255, {"09"}, {M::kTruncated}},
    };
    for (const ReadCase &c : cases) {
        std::vector<std::string> got;
        std::vector<Malformed> bad;
        FrameReader reader(c.fmt, c.max, [&](Bytes f) { got.push_back(hex(f)); },
                           [&](Malformed m) { bad.push_back(m); });
        reader.push(bytes(c.input));
        reader.finish();
        EXPECT_EQ(got, c.frames) << c.input;
        EXPECT_EQ(bad, c.refused) << c.input;
    }
}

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

// ---- Encoding ----

TEST(LinkEncoder, MatchesThePacketizerGateFrameForFrame) {
    Codec codec(Profile::k8k, nmea_sample());
    const std::vector<uint8_t> sample = nmea_sample();
    const uint16_t sid = 0x0102;
    for (uint32_t repair : {0u, 4u, 9u}) {
        EncodeOptions o;
        o.repair = repair;
        o.stream_id = sid;
        const auto frames = encode_text(codec, nmea(), o, 600, 65534);  // sequence wraps
        ASSERT_FALSE(frames.empty());
        BatchCutter cut(600);
        uint16_t seq = 65534;
        std::size_t at = 0;
        auto check = [&](Bytes b) {
            std::vector<uint8_t> slots(CVN_SEATRAC32_MAX_PIECES * CVN_SEATRAC32_FRAME);
            std::vector<uint8_t> lens(CVN_SEATRAC32_MAX_PIECES);
            uint32_t k = 0, total = 0;
            ASSERT_GT(cvn_seatrac32_encode_batch(kKey.data(), sid, seq, sample.data(), sample.size(),
                                                 b.data(), b.size(), repair, slots.data(), lens.data(),
                                                 CVN_SEATRAC32_MAX_PIECES, &k, &total),
                      0);
            for (uint32_t i = 0; i < total; ++i, ++at) {
                ASSERT_LT(at, frames.size());
                EXPECT_EQ(frames[at].seq, seq);
                const std::vector<uint8_t> gate(slots.begin() + i * CVN_SEATRAC32_FRAME,
                                                slots.begin() + i * CVN_SEATRAC32_FRAME + lens[i]);
                EXPECT_EQ(frames[at].bytes, gate) << "seq " << seq << " piece " << i;
            }
            ++seq;
        };
        cut.push(nmea(), check);
        cut.finish(check);
        EXPECT_EQ(at, frames.size());
    }
}

TEST(LinkEncoder, OptionLimits) {
    EncodeOptions o;
    EXPECT_EQ(check_encode_options(o, 600), "");
    o.frame = 13;  // 9 + 4: no room for a payload byte
    EXPECT_NE(check_encode_options(o, 600), "");
    o.frame = 14;
    EXPECT_EQ(check_encode_options(o, 200), "");   // 209 bytes at most in 209 pieces + 4
    EXPECT_NE(check_encode_options(o, 250), "");   // 259 + 4 pieces
    o = {};
    o.tag_len = 8;
    o.frame = 18;
    EXPECT_NE(check_encode_options(o, 600), "");
    o = {};
    o.frame = 256;
    EXPECT_NE(check_encode_options(o, 600), "");
    o = {};
    o.repair = 230;   // 609 bytes in 19-byte payloads: 33 + 230 > 255
    EXPECT_NE(check_encode_options(o, 600), "");
    o.repair = 222;
    EXPECT_EQ(check_encode_options(o, 600), "");
    o = {};
    EXPECT_NE(check_encode_options(o, 0), "");
    EXPECT_NE(check_encode_options(o, 65536), "");
}

// ---- Reassembly ----

TEST(LinkReassembler, RoundTripsInEveryProfileFrameAndTag) {
    struct Case {
        Profile profile;
        uint32_t frame;
        uint32_t tag;
        std::size_t batch;
    };
    const Case cases[] = {{Profile::k8k, 32, 4, 600},   {Profile::k16k, 64, 8, 1000},
                          {Profile::kFull, 255, 4, 4000}, {Profile::k8k, 14, 4, 200},
                          {Profile::kFull, 21, 8, 300}};
    for (const Case &c : cases) {
        Codec codec(c.profile, nmea_sample());
        EncodeOptions o;
        o.frame = c.frame;
        o.tag_len = c.tag;
        const auto frames = encode_text(codec, nmea(), o, c.batch);
        for (const Frame &f : frames) EXPECT_LE(f.bytes.size(), c.frame);
        const Decoded d = decode_frames(codec, only_bytes(frames));
        EXPECT_EQ(d.out, text(nmea())) << profile_name(c.profile) << " frame " << c.frame;
        EXPECT_TRUE(d.lost.empty());
        EXPECT_EQ(d.stats.authentic, frames.size());
        EXPECT_EQ(d.stats.forged + d.stats.malformed + d.stats.duplicate, 0u);
    }
}

TEST(LinkReassembler, AnyRepairFramesLostStillExactOneMoreLosesOnlyThatBatch) {
    Codec codec(Profile::k8k, nmea_sample());
    EncodeOptions o;
    o.repair = 3;
    const auto frames = encode_text(codec, nmea(), o, 600);
    std::mt19937 rng(7);
    for (int trial = 0; trial < 20; ++trial) {
        const uint16_t victim = static_cast<uint16_t>(trial % 4);
        std::vector<std::size_t> of_victim;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i].seq == victim) of_victim.push_back(i);
        std::shuffle(of_victim.begin(), of_victim.end(), rng);
        for (uint32_t drop : {3u, 4u}) {
            std::vector<std::vector<uint8_t>> kept;
            for (std::size_t i = 0; i < frames.size(); ++i)
                if (std::find(of_victim.begin(), of_victim.begin() + drop, i) == of_victim.begin() + drop)
                    kept.push_back(frames[i].bytes);
            const Decoded d = decode_frames(codec, kept);
            if (drop == 3) {
                EXPECT_EQ(d.out, text(nmea()));
                EXPECT_TRUE(d.lost.empty());
                continue;
            }
            ASSERT_EQ(d.lost.size(), 1u);
            const LostBatches &l = d.lost[0];
            EXPECT_EQ(l.first_seq, victim);
            EXPECT_EQ(l.reason, LossReason::kIncomplete);
            EXPECT_EQ(l.held + 1, l.needed);
            EXPECT_EQ(d.stats.batches_lost, 1u);
            // Every other batch comes through exactly, in order.
            std::string expect;
            BatchCutter cut(600);
            uint16_t seq = 0;
            auto keep = [&](Bytes b) {
                if (seq++ != victim) expect.append(b.begin(), b.end());
            };
            cut.push(nmea(), keep);
            cut.finish(keep);
            EXPECT_EQ(d.out, expect);
        }
    }
}

TEST(LinkReassembler, ReorderedDuplicatedAndForgedFramesOfTwoStreams) {
    Codec codec(Profile::k8k, nmea_sample());
    EncodeOptions a;
    a.stream_id = 1;
    EncodeOptions b = a;
    b.stream_id = 2;
    const auto fa = encode_text(codec, nmea(), a, 300);
    const auto fb = encode_text(codec, Bytes(nmea()).first(2000), b, 500, 100);
    std::vector<std::vector<uint8_t>> mixed = only_bytes(fa);
    for (const Frame &f : fb) mixed.push_back(f.bytes);
    // Shuffle within a span of about two batches, duplicate every seventh frame, and forge a
    // copy of every eleventh with one payload byte changed.
    std::mt19937 rng(11);
    for (std::size_t i = 0; i + 20 < mixed.size(); i += 10)
        std::shuffle(mixed.begin() + static_cast<std::ptrdiff_t>(i),
                     mixed.begin() + static_cast<std::ptrdiff_t>(i + 20), rng);
    std::vector<std::vector<uint8_t>> sent;
    uint64_t forged = 0, dups = 0;
    for (std::size_t i = 0; i < mixed.size(); ++i) {
        if (i % 11 == 0) {
            auto bad = mixed[i];
            bad[10] ^= 0x40;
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
        DecodeOptions o;
        o.only_stream = only;
        const Decoded d = decode_frames(codec, sent, o);
        EXPECT_EQ(d.out, only == 1 ? text(nmea()) : text(Bytes(nmea()).first(2000)));
        EXPECT_TRUE(d.lost.empty());
        EXPECT_GT(d.stats.other_stream, 0u);
    }
    const Decoded all = decode_frames(codec, sent);
    EXPECT_TRUE(all.lost.empty());
    EXPECT_EQ(all.stats.forged, forged);
    EXPECT_EQ(all.stats.duplicate, dups);
    EXPECT_EQ(all.stats.authentic, fa.size() + fb.size() + dups);
    // Each stream's batches are written in sequence order.
    std::string one, two;
    uint16_t next1 = 0, next2 = 100;
    for (auto [sid, seq] : all.order) EXPECT_EQ(seq, sid == 1 ? next1++ : next2++);
    EXPECT_EQ(all.stats.batches_rebuilt, static_cast<uint64_t>(next1 + next2 - 100));
}

TEST(LinkReassembler, WrongKeyRefusesEverythingAndWritesNothing) {
    Codec codec(Profile::k8k, nmea_sample());
    const auto frames = encode_text(codec, nmea(), EncodeOptions{}, 600);
    Key other = kKey;
    other[15] ^= 1;
    const Decoded d = decode_frames(codec, only_bytes(frames), {}, other);
    EXPECT_EQ(d.out, "");
    EXPECT_EQ(d.stats.forged, frames.size());
    EXPECT_EQ(d.stats.authentic, 0u);
    EXPECT_TRUE(d.lost.empty());
}

TEST(LinkReassembler, OtherSampleOrProfileIsReportedLostNeverWritten) {
    Codec sender(Profile::k8k, nmea_sample());
    const auto frames = encode_text(sender, nmea(), EncodeOptions{}, 600);
    std::vector<uint8_t> other_sample = nmea_sample();
    other_sample[100] ^= 1;
    Codec other(Profile::k8k, other_sample);
    Codec full(Profile::kFull, nmea_sample());
    for (Codec *receiver : {&other, &full}) {
        const Decoded d = decode_frames(*receiver, only_bytes(frames));
        EXPECT_EQ(d.out, "");
        ASSERT_FALSE(d.lost.empty());
        EXPECT_EQ(d.stats.batches_rebuilt, 0u);
        for (const LostBatches &l : d.lost)
            EXPECT_EQ(l.reason, receiver == &full ? LossReason::kWrongProfile : LossReason::kCheckFailed);
    }
}

TEST(LinkReassembler, WindowGivesUpEarlyAndLateFramesAreNotWritten) {
    Codec codec(Profile::k8k, nmea_sample());
    EncodeOptions o;
    o.repair = 0;
    const auto frames = encode_text(codec, nmea(), o, 150);  // about 30 batches
    // Hold back the first frame of batch 0; it comes after everything else.
    std::vector<std::vector<uint8_t>> late_first;
    for (std::size_t i = 1; i < frames.size(); ++i) late_first.push_back(frames[i].bytes);
    late_first.push_back(frames[0].bytes);

    DecodeOptions wide;
    wide.window = 1024;
    const Decoded kept = decode_frames(codec, late_first, wide);  // still in the window: exact
    EXPECT_EQ(kept.out, text(nmea()));

    DecodeOptions narrow;
    narrow.window = 4;
    std::vector<std::string> seen_lost_before_end;
    Reassembler r(codec, kKey, narrow, [](const BatchOut &) {},
                  [&](const LostBatches &l) { seen_lost_before_end.push_back(std::to_string(l.first_seq)); });
    std::size_t at = 0;
    for (; at < late_first.size() && frames[at + 1].seq < 4; ++at) r.add_frame(late_first[at]);
    EXPECT_TRUE(seen_lost_before_end.empty());
    r.add_frame(late_first[at]);  // first frame of batch 4: batch 0 is given up now
    ASSERT_EQ(seen_lost_before_end.size(), 1u);
    EXPECT_EQ(seen_lost_before_end[0], "0");

    const Decoded d = decode_frames(codec, late_first, narrow);
    ASSERT_EQ(d.lost.size(), 1u);
    EXPECT_EQ(d.lost[0].first_seq, 0);
    EXPECT_EQ(d.stats.late, 1u);  // the held-back frame
    EXPECT_EQ(d.stats.batches_lost, 1u);
    EXPECT_EQ(d.stats.batches_rebuilt + 1, frames.back().seq + 1u);
}

TEST(LinkReassembler, MissingSequenceNumbersAreCountedAsOneRange) {
    Codec codec(Profile::k8k, nmea_sample());
    const auto frames = encode_text(codec, nmea(), EncodeOptions{}, 300);
    std::vector<std::vector<uint8_t>> kept;
    for (const Frame &f : frames)
        if (f.seq < 2 || f.seq > 5) kept.push_back(f.bytes);
    const Decoded d = decode_frames(codec, kept);
    ASSERT_EQ(d.lost.size(), 1u);
    EXPECT_EQ(d.lost[0].reason, LossReason::kMissing);
    EXPECT_EQ(d.lost[0].first_seq, 2);
    EXPECT_EQ(d.lost[0].last_seq, 5);
    EXPECT_EQ(d.stats.batches_lost, 4u);
}

TEST(LinkReassembler, StartMovesBackUntilTheFirstBatchIsWritten) {
    Codec codec(Profile::k8k, nmea_sample());
    const auto frames = encode_text(codec, nmea(), EncodeOptions{}, 600);
    // One frame of batch 2 first, then everything in order.
    std::vector<std::vector<uint8_t>> sent;
    for (const Frame &f : frames)
        if (f.seq == 2) {
            sent.push_back(f.bytes);
            break;
        }
    for (const Frame &f : frames) sent.push_back(f.bytes);
    const Decoded d = decode_frames(codec, sent);
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_EQ(d.stats.duplicate, 1u);
}

TEST(LinkReassembler, KnownStartWritesTheFirstBatchAtOnce) {
    Codec codec(Profile::k8k, nmea_sample());
    const auto frames = encode_text(codec, nmea(), EncodeOptions{}, 600, 5);
    for (bool known : {false, true}) {
        DecodeOptions o;
        if (known) o.first_seq = 5;
        std::size_t written = 0;
        Reassembler r(codec, kKey, o, [&](const BatchOut &b) { written += b.seq == 5; }, {});
        std::size_t i = 0;
        for (; i < frames.size() && frames[i].seq == 5; ++i) r.add_frame(frames[i].bytes);
        // Unknown start: an earlier batch could still come, so batch 5 waits.
        EXPECT_EQ(written, known ? 1u : 0u);
        r.finish();
        EXPECT_EQ(written, 1u);
    }
    // With the start known, a frame of an earlier batch is late and that batch lost.
    DecodeOptions o;
    o.first_seq = 6;
    const Decoded d = decode_frames(codec, only_bytes(frames), o);
    EXPECT_EQ(d.stats.batches_lost, 1u);
    ASSERT_FALSE(d.lost.empty());
    EXPECT_EQ(d.lost[0].first_seq, 5);
    EXPECT_EQ(d.lost[0].reason, LossReason::kLate);
}

TEST(LinkReassembler, MalformedFramesAreCountedNotFatal) {
    Codec codec(Profile::k8k, nmea_sample());
    const auto frames = encode_text(codec, nmea(), EncodeOptions{}, 600);
    std::vector<std::vector<uint8_t>> sent;
    for (const Frame &f : frames) {
        sent.push_back(f.bytes);
        sent.push_back(std::vector<uint8_t>(f.bytes.begin(), f.bytes.end() - 1));  // truncated
    }
    sent.push_back({});
    sent.push_back({0xA1, 0, 0, 0, 0, 0, 0, 1, 0, 0x41, 1, 2, 3, 4});  // k = 0
    const Decoded d = decode_frames(codec, sent);
    EXPECT_EQ(d.out, text(nmea()));
    EXPECT_EQ(d.stats.malformed, frames.size() + 2);
    EXPECT_EQ(d.stats.frames_read, sent.size());
}

}  // namespace
