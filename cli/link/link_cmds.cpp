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

namespace {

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
           "  --idle MS           when no input arrives for MS milliseconds, end the batch at the\n"
           "                      last line end and send the group's repair; default 0: never\n"
           "  --max-delay S       no text waits more than S seconds (decimals allowed) for its\n"
           "                      frames, repair included: then the batch ends at the last line\n"
           "                      end and the group's repair goes out\n"
           "  --verbose           print the plan and the figures on standard error\n"
           "  --threads N         batches compressed at once (default: the machine's cores, at most 4);\n"
           "                      the output is the same for any N\n";
}

std::string decode_help() {
    return "Usage: tessel link decode --sample FILE --key FILE [options] [IN [OUT]]\n"
           "Reads frames in any order, with losses, duplicates and forgeries, rebuilds each batch and\n"
           "writes the batches of the stream in order. Losses and a summary go to standard error.\n"
           "IN and OUT default to standard input and output ('-').\n"
           "\n"
           "  --sample FILE       the sender's sample (required)\n"
           "  --key FILE          the sender's key file (required)\n"
           "  --profile P         the sender's profile: 8k (default), 16k or full\n"
           "  --wire W            the sender's wire: compact (default) or pieces\n"
           "  --tag-len 4|8       the sender's tag length (default " + n(QX_LINK_DEFAULT_TAG_LEN) + ")\n"
           "  --format hex|bin    frame file format (default hex)\n"
           "  --window N          reordering tolerated: give an incomplete group (pieces: batch) up\n"
           "                      once frames N or more groups (batches) later arrive, 1 to " + n(kMaxWindow) +
           "\n"
           "                      (default " + n(QX_LINK_DEFAULT_COMPACT_WINDOW) + " groups; pieces " +
           n(QX_LINK_DEFAULT_WINDOW) + " batches)\n"
           "  --stream-id N       decode this stream; default: the first stream authenticated,\n"
           "                      frames of others counted and named in the summary\n"
           "  --first-seq N       the sender's first batch number, when known: delivery starts\n"
           "                      there and the first batch is written as soon as it is complete\n"
           "  --max-streams N     streams tracked at once (default " + n(QX_LINK_DEFAULT_MAX_STREAMS) + ")\n"
           "  --slots N           group slots (default: compact window * 2 + 4, pieces window * 2 + 8)\n"
           "  --frame BYTES       largest frame accepted (default " + n(QX_LINK_MAX_FRAME) +
           "); sizes each slot, so a smaller\n"
           "                      value saves memory\n"
           "  --threads N         batches decompressed at once (default: the machine's cores, at\n"
           "                      most 4); the output is the same for any N\n"
           "\n"
           "Exit status: 0 every batch seen rebuilt and no frame forged; 1 batches lost;\n"
           "4 frames refused as forged or damaged (or every frame refused); 5 both; 6 no well-formed\n"
           "frame in the input (or none of the --stream-id chosen).\n";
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
    const std::string tmp = *state + ".tmp";
    const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string text = std::to_string(session) + "\n";
    bool ok = out >= 0 && ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ok && ::fsync(out) == 0;
    if (out >= 0) ok = ::close(out) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), state->c_str()) == 0;
    if (!ok) {
        error(cmd, *state + ": cannot store the session: " + std::strerror(errno));
        ::unlink(tmp.c_str());
        return std::nullopt;
    }
    const std::size_t slash = state->rfind('/');
    const std::string dir = slash == std::string::npos ? "." : state->substr(0, slash + 1);
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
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
    if (const int st = start_io(cmd, args, sh, in, out); st != kOk) return st;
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

    Codec codec(sh.profile, std::move(sh.sample));
    // Batches compress on worker threads; the sender takes their streams in order, so the frames
    // are the same for any number of threads.
    std::vector<CodecWorkPtr> works;
    for (unsigned i = 0; i < threads; ++i) works.push_back(codec.new_work());
    std::atomic<bool> failed = false;
    std::atomic<bool> write_failed = false;
    std::string frames;  // touched by commits only
    auto on_frame = [&](Bytes f) { put_frame(ls.format, f, frames); };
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
    if (!read_ok) return kFileError;
    if (!out.close(cmd) || write_failed) return kFileError;
    if (failed) return kInternal;
    if (total == 0) {
        error(cmd, in.name() + ": empty input, no frames written");
        return kEmptyInput;
    }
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

