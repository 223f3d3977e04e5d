// The tessel_link program end to end, on both wires: round trips of real logs, losses up to the
// planned repair, reordering, duplicates, forgeries, several streams, sender restarts and
// replays, mismatched ends, bad input, exit statuses, help, pipes, live sources, simulate, and a
// device on the packetizer gate talking to it.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <csignal>

#include "cvn_gates.h"
#include "link_host.h"
#include "qx_link.h"
#include "qxpk_lite.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kKeyHex = "3c915e07a26df4188b20ce5379e60fb4";
constexpr uint8_t kKey[16] = {0x3c, 0x91, 0x5e, 0x07, 0xa2, 0x6d, 0xf4, 0x18,
                              0x8b, 0x20, 0xce, 0x53, 0x79, 0xe6, 0x0f, 0xb4};

ToolRun link(const std::vector<std::string> &args, const std::string &stdin_path = {}) {
    return run_program(TESSEL_LINK_PATH, args, "tessel_link", stdin_path);
}

void put(const fs::path &p, const std::string &content) {
    std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> lines_of(const std::string &s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        const std::size_t nl = s.find('\n', at);
        out.push_back(s.substr(at, nl - at));
        at = nl == std::string::npos ? s.size() : nl + 1;
    }
    return out;
}

std::string joined(const std::vector<std::string> &lines) {
    std::string s;
    for (const auto &l : lines) s += l + "\n";
    return s;
}

// Compact header fields of a hex frame line (docs/formats.md): kind 0/1 source, 2 repair,
// 3 session; the group's low bits of source and session frames.
int kind_of(const std::string &hex) { return std::stoi(hex.substr(0, 1), nullptr, 16) >> 2; }
int group_of(const std::string &hex) {
    return (std::stoi(hex.substr(0, 2), nullptr, 16) & 1) << 8 | std::stoi(hex.substr(2, 2), nullptr, 16);
}

// A count of decode's summary ("7 late").
uint64_t count_of(const std::string &err, const std::string &what) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("([0-9]+) " + what))) return UINT64_MAX;
    return std::stoull(m[1]);
}

// "groups of N source and R repair frames" from encode --verbose.
std::pair<int, int> plan_of(const std::string &err) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("groups of ([0-9]+) source and ([0-9]+) repair"))) return {-1, -1};
    return {std::stoi(m[1]), std::stoi(m[2])};
}

// A scratch directory with a private key file, a sample and the example log.
class LinkTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tessel_link_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        key_ = path("key");
        put(key_, std::string(kKeyHex) + "\n");
        chmod(key_.c_str(), 0600);
        log_ = TESSEL_SOURCE_DIR "/examples/survey_nmea.log";
        const std::string text = slurp(log_);
        sample_ = path("sample");
        put(sample_, text.substr(0, 1500));
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::vector<std::string> shared() const { return {"--sample", sample_, "--key", key_}; }
    std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string> &b) const {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    // encode IN to frames, returns the frame file path
    std::string encode(const std::vector<std::string> &extra, const std::string &in,
                       const std::string &name = "frames") {
        const std::string out = path(name);
        const ToolRun r = link(with(with({"encode"}, shared()), with(extra, {in, out})));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        last_err_ = r.err;
        return out;
    }
    ToolRun decode(const std::vector<std::string> &extra, const std::string &in) {
        return link(with(with({"decode"}, shared()), with(extra, {in})));
    }
    fs::path dir_;
    std::string key_, log_, sample_, last_err_;
};

TEST_F(LinkTool, RoundTripsExamplesAndSharedLogsInEveryProfileWireFrameAndFormat) {
    std::vector<std::string> files = {TESSEL_SOURCE_DIR "/examples/survey_nmea.log",
                                      TESSEL_SOURCE_DIR "/examples/ctd_sample.txt"};
    const fs::path shared_logs = TESSEL_SHARED_DIR "/data/telemetry";
    std::error_code ec;
    if (fs::is_directory(shared_logs, ec))
        for (const auto &e : fs::directory_iterator(shared_logs)) files.push_back(e.path().string());
    else
        std::printf("shared logs absent: examples only\n");
    std::sort(files.begin(), files.end());
    struct Shape {
        const char *wire, *frame, *tag, *format, *batch, *loss;
    };
    const Shape shapes[] = {
        {"compact", "32", "4", "hex", nullptr, nullptr}, {"pieces", "32", "4", "hex", "600", nullptr},
        {"compact", "64", "8", "bin", "1200", "2%"},     {"pieces", "64", "8", "bin", "1200", nullptr},
        {"compact", "255", "4", "bin", "4000", "0"},     {"pieces", "255", "4", "bin", "4000", nullptr},
        {"compact", "30", "8", "hex", "300", "25%"},     {"pieces", "20", "8", "hex", "300", nullptr},
    };
    std::size_t n = 0;
    for (const std::string &file : files) {
        // Each end primes with the first 2000 bytes of the log it carries.
        put(sample_, slurp(file).substr(0, 2000));
        for (const char *profile : {"8k", "16k", "full"})
            for (int twice = 0; twice < 2; ++twice) {  // one shape of each wire
                const Shape &s = shapes[n++ % 8];
                const std::vector<std::string> ends = {"--profile", profile, "--format", s.format, "--wire",
                                                       s.wire,      "--tag-len", s.tag};
                std::vector<std::string> enc = with(ends, {"--frame", s.frame});
                if (s.batch) enc = with(enc, {"--batch", s.batch});
                if (s.loss) enc = with(enc, {"--loss", s.loss});
                const std::string frames = encode(enc, file);
                const ToolRun d = decode(with(ends, {"--max-frame", s.frame}), frames);
                EXPECT_EQ(d.status, 0) << file << " " << profile << " " << s.wire << "\n" << d.err;
                EXPECT_EQ(d.err.find("lost:"), std::string::npos) << d.err;
                EXPECT_TRUE(d.out == slurp(file)) << file << " " << profile << " " << s.wire << " frame " << s.frame;
            }
    }
}

TEST_F(LinkTool, CompactLossesUpToThePlannedRepairRebuildExactlyOneMoreIsReported) {
    const std::string text = slurp(log_) + slurp(log_) + slurp(log_);
    put(path("three"), text);
    struct Case {
        const char *loss, *burst;
    };
    for (const Case c : {Case{"10%", "1"}, Case{"3%", "4"}}) {
        const auto frames = lines_of(slurp(encode({"--verbose", "--loss", c.loss, "--burst", c.burst}, path("three"))));
        const auto [group, planned] = plan_of(last_err_);
        ASSERT_GT(planned, 0) << last_err_;
        // Source and repair frames of group 0, the only one: the text fills less than a group,
        // so the group is short and carries the repair its own size needs, no more than a full
        // group's.
        std::vector<std::size_t> g0;
        int repair = 0;
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (kind_of(frames[i]) < 2 && group_of(frames[i]) == 0) g0.push_back(i);
            if (kind_of(frames[i]) == 2) ++repair;
        }
        ASSERT_LT(static_cast<int>(g0.size()), group) << "the test needs a short group";
        ASSERT_GT(repair, 0);
        ASSERT_LE(repair, planned);
        ASSERT_GT(static_cast<int>(g0.size()), repair) << "group 0 too small for the test";
        for (const int drop : {repair, repair + 1}) {
            // The last `drop` source frames of group 0 are lost.
            std::vector<std::string> kept;
            for (std::size_t i = 0; i < frames.size(); ++i)
                if (std::find(g0.end() - drop, g0.end(), i) == g0.end()) kept.push_back(frames[i]);
            put(path("lossy"), joined(kept));
            const ToolRun d = decode({}, path("lossy"));
            if (drop == repair) {
                EXPECT_EQ(d.status, 0) << c.loss << "\n" << d.err;
                EXPECT_TRUE(d.out == text) << c.loss;
            } else {
                EXPECT_EQ(d.status, 1) << d.err;
                EXPECT_NE(d.err.find("group 0"), std::string::npos) << d.err;
                EXPECT_NE(d.err.find("lost: incomplete, " + std::to_string(g0.size() + static_cast<std::size_t>(repair - drop)) + " of " +
                                     std::to_string(g0.size()) + " frames held"),
                          std::string::npos)
                    << d.err;
                // The batches before the lost frames are written, nothing after them.
                EXPECT_LT(d.out.size(), text.size());
                EXPECT_EQ(text.compare(0, d.out.size(), d.out), 0);
            }
        }
    }
}

