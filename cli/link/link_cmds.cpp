// link_cmds.cpp: the subcommands of tessel_link. encode and decode stream their input through
// the link library one read at a time, so memory stays bounded whatever the input size.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "link_pool.h"
#include "link_tool.h"
#include "qxpk_lite.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0"
#endif

namespace tessel::link::tool {

// Prints text and returns true when the arguments ask for help.
bool show_help(int argc, char **argv, const std::string &text) {
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) return false;
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(text.c_str(), stdout);
            return true;
        }
    }
    return false;
}

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

std::string encode_help() {
    return "Usage: tessel link encode --sample FILE --key FILE [options] [IN [OUT]]\n"
           "Cuts telemetry text into batches at line ends, compresses each batch and writes it as\n"
           "tagged frames with repair. IN and OUT default to standard input and output ('-').\n"
           "\n"
           "  --sample FILE       sample text both ends prime the compressor with (required)\n"
           "  --key FILE          16-byte key as 32 hex digits (required; never printed)\n"
           "  --profile P         8k (default), 16k or full\n"
           "  --wire W            compact (default): repair across groups of up to 255 frames,\n"
           "                      planned for the channel; pieces: repair per batch\n"
           "  --loss P%           compact: the channel's mean frame loss (default " +
           percent_text(QX_LINK_DEFAULT_LOSS_PPM) + ")\n"
           "  --burst N           compact: mean length of a run of lost frames (default " +
           n(QX_LINK_DEFAULT_BURST_MILLI / 1000) + ": independent)\n"
           "  --delivery P%       compact: share of groups that must rebuild (default " +
           percent_text(QX_LINK_DEFAULT_DELIVERY_PPM) + ")\n"
           "  --repair N          repair frames per group (compact: replaces the planned count) or\n"
           "                      per batch (pieces, default " + n(QX_LINK_DEFAULT_PIECES_REPAIR) + ")\n"
           "  --batch BYTES       largest batch, 1 to 65535 (compact default " + n(QX_LINK_DEFAULT_BATCH) +
           ", lowered to fit\n"
           "                      the planned group; pieces default " + n(QX_LINK_DEFAULT_PIECES_BATCH) + ")\n"
           "  --frame BYTES       largest frame, up to " + n(QX_LINK_MAX_FRAME) + " (default " +
           n(QX_LINK_DEFAULT_FRAME) + ")\n"
           "  --tag-len 4|8       tag bytes per frame (default " + n(QX_LINK_DEFAULT_TAG_LEN) + ")\n"
           "  --stream-id N       stream id, 0 to 65535 (default 0)\n"
           "  --first-seq N       number of the first batch (default 0; pieces: 0 to 65535)\n"
           "  --state FILE        compact: session counter kept in FILE (created when missing);\n"
           "                      without it the session is the clock in microseconds\n"
           "  --format hex|bin    hex: one frame per line (default); bin: a length byte per frame\n"
           "  --to udp:HOST:PORT  send each frame as one UDP datagram to HOST (an IPv4 address or a\n"
           "                      name) instead of writing OUT\n"
           "  --idle MS           when no input arrives for MS milliseconds, end the batch at the\n"
           "                      last line end and send the group's repair; default 0: never\n"
           "  --max-delay S       no text waits more than S seconds (decimals allowed) for its\n"
           "                      frames, repair included: then the batch ends at the last line\n"
           "                      end and the group's repair goes out\n"
           "  --verbose           print the plan and the figures on standard error\n"
           "  --threads N         batches compressed at once (default: the machine's cores, at most 4);\n"
           "                      the output is the same for any N\n";
}

const char *kSampleHelp =
    "Usage: tessel link sample FILE\n"
    "Prints the sample's length and CRC-32, the identity both ends of a link must share, and how\n"
    "many of its bytes each profile trains on.\n";

const char *kMainHelp =
    "Usage: tessel link COMMAND [options]\n"
    "Carries telemetry text over a narrow, lossy link as small tagged frames.\n"
    "\n"
    "Commands:\n"
    "  encode     text in, frames out\n"
    "  decode     frames in, text out\n"
    "  simulate   encode, a lossy channel and decode in one run, with figures\n"
    "  sample     identity of a sample file\n"
    "\n"
    "'tessel link COMMAND --help' describes a command; 'tessel link --version' prints the version.\n"
    "Exit statuses: 0 success; 1 batches lost; 2 usage error; 3 file error; 4 frames forged;\n"
    "5 batches lost and frames forged; 6 empty input; 7 internal failure.\n";

using Clock = std::chrono::steady_clock;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}

