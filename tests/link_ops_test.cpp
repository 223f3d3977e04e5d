// The tessel_link program as a service runs it: receiver restarts that keep what was received
// (--state appends, each batch once, also after kill -9), live outputs visible as batches
// complete, clean stops of both ends by SIGINT and SIGTERM, bounded state and key files, the
// hints and statuses of mismatched ends, and the periodic status line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr const char *kKeyHex = "3c915e07a26df4188b20ce5379e60fb4";

void put(const fs::path &p, const std::string &content) { std::ofstream(p, std::ios::binary) << content; }

// A running tessel_link: standard input and output are the descriptors given (-1: /dev/null),
// standard error a file.
struct Child {
    pid_t pid = -1;
    std::string err_path;
    // Waits for the exit; the status, or -1 when it did not exit normally.
    int wait() {
        int ws = 0;
        waitpid(pid, &ws, 0);
        pid = -1;
        return WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    std::string err() const { return slurp(err_path); }
    ~Child() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

void start(Child &c, const std::vector<std::string> &args, int in_fd, int out_fd, const std::string &err_path) {
    c.err_path = err_path;
    std::fflush(nullptr);
    c.pid = fork();
    if (c.pid != 0) return;
    const int null_fd = open("/dev/null", O_RDWR);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in_fd >= 0 ? in_fd : null_fd, 0);
    dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 256; ++fd) close(fd);  // no stray pipe end keeps a reader waiting
    std::vector<char *> argv = {const_cast<char *>("tessel_link")};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execv(TESSEL_LINK_PATH, argv.data());
    _exit(127);
}