TEST_F(LinkTool, PiecesLostFramesWithinRepairAreHarmlessBeyondItOneBatchIsReported) {
    const auto frames = lines_of(slurp(encode({"--wire", "pieces", "--repair", "2"}, log_)));
    // Frames of batch 1 ("a1 0000 0001 ...") in file order.
    std::vector<std::size_t> batch1;
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (frames[i].compare(0, 10, "a100000001") == 0) batch1.push_back(i);
    ASSERT_GT(batch1.size(), 3u);
    for (std::size_t drop : {2u, 3u}) {
        std::vector<std::string> kept;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::find(batch1.begin() + 1, batch1.begin() + 1 + static_cast<std::ptrdiff_t>(drop), i) ==
                batch1.begin() + 1 + static_cast<std::ptrdiff_t>(drop))
                kept.push_back(frames[i]);
        put(path("lossy"), joined(kept));
        const ToolRun d = decode({"--wire", "pieces"}, path("lossy"));
        if (drop == 2) {
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(d.out == slurp(log_));
        } else {
            EXPECT_EQ(d.status, 1) << d.err;
            const std::size_t k = batch1.size() - 2;
            EXPECT_NE(d.err.find("stream 0 batch 1 lost: incomplete, " + std::to_string(k - 1) + " of " +
                                 std::to_string(k) + " pieces held"),
                      std::string::npos)
                << d.err;
            // The other batches are exact: the output is the log without batch 1.
            EXPECT_LT(d.out.size(), slurp(log_).size());
            EXPECT_EQ(slurp(log_).find(d.out.substr(0, 100)), 0u);
            EXPECT_EQ(slurp(log_).substr(slurp(log_).size() - 300), d.out.substr(d.out.size() - 300));
        }
    }
}

TEST_F(LinkTool, ShuffledDuplicatedSubsetOfFramesDecodesExactlyForAnyThreadCount) {
    for (const char *wire : {"compact", "pieces"}) {
        const std::vector<std::string> opts = {"--format", "bin", "--wire", wire, "--repair", "6", "--batch", "600"};
        const std::string bin = slurp(encode(opts, log_));
        std::vector<std::string> recs;
        for (std::size_t at = 0; at < bin.size();) {
            const std::size_t len = static_cast<uint8_t>(bin[at]);
            recs.push_back(bin.substr(at, len + 1));
            at += len + 1;
        }
        // The first frame (compact: the session frame) stays first; of the rest every ninth is
        // lost, every fifth sent twice, and all shuffled.
        std::vector<std::string> kept;
        std::size_t dups = 0;
        for (std::size_t i = 1; i < recs.size(); ++i) {
            if (i % 9 == 4) continue;
            kept.push_back(recs[i]);
            if (i % 5 == 0) {
                kept.push_back(recs[i]);
                ++dups;
            }
        }
        std::mt19937 rng(3);
        std::shuffle(kept.begin(), kept.end(), rng);
        std::string out = recs[0];
        for (const auto &r : kept) out += r;
        put(path("shuffled"), out);
        // Any number of worker threads gives the same frames and the same text.
        for (const char *threads : {"1", "3"}) {
            const ToolRun e = link(with(with({"encode", "--threads", threads}, with(shared(), opts)), {log_}));
            if (std::string(wire) == "pieces") EXPECT_TRUE(e.out == bin) << threads;
            else EXPECT_EQ(e.out.size(), bin.size()) << threads;  // another session: other tags, same sizes
            // The shuffle spans the whole file: compact's three groups (the last session frame
            // names the group after the last), pieces' eight batches; the window covers it.
            const ToolRun d = decode({"--format", "bin", "--wire", wire, "--threads", threads, "--window",
                                      std::string(wire) == "compact" ? "3" : "16"},
                                     path("shuffled"));
            EXPECT_EQ(d.status, 0) << wire << "\n" << d.err;
            EXPECT_TRUE(d.out == slurp(log_)) << wire << " " << threads;
            // A copy of a frame whose batch is written already is late rather than a duplicate.
            EXPECT_GE(count_of(d.err, "duplicate") + count_of(d.err, "late"), dups) << d.err;
            EXPECT_GT(count_of(d.err, "duplicate"), 0u) << d.err;
        }
    }
}

TEST_F(LinkTool, ForgedWrongKeyAndOtherSampleHaveTheirOwnStatuses) {
    for (const char *wire : {"compact", "pieces"}) {
        const std::vector<std::string> w = {"--wire", wire};
        const std::string frames = encode(w, log_);
        auto lines = lines_of(slurp(frames));
        // A forged copy of the second frame (a payload digit changed) among the genuine ones.
        std::string forged = lines[1];
        forged[forged.size() - 12] = forged[forged.size() - 12] == '0' ? '1' : '0';
        lines.insert(lines.begin() + 3, forged);
        put(path("forged"), joined(lines));
        ToolRun d = decode(w, path("forged"));
        EXPECT_EQ(d.status, 4) << wire << "\n" << d.err;
        EXPECT_TRUE(d.out == slurp(log_));
        EXPECT_NE(d.err.find(" 1 forged"), std::string::npos) << d.err;

        put(path("otherkey"), "00112233445566778899aabbccddeeff\n");
        chmod(path("otherkey").c_str(), 0600);
        d = link(with({"decode", "--sample", sample_, "--key", path("otherkey"), frames}, w));
        EXPECT_EQ(d.status, 4) << wire;
        EXPECT_EQ(d.out, "");
        EXPECT_NE(d.err.find("is the key the sender's"), std::string::npos) << d.err;

        d = decode(with(w, {"--tag-len", "8"}), frames);  // another tag length refuses everything
        EXPECT_EQ(d.status, 4) << wire << "\n" << d.err;
        EXPECT_EQ(d.out, "");

        // Another sample or profile: frames authentic, every batch fails the check; one line
        // with the hint, not one per batch, and a status of its own. Version 2 frames name their
        // profile: a --profile that differs is a configuration error naming both.
        put(path("othersample"), slurp(log_).substr(100, 1500));
        const auto other_profile = with(with({"decode"}, shared()), {"--profile", "16k"});
        if (std::string(wire) == "compact") {
            d = link(with(with(other_profile, w), {frames}));
            EXPECT_EQ(d.status, 2) << d.err;
            EXPECT_EQ(d.out, "");
            EXPECT_NE(d.err.find("the frames name profile full, --profile says 16k"), std::string::npos) << d.err;
            d = link(with(with(other_profile, w), {"--profile", "full", frames}));
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(d.out == slurp(log_));
        }
        for (const auto &args : {std::vector<std::string>{"decode", "--sample", path("othersample"), "--key", key_},
                                 other_profile}) {
            if (args == other_profile && std::string(wire) == "compact") continue;  // named: above
            d = link(with(with(args, w), {frames}));
            EXPECT_EQ(d.status, 8) << wire << "\n" << d.err;
            EXPECT_EQ(d.out, "");
            EXPECT_NE(d.err.find("--sample or --profile"), std::string::npos) << d.err;
            EXPECT_EQ(lines_of(d.err).size(), 3u) << d.err;  // the first batch's, the verdict, the summary
        }
    }
}

// Version 2 frames name their profile and prime batches on recent text, version 1 frames name
// neither; decode reads both without being told (the tag length too, from the session frames'
// length), and a lossy file never gives wrong text.
TEST_F(LinkTool, FrameVersionsOneAndTwoRoundTripAndRecentTextIsSmaller) {
    std::string text;
    while (text.size() < 80000) text += slurp(log_);
    put(path("text"), text);
    std::map<std::string, std::size_t> air;
    for (const auto &opts : {std::vector<std::string>{"--frame-version", "1"},
                             std::vector<std::string>{"--frame-version", "1", "--profile", "16k"},
                             std::vector<std::string>{"--profile", "8k", "--recent", "0"},
                             std::vector<std::string>{"--profile", "8k"},
                             std::vector<std::string>{"--profile", "16k", "--recent", "512", "--threads", "3"},
                             std::vector<std::string>{"--tag-len", "8", "--stream-id", "3"},
                             std::vector<std::string>{"--frame-version", "1", "--tag-len", "8"},
                             std::vector<std::string>{}}) {
        std::string name;
        for (const auto &o : opts) name += o;
        const std::string frames = encode(with(opts, {"--batch", "1000", "--loss", "0"}), path("text"), "f" + name);
        air[name] = slurp(frames).size();
        // Version 1 frames name no profile: decode is told the sender's when it is not 8k.
        const auto told = name == "--frame-version1--profile16k" ? std::vector<std::string>{"--profile", "16k"}
                                                                  : std::vector<std::string>{};
        const ToolRun d = decode(told, frames);
        EXPECT_EQ(d.status, 0) << name << "\n" << d.err;
        EXPECT_TRUE(d.out == text) << name;
        // The first frame of each group's second batch lost (no repair): what comes out is the
        // text's own lines in order; batches primed on lost text are reported lost, and the next
        // group, whose first batch is primed on the sample, comes out again.
        const auto lines = lines_of(slurp(frames));
        std::vector<std::string> lossy;
        int group = -1, starts = 0;
        for (const auto &line : lines) {
            if (kind_of(line) < 2 && group_of(line) != group) group = group_of(line), starts = 0;
            if (kind_of(line) == 1 && ++starts == 2) continue;
            lossy.push_back(line);
        }
        ASSERT_GT(group, 0) << name;  // a group after the first loss
        put(path("lossy"), joined(lossy));
        const ToolRun l = decode(told, path("lossy"));
        EXPECT_EQ(l.status, 1) << name << "\n" << l.err;
        EXPECT_NE(text.compare(0, l.out.size(), l.out), 0) << name;  // more text after the first gap
        std::size_t at = 0;
        for (const auto &line : lines_of(l.out)) {
            at = text.find(line, at);
            ASSERT_NE(at, std::string::npos) << name << ": " << line;
        }
        const bool primed = name.find("frame-version1") == std::string::npos && name.find("recent0") == std::string::npos;
        EXPECT_EQ(l.err.find("primed on text that was lost") != std::string::npos, primed) << name << "\n" << l.err;
    }
    EXPECT_LT(air["--profile8k"], air["--profile8k--recent0"]);
    EXPECT_EQ(air["--profile8k--recent0"], air["--frame-version1"]);  // the same streams and frame sizes
    EXPECT_LT(air[""], air["--profile8k"]);                            // full, the default
    // Refused: another version, a version for pieces, a span that is none, recent text in version 1.
    for (const auto &[opts, word] :
         std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"--frame-version", "3"}, "--frame-version"},
             {{"--wire", "pieces", "--frame-version", "2"}, "--frame-version applies to --wire compact"},
             {{"--recent", "1000"}, "--recent must be 0 or a power of two from 512 to 32768"},
             {{"--frame-version", "1", "--recent", "1024"}, "--recent needs --wire compact with --frame-version 2"}}) {
        const ToolRun r = link(with(with({"encode"}, shared()), with(opts, {log_, path("refused")})));
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(word), std::string::npos) << r.err;
    }
}

