// The tessel_link program end to end: round trips of real logs, losses, forgeries, mismatched
// ends, bad input, exit statuses, help, pipes, and a device on the packetizer gate talking to it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cvn_gates.h"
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
    std::string encode(const std::vector<std::string> &extra, const std::string &in) {
        const std::string out = path("frames");
        const ToolRun r = link(with(with({"encode"}, shared()), with(extra, {in, out})));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        return out;
    }
    fs::path dir_;
    std::string key_, log_, sample_;
};

TEST_F(LinkTool, RoundTripsExamplesAndSharedLogsInEveryProfileFrameAndFormat) {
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
        const char *frame, *tag, *format, *batch;
    };
    const Shape shapes[] = {{"32", "4", "hex", "600"}, {"64", "8", "bin", "1200"},
                            {"255", "4", "bin", "4000"}, {"20", "8", "hex", "300"}};
    std::size_t n = 0;
    for (const std::string &file : files) {
        // Each end primes with the first 2000 bytes of the log it carries.
        put(sample_, slurp(file).substr(0, 2000));
        for (const char *profile : {"8k", "16k", "full"}) {
            const Shape &s = shapes[n++ % 4];
            const std::vector<std::string> opts = {"--profile", profile, "--format", s.format};
            const std::string frames = encode(with(opts, {"--frame", s.frame, "--tag-len", s.tag, "--batch", s.batch}), file);
            const ToolRun d = link(with(with({"decode"}, shared()), with(opts, {frames, path("out")})));
            EXPECT_EQ(d.status, 0) << file << " " << profile << "\n" << d.err;
            EXPECT_TRUE(slurp(path("out")) == slurp(file)) << file << " " << profile << " frame " << s.frame;
        }
    }
}

TEST_F(LinkTool, LostFramesWithinRepairAreHarmlessBeyondItOneBatchIsReported) {
    const auto frames = lines_of(slurp(encode({"--repair", "2"}, log_)));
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
        const ToolRun d = link(with(with({"decode"}, shared()), {path("lossy"), path("out")}));
        const std::string out = slurp(path("out"));
        if (drop == 2) {
            EXPECT_EQ(d.status, 0) << d.err;
            EXPECT_TRUE(out == slurp(log_));
        } else {
            EXPECT_EQ(d.status, 1) << d.err;
            const std::size_t k = batch1.size() - 2;
            EXPECT_NE(d.err.find("stream 0 batch 1 lost: " + std::to_string(k - 1) + " of " +
                                 std::to_string(k) + " pieces held"),
                      std::string::npos)
                << d.err;
            EXPECT_NE(d.err.find("batches rebuilt"), std::string::npos);
            // The other batches are exact: the output is the log without batch 1.
            EXPECT_LT(out.size(), slurp(log_).size());
            EXPECT_EQ(slurp(log_).substr(0, 600).find(out.substr(0, 100)), 0u);
            EXPECT_EQ(slurp(log_).substr(slurp(log_).size() - 300), out.substr(out.size() - 300));
        }
    }
}

TEST_F(LinkTool, ShuffledSubsetOfFramesDecodesExactlyInBinaryToo) {
    const std::string frames = encode({"--format", "bin", "--repair", "6"}, log_);
    // Cut the binary file into frames, drop every ninth, shuffle, write back.
    const std::string bin = slurp(frames);
    std::vector<std::string> recs;
    for (std::size_t at = 0; at < bin.size();) {
        const std::size_t len = static_cast<uint8_t>(bin[at]);
        recs.push_back(bin.substr(at, len + 1));
        at += len + 1;
    }
    std::vector<std::string> kept;
    for (std::size_t i = 0; i < recs.size(); ++i)
        if (i % 9 != 4) kept.push_back(recs[i]);
    std::mt19937 rng(3);
    std::shuffle(kept.begin(), kept.end(), rng);
    std::string out;
    for (const auto &r : kept) out += r;
    put(path("shuffled"), out);
    // Any number of worker threads gives the same frames and the same text.
    for (const char *threads : {"1", "3"}) {
        const ToolRun e = link(with(with({"encode", "--format", "bin", "--repair", "6", "--threads", threads}, shared()), {log_}));
        EXPECT_TRUE(e.out == bin) << threads;
        const ToolRun d = link(with(with({"decode", "--format", "bin", "--threads", threads}, shared()), {path("shuffled")}));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == slurp(log_)) << threads;
    }
}

