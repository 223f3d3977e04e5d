// Priming on recent text, host side: the sender's context chain and resets, the receiver's
// fallback to the sample, what a lost batch costs, and that the guesses made while batches are
// cut never change the frames.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

constexpr Key kKey = {0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x6d, 0xf4, 0x18,
                      0x8b, 0x20, 0xce, 0x53, 0x79, 0xe6, 0x0f, 0xb4};
constexpr uint32_t kRecent = 1024;

// One batch as sent: its text, its stream and whether it was primed on the sample.
struct Sent {
    std::vector<uint8_t> text, stream;
    bool reset = false;
};

struct Chain {
    std::vector<uint8_t> log = read_file(TESSEL_SOURCE_DIR "/examples/survey_nmea.log");
    std::vector<uint8_t> sample{log.begin(), log.begin() + 1500};
    Codec codec{Profile::k8k, sample};

    // The log after the sample in batches of at most 120 bytes, through a compact sender of small
    // groups. guess_all: every batch's guess is made before the first is sent, as when all are
    // compressing on worker threads at once; else one batch at a time.
    std::vector<Sent> send(uint32_t every, bool guess_all, uint32_t recent = kRecent) {
        qx_link_tx_config cfg{};
        cfg.wire = QX_LINK_WIRE_COMPACT;
        cfg.frame = 32;
        cfg.tag_len = 4;
        cfg.group_frames = 12;
        cfg.session = 1;
        int32_t why = 0;
        auto sender = Sender::make(kKey, cfg, &why);
        EXPECT_NE(sender, nullptr) << why;
        PrimedSender primed(codec, *sender, recent, every);
        std::vector<Sent> out;
        for (std::size_t at = 1500; at < log.size();) {
            const uint64_t len = qx_link_batch_end(log.data() + at, log.size() - at, 120, QX_LINK_TEXT_END);
            out.push_back({{log.begin() + static_cast<std::ptrdiff_t>(at),
                            log.begin() + static_cast<std::ptrdiff_t>(at + len)}, {}, false});
            at += len;
        }
        std::vector<Context> guesses;
        const auto work = codec.new_work();
        for (Sent &s : out) {
            if (guess_all) guesses.push_back(primed.guess(s.text));
        }
        for (std::size_t i = 0; i < out.size(); ++i) {
            Sent &s = out[i];
            const Context ctx = guess_all ? guesses[i] : primed.guess(s.text);
            EXPECT_GT(PrimedSender::compress(codec, ctx, s.text, s.stream, *work), 0);
            const uint64_t resets = primed.resets();
            EXPECT_GT(primed.send(s.text, ctx, s.stream, *work, [](Bytes) {}), 0);
            s.reset = primed.resets() > resets;
        }
        return out;
    }

    static qx_link_batch batch_of(const Sent &s, uint16_t stream_id, uint64_t session, uint32_t seq) {
        qx_link_batch b{};
        b.stream_id = stream_id;
        b.numbered = 1;
        b.seq = seq;
        b.session = session;
        b.stream = s.stream.data();
        b.len = s.stream.size();
        b.version = 2;
        b.profile = QX_LINK_PROFILE_8K;
        b.recent = kRecent;
        return b;
    }
};

TEST(LinkPrime, ContextIsTheLastRecentBytesOfTheContextAndTheBatch) {
    const std::vector<uint8_t> sample = {'s', 'a', 'm', 'p', 'l', 'e'};
    const auto follow = [&](Context &c, const char *t) {
        const std::string s = t;
        c.follow(Bytes(reinterpret_cast<const uint8_t *>(s.data()), s.size()), sample);
        return std::string(c.text().begin(), c.text().end());
    };
    Context c(4);
    EXPECT_TRUE(c.is_sample());
    EXPECT_EQ(follow(c, "ab"), "leab");          // the sample's tail, then the batch
    EXPECT_EQ(follow(c, "cd"), "abcd");
    EXPECT_EQ(follow(c, "0123456789"), "6789");  // a batch longer than the span: its tail
    c.reset();
    EXPECT_EQ(follow(c, "xy"), "lexy");
    Context wide(16);
    EXPECT_EQ(follow(wide, "ab"), "sampleab");  // less while they are shorter than the span
    c.drop();
    EXPECT_FALSE(c.held());
    follow(c, "zz");  // nothing is held after a loss until a batch on the sample decodes
    EXPECT_FALSE(c.held());
}

TEST(LinkPrime, ResetsBoundTheEpochByTheDeliveryGoal) {
    struct Case {
        uint32_t latency, fail_ppb, delivery_ppm, every;
    };
    for (const Case c : {Case{0, 0, 999000, 1},             // no bound: every group
                         Case{30, 0, 999000, 16},           // nothing fails: the longest epoch
                         Case{30, 1000000, 999000, 1},      // a group fails at the goal: 1
                         Case{30, 100000, 999000, 9},       // 10^5 * 10 / 2 <= 5 * 10^5
                         Case{30, 100000, 999999, 1}})      // a goal nothing meets: 1
        EXPECT_EQ(reset_every(c.latency, c.fail_ppb, c.delivery_ppm), c.every)
            << c.latency << " " << c.fail_ppb << " " << c.delivery_ppm;
}