// A run that stopped inside a group (decode --state) is taken up by the next: the batch after
// the position is primed on text the earlier run wrote, which the output ends with.
TEST_F(LinkTool, AStateTakenUpInsideAGroupPrimesOnTheTextItsOutputEndsWith) {
    std::string text;
    while (text.size() < 12000) text += slurp(log_);
    put(path("text"), text);
    const auto lines = lines_of(slurp(encode({"--batch", "300", "--loss", "0"}, path("text"))));
    ASSERT_EQ(group_of(lines[lines.size() / 2]), 0);  // one group: no reset past the first batch
    put(path("half"), joined(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(lines.size() / 2))));
    put(path("all"), joined(lines));
    const auto state = std::vector<std::string>{"--state", path("state")};
    const ToolRun first = link(with(with(with({"decode"}, shared()), state), {path("half"), path("out")}));
    ASSERT_GT(slurp(path("out")).size(), 0u) << first.err;
    const ToolRun rest = link(with(with(with({"decode"}, shared()), state), {path("all"), path("out")}));
    EXPECT_EQ(rest.status, 0) << rest.err;
    EXPECT_TRUE(slurp(path("out")) == text);
}

TEST_F(LinkTool, TwoStreamsAreKeptApartTheFirstIsDecodedTheOtherNamed) {
    const std::string text = slurp(log_);
    put(path("first"), text.substr(0, 2000));
    put(path("second"), text.substr(2000));
    for (const char *wire : {"compact", "pieces"}) {
        const std::vector<std::string> w = {"--wire", wire};
        const auto a = lines_of(slurp(encode(with(w, {"--stream-id", "7"}), path("first"), "a")));
        const auto b = lines_of(slurp(encode(with(w, {"--stream-id", "300"}), path("second"), "b")));
        std::vector<std::string> mixed;
        for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
            if (i < a.size()) mixed.push_back(a[i]);
            if (i < b.size()) mixed.push_back(b[i]);
        }
        put(path("mixed"), joined(mixed));
        ToolRun d = decode(w, path("mixed"));
        EXPECT_EQ(d.status, 0) << wire << "\n" << d.err;
        EXPECT_TRUE(d.out == text.substr(0, 2000)) << wire;
        EXPECT_NE(d.err.find(std::to_string(b.size()) + " of other streams"), std::string::npos) << d.err;
        EXPECT_NE(d.err.find("other streams, not decoded: 300 (" + std::to_string(b.size()) + " frames)"),
                  std::string::npos)
            << d.err;
        d = decode(with(w, {"--stream-id", "300"}), path("mixed"));
        EXPECT_EQ(d.status, 0) << wire << "\n" << d.err;
        EXPECT_TRUE(d.out == text.substr(2000)) << wire;
    }
}

TEST_F(LinkTool, SenderRestartDeliversBothRunsAndOldFramesReplayedAreCountedNotWritten) {
    const std::string text = slurp(log_);
    put(path("first"), text.substr(0, 2500));
    put(path("second"), text.substr(2500));
    for (const bool with_state : {false, true}) {
        const std::vector<std::string> state =
            with_state ? std::vector<std::string>{"--state", path("session")} : std::vector<std::string>{};
        const std::string a = slurp(encode(state, path("first"), "a"));
        const std::string stored = with_state ? slurp(path("session")) : "";
        const std::string b = slurp(encode(state, path("second"), "b"));
        if (with_state) {
            ASSERT_FALSE(stored.empty());
            EXPECT_GT(std::stoull(slurp(path("session"))), std::stoull(stored));  // a newer session
            EXPECT_FALSE(fs::exists(path("session") + ".tmp"));
        }
        put(path("both"), a + b);
        ToolRun d = decode({}, path("both"));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == text);
        // The first run's frames again after the second's: replays, refused, not forgeries.
        put(path("replayed"), a + b + a);
        d = decode({}, path("replayed"));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == text);
        EXPECT_NE(d.err.find(" " + std::to_string(lines_of(a).size()) + " replayed"), std::string::npos) << d.err;
        EXPECT_NE(d.err.find(" 0 forged"), std::string::npos) << d.err;
    }
    put(path("session"), "not a number\n");
    const ToolRun bad = link(with(with({"encode"}, shared()), {"--state", path("session"), log_}));
    EXPECT_EQ(bad.status, 3);
    EXPECT_NE(bad.err.find("not a session counter"), std::string::npos) << bad.err;
}

TEST_F(LinkTool, PiecesFrameFarBehindDoesNotMakeDecodeGiveUpGenuineBatches) {
    // An authentic frame of the same stream numbered half the sequence space away (an old run)
    // arrives among the genuine ones: it is late, and every genuine batch is written.
    const auto old = lines_of(slurp(encode({"--wire", "pieces", "--first-seq", "40000"}, log_, "old")));
    auto now = lines_of(slurp(encode({"--wire", "pieces", "--batch", "200"}, log_, "now")));
    const uint64_t late_before = count_of(decode({"--wire", "pieces"}, path("now")).err, "late");
    now.insert(now.begin() + static_cast<std::ptrdiff_t>(now.size() / 2), old[0]);
    put(path("mixed"), joined(now));
    const ToolRun d = decode({"--wire", "pieces"}, path("mixed"));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == slurp(log_));
    EXPECT_EQ(count_of(d.err, "late"), late_before + 1) << d.err;
}