uint64_t clock_us() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// The session of this run: the clock in microseconds, or with a state file one above the
// stored counter (and never behind the clock), stored before the first frame goes out.
std::optional<uint64_t> next_session(std::string_view cmd, const std::optional<std::string> &state) {
    const uint64_t clock = clock_us();
    if (!state) return clock;
    uint64_t stored = 0;
    bool have = false;
    const int fd = ::open(state->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) {
        error(cmd, *state + ": cannot open: " + std::strerror(errno));
        return std::nullopt;
    }
    if (fd >= 0) {
        char buf[64] = {};
        const ssize_t got = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        std::string t(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
        bool good = !t.empty() && t.size() <= 19;
        for (const char c : t) good = good && c >= '0' && c <= '9';
        if (!good) {
            error(cmd, *state + ": not a session counter (one decimal number)");
            return std::nullopt;
        }
        stored = std::stoull(t);
        have = true;
    }
    const uint64_t session = have && stored + 1 > clock ? stored + 1 : clock;
    // Written to a temporary file, synced, then renamed over the old one: a crash leaves the
    // old counter or the new one, never a torn file.
    if (!write_file_safely(*state, std::to_string(session) + "\n")) {
        error(cmd, *state + ": cannot store the session: " + std::strerror(errno));
        return std::nullopt;
    }
    return session;
}

// Text read but not yet cut into batches, with the time each part arrived.
class Pending {
public:
    void add(Bytes chunk, int64_t t) {
        text_.insert(text_.end(), chunk.begin(), chunk.end());
        chunks_.push_back({end_ += chunk.size(), t});
    }
    Bytes rest() const { return Bytes(text_).subspan(start_); }
    void take(std::size_t len) {
        start_ += len;
        taken_ += len;
        while (!chunks_.empty() && chunks_.front().first <= taken_) chunks_.pop_front();
        if (start_ > (1u << 16) && start_ * 2 > text_.size()) {
            text_.erase(text_.begin(), text_.begin() + static_cast<std::ptrdiff_t>(start_));
            start_ = 0;
        }
    }
    // Arrival time of the oldest text not yet taken, when it holds a complete line.
    std::optional<int64_t> oldest_line() const {
        const Bytes r = rest();
        if (r.empty() || chunks_.empty() || std::memchr(r.data(), '\n', r.size()) == nullptr) return std::nullopt;
        return chunks_.front().second;
    }
    std::optional<int64_t> oldest() const {
        if (chunks_.empty()) return std::nullopt;
        return chunks_.front().second;
    }

private:
    std::vector<uint8_t> text_;
    std::size_t start_ = 0;
    uint64_t end_ = 0, taken_ = 0;
    std::deque<std::pair<uint64_t, int64_t>> chunks_;  // end offset, arrival time
};

}  // namespace

// ---- encode ----