// ---- decode ----

namespace {

std::string plural(uint64_t v, const char *one, const char *many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
}

}  // namespace

static std::string batches_text(const qx_link_loss &l, bool compact) {
    std::string s;
    if (l.known) {
        s = l.first_seq == l.last_seq ? "batch " + n(l.first_seq)
                                      : "batches " + n(l.first_seq) + " to " + n(l.last_seq);
        if (compact) s += " (group " + n(l.group) + ")";
    } else {
        s = "the batches of group " + n(l.group);
    }
    return s;
}

void report_loss(std::string_view cmd, const qx_link_loss &l, bool compact, uint32_t window) {
    std::string what = "stream " + n(l.stream_id) + " " + batches_text(l, compact) + " lost: ";
    const std::string unit = compact ? "frames" : "pieces";
    switch (l.reason) {
    case QX_LINK_LOST_INCOMPLETE:
        what += "incomplete, " + n(l.held) + " of " + (l.needed ? n(l.needed) : std::string("?")) + " " + unit +
                " held, too few authentic frames arrived before the window (--window " + n(window) +
                ") moved on or the input ended";
        break;
    case QX_LINK_LOST_MISSING: what += "missing, no frame of them arrived though later ones did"; break;
    case QX_LINK_LOST_SESSION:
        what += "a newer session of the sender began before they were complete (" + n(l.held) + " " + unit +
                " held)";
        break;
    case QX_LINK_LOST_STREAM: what += "the stream was dropped for a more recent one (--max-streams)"; break;
    case QX_LINK_LOST_SLOTS: what += "no group slot was free for them (--slots)"; break;
    case QX_LINK_LOST_WAIT: what += "given up after waiting too long"; break;
    case QX_LINK_LOST_STRAY:
        what += "stray, far from the stream's position and confirmed by nothing (a replay, or the last batch "
                "after a long outage)";
        break;
    default: what += "reason " + n(l.reason); break;
    }
    error(cmd, what);
}