TEST_F(LinkTool, BadInputGivesAMessageAndADocumentedStatus) {
    put(path("short_key"), "3c915e07\n");
    put(path("nothex_key"), "3c915e07a26df4188b20ce5379e60fbz\n");
    chmod(path("short_key").c_str(), 0600);
    chmod(path("nothex_key").c_str(), 0600);
    put(path("empty"), "");
    put(path("garbage"), std::string("\x7f" "ELF\x02\x01\x01\0\0\0\xff\xfe binary\n\x01\x02", 20));
    put(path("mixed"), slurp(encode({}, log_)) + "abc\n0a0g\n" + std::string(600, 'a') + "\n");
    fs::create_directories(path("adir"));
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *says;
    };
    const std::string enc = "encode", dec = "decode", sim = "simulate";
    const Case cases[] = {
        {{enc, "--batch", "0", log_}, 2, "--batch must be a whole number from 1 to 65535"},
        {{enc, "--batch", "65536", log_}, 2, "--batch must be"},
        {{enc, "--frame", "25", log_}, 2, "--frame must be 26 to 255 bytes with --wire compact"},
        {{enc, "--frame", "13", "--wire", "pieces", log_}, 2, "--frame must be 14 to 255"},
        {{enc, "--tag-len", "8", "--frame", "17", "--wire", "pieces", log_}, 2, "--frame must be 18 to 255"},
        {{enc, "--repair", "240", "--wire", "pieces", log_}, 2, "a batch has at most 255"},
        {{enc, "--batch", "60000", log_}, 2, "--batch 60000 does not fit a repair group"},
        {{enc, "--batch", "2048", "--loss", "40%", "--burst", "20", log_}, 2, "does not fit a repair group"},
        {{enc, "--tag-len", "6", log_}, 2, "--tag-len must be 4 or 8"},
        {{enc, "--wire", "morse", log_}, 2, "--wire must be compact or pieces"},
        {{enc, "--loss", "95%", log_}, 2, "--loss must be 0 to 90 %"},
        {{enc, "--loss", "ten", log_}, 2, "--loss must be a percentage"},
        {{enc, "--delivery", "100%", log_}, 2, "--delivery must be 0 to 99.9999 %"},
        {{enc, "--delivery", "101%", log_}, 2, "--delivery must be a percentage"},
        {{enc, "--burst", "0.5", log_}, 2, "--burst must be a mean burst length"},
        {{enc, "--loss", "80%", "--burst", "2", log_}, 2, "use a longer --burst"},
        {{enc, "--max-delay", "0", log_}, 2, "--max-delay must be a number of seconds"},
        {{enc, "--wire", "pieces", "--loss", "5%", log_}, 2, "--loss applies to --wire compact"},
        {{enc, "--wire", "pieces", "--first-seq", "70000", log_}, 2, "--first-seq must be 0 to 65535"},
        {{enc, "--profile", "4k", log_}, 2, "--profile must be 8k, 16k or full"},
        {{enc, "--bogus", log_}, 2, "unknown option '--bogus'"},
        {{enc, "--batch", log_}, 2, "--batch must be a whole number"},
        {{enc, log_, "--batch"}, 2, "--batch needs a value"},
        {{enc, "--state", "--verbose", log_}, 2, "--state needs a value"},
        {{enc, "--verbose=yes", log_}, 2, "--verbose takes no value"},
        {{enc, "-batch", "600", log_}, 2, "unknown option '-batch'"},
        {{enc, log_, "a", "b"}, 2, "unexpected argument 'b'"},
        {{enc, path("missing"), path("x")}, 3, "cannot open"},
        {{enc, path("adir")}, 3, "is a directory"},
        {{enc, path("empty")}, 6, "empty input"},
        {{dec, path("empty")}, 6, "empty input"},
        {{dec, path("garbage")}, 6, "no well-formed frame"},
        {{dec, "--format", "bin", path("garbage")}, 6, "no well-formed frame"},
        {{dec, path("mixed")}, 0, "3 malformed"},
        {{dec, "--window", "0", path("mixed")}, 2, "--window must be"},
        {{dec, "--tag-len", "5", path("mixed")}, 2, "--tag-len must be 4 or 8"},
        {{dec, "--stream-id", "9", path("mixed")}, 6, "no frame of stream 9"},
        {{dec, "--format", "json", path("mixed")}, 2, "--format must be hex or bin"},
        {{dec, "--frame", "64", path("mixed")}, 2, "decode takes the largest frame accepted as --max-frame"},
        {{dec, "--max-frame", "8", path("mixed")}, 2, "--max-frame must be a whole number from 9 to 255"},
        {{dec, "--", "--window"}, 3, "--window: cannot open"},  // after "--", a file name
        {{dec, "--wire", "pieces", path("mixed")}, 6, "no well-formed frame"},
        {{sim, "--loss", "1.5.1", log_}, 2, "--loss must be"},
        {{sim, "--wire", "pieces", "--burst", "0.5", log_}, 2, "--burst must be a mean burst length from 1 to 1000"},
        {{sim, path("empty")}, 6, "empty input"},
        {{sim, "--latency", "5", log_}, 2, "--latency needs --rate"},
        {{sim, "--rate", "2", log_}, 2, "--rate goes with --latency"},
        {{sim, "--latency", "5", "--rate", "0", log_}, 2, "--rate must be lines a second above 0"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.args[0]};
        args = with(args, shared());
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const ToolRun r = link(args);
        EXPECT_EQ(r.status, c.status) << args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
    }
    // Key and sample files: wrong length, not hex, missing, a directory.
    const std::pair<std::vector<std::string>, const char *> files[] = {
        {{"--key", path("short_key"), "--sample", sample_}, "exactly 32 hex digits"},
        {{"--key", path("nothex_key"), "--sample", sample_}, "only hex digits"},
        {{"--key", path("missing"), "--sample", sample_}, "cannot open"},
        {{"--key", key_, "--sample", path("missing")}, "cannot open"},
        {{"--key", key_, "--sample", path("adir")}, "is a directory"},
    };
    for (const auto &[opts, says] : files) {
        const ToolRun r = link(with(with({"decode"}, opts), {path("mixed")}));
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(says), std::string::npos) << r.err;
    }
    EXPECT_EQ(link({"encode", "--sample", sample_, log_}).status, 2);  // no key
    EXPECT_EQ(link({"encode", "--key", key_, log_}).status, 2);        // no sample
}

TEST_F(LinkTool, KeyIsNeverPrintedAndAReadableKeyFileIsWarnedAbout) {
    chmod(key_.c_str(), 0644);
    const ToolRun e = link(with(with({"encode", "--verbose"}, shared()), {log_, path("frames")}));
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.err.find("may be read by group or others"), std::string::npos) << e.err;
    const ToolRun s = link(with(with({"simulate", "--loss", "30%"}, shared()), {log_}));
    const ToolRun d = link(with(with({"decode"}, shared()), {path("frames")}));
    for (const ToolRun *r : {&e, &s, &d}) {
        EXPECT_EQ(r->out.find(kKeyHex), std::string::npos);
        EXPECT_EQ(r->err.find(kKeyHex), std::string::npos);
    }
}

// A settings file stands for the options it holds, the command line overriding it; both ends and
// simulate read the same file, each passing over the other end's settings.
TEST_F(LinkTool, SettingsFileStandsForItsOptionsAndTheCommandLineOverridesIt) {
    // The file sits beside its key and sample and names them relative to itself.
    fs::create_directories(path("site"));
    fs::copy_file(key_, path("site/link.key"));
    fs::copy_file(sample_, path("site/sample.txt"));
    const std::string conf = path("site/link.conf");
    put(conf, "# both ends of the link\nkey = link.key\nsample = \"sample.txt\"\nprofile = 16k\ntag-len = 8\n"
              "frame = 48   # bytes\nstream-id = 7\nloss = 20%\nburst = 3\nwindow = 4\n");
    const std::vector<std::string> options = {"--sample", sample_, "--key", key_, "--profile", "16k", "--tag-len",
                                              "8", "--stream-id", "7", "--loss", "20%", "--burst", "3"};
    // A session counter far ahead of the clock gives every run the same session.
    const auto state = [&](const std::string &name) {
        put(path(name), "9000000000000000\n");
        return path(name);
    };
    const auto run = [&](const std::vector<std::string> &args, const std::string &out) {
        const ToolRun r = link(with(args, {"--state", state(out + ".state"), log_, path(out)}));
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(path(out));
    };
    const std::string by_options = run(with({"encode", "--frame", "48"}, options), "by_options");
    const std::string by_file = run({"encode", "--config", conf}, "by_file");
    EXPECT_FALSE(by_file.empty());
    EXPECT_EQ(by_file, by_options);
    const std::string by_options64 = run(with({"encode", "--frame", "64"}, options), "by_options64");
    const std::string by_file64 = run({"encode", "--config", conf, "--frame", "64"}, "by_file64");
    EXPECT_EQ(by_file64, by_options64);
    EXPECT_NE(by_file64, by_file);

    // decode takes the tag length and the profile of the file (a wrong one refuses every frame or
    // loses every batch), passes over the sender's frame and plan, and an option overrides it.
    const ToolRun d = link({"decode", "--config", conf, path("by_file")});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == slurp(log_));
    EXPECT_EQ(link({"decode", "--config", conf, "--tag-len", "4", path("by_file")}).status, 4);
    const ToolRun s = link({"simulate", "--config", conf, log_});
    EXPECT_EQ(s.status, 0) << s.err;
    EXPECT_NE(s.out.find("20 % of frames lost, in bursts of mean 3 frames"), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("frame 48 (35 payload bytes), tag 8"), std::string::npos) << s.out;

    // Faults of the file: usage errors naming the setting, and no output written.
    const struct {
        const char *text;
        int status;
        const char *says;
    } bad[] = {
        {"loss = 20%\nlos = 20%\n", 2, "site/bad.conf: unknown setting 'los'"},
        {"state = x\n", 2, "'state' is not a setting: give --state on the command line"},
        {"config = link.conf\n", 2, "unknown setting 'config'"},
        {"[site]\nloss = 20%\n", 2, "'[site]': a settings file has no sections"},
        {"sample = two words\n", 2, "'sample' holds more than one value"},
        {"loss = 20%\nloss = 30%\n", 2, "'loss' holds more than one value"},
        {"loss = 20%\nburst = 3\nloss = 30%\n", 2, "'loss' is set twice"},
        {"batch =\n", 2, "'batch' needs a value"},
        {"key = link.key\nbatch = 0\n", 2, "--batch must be a whole number from 1 to 65535, not '0'"},
        {"key = missing.key\n", 3, "site/missing.key: cannot open"},
    };
    for (const auto &c : bad) {
        put(path("site/bad.conf"), c.text);
        const ToolRun r = link({"encode", "--config", path("site/bad.conf"), "--sample", sample_, log_, path("out")});
        EXPECT_EQ(r.status, c.status) << c.text << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.says << "\n" << r.err;
        EXPECT_FALSE(fs::exists(path("out"))) << c.text;
    }
    const ToolRun missing = link({"decode", "--config", path("site/none.conf"), path("by_file")});
    EXPECT_EQ(missing.status, 3);
    EXPECT_NE(missing.err.find("none.conf: cannot open"), std::string::npos) << missing.err;
}