TEST_F(LinkTool, ForgedWrongKeyAndOtherSampleHaveTheirOwnStatuses) {
    const std::string frames = encode({}, log_);
    auto lines = lines_of(slurp(frames));
    // A forged copy of the first frame (last payload digit changed) among the genuine ones.
    std::string forged = lines[0];
    forged[30] = forged[30] == '0' ? '1' : '0';
    lines.insert(lines.begin() + 3, forged);
    put(path("forged"), joined(lines));
    ToolRun d = link(with(with({"decode"}, shared()), {path("forged")}));
    EXPECT_EQ(d.status, 4) << d.err;
    EXPECT_TRUE(d.out == slurp(log_));
    EXPECT_NE(d.err.find("1 forged"), std::string::npos) << d.err;

    put(path("otherkey"), "00112233445566778899aabbccddeeff\n");
    chmod(path("otherkey").c_str(), 0600);
    d = link({"decode", "--sample", sample_, "--key", path("otherkey"), frames});
    EXPECT_EQ(d.status, 4);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("is the key the sender's?"), std::string::npos) << d.err;

    put(path("othersample"), slurp(log_).substr(100, 1500));
    d = link({"decode", "--sample", path("othersample"), "--key", key_, frames});
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("same sample"), std::string::npos) << d.err;

    d = link(with(with({"decode", "--profile", "16k"}, shared()), {frames}));
    EXPECT_EQ(d.status, 1);
    EXPECT_EQ(d.out, "");
    EXPECT_NE(d.err.find("same --profile"), std::string::npos) << d.err;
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
    const std::string enc = "encode", dec = "decode";
    const Case cases[] = {
        {{enc, "--batch", "0", log_}, 2, "--batch must be a whole number from 1 to 65535"},
        {{enc, "--batch", "65536", log_}, 2, "--batch must be"},
        {{enc, "--frame", "13", log_}, 2, "--frame must be 14 to 255"},
        {{enc, "--tag-len", "8", "--frame", "17", log_}, 2, "--frame must be 18 to 255"},
        {{enc, "--repair", "240", log_}, 2, "a batch has at most 255"},
        {{enc, "--batch", "60000", log_}, 2, "a batch has at most 255"},
        {{enc, "--tag-len", "6", log_}, 2, "--tag-len must be 4 or 8"},
        {{enc, "--profile", "4k", log_}, 2, "--profile must be 8k, 16k or full"},
        {{enc, "--bogus", log_}, 2, "unknown option '--bogus'"},
        {{enc, "--batch", log_}, 2, "--batch must be a whole number"},
        {{enc, log_, "a", "b"}, 2, "unexpected argument 'b'"},
        {{enc, path("missing"), path("x")}, 3, "cannot open"},
        {{enc, path("adir")}, 3, "is a directory"},
        {{enc, path("empty")}, 6, "empty input"},
        {{dec, path("empty")}, 6, "empty input"},
        {{dec, path("garbage")}, 6, "no well-formed frame"},
        {{dec, "--format", "bin", path("garbage")}, 6, "no well-formed frame"},
        {{dec, path("mixed")}, 0, "3 malformed"},
        {{dec, "--window", "0", path("mixed")}, 2, "--window must be"},
        {{dec, "--stream-id", "9", path("mixed")}, 6, "no frame of stream 9"},
        {{dec, "--format", "json", path("mixed")}, 2, "--format must be hex or bin"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {c.args[0]};
        args = with(args, shared());
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        const ToolRun r = link(args);
        EXPECT_EQ(r.status, c.status) << args[0] << " " << c.args.back() << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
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
    const ToolRun e = link(with(with({"encode"}, shared()), {log_, path("frames")}));
    EXPECT_EQ(e.status, 0);
    EXPECT_NE(e.err.find("may be read by group or others"), std::string::npos) << e.err;
    const ToolRun s = link(with(with({"simulate", "--loss", "0.3"}, shared()), {log_}));
    const ToolRun d = link(with(with({"decode"}, shared()), {path("frames")}));
    for (const ToolRun *r : {&e, &s, &d}) {
        EXPECT_EQ(r->out.find(kKeyHex), std::string::npos);
        EXPECT_EQ(r->err.find(kKeyHex), std::string::npos);
    }
}

TEST_F(LinkTool, HelpVersionAndStandardStreams) {
    for (const char *sub : {"encode", "decode", "simulate", "sample"}) {
        const ToolRun r = link({sub, "--help"});
        EXPECT_EQ(r.status, 0);
        EXPECT_NE(r.out.find(std::string("tessel link ") + sub), std::string::npos) << sub;
    }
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

// Starts encode on pipes, writes text and leaves the input open: true when frames come out
// within wait_ms.
bool frames_while_open(const std::vector<std::string> &args, const std::string &text, int wait_ms) {
    int to_tool[2], from_tool[2];
    if (pipe(to_tool) != 0 || pipe(from_tool) != 0) return false;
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
    pollfd p{from_tool[0], POLLIN, 0};
    char buf[512];
    const bool got = wrote && poll(&p, 1, wait_ms) == 1 && read(from_tool[0], buf, sizeof buf) >= 2 &&
                     std::string(buf, 2) == "a1";
    close(to_tool[1]);
    while (read(from_tool[0], buf, sizeof buf) > 0) {
    }
    close(from_tool[0]);
    int ws = 0;
    waitpid(pid, &ws, 0);
    return got && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

TEST_F(LinkTool, EncodeWritesEachBatchAsSoonAsItIsComplete) {
    const std::string line = slurp(log_).substr(0, 72);  // one whole sentence and its line end
    // The second line does not fit behind the first: the first batch is complete.
    EXPECT_TRUE(frames_while_open(with({"encode", "--batch", "100"}, shared()), line + line, 20000));
    // A pause after a line end ends the batch with --idle; without it the batch stays open.
    EXPECT_TRUE(frames_while_open(with({"encode", "--idle", "50"}, shared()), line, 20000));
    EXPECT_FALSE(frames_while_open(with({"encode"}, shared()), line, 300));
}

TEST_F(LinkTool, DecodesWhatADeviceOnThePacketizerGateSends) {
    const std::string log = slurp(log_);
    const std::string sample = slurp(sample_);
    std::string frames;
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
        for (uint32_t i = 1; i < total; i += 1) {  // piece 0 of every batch is lost
            for (uint32_t j = 0; j < lens[i]; ++j) {
                char h[3];
                std::snprintf(h, sizeof h, "%02x", slots[i * CVN_SEATRAC32_FRAME + j]);
                frames += h;
            }
            frames += "\n";
        }
        at = end;
    }
    put(path("device"), frames);
    const ToolRun d = link(with(with({"decode"}, shared()), {path("device")}));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(d.out == log);
}

TEST_F(LinkTool, SimulateChecksEveryBatchAndSweepsLossRates) {
    const ToolRun clean = link(with(with({"simulate"}, shared()), {log_}));
    EXPECT_EQ(clean.status, 0) << clean.err;
    EXPECT_NE(clean.out.find("plain bytes                          4424"), std::string::npos) << clean.out;
    EXPECT_NE(clean.out.find("frames lost                          0 "), std::string::npos);
    EXPECT_NE(clean.out.find("batches lost                         0"), std::string::npos);

    const std::vector<std::string> lossy = with(with({"simulate", "--loss", "20%", "--burst", "3", "--seed", "9"}, shared()), {log_});
    const ToolRun a = link(lossy), b = link(lossy);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out, b.out);  // the seed fixes the losses
    EXPECT_EQ(a.out.find("frames lost                          0 "), std::string::npos);

    const ToolRun sweep = link(with(with({"simulate", "--sweep"}, shared()), {log_}));
    EXPECT_EQ(sweep.status, 0) << sweep.err;
    const auto rows = lines_of(sweep.out);
    ASSERT_EQ(rows.size(), 3u + 9u) << sweep.out;
    EXPECT_EQ(rows[3].substr(0, 5), "  0 %");
    EXPECT_EQ(rows[3].back(), '0');  // no loss needs no repair
    EXPECT_EQ(rows[11].substr(0, 5), " 40 %");
    EXPECT_EQ(link(with(with({"simulate", "--loss", "1.5"}, shared()), {log_})).status, 2);
    EXPECT_EQ(link(with(with({"simulate", "--loss", "0.9", "--burst", "2"}, shared()), {log_})).status, 2);
}

}  // namespace