// Waits up to ms for done() to hold.
bool eventually(const std::function<bool()> &done, int ms = 10000) {
    for (int waited = 0; waited < ms; waited += 20) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

void write_all(int fd, const std::string &s) {
    std::size_t at = 0;
    while (at < s.size()) {
        const ssize_t n = write(fd, s.data() + at, s.size() - at);
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

class LinkOps : public ::testing::Test {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        dir_ = fs::temp_directory_path() / ("tessel_link_ops_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        key_ = path("key");
        put(key_, std::string(kKeyHex) + "\n");
        chmod(key_.c_str(), 0600);
        text_ = slurp(TESSEL_SOURCE_DIR "/examples/survey_nmea.log");
        sample_ = path("sample");
        put(sample_, text_.substr(0, 1500));
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::vector<std::string> cmd(const std::string &sub, const std::vector<std::string> &rest) const {
        std::vector<std::string> a = {sub, "--sample", sample_, "--key", key_};
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    }
    ToolRun link(const std::vector<std::string> &args) { return run_program(TESSEL_LINK_PATH, args, "tessel_link"); }
    // Three runs of one sender (sessions from a counter), small batches: t1, t2, t3 of the log.
    void three_runs() {
        parts_ = {text_.substr(0, 1500), text_.substr(1500, 1500), text_.substr(3000)};
        put(path("enc_state"), "5000000000000000\n");
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            const std::string in = path(std::string("t") + char('0' + i));
            put(in, parts_[i]);
            const ToolRun e = link(cmd("encode", {"--batch", "300", "--state", path("enc_state"), in}));
            ASSERT_EQ(e.status, 0) << e.err;
            runs_.push_back(e.out);
        }
    }
    // No temporary file (of the output named, when given) is left.
    bool no_temp_files(const std::string &of = "") const {
        for (const auto &e : fs::recursive_directory_iterator(dir_))
            if (e.path().filename().string().find(of + ".tmp") != std::string::npos) return false;
        return true;
    }
    fs::path dir_;
    std::string key_, sample_, text_;
    std::vector<std::string> parts_, runs_;  // text of each sender run, its frames
};

TEST_F(LinkOps, RestartsWithStateAppendEachBatchOnceAndCutBackWhatTheStateDoesNotName) {
    three_runs();
    put(path("in1"), runs_[0]);
    put(path("in2"), runs_[0] + runs_[1]);
    put(path("in3"), runs_[0] + runs_[1] + runs_[2]);
    const std::string all = parts_[0] + parts_[1] + parts_[2];
    for (const bool dir : {false, true}) {
        const std::string state = path(dir ? "dir_state" : "file_state");
        const std::string out = dir ? path("streams/stream-0.txt") : path("out.txt");
        const auto run = [&](const std::string &in) {
            const ToolRun d = link(cmd("decode", dir ? std::vector<std::string>{"--state", state, "--output-dir",
                                                                                 path("streams"), in}
                                                     : std::vector<std::string>{"--state", state, in, out}));
            EXPECT_EQ(d.status, 0) << d.err;
            return d;
        };
        // Each run appends what the earlier ones did not write: the first run's output is kept.
        run(path("in1"));
        EXPECT_TRUE(slurp(out) == parts_[0]) << dir;
        run(path("in2"));
        EXPECT_TRUE(slurp(out) == parts_[0] + parts_[1]) << dir;
        // The state names the output's length after the last batch written.
        std::smatch m;
        const std::string line = slurp(state);
        ASSERT_TRUE(std::regex_match(line, m, std::regex("0 5000000000000002 [0-9]+ ([0-9]+)\n"))) << line;
        EXPECT_EQ(std::stoull(m[1]), (parts_[0] + parts_[1]).size());
        // A batch written after the state was stored (a kill -9 between the two): cut back and
        // written again from the frames, so it is there once.
        std::ofstream(out, std::ios::app) << parts_[2].substr(0, 100);
        const ToolRun d = run(path("in3"));
        EXPECT_NE(d.err.find("the last 100 bytes are batches the --state file does not name"), std::string::npos)
            << d.err;
        EXPECT_TRUE(slurp(out) == all) << dir;
        EXPECT_TRUE(run(path("in3")).out.empty());
        EXPECT_TRUE(slurp(out) == all) << dir;
        EXPECT_TRUE(no_temp_files());
    }
    // Without --state a file decoded whole replaces the output.
    EXPECT_EQ(link(cmd("decode", {path("in1"), path("out.txt")})).status, 0);
    EXPECT_TRUE(slurp(path("out.txt")) == parts_[0]);
}

TEST_F(LinkOps, LiveOutputIsWrittenAsBatchesCompleteAndSurvivesKillNine) {
    three_runs();
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    const std::string out = path("live.txt"), state = path("state");
    {
        Child dec;
        start(dec, cmd("decode", {"--state", state, "-", out}), in[0], -1, path("dec_err"));
        close(in[0]);
        write_all(in[1], runs_[0] + runs_[1]);
        // The batches are in the named file while the decoder runs, no temporary file aside.
        const std::string want = parts_[0] + parts_[1];
        EXPECT_TRUE(eventually([&] { return slurp(out) == want; })) << slurp(out).size() << "\n" << dec.err();
        EXPECT_TRUE(no_temp_files("live.txt"));  // the state's own may be passing
        kill(dec.pid, SIGKILL);
        dec.wait();
    }
    close(in[1]);
    // Whatever the kill interrupted, the state never names more than the output holds, and a
    // later run on all the frames writes each batch once.
    std::smatch m;
    const std::string line = slurp(state);
    ASSERT_TRUE(std::regex_match(line, m, std::regex("0 [0-9]+ [0-9]+ ([0-9]+)\n"))) << line;
    EXPECT_LE(std::stoull(m[1]), fs::file_size(out));
    put(path("all"), runs_[0] + runs_[1] + runs_[2]);
    const ToolRun d = link(cmd("decode", {"--state", state, path("all"), out}));
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(slurp(out) == parts_[0] + parts_[1] + parts_[2]) << slurp(out).size();
}

TEST_F(LinkOps, SigintOrSigtermStopsADecoderThatHasEverythingWithNoLoss) {
    for (const int sig : {SIGINT, SIGTERM}) {
        // encode on a live pipe, its frames straight into decode on a pipe; both left running.
        int text_pipe[2], frame_pipe[2];
        ASSERT_EQ(pipe(text_pipe), 0);
        ASSERT_EQ(pipe(frame_pipe), 0);
        const std::string out = path(sig == SIGINT ? "out_int" : "out_term");
        Child enc, dec;
        start(enc, cmd("encode", {"--max-delay", "0.2"}), text_pipe[0], frame_pipe[1], path("enc_err"));
        start(dec, cmd("decode", {"-", out}), frame_pipe[0], -1, path("dec_err"));
        close(text_pipe[0]);
        close(frame_pipe[0]);
        close(frame_pipe[1]);
        const std::string first = text_.substr(0, text_.rfind('\n', 720) + 1);  // whole lines
        write_all(text_pipe[1], first);
        // Delivered in full (the batch, its group's repair); the sender goes on; the receiver
        // is stopped.
        ASSERT_TRUE(eventually([&] { return slurp(out) == first; })) << dec.err();
        kill(dec.pid, sig);
        EXPECT_EQ(dec.wait(), 0) << dec.err();
        EXPECT_NE(dec.err().find("0 lost"), std::string::npos) << dec.err();
        EXPECT_EQ(dec.err().find("lost:"), std::string::npos) << dec.err();
        close(text_pipe[1]);
        enc.wait();
    }
}

TEST_F(LinkOps, SigintOrSigtermStopsAnEncoderThatSendsWhatItHoldsFirst) {
    for (const int sig : {SIGINT, SIGTERM}) {
        // Text that would wait for more (its batch open, a part line last) when the stop comes.
        const std::string held = text_.substr(0, text_.rfind('\n', 900) + 1) + "$GPGGA,part";
        int text_pipe[2];
        ASSERT_EQ(pipe(text_pipe), 0);
        const std::string frames = path(sig == SIGINT ? "frames_int" : "frames_term");
        const int out_fd = open(frames.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        Child enc;
        start(enc, cmd("encode", {}), text_pipe[0], out_fd, path("enc_err"));
        close(text_pipe[0]);
        close(out_fd);
        write_all(text_pipe[1], held);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fs::file_size(frames), 0u);  // nothing due yet
        const auto stopped = std::chrono::steady_clock::now();
        kill(enc.pid, sig);
        EXPECT_EQ(enc.wait(), 0) << enc.err();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
        close(text_pipe[1]);
        // All of it, the session ended: decode of the frames gives it back with no loss.
        const ToolRun d = link(cmd("decode", {frames}));
        EXPECT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(d.out == held) << d.out.size();
    }
}

TEST_F(LinkOps, StateAndKeyFilesAreBoundedAKeyMayComeThroughAPipe) {
    put(path("text"), text_);
    ASSERT_EQ(link(cmd("encode", {path("text"), path("frames")})).status, 0);
    put(path("big"), std::string(64 * 1024 + 1, '0'));
    fs::create_directories(path("adir"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    struct Case {
        std::vector<std::string> args;
        const char *says;
    };
    const Case cases[] = {
        {cmd("decode", {"--state", "/dev/zero", path("frames")}), "not a regular file"},
        {cmd("decode", {"--state", path("big"), path("frames")}), "larger than 64 KiB"},
        {cmd("decode", {"--state", path("adir"), path("frames")}), "not a regular file"},
        {cmd("decode", {"--state", path("fifo"), path("frames")}), "not a regular file"},  // nobody writes it
        {cmd("encode", {"--state", "/dev/zero", path("text")}), "not a regular file"},
        {cmd("encode", {"--state", path("big"), path("text")}), "larger than 64 KiB"},
        {{"decode", "--sample", sample_, "--key", "/dev/zero", path("frames")}, "not a regular file or a pipe"},
        {{"decode", "--sample", sample_, "--key", path("big"), path("frames")}, "larger than 64 KiB"},
    };
    for (const Case &c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        const ToolRun r = link(c.args);
        EXPECT_EQ(r.status, 3) << c.args[c.args.size() - 2] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    }
    // A key handed over through a pipe, as secret stores do: up to 100 bytes.
    for (const std::string &handed : {std::string(kKeyHex) + "\n", std::string(kKeyHex) + std::string(80, ' ')}) {
        std::fflush(nullptr);
        const pid_t writer = fork();
        if (writer == 0) {
            const int fd = open(path("fifo").c_str(), O_WRONLY);
            write_all(fd, handed);
            _exit(0);
        }
        const ToolRun r = link({"decode", "--sample", sample_, "--key", path("fifo"), path("frames")});
        waitpid(writer, nullptr, 0);
        if (handed.size() <= 100) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out == text_);
        } else {
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_NE(r.err.find("a pipe handing over more than 100 bytes"), std::string::npos) << r.err;
        }
    }
}

TEST_F(LinkOps, EncodeOfAnEmptyInputWritesAndSendsNothing) {
    put(path("empty"), "");
    const ToolRun e = link(cmd("encode", {path("empty")}));
    EXPECT_EQ(e.status, 6);
    EXPECT_EQ(e.out, "");
    EXPECT_NE(e.err.find("empty input: nothing written or sent"), std::string::npos) << e.err;
}

TEST_F(LinkOps, StatusLinesAndTheAlarmOnForgedFrames) {
    put(path("text"), text_);
    const ToolRun e = link(cmd("encode", {path("text")}));
    ASSERT_EQ(e.status, 0);
    // A live decoder tells its figures every --status-every seconds, while nothing comes too.
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    Child dec;
    start(dec, cmd("decode", {"--status-every", "0.2", "-", path("out")}), in[0], -1, path("dec_err"));
    close(in[0]);
    write_all(in[1], e.out);
    const std::regex line("status frames=([0-9]+) authentic=([0-9]+) forged=0 replayed=0 batches=([0-9]+) "
                          "bytes=([0-9]+) lost=0 streams=1 latency_ms=([0-9]+|-) last_batch_s=([0-9.]+|-) alarm=0");
    // Each status line's fields, copied out of the text they were found in.
    const auto statuses = [&] {
        std::vector<std::vector<std::string>> all;
        const std::string err = dec.err();
        for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it) {
            std::vector<std::string> fields;
            for (const auto &m : *it) fields.push_back(m.str());
            all.push_back(std::move(fields));
        }
        return all;
    };
    ASSERT_TRUE(eventually([&] {
        const auto all = statuses();
        return all.size() >= 3 && all.back()[3] == "3";
    })) << dec.err();
    const auto last = statuses().back();
    EXPECT_EQ(last[1], last[2]);
    EXPECT_EQ(std::stoull(last[4]), text_.size());
    EXPECT_NE(last[6], "-");
    close(in[1]);
    EXPECT_EQ(dec.wait(), 0) << dec.err();
    // Forged frames in number, more than the genuine ones: an alarm in the summary, and with
    // --verbose as soon as it is due; a few damaged ones are no alarm.
    std::vector<std::string> genuine;
    for (std::size_t at = 0; at < e.out.size();) {
        const std::size_t nl = e.out.find('\n', at);
        genuine.push_back(e.out.substr(at, nl - at));
        at = nl + 1;
    }
    std::string few = e.out, many = e.out;
    for (int i = 0; i < 300; ++i) {
        std::string f = genuine[static_cast<std::size_t>(i) % genuine.size()];
        f[f.size() - 3] = f[f.size() - 3] == '0' ? '1' : '0';
        many += f + "\n";
        if (i < 5) few += f + "\n";
    }
    put(path("few"), few);
    put(path("many"), many);
    const ToolRun quiet = link(cmd("decode", {path("few")}));
    EXPECT_EQ(quiet.status, 4);
    EXPECT_EQ(quiet.err.find("warning"), std::string::npos) << quiet.err;
    for (const bool verbose : {false, true}) {
        const ToolRun d = link(cmd("decode", verbose ? std::vector<std::string>{"--verbose", path("many")}
                                                     : std::vector<std::string>{path("many")}));
        EXPECT_EQ(d.status, 4);
        std::size_t warnings = 0;
        for (std::size_t at = 0; (at = d.err.find("4-byte tag lets a forged frame through once in 4.3e9", at)) !=
                                 std::string::npos;
             ++at)
            ++warnings;
        EXPECT_EQ(warnings, verbose ? 2u : 1u) << d.err;
    }
}

TEST_F(LinkOps, TheLostReportNumbersEveryRange) {
    std::string text;
    while (text.size() < 9000) text += text_;
    put(path("text"), text);
    const ToolRun e = link(cmd("encode", {"--repair", "2", "--batch", "200", path("text")}));
    ASSERT_EQ(e.status, 0) << e.err;
    // Three source frames of group 1 lost, beyond its repair: the receiver cannot tell which
    // batches they held; the batches around the gap number it.
    std::string kept;
    int dropped = 0;
    for (std::size_t at = 0; at < e.out.size();) {
        const std::size_t nl = e.out.find('\n', at);
        const std::string f = e.out.substr(at, nl - at);
        at = nl + 1;
        const int kind = std::stoi(f.substr(0, 1), nullptr, 16) >> 2;
        const int group = (std::stoi(f.substr(0, 2), nullptr, 16) & 1) << 8 | std::stoi(f.substr(2, 2), nullptr, 16);
        if (kind < 2 && group == 1 && dropped < 3) {
            ++dropped;
            continue;
        }
        kept += f + "\n";
    }
    put(path("lossy"), kept);
    const ToolRun d = link(cmd("decode", {"--window", "16", "--lost-report", path("lost.tsv"), path("lossy")}));
    EXPECT_EQ(d.status, 1) << d.err;
    const std::string rows = slurp(path("lost.tsv"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(rows, m, std::regex("0\t[0-9]+\t([0-9]+)\t([0-9]+)\t([0-9]+)\n"))) << rows;
    EXPECT_LE(std::stoul(m[1]), std::stoul(m[2]));
    const std::size_t offset = std::stoul(m[3]);
    EXPECT_EQ(d.out.compare(0, offset, text, 0, offset), 0);
}

// The lines of text, each with its line end.
std::vector<std::string> lines_in(const std::string &text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        if (end == std::string::npos) break;
        lines.push_back(text.substr(at, end + 1 - at));
        at = end + 1;
    }
    return lines;
}

TEST_F(LinkOps, LiveInputGetsALatencyBoundAFileNone) {
    const std::string lines = text_.substr(0, text_.rfind('\n', 600) + 1);
    put(path("text"), lines);
    // Through a pipe: the bound of live input unless --latency says otherwise.
    const auto through_pipe = [&](const std::vector<std::string> &opts) {
        int text_pipe[2];
        if (pipe(text_pipe) != 0) return std::string();
        Child enc;
        std::vector<std::string> args = {"--verbose"};
        args.insert(args.end(), opts.begin(), opts.end());
        start(enc, cmd("encode", args), text_pipe[0], -1, path("enc_err"));
        close(text_pipe[0]);
        write_all(text_pipe[1], lines);
        close(text_pipe[1]);
        return enc.wait() == 0 ? enc.err() : "failed: " + enc.err();
    };
    struct Case {
        std::string err;
        const char *says;
    };
    const Case cases[] = {
        {through_pipe({}), "latency 30 s (the session frames name 30 s)"},
        {through_pipe({"--latency", "2.5"}), "latency 2.5 s (the session frames name 3 s)"},
        {through_pipe({"--latency", "none"}), "latency: no bound"},
        {through_pipe({"--latency", "0"}), "latency: no bound"},
        {through_pipe({"--latency", "20", "--max-delay", "4"}), "--max-delay 4 s (the smaller holds)"},
        {link(cmd("encode", {"--verbose", path("text")})).err, "latency: no bound"},
        // Standard input that is a regular file is a file.
        {run_program(TESSEL_LINK_PATH, cmd("encode", {"--verbose"}), "tessel_link", path("text")).err,
         "latency: no bound"},
        {link(cmd("encode", {"--verbose", "--latency", "10", path("text")})).err, "latency 10 s"},
        // Frames sent as datagrams are a live link whatever the input.
        {link(cmd("encode", {"--verbose", "--to", "udp:127.0.0.1:9", path("text")})).err, "latency 30 s"},
    };
    for (const Case &c : cases) EXPECT_NE(c.err.find(c.says), std::string::npos) << c.says << "\n" << c.err;
    // The bound's plan says when a batch is cut and what the groups cost.
    EXPECT_NE(cases[1].err.find("once its oldest text has waited 2.4 s"), std::string::npos) << cases[1].err;
    EXPECT_NE(cases[1].err.find("repair by a group's source frames"), std::string::npos) << cases[1].err;
    // With bursts of losses a file's groups go out in interleaved pairs; under a bound the frames
    // go out in order, as holding a group's frames for the next one would outwait the bound.
    const std::string interleaved = "two groups' frames interleaved";
    EXPECT_NE(link(cmd("encode", {"--verbose", "--burst", "5", path("text")})).err.find(interleaved),
              std::string::npos);
    EXPECT_EQ(through_pipe({"--burst", "5"}).find(interleaved), std::string::npos);
    EXPECT_EQ(link(cmd("encode", {"--verbose", "--burst", "5", "--latency", "60", path("text")})).err.find(interleaved),
              std::string::npos);
    // A bound above what a session frame can name, or no number, is refused.
    for (const char *bad : {"3601", "-1", "soon", "1e3", ""}) {
        const ToolRun r = link(cmd("encode", {"--latency", bad, path("text")}));
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find(*bad ? "--latency must be a number of seconds" : "--latency needs a value"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(LinkOps, PacedLinesArriveWithinTheLatencyBoundInSharedBatches) {
    // encode --latency 1 on a pipe fed a line every 200 ms, its frames into decode, whose output
    // the test reads as it comes.
    int text_pipe[2], frame_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(text_pipe), 0);
    ASSERT_EQ(pipe(frame_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    Child enc, dec;
    start(enc, cmd("encode", {"--latency", "1", "--verbose"}), text_pipe[0], frame_pipe[1], path("enc_err"));
    start(dec, cmd("decode", {"-", "-"}), frame_pipe[0], out_pipe[1], path("dec_err"));
    close(text_pipe[0]);
    close(frame_pipe[0]);
    close(frame_pipe[1]);
    close(out_pipe[1]);
    using Clock = std::chrono::steady_clock;
    const std::vector<std::string> lines = lines_in(text_.substr(0, 2000));
    const std::size_t count = std::min<std::size_t>(lines.size(), 16);
    std::vector<Clock::time_point> written(count);
    std::thread writer([&] {
        for (std::size_t i = 0; i < count; ++i) {
            written[i] = Clock::now();
            write_all(text_pipe[1], lines[i]);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    });
    // Each line's delay, taken when the text up to its end has come out.
    std::string got, want;
    std::vector<double> delay;
    for (std::size_t i = 0; i < count; ++i) want += lines[i];
    pollfd p{out_pipe[0], POLLIN, 0};
    const auto give_up = Clock::now() + std::chrono::seconds(20);
    while (got.size() < want.size() && Clock::now() < give_up && poll(&p, 1, 100) >= 0) {
        char buf[4096];
        if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(out_pipe[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        std::size_t end = 0;
        for (std::size_t i = 0; i < count; ++i) {
            end += lines[i].size();
            if (i >= delay.size() && got.size() >= end)
                delay.push_back(std::chrono::duration<double>(Clock::now() - written[i]).count());
        }
    }
    writer.join();
    close(text_pipe[1]);
    EXPECT_EQ(enc.wait(), 0) << enc.err();
    kill(dec.pid, SIGTERM);
    dec.wait();
    close(out_pipe[0]);
    ASSERT_TRUE(got == want) << got.size() << " of " << want.size() << "\n" << dec.err();
    // Delivered within the bound, with a generous margin for a loaded machine.
    for (std::size_t i = 0; i < delay.size(); ++i) EXPECT_LT(delay[i], 1.0 + 1.5) << "line " << i;
    // The lines of one bound share a batch: 16 lines over 3.2 s make a handful, not one each.
    std::smatch m;
    const std::string err = enc.err();
    ASSERT_TRUE(std::regex_search(err, m, std::regex("([0-9]+) text bytes in ([0-9]+) batches"))) << err;
    EXPECT_GE(std::stoul(m[2]), 2u) << err;
    EXPECT_LE(std::stoul(m[2]), 8u) << err;
}

// What comes out of fd until nothing new came for quiet_ms.
std::string read_until_quiet(int fd, int quiet_ms) {
    std::string got;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (poll(&p, 1, quiet_ms) == 1) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST_F(LinkOps, DecodeGivesABatchUpAfterTheBoundTheSenderNames) {
    // Two groups from encode --latency 1 on a pipe: the text of each burst closes its own (a
    // stream id, so the frames carry the longer header).
    int text_pipe[2], frame_pipe[2];
    ASSERT_EQ(pipe(text_pipe), 0);
    ASSERT_EQ(pipe(frame_pipe), 0);
    Child enc;
    start(enc, cmd("encode", {"--latency", "1", "--stream-id", "7"}), text_pipe[0], frame_pipe[1], path("enc_err"));
    close(text_pipe[0]);
    close(frame_pipe[1]);
    const std::string first = text_.substr(0, text_.rfind('\n', 400) + 1);
    const std::string second = text_.substr(first.size(), text_.rfind('\n', first.size() + 400) + 1 - first.size());
    write_all(text_pipe[1], first);
    const std::vector<std::string> group0 = lines_in(read_until_quiet(frame_pipe[0], 2500));
    write_all(text_pipe[1], second);
    const std::vector<std::string> group1 = lines_in(read_until_quiet(frame_pipe[0], 2500));
    close(text_pipe[1]);
    read_until_quiet(frame_pipe[0], 5000);
    close(frame_pipe[0]);
    EXPECT_EQ(enc.wait(), 0) << enc.err();
    // Group 0 arrives with its session frames and one source frame only: it cannot be rebuilt.
    // Group 1 arrives whole, without the session frame of group 2 that follows it (a frame two
    // groups on would give group 0 up at once).
    ASSERT_GE(group0.size(), 5u);
    ASSERT_GE(group1.size(), 2u);
    std::string frames = group0.front() + group0[1] + group0.back();
    for (std::size_t i = 0; i + 1 < group1.size(); ++i) frames += group1[i];
    // decode on a pipe left open, without --max-wait: the second batch comes once the bound of
    // 1 s has passed, not after the default 60 s of live input.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    Child dec;
    start(dec, cmd("decode", {"-", "-"}), in[0], out[1], path("dec_err"));
    close(in[0]);
    close(out[1]);
    const auto t0 = std::chrono::steady_clock::now();
    write_all(in[1], frames);
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    while (got.size() < second.size() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20) &&
           poll(&p, 1, 100) >= 0) {
        char buf[4096];
        if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    kill(dec.pid, SIGTERM);
    dec.wait();
    close(in[1]);
    close(out[0]);
    EXPECT_TRUE(got == second) << got.size() << "\n" << dec.err();
    EXPECT_LT(waited, std::chrono::seconds(15));
    EXPECT_NE(dec.err().find("given up after waiting 1 s (the sender's latency bound"), std::string::npos)
        << dec.err();
}

}  // namespace