TEST_F(LinkTool, HelpVersionAndStandardStreams) {
    for (const char *sub : {"encode", "decode", "simulate", "sample"}) {
        const ToolRun r = link({sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("tessel link ") + sub), std::string::npos) << sub;
    }
    // Defaults in the help come from the library's settings.
    const std::string eh = link({"encode", "--help"}).out;
    EXPECT_NE(eh.find("compact default " + std::to_string(QX_LINK_DEFAULT_BATCH)), std::string::npos) << eh;
    EXPECT_NE(eh.find("(default 10 %)"), std::string::npos) << eh;
    EXPECT_NE(eh.find("(default 99.9 %)"), std::string::npos) << eh;
    EXPECT_NE(link({"decode", "--help"}).out.find("--max-frame BYTES   largest frame accepted"), std::string::npos);
    EXPECT_EQ(link({"--help"}).status, 0);
    EXPECT_NE(link({"--version"}).out.find("tessel link "), std::string::npos);
    const ToolRun none = link({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("Usage"), std::string::npos);
    EXPECT_EQ(link({"transmit"}).status, 2);

    // "-" and omitted names are standard input and output.
    const ToolRun e = link(with(with({"encode"}, shared()), {"-", "-"}), log_);
    ASSERT_EQ(e.status, 0);
    put(path("frames"), e.out);
    const ToolRun d = link(with({"decode"}, shared()), path("frames"));
    EXPECT_EQ(d.status, 0);
    EXPECT_TRUE(d.out == slurp(log_));

    const ToolRun s = link({"sample", sample_});
    EXPECT_EQ(s.status, 0);
    EXPECT_NE(s.out.find("length 1500 bytes"), std::string::npos) << s.out;
    const std::string text = slurp(sample_);
    char crc[16];
    std::snprintf(crc, sizeof crc, "crc32 %08x",
                  qxpk_lite_crc32(0, reinterpret_cast<const uint8_t *>(text.data()), text.size()));
    EXPECT_NE(s.out.find(crc), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("8k profile trains on the last 1500 bytes"), std::string::npos);
}

TEST_F(LinkTool, DecodeWithDefaultsStaysWellUnderEightMebibytes) {
    // The peak is read by /usr/bin/time from a process it starts itself: a child forked from this
    // test program would count the copy of the test program it started as.
    if (!fs::exists("/usr/bin/time")) {
        std::printf("/usr/bin/time absent: round trips only, no memory bound\n");
    }
    const std::string big = path("big");
    std::string text;
    while (text.size() < 200000) text += slurp(log_);
    put(big, text);
    for (const char *wire : {"compact", "pieces"}) {
        const std::string frames = encode({"--wire", wire}, big);
        const ToolRun d = decode({"--wire", wire, "--threads", "4"}, frames);
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == text) << wire;
        if (!fs::exists("/usr/bin/time")) continue;
        const ToolRun t = run_program("/usr/bin/time",
                                      with({"-f", "peak %M KiB", TESSEL_LINK_PATH, "decode", "--wire", wire,
                                            "--threads", "4"},
                                           with(shared(), {frames, path("out")})),
                                      "time");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(t.err, m, std::regex("peak ([0-9]+) KiB"))) << t.err;
#if !defined(__SANITIZE_ADDRESS__) && !defined(TESSEL_EMULATED)  // shadow memory, or an emulator, is no part of the program
        EXPECT_LT(std::stol(m[1]), 8 * 1024) << wire;
#endif
    }
}