int cmd_decode(int argc, char **argv) {
    constexpr std::string_view cmd = "decode";
    if (show_help(argc, argv, decode_help())) return kOk;
    Args args(cmd, argc, argv);
    Shared sh;
    Wire wire = Wire::kCompact;
    FrameFormat format = FrameFormat::kHex;
    if (!parse_shared(args, sh)) return kUsage;
    parse_format_option(args, format);
    parse_wire_option(args, wire);
    const bool compact = wire == Wire::kCompact;
    qx_link_rx_config cfg{};
    cfg.wire = wire_code(wire);
    cfg.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    if (const auto t = args.value("tag-len")) {
        if (*t == "4" || *t == "8")
            cfg.tag_len = static_cast<uint32_t>((*t)[0] - '0');
        else
            args.fail("--tag-len must be 4 or 8, not '" + *t + "'");
    }
    const auto window = number(args, "window", 1, kMaxWindow,
                               compact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW);
    const auto only = optional_number(args, "stream-id", 0, 65535);
    const auto first = optional_number(args, "first-seq", 0, compact ? UINT32_MAX : 65535);
    const auto max_streams = number(args, "max-streams", 1, 65536, QX_LINK_DEFAULT_MAX_STREAMS);
    const auto slots = optional_number(args, "slots", 1, 65536);
    const uint32_t head = compact ? QX_LINK_HEADER : 9u;
    const auto frame = number(args, "frame", head + cfg.tag_len + 2, QX_LINK_MAX_FRAME, QX_LINK_MAX_FRAME);
    const auto threads_opt = number(args, "threads", 1, 64, default_threads());
    if (!window || !max_streams || !frame || !threads_opt || !args.ok()) return kUsage;
    cfg.window = static_cast<uint32_t>(*window);
    cfg.max_streams = static_cast<uint32_t>(*max_streams);
    cfg.max_frame = static_cast<uint32_t>(*frame);
    cfg.slots = slots ? static_cast<uint32_t>(*slots) : qx_link_rx_default_slots(cfg.wire, cfg.window);
    cfg.held = QX_LINK_DEFAULT_HELD;
    cfg.streams = only ? static_cast<int32_t>(*only) : QX_LINK_STREAMS_FIRST;
    if (first) {
        cfg.has_first_seq = 1;
        cfg.first_seq = static_cast<uint32_t>(*first);
    }
    const auto threads = static_cast<unsigned>(*threads_opt);
    Input in;
    Output out;
    if (const int st = start_io(cmd, args, sh, in, out); st != kOk) return st;

    Codec codec(sh.profile, std::move(sh.sample));
    // The receiver hands on rebuilt streams in order; worker threads decompress them and the
    // batches are written (or reported as failing their check) in that order.
    std::vector<CodecWorkPtr> works;
    for (unsigned i = 0; i < threads; ++i) works.push_back(codec.new_work());
    std::atomic<bool> write_failed = false;
    uint64_t rebuilt = 0, failed_check = 0, plain_bytes = 0;  // touched by commits only
    OrderedPool pool(
        threads, [&](unsigned worker, Job &job) { job.status = codec.decompress(job.in, job.out, *works[worker]); },
        [&](Job &job) {
            if (job.status <= 0) {
                ++failed_check;
                error(cmd, "stream " + n(job.stream_id) + " batch " + n(job.seq) + " lost: " +
                               std::string(stream_refusal(job.status)));
                return;
            }
            ++rebuilt;
            plain_bytes += job.out.size();
            if (!write_failed && !out.write(cmd, job.out.data(), job.out.size())) write_failed = true;
        });
    auto rx = Receiver::make(
        sh.key, cfg,
        [&](const qx_link_batch &b) {
            Job job;
            job.stream_id = b.stream_id;
            job.seq = b.seq;
            job.session = b.session;
            job.in.assign(b.stream, b.stream + b.len);
            pool.submit(std::move(job));
        },
        [&](const qx_link_loss &l) { report_loss(cmd, l, compact, cfg.window); });
    if (!rx) {
        error(cmd, "the link library refused the receiver's settings");
        pool.finish();
        return kInternal;
    }
    std::map<uint16_t, uint64_t> others;  // frames of streams not decoded, by stream
    uint64_t refused_by_kind[QX_LINK_REC_TRUNCATED + 1] = {};
    auto offer = [&](const uint8_t *f, uint32_t len) {
        if (rx->add(Bytes(f, len)) == QX_LINK_F_OTHER_STREAM) {
            uint16_t id = 0;
            if (qx_link_frame_stream(cfg.wire, f, len, &id) == 1) ++others[id];
        }
    };
    qx_link_reader reader{};
    qx_link_reader_init(&reader, format == FrameFormat::kHex ? QX_LINK_FILE_HEX : QX_LINK_FILE_BIN, cfg.max_frame);
    auto refused = [&](int32_t rec) {
        if (rec > 0 && rec <= QX_LINK_REC_TRUNCATED) ++refused_by_kind[rec];
        rx->add_malformed();
    };
    std::vector<uint8_t> buf(1 << 16);
    bool read_ok = true;
    for (;;) {
        const long got = in.read(cmd, buf);
        if (got < 0) {
            read_ok = false;
            break;
        }
        if (got == 0 || write_failed) break;
        const uint8_t *p = buf.data();
        uint64_t left = static_cast<uint64_t>(got);
        while (left > 0) {
            int32_t rec = -1;
            const uint8_t *f = nullptr;
            uint32_t flen = 0;
            const uint64_t used = qx_link_reader_take(&reader, p, left, &rec, &f, &flen);
            p += used;
            left -= used;
            if (rec == QX_LINK_REC_FRAME)
                offer(f, flen);
            else if (rec > 0)
                refused(rec);
            if (used == 0 && rec < 0) break;
        }
    }
    if (!read_ok) {
        pool.finish();
        return kFileError;
    }
    {
        const uint8_t *f = nullptr;
        uint32_t flen = 0;
        const int32_t rec = qx_link_reader_end(&reader, &f, &flen);
        if (rec == QX_LINK_REC_FRAME)
            offer(f, flen);
        else if (rec > 0)
            refused(rec);
    }
    if (!write_failed) rx->finish();
    pool.finish();
    if (!out.close(cmd) || write_failed) return kFileError;

    const qx_link_rx_stats &st = rx->stats();
    const uint64_t *fr = st.frames;
    uint64_t read = 0;
    for (int i = 0; i < QX_LINK_F_COUNT; ++i) read += fr[i];
    const uint64_t authentic = fr[QX_LINK_F_ACCEPTED] + fr[QX_LINK_F_DUPLICATE] + fr[QX_LINK_F_LATE] +
                               fr[QX_LINK_F_REPLAYED] + fr[QX_LINK_F_CONFLICTING] + fr[QX_LINK_F_VERSION];
    const uint64_t lost = st.batches_lost + failed_check;
    std::string summary = plural(rebuilt, "batch", "batches") + " rebuilt (" + plural(plain_bytes, "byte", "bytes") +
                          "), " + n(lost) + " lost; frames: " + n(read) + " read, " + n(authentic) + " authentic, " +
                          n(fr[QX_LINK_F_FORGED]) + " forged, " + n(fr[QX_LINK_F_DUPLICATE]) + " duplicate, " +
                          n(fr[QX_LINK_F_MALFORMED]) + " malformed, " + n(fr[QX_LINK_F_LATE]) + " late, " +
                          n(fr[QX_LINK_F_REPLAYED]) + " replayed, " + n(fr[QX_LINK_F_CONFLICTING]) +
                          " conflicting, " + n(fr[QX_LINK_F_NO_SESSION]) + " without session, " +
                          n(fr[QX_LINK_F_OTHER_STREAM]) + " of other streams";
    if (fr[QX_LINK_F_VERSION] > 0) summary += ", " + n(fr[QX_LINK_F_VERSION]) + " of another format version";
    error(cmd, summary);
    if (!others.empty()) {
        std::string list;
        for (const auto &[id, count] : others)
            list += std::string(list.empty() ? "" : ", ") + n(id) + " (" + plural(count, "frame", "frames") + ")";
        error(cmd, "other streams, not decoded: " + list + "; choose one with --stream-id");
    }
    std::string kinds;
    for (int m = 1; m <= QX_LINK_REC_TRUNCATED; ++m)
        if (refused_by_kind[m] > 0)
            kinds += std::string(kinds.empty() ? "" : ", ") + n(refused_by_kind[m]) + " " +
                     std::string(record_refusal(m));
    if (!kinds.empty()) error(cmd, in.name() + ": malformed records: " + kinds);

    if (read == fr[QX_LINK_F_MALFORMED]) {
        error(cmd, in.name() + (read == 0 ? ": empty input, no frames" : ": no well-formed frame (is --format right?)"));
        return kEmptyInput;
    }
    if (only && fr[QX_LINK_F_OTHER_STREAM] + fr[QX_LINK_F_MALFORMED] == read) {
        error(cmd, in.name() + ": no frame of stream " + n(*only));
        return kEmptyInput;
    }
    const uint64_t forged = fr[QX_LINK_F_FORGED];
    const bool none_accepted = fr[QX_LINK_F_ACCEPTED] == 0;
    if (forged > 0 && authentic == 0)
        error(cmd, "no frame passed the tag check: is the key the sender's (and --tag-len, --wire)?");
    else if (forged > 0)
        error(cmd, plural(forged, "frame was", "frames were") + " refused as forged or damaged");
    if (none_accepted && forged == 0)
        error(cmd, "every frame was refused (" + n(fr[QX_LINK_F_REPLAYED]) + " replayed, " +
                       n(fr[QX_LINK_F_NO_SESSION]) + " without session): nothing to decode");
    const bool refused_all = forged > 0 || none_accepted;
    if (lost > 0) return refused_all ? kLostAndForged : kBatchesLost;
    return refused_all ? kForged : kOk;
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
    const auto sample = read_whole(cmd, path);
    if (!sample) return kFileError;
    const uint64_t n = sample->size();
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x",
                  static_cast<unsigned>(Codec(Profile::k8k, *sample).sample_crc()));
    std::printf("sample %s\nlength %llu bytes\ncrc32 %s\n", path == "-" ? "(standard input)" : path.c_str(),
                static_cast<unsigned long long>(n), crc);
    for (Profile p : {Profile::k8k, Profile::k16k, Profile::kFull})
        std::printf("%s profile trains on the last %llu bytes\n", std::string(profile_name(p)).c_str(),
                    static_cast<unsigned long long>(trained_bytes(n)));
    if (n == 0) error(cmd, path + ": empty sample: the compressor starts untrained");
    return kOk;
}

// ---- program ----

int link_main(int argc, char **argv) {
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

}  // namespace tessel::link::tool