int cmd_encode(int argc, char **argv) {
    if (show_help(argc, argv, encode_help())) return kOk;
    constexpr std::string_view cmd = "encode";
    LinkSettings ls;
    Shared sh;
    Args args(cmd, argc, argv);
    if (!parse_shared(args, sh) || !parse_link(args, ls, true)) return kUsage;
    const auto idle_ms = number(args, "idle", 0, 3600000, 0);
    std::optional<uint32_t> max_delay_ms;
    if (const auto d = args.value("max-delay")) {
        max_delay_ms = parse_milli(*d, 86400000);
        if (!max_delay_ms || *max_delay_ms == 0)
            args.fail("--max-delay must be a number of seconds above 0 such as 2 or 0.5, not '" + *d + "'");
    }
    const auto state = args.value("state");
    const auto to = args.value("to");
    std::optional<UdpAddress> udp;
    if (to) {
        udp = parse_udp(*to);
        if (!udp) args.fail("--to must be udp:HOST:PORT (port 1 to 65535), not '" + *to + "'");
    }
    const bool verbose = args.flag("verbose");
    const auto threads_opt = number(args, "threads", 1, 64, default_threads());
    if (!idle_ms || !threads_opt || !args.ok()) return kUsage;
    if (ls.wire == Wire::kPieces) {
        for (const char *o : {"loss", "burst", "delivery", "state"})
            if (args.has(o)) {
                args.fail(std::string("--") + o + " applies to --wire compact");
                return kUsage;
            }
    }
    if (const std::string why = settle_link(ls); !why.empty()) {
        args.fail(why);
        return kUsage;
    }
    const auto threads = static_cast<unsigned>(*threads_opt);
    Input in;
    Output out;
    if (const int st = start_io(cmd, args, sh, &in, udp ? nullptr : &out); st != kOk) return st;
    if (state && clashes(cmd, sh, "the --state file", *state)) return kFileError;
    int sock = -1;
    if (udp && (sock = udp_open(cmd, *udp, false)) < 0) return kFileError;
    struct SocketCloser {
        int fd;
        ~SocketCloser() {
            if (fd >= 0) ::close(fd);
        }
    } sock_closer{sock};
    if (verbose) error(cmd, plan_text(ls));
    if (ls.goal_missed && !verbose)
        error(cmd, "warning: no plan meets --delivery " + percent_text(ls.channel.delivery_ppm) + " on this channel" +
                       (ls.repair_given ? " with --repair " + std::to_string(*ls.repair_given) : std::string()) +
                       " (--verbose shows the plan)");
    if (ls.wire == Wire::kCompact) {
        const auto session = next_session(cmd, state);
        if (!session) return kFileError;
        ls.tx.session = *session;
    }
    int32_t why = 0;
    auto sender = Sender::make(sh.key, ls.tx, &why, ls.repair_given ? nullptr : &ls.channel);
    if (!sender) {
        error(cmd, "the link library refused the settings (status " + std::to_string(why) + ")");
        return kInternal;
    }

    const auto codec_ptr = make_codec(sh);
    Codec &codec = *codec_ptr;
    // Batches compress on worker threads; the sender takes their streams in order, so the frames
    // are the same for any number of threads.
    std::vector<CodecWorkPtr> works;
    for (unsigned i = 0; i < threads; ++i) works.push_back(codec.new_work());
    std::atomic<bool> failed = false;
    std::atomic<bool> write_failed = false;
    std::string frames;  // touched by commits only
    auto on_frame = [&](Bytes f) {
        if (!udp) {
            put_frame(ls.format, f, frames);
        } else if (!write_failed && !udp_send(cmd, sock, *udp, f)) {
            write_failed = true;
        }
    };
    OrderedPool pool(
        threads,
        [&](unsigned worker, Job &job) {
            if (job.batch) job.status = codec.compress(job.in, job.out, *works[worker]);
        },
        [&](Job &job) {
            if (failed || write_failed) return;
            frames.clear();
            int32_t r = 0;
            if (job.batch) r = job.status > 0 ? sender->batch(job.out, on_frame) : std::min(job.status, -1);
            if (r >= 0 && job.end) r = sender->end(on_frame);
            else if (r >= 0 && job.flush) r = sender->flush(on_frame);
            if (r < 0) {
                error(cmd, in.name() + ": batch " + std::to_string(job.seq) + " could not be encoded (status " +
                               std::to_string(r) + ")");
                failed = true;
            } else if (!frames.empty() && !out.write(cmd, frames.data(), frames.size())) {
                write_failed = true;
            }
        });

    Pending pending;
    uint32_t seq = ls.first_seq;
    uint64_t total = 0;
    std::optional<int64_t> unflushed;  // arrival of the oldest text in batches whose repair waits
    const uint32_t max_batch = static_cast<uint32_t>(ls.batch);
    auto cut = [&](uint32_t mode, bool flush) {
        for (;;) {
            const Bytes rest = pending.rest();
            const uint64_t len = qx_link_batch_end(rest.data(), rest.size(), max_batch, mode);
            if (len == 0 || failed || write_failed) break;
            if (!unflushed && ls.wire == Wire::kCompact) unflushed = pending.oldest();
            Job job;
            job.seq = seq++;
            job.in.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
            pending.take(static_cast<std::size_t>(len));
            pool.submit(std::move(job));
        }
        if (flush && unflushed && !failed && !write_failed) {
            Job job;
            job.batch = false;
            job.flush = true;
            job.seq = seq;
            pool.submit(std::move(job));
            unflushed.reset();
        }
    };
    auto deadline = [&]() -> std::optional<int64_t> {
        if (!max_delay_ms) return std::nullopt;
        std::optional<int64_t> t = unflushed;
        if (const auto p = pending.oldest_line()) t = t ? std::min(*t, *p) : *p;
        if (!t) return std::nullopt;
        return *t + *max_delay_ms;
    };
    std::vector<uint8_t> buf(1 << 16);
    bool idle_done = false, read_ok = true;
    for (;;) {
        int64_t timeout = -1;
        if (*idle_ms > 0 && !idle_done) timeout = static_cast<int64_t>(*idle_ms);
        if (const auto d = deadline()) {
            const int64_t left = std::max<int64_t>(0, *d - now_ms());
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        if (timeout >= 0 && !in.wait(static_cast<int>(std::min<int64_t>(timeout, 1 << 30)))) {
            const auto d = deadline();
            if (d && now_ms() >= *d) {
                cut(QX_LINK_TEXT_PAUSE, true);
            } else if (*idle_ms > 0 && !idle_done) {
                cut(QX_LINK_TEXT_PAUSE, true);
                idle_done = true;
            }
            if (failed || write_failed) break;
            continue;
        }
        const long got = in.read(cmd, buf);
        if (got < 0) {
            read_ok = false;
            break;
        }
        if (got == 0) break;
        idle_done = false;
        total += static_cast<uint64_t>(got);
        pending.add(Bytes(buf).first(static_cast<std::size_t>(got)), now_ms());
        cut(QX_LINK_TEXT_MORE, false);
        if (const auto d = deadline(); d && now_ms() >= *d) cut(QX_LINK_TEXT_PAUSE, true);
        if (failed || write_failed) break;
    }
    if (read_ok && !failed && !write_failed) {
        cut(QX_LINK_TEXT_END, false);
        Job job;  // the last group closed and the session's end marked
        job.batch = false;
        job.end = true;
        job.seq = seq;
        pool.submit(std::move(job));
    }
    pool.finish();
    // The output takes the place of an older file only when the run succeeded.
    if (!read_ok || write_failed) return kFileError;
    if (failed) return kInternal;
    if (total == 0) {
        error(cmd, in.name() + ": empty input, no frames written");
        return kEmptyInput;
    }
    if (!udp && !out.close(cmd)) return kFileError;
    if (verbose) {
        char per[32];
        std::snprintf(per, sizeof per, "%.3f",
                      sender->bytes_out() == 0 ? 0.0
                                               : static_cast<double>(total) / static_cast<double>(sender->bytes_out()));
        error(cmd, std::to_string(total) + " text bytes in " + std::to_string(seq - ls.first_seq) + " batches, " +
                       std::to_string(sender->frames_out()) + " frames of " + std::to_string(sender->bytes_out()) +
                       " bytes: " + per + " text bytes per air byte");
    }
    return kOk;
}

// ---- sample ----

int cmd_sample(int argc, char **argv) {
    constexpr std::string_view cmd = "sample";
    if (show_help(argc, argv, kSampleHelp)) return kOk;
    Args args(cmd, argc, argv);
    if (!args.finish(1)) return kUsage;
    if (args.positionals().empty()) {
        args.fail("a sample FILE is required");
        return kUsage;
    }
    const std::string path = args.positionals()[0];
    const auto sample = read_sample(cmd, path);  // streamed: a sample of any size
    if (!sample) return kFileError;
    const uint64_t n = sample->size;
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(sample->crc));
    std::printf("sample %s\nlength %llu bytes\ncrc32 %s\n", path == "-" ? "(standard input)" : path.c_str(),
                static_cast<unsigned long long>(n), crc);
    for (Profile p : {Profile::k8k, Profile::k16k, Profile::kFull})
        std::printf("%s profile trains on the last %llu bytes\n", std::string(profile_name(p)).c_str(),
                    static_cast<unsigned long long>(trained_bytes(n)));
    if (n == 0) error(cmd, path + ": empty sample: the compressor starts untrained");
    return kOk;
}