// Starts encode on pipes, writes text and leaves the input open: the bytes that came out within
// wait_ms (empty when none).
std::string frames_while_open(const std::vector<std::string> &args, const std::string &text, int wait_ms,
                              int *status = nullptr, int then_ms = 300) {
    int to_tool[2], from_tool[2];
    if (pipe(to_tool) != 0 || pipe(from_tool) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(to_tool[0], 0);
        dup2(from_tool[1], 1);
        close(to_tool[1]);
        close(from_tool[0]);
        std::vector<char *> argv = {const_cast<char *>("tessel_link")};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TESSEL_LINK_PATH, argv.data());
        _exit(127);
    }
    close(to_tool[0]);
    close(from_tool[1]);
    const bool wrote = write(to_tool[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    std::string got;
    char buf[4096];
    pollfd p{from_tool[0], POLLIN, 0};
    // Collect what arrives until wait_ms pass with nothing new (after the first bytes: then_ms).
    for (int wait = wait_ms; wrote && poll(&p, 1, wait) == 1;) {
        const ssize_t n = read(from_tool[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        wait = then_ms;
    }
    close(to_tool[1]);
    while (read(from_tool[0], buf, sizeof buf) > 0) {
    }
    close(from_tool[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (status != nullptr) {
        *status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
        return got;
    }
    return WIFEXITED(ws) && WEXITSTATUS(ws) == 0 ? got : std::string();
}

TEST_F(LinkTool, EncodeWritesFramesAsSoonAsTheyAreDue) {
    const std::string line = slurp(log_).substr(0, 72);  // one whole sentence and its line end
    for (const char *wire : {"compact", "pieces"}) {
        const auto enc = with({"encode", "--wire", wire}, shared());
        // The second line does not fit behind the first: the first batch is complete.
        EXPECT_FALSE(frames_while_open(with(enc, {"--batch", "100"}), line + line, 20000).empty()) << wire;
        // A pause after a line end ends the batch with --idle; without it the batch stays open.
        EXPECT_FALSE(frames_while_open(with(enc, {"--idle", "50"}), line, 20000).empty()) << wire;
        EXPECT_TRUE(frames_while_open(enc, line, 300).empty()) << wire;
    }
    // Compact: --max-delay sends the waiting line and its group's repair in time, without --idle:
    // session frame, source frames, then the planned repair frames.
    const auto out = lines_of(frames_while_open(with(with({"encode", "--max-delay", "0.2"}, shared()), {}), line, 20000));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(kind_of(out.front()), 3);
    EXPECT_NE(std::find_if(out.begin(), out.end(), [](const std::string &f) { return kind_of(f) == 2; }), out.end());
}

TEST_F(LinkTool, PiecesAreTheFramesOfADeviceOnThePacketizerGateAndDecodeThem) {
    const std::string log = slurp(log_);
    const std::string sample = slurp(sample_);
    std::string all, lossy;
    uint16_t seq = 40;
    for (std::size_t at = 0; at < log.size(); ++seq) {
        // The device sends whole lines, up to 600 bytes a batch.
        std::size_t end = std::min(log.size(), at + 600);
        if (end < log.size()) end = log.rfind('\n', end - 1) + 1;
        std::vector<uint8_t> slots(CVN_SEATRAC32_MAX_PIECES * CVN_SEATRAC32_FRAME), lens(CVN_SEATRAC32_MAX_PIECES);
        uint32_t k = 0, total = 0;
        ASSERT_GT(cvn_seatrac32_encode_batch(kKey, 7, seq, reinterpret_cast<const uint8_t *>(sample.data()),
                                             sample.size(), reinterpret_cast<const uint8_t *>(log.data() + at),
                                             end - at, 3, slots.data(), lens.data(), CVN_SEATRAC32_MAX_PIECES,
                                             &k, &total),
                  0);
        for (uint32_t i = 0; i < total; i += 1) {
            std::string line;
            for (uint32_t j = 0; j < lens[i]; ++j) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", slots[i * CVN_SEATRAC32_FRAME + j]);
                line += h;
            }
            all += line + "\n";
            if (i != 0) lossy += line + "\n";  // piece 0 of every batch is lost
        }
        at = end;
    }
    // The tool's pieces are the device's, byte for byte.
    const ToolRun e = link(with(with({"encode", "--wire", "pieces", "--repair", "3", "--stream-id", "7", "--first-seq",
                                      "40"},
                                     shared()),
                                {log_}));
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_TRUE(e.out == all);
    put(path("device"), lossy);
    const ToolRun d = decode({"--wire", "pieces"}, path("device"));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == log);
}

TEST_F(LinkTool, SimulateChecksEveryBatchAndSweepsLossRates) {
    for (const char *wire : {"compact", "pieces"}) {
        const auto sim = with({"simulate", "--wire", wire}, shared());
        const ToolRun clean = link(with(sim, {"--loss", "0", log_}));
        EXPECT_EQ(clean.status, 0) << clean.err;
        EXPECT_NE(clean.out.find("text bytes sent         4424"), std::string::npos) << clean.out;
        EXPECT_NE(clean.out.find("frames lost             0 "), std::string::npos);
        EXPECT_NE(clean.out.find("text bytes delivered    4424 (100.000 %)"), std::string::npos) << clean.out;

        const std::vector<std::string> lossy = with(sim, {"--loss", "20%", "--burst", "3", "--seed", "9", log_});
        const ToolRun a = link(lossy), b = link(lossy);
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(a.out, b.out);  // the seed fixes the losses
        EXPECT_EQ(a.out.find("frames lost             0 "), std::string::npos);
        EXPECT_NE(a.out.find("in bursts of mean 3 frames"), std::string::npos) << a.out;

        const ToolRun sweep = link(with(sim, {"--sweep", log_}));
        EXPECT_EQ(sweep.status, 0) << sweep.err;
        const auto rows = lines_of(sweep.out);
        ASSERT_EQ(rows.size(), 2u + 9u) << sweep.out;
        EXPECT_EQ(rows[2].substr(0, 5), "  0 %");
        EXPECT_EQ(rows[10].substr(0, 5), " 40 %");
        EXPECT_NE(rows[2].find("100.000 %"), std::string::npos) << rows[2];
        if (std::string(wire) == "compact") {
            // No loss needs no repair; the plan's repair grows with the loss rate.
            EXPECT_NE(rows[2].find("    255       0 "), std::string::npos) << rows[2];
            EXPECT_NE(rows[10].find(" 100.000 %"), std::string::npos) << rows[10];
        }
    }
    EXPECT_EQ(link(with(with({"simulate", "--loss", "150%"}, shared()), {log_})).status, 2);
}

TEST_F(LinkTool, SimulatePacesLinesUnderALatencyBound) {
    // 103 lines at 10 a second under a 2 s bound: a batch and its group close once the oldest
    // line has waited 1.9 s, so 19 lines a batch: 6 batches, each group with its own repair.
    const auto sim = with({"simulate"}, shared());
    const ToolRun paced = link(with(sim, {"--latency", "2", "--rate", "10", log_}));
    EXPECT_EQ(paced.status, 0) << paced.err;
    EXPECT_NE(paced.out.find("text bytes sent         4424 in 6 batches"), std::string::npos) << paced.out;
    EXPECT_NE(paced.out.find("text bytes delivered    4424 (100.000 %)"), std::string::npos) << paced.out;
    EXPECT_NE(paced.out.find("latency 2 s (the session frames name 2 s)"), std::string::npos) << paced.out;
    // Closing a group every bound costs air against the whole file.
    const ToolRun whole = link(with(sim, {log_}));
    const auto per_air = [](const std::string &out) {
        const std::size_t at = out.rfind("text per air byte");
        return at == std::string::npos ? 0.0 : std::stod(out.substr(at + 17));
    };
    EXPECT_GT(per_air(paced.out), 0.3);
    EXPECT_LT(per_air(paced.out), per_air(whole.out));
}

TEST_F(LinkTool, SimulateFiguresAgreeWithEncodeAndDecode) {
    // On a clean channel simulate counts the frames encode writes, byte for byte.
    for (const char *wire : {"compact", "pieces"}) {
        const std::string frames = encode({"--wire", wire, "--format", "bin"}, log_);
        const std::string bin = slurp(frames);
        std::size_t count = 0, bytes = 0;
        for (std::size_t at = 0; at < bin.size(); ++count) {
            bytes += static_cast<uint8_t>(bin[at]);
            at += static_cast<uint8_t>(bin[at]) + 1u;
        }
        const ToolRun s = link(with(with({"simulate", "--wire", wire}, shared()), {log_}));
        EXPECT_NE(s.out.find("frames sent             " + std::to_string(count) + " (" + std::to_string(bytes) +
                             " air bytes)"),
                  std::string::npos)
            << wire << "\n" << s.out;
    }
}

// ---- Sessions, streams, live timing, files and UDP ----

// The program with its standard output on out_path (/dev/full: a full disk).
ToolRun link_to(const std::vector<std::string> &args, const std::string &out_path) {
    ToolRun r;
    char err_tmpl[] = "/tmp/tessel_err_XXXXXX";
    const int err_fd = mkstemp(err_tmpl);
    if (err_fd < 0) return r;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int out_fd = open(out_path.c_str(), O_WRONLY);
        const int in_fd = open("/dev/null", O_RDONLY);
        if (out_fd < 0 || in_fd < 0) _exit(126);
        dup2(in_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        std::vector<char *> argv = {const_cast<char *>("tessel_link")};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(TESSEL_LINK_PATH, argv.data());
        _exit(127);
    }
    int ws = 0;
    waitpid(pid, &ws, 0);
    close(err_fd);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
    r.err = slurp(err_tmpl);
    unlink(err_tmpl);
    return r;
}

// Peak memory of one run in KiB, read by /usr/bin/time; -1 without it.
long peak_kib(const std::vector<std::string> &args, ToolRun *run = nullptr) {
    if (!fs::exists("/usr/bin/time")) return -1;
    std::vector<std::string> a = {"-f", "peak %M KiB", TESSEL_LINK_PATH};
    a.insert(a.end(), args.begin(), args.end());
    const ToolRun t = run_program("/usr/bin/time", a, "time");
    if (run != nullptr) *run = t;
    std::smatch m;
    if (!std::regex_search(t.err, m, std::regex("peak ([0-9]+) KiB"))) return -2;
    return std::stol(m[1]);
}

// Lines "stream ID line K ..." of one stream's text.
std::string stream_text(uint32_t id, int lines) {
    std::string t;
    for (int k = 0; k < lines; ++k)
        t += "stream " + std::to_string(id) + " line " + std::to_string(k) + " depth 38." + std::to_string(k % 10) +
             " temp 7.8" + std::to_string((id + static_cast<uint32_t>(k)) % 10) + "\n";
    return t;
}

// Bin frames of one batch per stream, made by the link library's sender (session 1000 + id):
// `together` streams at a time, their frames interleaved. text_of(id) gives each stream's batch.
std::string frames_of_streams(const std::string &sample, uint32_t first_id, uint32_t count, uint32_t together,
                              const std::function<std::string(uint32_t)> &text_of) {
    using namespace tessel::link;
    Codec codec(Profile::k8k, std::vector<uint8_t>(sample.begin(), sample.end()));
    Key key{};
    std::copy(std::begin(kKey), std::end(kKey), key.begin());
    std::string out;
    std::map<std::string, std::vector<uint8_t>> streams;  // compressed once per distinct text
    for (uint32_t base = first_id; base < first_id + count; base += together) {
        std::vector<std::vector<std::string>> per;
        for (uint32_t id = base; id < std::min(base + together, first_id + count); ++id) {
            const std::string t = text_of(id);
            auto it = streams.find(t);
            if (it == streams.end()) {
                std::vector<uint8_t> z;
                codec.compress(Bytes(reinterpret_cast<const uint8_t *>(t.data()), t.size()), z);
                it = streams.emplace(t, z).first;
            }
            qx_link_tx_config cfg{};
            cfg.wire = QX_LINK_WIRE_COMPACT;
            cfg.frame = 32;
            cfg.tag_len = 4;
            cfg.stream_id = static_cast<uint16_t>(id);
            cfg.group_frames = 40;
            cfg.repair = 0;
            cfg.session = 1000 + id;
            int32_t why = 0;
            auto tx = Sender::make(key, cfg, &why);
            std::vector<std::string> frames;
            auto take = [&](Bytes f) {
                std::string rec;
                put_frame(FrameFormat::kBin, f, rec);
                frames.push_back(rec);
            };
            if (!tx || tx->batch(it->second, take) < 0 || tx->end(take) < 0) return {};
            per.push_back(frames);
        }
        for (std::size_t i = 0;; ++i) {  // round robin over the streams of the block
            bool any = false;
            for (const auto &f : per)
                if (i < f.size()) {
                    out += f[i];
                    any = true;
                }
            if (!any) break;
        }
    }
    return out;
}

TEST_F(LinkTool, SessionsAcrossRunsAreDeliveredOnceAndOlderOnesRefused) {
    const std::string text = slurp(log_);
    put(path("t1"), text.substr(0, 1500));
    put(path("t2"), text.substr(1500, 1500));
    put(path("t3"), text.substr(3000));
    // Sessions 5000000000000001 to ...03 (a counter ahead of the clock): their low bits differ,
    // so no older frame reads as one of a newer session.
    put(path("enc_state"), "5000000000000000\n");
    const std::vector<std::string> es = {"--state", path("enc_state")};
    const std::string a = slurp(encode(es, path("t1"), "a"));  // yesterday
    const std::string b = slurp(encode(es, path("t2"), "b"));  // today
    const std::string c = slurp(encode(es, path("t3"), "c"));  // tomorrow
    const uint64_t session_c = std::stoull(slurp(path("enc_state")));
    put(path("ab"), a + b);
    put(path("b"), b);
    put(path("bc"), b + c);
    put(path("a_only"), a);
    // Two runs of the sender back to back: both delivered, in order.
    EXPECT_TRUE(decode({}, path("ab")).out == text.substr(0, 3000));
    const std::vector<std::string> ds = {"--state", path("dec_state")};
    struct Run {
        const char *input;
        std::string out;
        bool ok;  // exit 0
    };
    // With --state: what a run wrote is not written again, and a session older than one seen is
    // refused (yesterday's frames before today's are not delivered).
    const Run runs[] = {
        {"b", text.substr(1500, 1500), true},
        {"ab", "", true},  // today's frames accepted, not written again
        {"bc", text.substr(3000), true},
        {"a_only", "", false},  // every frame refused: non-zero
        {"bc", "", true},
    };
    for (const Run &r : runs) {
        const ToolRun d = decode(ds, path(r.input));
        EXPECT_TRUE(d.out == r.out) << r.input << "\n" << d.err;
        EXPECT_EQ(d.status == 0, r.ok) << r.input << "\n" << d.err;
        EXPECT_EQ(count_of(d.err, "forged"), 0u) << d.err;
        if (std::string(r.input) == "ab" || std::string(r.input) == "a_only") {
            EXPECT_GT(count_of(d.err, "replayed"), 0u) << d.err;
        }
    }
    // One line per stream: stream, newest session, next batch.
    const auto lines = lines_of(slurp(path("dec_state")));
    ASSERT_EQ(lines.size(), 1u);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, std::regex("0 ([0-9]+) ([0-9]+)"))) << lines[0];
    EXPECT_EQ(std::stoull(m[1]), session_c);
    EXPECT_EQ(session_c, 5000000000000003u);
    EXPECT_GT(std::stoul(m[2]), 0u);
    // A state file that is not one is refused before anything is read.
    put(path("bad_state"), "0 12 x\n");
    const ToolRun bad = decode({"--state", path("bad_state")}, path("b"));
    EXPECT_EQ(bad.status, 3);
    EXPECT_NE(bad.err.find("not a decode state file"), std::string::npos) << bad.err;
}

TEST_F(LinkTool, InterleavedStreamsNeverMixAndOutputDirWritesEachExactly) {
    const std::string text = slurp(log_);
    put(path("first"), text.substr(0, 2000));
    put(path("second"), text.substr(2000));
    const auto a = lines_of(slurp(encode({"--stream-id", "7", "--batch", "300"}, path("first"), "a")));
    const auto b = lines_of(slurp(encode({"--stream-id", "300", "--batch", "300"}, path("second"), "b")));
    std::vector<std::string> mixed;
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size()) mixed.push_back(a[i]);
        if (i < b.size()) mixed.push_back(b[i]);
    }
    put(path("mixed"), joined(mixed));
    const ToolRun first = decode({}, path("mixed"));
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(first.out == text.substr(0, 2000));  // stream 7 only, no line of 300 spliced in
    const ToolRun all = decode({"--output-dir", path("out")}, path("mixed"));
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.out, "");
    EXPECT_TRUE(slurp(path("out/stream-7.txt")) == text.substr(0, 2000));
    EXPECT_TRUE(slurp(path("out/stream-300.txt")) == text.substr(2000));
    EXPECT_EQ(std::distance(fs::directory_iterator(path("out")), fs::directory_iterator()), 2);
}