TEST(LinkPrime, GuessesMadeAheadGiveTheStreamsOfOneBatchAtATime) {
    Chain ch;
    for (const uint32_t every : {1u, 3u}) {
        const auto one = ch.send(every, false);
        const auto ahead = ch.send(every, true);
        ASSERT_EQ(one.size(), ahead.size());
        std::size_t resets = 0;
        for (std::size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(one[i].stream, ahead[i].stream) << "batch " << i;
            EXPECT_EQ(one[i].reset, ahead[i].reset) << "batch " << i;
            resets += one[i].reset ? 1u : 0u;
        }
        EXPECT_TRUE(one.front().reset);
        EXPECT_GT(resets, std::size_t{1});
        EXPECT_LT(resets, one.size());
    }
    // Primed on recent text the log takes fewer bytes than on the sample alone.
    std::size_t primed = 0, plain = 0;
    for (const Sent &s : ch.send(1, false)) primed += s.stream.size();
    for (const Sent &s : ch.send(1, false, 0)) plain += s.stream.size();
    EXPECT_LT(primed, plain);
}

// Each batch delivered or lost in turn; what decode gives for each.
TEST(LinkPrime, ALostBatchCostsTheBatchesUpToTheNextResetNeverWrongText) {
    Chain ch;
    const auto sent = ch.send(1, false);
    ASSERT_GT(sent.size(), 12u);
    // The first non-reset batch with a reset at least two batches later.
    std::size_t lose = 0, next_reset = 0;
    for (std::size_t i = 1; i < sent.size() && next_reset == 0; ++i) {
        if (lose == 0 && !sent[i].reset && i + 2 < sent.size() && !sent[i + 1].reset) lose = i;
        if (lose != 0 && i > lose && sent[i].reset) next_reset = i;
    }
    ASSERT_NE(next_reset, 0u);
    for (const bool lose_reset : {false, true}) {
        // Either a batch inside a group, or the group's first (its reset) batch.
        std::size_t first_lost = lose;
        if (lose_reset) {
            first_lost = 0;
            for (std::size_t i = next_reset + 1; i < sent.size() && first_lost == 0; ++i)
                if (sent[i].reset && i + 1 < sent.size() && !sent[i + 1].reset) first_lost = i;
            ASSERT_NE(first_lost, 0u);
        }
        PrimedReceiver rx(ch.sample, qxpk_lite_crc32(0, ch.sample.data(), ch.sample.size()), Profile::k8k);
        bool recovering = false;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if (i == first_lost) {
                qx_link_loss l{};
                l.session = 1;
                l.known = 1;
                l.first_seq = l.last_seq = static_cast<uint32_t>(i);
                rx.lost(l);
                recovering = true;
                continue;
            }
            if (recovering && sent[i].reset) recovering = false;
            std::vector<uint8_t> out;
            PrimedReceiver::Failure why = PrimedReceiver::Failure::kNone;
            const int32_t r = rx.decode(Chain::batch_of(sent[i], 0, 1, static_cast<uint32_t>(i)), out, &why);
            if (recovering) {
                EXPECT_LE(r, 0) << "batch " << i;
                EXPECT_EQ(why, PrimedReceiver::Failure::kContextLost) << "batch " << i;
            } else {
                ASSERT_GT(r, 0) << "batch " << i << (lose_reset ? " after a lost reset" : "");
                EXPECT_EQ(out, sent[i].text) << "batch " << i;
            }
        }
    }
}

TEST(LinkPrime, ANewSessionStartsFromTheSampleAndStreamsKeepTheirOwnContexts) {
    Chain ch;
    const auto sent = ch.send(1, false);
    PrimedReceiver rx(ch.sample, qxpk_lite_crc32(0, ch.sample.data(), ch.sample.size()), Profile::k8k);
    std::vector<uint8_t> out;
    PrimedReceiver::Failure why{};
    // Stream 0 decodes its first batches; stream 1 loses its first; then stream 0 goes on.
    ASSERT_GT(rx.decode(Chain::batch_of(sent[0], 0, 1, 0), out, &why), 0);
    ASSERT_GT(rx.decode(Chain::batch_of(sent[1], 0, 1, 1), out, &why), 0);
    qx_link_loss l{};
    l.stream_id = 1;
    l.session = 1;
    rx.lost(l);
    EXPECT_LE(rx.decode(Chain::batch_of(sent[1], 1, 1, 1), out, &why), 0);
    EXPECT_EQ(why, PrimedReceiver::Failure::kContextLost);
    ASSERT_GT(rx.decode(Chain::batch_of(sent[2], 0, 1, 2), out, &why), 0);
    EXPECT_EQ(out, sent[2].text);
    // Stream 1's sender starts a new session: its first batch is on the sample, and the next
    // follow from it, whatever the old session left.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_GT(rx.decode(Chain::batch_of(sent[i], 1, 2, static_cast<uint32_t>(i)), out, &why), 0) << i;
        EXPECT_EQ(out, sent[i].text);
    }
    // A stream whose frames name the sample alone decodes on it, whatever the context.
    qx_link_batch plain = Chain::batch_of(sent[0], 0, 1, 3);
    plain.recent = 0;
    EXPECT_GT(rx.decode(plain, out, &why), 0);
    // A damaged stream on a context known good fails as a stream; the first batch a receiver
    // sees of a session cannot tell another sample from text sent before it joined.
    std::vector<uint8_t> damaged = sent[3].stream;
    damaged.back() ^= 0x40;
    qx_link_batch bad = Chain::batch_of(sent[3], 1, 2, 3);
    bad.stream = damaged.data();
    EXPECT_LE(rx.decode(bad, out, &why), 0);
    EXPECT_EQ(why, PrimedReceiver::Failure::kStream);
    std::vector<uint8_t> other(ch.sample.rbegin(), ch.sample.rend());
    PrimedReceiver wrong(other, qxpk_lite_crc32(0, other.data(), other.size()), Profile::k8k);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_LE(wrong.decode(Chain::batch_of(sent[i], 0, 1, i), out, &why), 0);
        EXPECT_EQ(why, PrimedReceiver::Failure::kUnsure);
    }
}

}  // namespace