// ---- program ----

namespace {

int dispatch(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kMainHelp, stderr);
        return kUsage;
    }
    const std::string_view sub = argv[1];
    if (sub == "--help" || sub == "-h") {
        std::fputs(kMainHelp, stdout);
        return kOk;
    }
    if (sub == "--version") {
        std::printf("tessel link %s\n", TESSEL_VERSION);
        return kOk;
    }
    if (sub == "encode") return cmd_encode(argc - 2, argv + 2);
    if (sub == "decode") return cmd_decode(argc - 2, argv + 2);
    if (sub == "simulate") return cmd_simulate(argc - 2, argv + 2);
    if (sub == "sample") return cmd_sample(argc - 2, argv + 2);
    std::fprintf(stderr, "tessel link: unknown command '%s'\nTry 'tessel link --help'.\n", argv[1]);
    return kUsage;
}

}  // namespace

int link_main(int argc, char **argv) {
    const int status = dispatch(argc, argv);
    // What went to standard output through stdio (help, version, sample, simulate) must have
    // reached it: a full disk or a closed pipe is a failed run.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        std::fprintf(stderr, "tessel link: standard output: cannot write: %s\n", std::strerror(errno));
        return status == kOk ? kFileError : status;
    }
    return status;
}

}  // namespace tessel::link::tool