TEST_F(LinkTool, ManyStreamsStayBoundedDropsAreReportedAndNothingIsSpliced) {
    const std::string sample = slurp(sample_);
    // 120 streams 12 at a time (more than --max-streams 8: each is dropped before it completes),
    // then 80 streams 4 at a time (all complete).
    put(path("many"), frames_of_streams(sample, 1, 120, 12, [](uint32_t id) { return stream_text(id, 8); }) +
                          frames_of_streams(sample, 121, 80, 4, [](uint32_t id) { return stream_text(id, 8); }));
    const ToolRun d = decode({"--format", "bin", "--output-dir", path("out"), "--max-streams", "8"}, path("many"));
    EXPECT_EQ(d.status, 1) << d.err;
    EXPECT_NE(d.err.find("dropped for more recent ones (--max-streams 8)"), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("the stream was dropped for a more recent one (--max-streams 8)"), std::string::npos);
    for (uint32_t id = 121; id <= 200; ++id)
        EXPECT_TRUE(slurp(path("out/stream-" + std::to_string(id) + ".txt")) == stream_text(id, 8)) << id;
    // Whatever was written of a dropped stream is its own whole lines.
    for (const auto &e : fs::directory_iterator(path("out"))) {
        const std::string name = e.path().filename().string();
        const std::string id = name.substr(7, name.size() - 11);
        for (const auto &line : lines_of(slurp(e.path().string())))
            EXPECT_EQ(line.rfind("stream " + id + " line ", 0), 0u) << name << ": " << line;
    }
}

TEST_F(LinkTool, SixtyFiveThousandStreamsStayUnderSixtyFourMebibytes) {
    // Every stream id once, one batch each, 1024 tracked at once (the receiver's search for a
    // free stream entry grows with --max-streams: a test of the memory, not of that).
    const std::string one = "depth 38.2 temp 7.81\n";
    put(path("all"), frames_of_streams(slurp(sample_), 0, 65536, 1, [&](uint32_t) { return one; }));
    ToolRun t;
    const long kib = peak_kib(with(with({"decode"}, shared()),
                                   {"--format", "bin", "--output-dir", path("out"), "--max-streams", "1024",
                                    path("all")}),
                              &t);
    if (kib == -1) GTEST_SKIP() << "/usr/bin/time absent";
    ASSERT_GT(kib, 0) << t.err;
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.err.find("65536 streams authenticated, 65536 files written"), std::string::npos) << t.err;
    EXPECT_NE(t.err.find("64512 streams were dropped"), std::string::npos) << t.err;
    EXPECT_TRUE(slurp(path("out/stream-0.txt")) == one);
    EXPECT_TRUE(slurp(path("out/stream-65535.txt")) == one);
#if !defined(__SANITIZE_ADDRESS__) && !defined(TESSEL_EMULATED)
    EXPECT_LT(kib, 64 * 1024);
#endif
}

TEST_F(LinkTool, MaxWaitGivesUpAStuckBatchOnLiveInputAndTheLostReportPlacesEachGap) {
    std::string text;
    while (text.size() < 9000) text += slurp(log_);
    put(path("text"), text);
    const auto frames = lines_of(slurp(encode({"--repair", "2", "--batch", "200", "--state", path("st")},
                                              path("text"))));
    const uint64_t session = std::stoull(slurp(path("st")));
    // The source frames of group 1 are lost but for two: beyond its repair.
    std::vector<std::string> kept;
    int dropped = 0;
    for (const auto &f : frames) {
        if (kind_of(f) < 2 && group_of(f) == 1 && dropped < 3) {
            ++dropped;
            continue;
        }
        kept.push_back(f);
    }
    ASSERT_EQ(dropped, 3);
    // Groups 0 to 2 on a pipe left open: group 2 complete, group 1 stuck, the window wide.
    std::vector<std::string> head;
    for (const auto &f : kept) {
        if (kind_of(f) == 3 && group_of(f) == 3) break;  // group 3's session frame
        head.push_back(f);
    }
    const auto dec = with(with({"decode"}, shared()), {"--window", "16"});
    int status = 0;
    const std::string waited = frames_while_open(with(dec, {"--max-wait", "0.3"}), joined(head), 5000, &status, 3000);
    const std::string before_0 = frames_while_open(dec, joined(head), 1500, &status);
    // Group 0 comes out at once; with --max-wait group 2 follows it, group 1 given up.
    EXPECT_TRUE(!before_0.empty() && text.compare(0, before_0.size(), before_0) == 0);
    EXPECT_GT(waited.size(), before_0.size());
    EXPECT_EQ(waited.compare(0, before_0.size(), before_0), 0);
    const std::string after = waited.substr(before_0.size());
    EXPECT_NE(text.find(after), std::string::npos);
    EXPECT_NE(text.find(after), before_0.size());  // a gap: group 1's batches

    // The whole file: one gap, placed where the output skips.
    put(path("lossy"), joined(kept));
    const ToolRun d = decode({"--lost-report", path("lost.tsv"), "--window", "16"}, path("lossy"));
    EXPECT_EQ(d.status, 1) << d.err;
    const auto rows = lines_of(slurp(path("lost.tsv")));
    ASSERT_EQ(rows.size(), 1u) << slurp(path("lost.tsv"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows[0], m, std::regex("0\t([0-9]+)\t([0-9]+)\t([0-9]+|-)\t([0-9]+)"))) << rows[0];
    EXPECT_EQ(std::stoull(m[1]), session);
    const std::size_t offset = std::stoul(m[4]);
    EXPECT_EQ(offset, before_0.size());
    EXPECT_EQ(d.out.compare(0, offset, text, 0, offset), 0);
    EXPECT_LT(d.out.size(), text.size());
    EXPECT_EQ(text.compare(text.size() - (d.out.size() - offset), std::string::npos, d.out, offset), 0);
}

TEST_F(LinkTool, AnOutputThatIsAnInputIsRefusedAndAFailedRunLeavesTheOldFile) {
    put(path("frames"), slurp(encode({}, log_)));
    put(path("text"), slurp(log_));
    fs::create_symlink(path("frames"), path("frames_link"));
    fs::create_hard_link(path("text"), path("text_hard"));
    fs::create_hard_link(key_, path("key_hard"));
    const std::string dotted = dir_.string() + "/./frames";
    struct Case {
        const char *sub;
        std::vector<std::string> args;
        std::string victim;
    };
    const Case cases[] = {
        {"decode", {path("frames"), dotted}, path("frames")},
        {"decode", {path("frames"), path("frames_link")}, path("frames")},
        {"decode", {path("frames"), path("key_hard")}, key_},
        {"decode", {path("frames"), sample_}, sample_},
        {"decode", {"--lost-report", path("frames_link"), path("frames"), path("o")}, path("frames")},
        {"decode", {"--state", key_, path("frames"), path("o")}, key_},
        {"encode", {path("text"), path("text_hard")}, path("text")},
        {"encode", {path("text"), key_}, key_},
        {"encode", {"--state", sample_, path("text"), path("o")}, sample_},
    };
    for (const Case &c : cases) {
        const std::string before = slurp(c.victim);
        const ToolRun r = link(with(with({c.sub}, shared()), c.args));
        EXPECT_EQ(r.status, 3) << c.sub << " " << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find("refused, nothing written"), std::string::npos) << r.err;
        EXPECT_EQ(slurp(c.victim), before) << c.victim;
    }
    EXPECT_FALSE(fs::exists(path("o")));
    // A run that fails leaves the file that was there; one that succeeds replaces it whole, with
    // no temporary file left behind.
    put(path("old"), "old contents\n");
    put(path("empty"), "");
    EXPECT_EQ(link(with(with({"encode"}, shared()), {path("empty"), path("old")})).status, 6);
    EXPECT_EQ(link(with(with({"decode"}, shared()), {path("empty"), path("old")})).status, 6);
    EXPECT_EQ(slurp(path("old")), "old contents\n");
    EXPECT_EQ(link(with(with({"decode"}, shared()), {path("frames"), path("old")})).status, 0);
    EXPECT_TRUE(slurp(path("old")) == slurp(log_));
    for (const auto &e : fs::directory_iterator(dir_))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(LinkTool, OutputThatCannotBeWrittenExitsThree) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full absent";
    const std::vector<std::vector<std::string>> cases = {
        {"--help"}, {"--version"}, {"encode", "--help"}, {"decode", "--help"}, {"simulate", "--help"},
        {"sample", "--help"}, {"sample", sample_}, with(with({"simulate"}, shared()), {log_}),
        with(with({"decode"}, shared()), {path("frames")}), with(with({"encode"}, shared()), {log_}),
    };
    put(path("frames"), slurp(encode({}, log_)));
    for (const auto &args : cases) {
        const ToolRun r = link_to(args, "/dev/full");
        EXPECT_EQ(r.status, 3) << args[0] << " " << args.back() << "\n" << r.err;
    }
}

TEST_F(LinkTool, AHugeSampleIsReadStreamingItsIdentityCoversTheWholeFile) {
    // 300 MB: sparse zeros, then text the profiles train on.
    const std::string tail = slurp(log_) + slurp(log_);
    const uint64_t size = 300ull << 20;
    {
        std::ofstream f(path("huge"), std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - tail.size()));
        f << tail;
    }
    ASSERT_EQ(fs::file_size(path("huge")), size);
    uint32_t crc = 0;
    {
        std::ifstream f(path("huge"), std::ios::binary);
        std::vector<char> buf(1 << 20);
        while (f.read(buf.data(), static_cast<std::streamsize>(buf.size())) || f.gcount() > 0)
            crc = qxpk_lite_crc32(crc, reinterpret_cast<const uint8_t *>(buf.data()), static_cast<uint64_t>(f.gcount()));
    }
    char want[32];
    std::snprintf(want, sizeof want, "crc32 %08x", crc);
    ToolRun s;
    const long sample_kib = peak_kib({"sample", path("huge")}, &s);
    if (sample_kib == -1) GTEST_SKIP() << "/usr/bin/time absent";
    EXPECT_NE(s.out.find(want), std::string::npos) << s.out;
    EXPECT_NE(s.out.find("length " + std::to_string(size) + " bytes"), std::string::npos) << s.out;
    ToolRun e;
    [[maybe_unused]] const long encode_kib =
        peak_kib({"encode", "--sample", path("huge"), "--key", key_, log_, path("frames")}, &e);
    EXPECT_EQ(e.status, 0) << e.err;
    const ToolRun d = link({"decode", "--sample", path("huge"), "--key", key_, path("frames")});
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == slurp(log_));
#if !defined(__SANITIZE_ADDRESS__) && !defined(TESSEL_EMULATED)
    EXPECT_LT(sample_kib, 64 * 1024);
    EXPECT_LT(encode_kib, 64 * 1024);
#endif
    // The same tail behind another head is another sample.
    {
        std::fstream f(path("huge"), std::ios::binary | std::ios::in | std::ios::out);
        f.put('x');
    }
    const ToolRun other = link({"decode", "--sample", path("huge"), "--key", key_, path("frames")});
    EXPECT_EQ(other.status, 8);
    EXPECT_NE(other.err.find("same sample"), std::string::npos) << other.err;
}

TEST_F(LinkTool, KeyFilesOthersMayReadOrWriteAreWarnedAbout) {
    const std::pair<mode_t, const char *> modes[] = {
        {0600, nullptr}, {0640, "may be read by"}, {0620, "may be written by"}, {0602, "may be written by"},
        {0666, "may be read and written by"},
    };
    for (const auto &[mode, says] : modes) {
        chmod(key_.c_str(), mode);
        const ToolRun r = link(with(with({"encode"}, shared()), {log_, path("frames")}));
        EXPECT_EQ(r.status, 0);
        if (says) EXPECT_NE(r.err.find(std::string(says) + " group or others"), std::string::npos) << mode << r.err;
        else EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
}

TEST_F(LinkTool, UdpCarriesOneFrameADatagramAndDecodeStopsCleanlyOnSigterm) {
    // A port of our own: bind to 0, read it back, release it for decode.
    const int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr *>(&a), &alen), 0);
    const std::string port = std::to_string(ntohs(a.sin_port));
    close(probe);
    const std::string out = path("received");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        const int err = open(path("decode_err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(err, 2);
        std::vector<std::string> args = with(with({"decode"}, shared()), {"--from", "udp:127.0.0.1:" + port, out});
        std::vector<char *> argv = {const_cast<char *>("tessel_link")};
        for (const auto &s : args) argv.push_back(const_cast<char *>(s.c_str()));
        argv.push_back(nullptr);
        execv(TESSEL_LINK_PATH, argv.data());
        _exit(127);
    }
    // Decode listens once the port is taken.
    for (int tries = 0; tries < 100; ++tries) {
        const int p = socket(AF_INET, SOCK_DGRAM, 0);
        const bool taken = bind(p, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0;
        close(p);
        if (taken) break;
        usleep(50000);
    }
    EXPECT_EQ(link(with(with({"encode"}, shared()), {"--to", "127.0.0.1:" + port, log_})).status, 2);
    const ToolRun e = link(with(with({"encode", "--repair", "40"}, shared()), {"--to", "udp:127.0.0.1:" + port, log_}));
    EXPECT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.out, "");
    usleep(500000);
    kill(pid, SIGTERM);
    int ws = 0;
    waitpid(pid, &ws, 0);
    ASSERT_TRUE(WIFEXITED(ws));
    const std::string derr = slurp(path("decode_err"));
    EXPECT_EQ(WEXITSTATUS(ws), 0) << derr;
    EXPECT_TRUE(slurp(out) == slurp(log_)) << derr;
    EXPECT_NE(derr.find("stopped by a signal"), std::string::npos) << derr;
    EXPECT_NE(derr.find("3 batches rebuilt (4424 bytes)"), std::string::npos) << derr;
}

}  // namespace
