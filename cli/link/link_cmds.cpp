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

std::string n(uint64_t v) { return std::to_string(v); }

std::string encode_help() {
    return "Usage: tessel link encode --sample FILE --key FILE [options] [IN [OUT]]\n"
           "Cuts telemetry text into batches at line ends, compresses each batch and writes it as\n"
           "tagged frames with repair. IN and OUT default to standard input and output ('-').\n"
           "\n"
           "  --sample FILE       sample text both ends prime the compressor with (required)\n"
           "  --key FILE          16-byte key as 32 hex digits (required; never printed); a file, or\n"
           "                      a pipe handing over at most 100 bytes\n"
           "  --profile P         8k, 16k or full (default full with --frame-version 2, whose frames\n"
           "                      name it; 8k with version 1 and pieces, whose frames do not)\n"
           "  --frame-version V   compact: format version written, 1 or 2 (default " + n(QX_LINK_FORMAT_VERSION) +
           "); version 2\n"
           "                      names profile, recent text and frame size in its session frames;\n"
           "                      receivers older than it need 1\n"
           "  --recent BYTES      version 2: each batch is primed on the last BYTES of text before it\n"
           "                      (0 or a power of two, " + n(QX_LINK_RECENT_MIN) + " to " + n(QX_LINK_RECENT_MAX) +
           "; default " + n(kDefaultRecent) + "); 0: the sample\n"
           "                      alone. The first batch of a group starts again from the sample\n"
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
           "  --state FILE        compact: session counter kept in FILE (created when missing), so\n"
           "                      sessions keep increasing whatever the clock does; without it the\n"
           "                      session is the clock in microseconds (a clock gone back: refused)\n"
           "  --format hex|bin    hex: one frame per line (default); bin: a length byte per frame\n"
           "  --to udp:HOST:PORT  send each frame as one UDP datagram to HOST (an IPv4 address or a\n"
           "                      name) instead of writing OUT\n"
           "  --idle MS           when no input arrives for MS milliseconds, end the batch at the\n"
           "                      last line end and send the group's repair; default 0: never\n"
           "  --latency S         every line goes out within S seconds (decimals allowed, at most\n"
           "                      3600), its group's repair included, the channel's own delay\n"
           "                      aside: a batch holds the text of up to S seconds and its group\n"
           "                      closes in time; the session frames name the bound. Default 30\n"
           "                      on live input (a pipe, a terminal, a socket, or --to), none on a\n"
           "                      regular file; 0 or none: no bound\n"
           "  --max-delay S       no text waits more than S seconds (decimals allowed) for its\n"
           "                      frames, repair included: then the batch ends at the last line\n"
           "                      end and the group's repair goes out. With --latency the\n"
           "                      smaller bound holds; --idle cuts earlier at a pause\n"
           "  --verbose           print the plan and the figures on standard error\n"
           "  --threads N         batches compressed at once (default: the machine's cores, at most 4);\n"
           "                      the output is the same for any N\n"
           "  --config FILE       settings file: 'name = value' lines for the link's settings (key,\n"
           "                      sample, profile, wire, tag-len, format, stream-id, frame, loss, burst,\n"
           "                      delivery, repair, batch, frame-version, recent); options given here\n"
           "                      override it\n"
           "\n"
           "SIGINT or SIGTERM end the input: the text read is sent, the group's repair and the\n"
           "session's end with it, and encode exits as at the end of the input.\n";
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
    "5 batches lost and frames forged; 6 empty input; 7 internal failure; 8 decode: another\n"
    "--sample or --profile than the sender's.\n";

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
    std::optional<uint64_t> stored;
    bool missing = false;
    const auto text = read_small(cmd, *state, "a session counter", 0, &missing);
    if (!text && !missing) return std::nullopt;
    if (text) {
        stored = parse_session_counter(
            std::string_view(reinterpret_cast<const char *>(text->data()), text->size()));
        if (!stored) {
            error(cmd, *state + ": not a session counter (one decimal number)");
            return std::nullopt;
        }
    }
    const uint64_t session = tessel::link::next_session(stored, clock);
    // Written to a temporary file, synced, then renamed over the old one: a crash leaves the
    // old counter or the new one, never a torn file.
    if (!write_file_safely(*state, session_counter_text(session))) {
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

namespace {

constexpr std::string_view kEncodeCmd = "encode";

// The command line of an encode run, checked and settled.
struct EncodeOptions {
    LinkSettings ls;
    Shared sh;
    uint64_t idle_ms = 0;                 // --idle; 0: never
    std::optional<uint32_t> max_delay_ms;  // --max-delay
    std::optional<uint32_t> latency_ms;    // --latency as given (0: none); settled by settle_latency
    uint32_t live_default_ms = 0;          // the bound live input gets without --latency
    uint32_t bound_ms = 0;                 // the wait the text may take: --latency and --max-delay
                                           // together (the smaller), 0 for none
    std::optional<std::string> state;      // --state
    std::optional<UdpAddress> udp;         // --to; without it the frames go to OUT
    bool verbose = false;
    unsigned threads = 1;
};

// What an encode run holds open, from its start to its exit status.
struct EncodeRun {
    EncodeOptions o;
    Input in;
    Output out;  // unused with --to
    struct Socket {
        int fd = -1;
        ~Socket() {
            if (fd >= 0) ::close(fd);
        }
    } sock;  // --to only
    std::unique_ptr<Sender> sender;
};

const OptionSpecs kEncodeOwnOptions = {{"idle"},           {"max-delay"}, {"latency"}, {"state"}, {"to"},
                                       {"verbose", true}, {"threads"}};

// Reads the options into o and settles the link settings. Returns kOk or kUsage (printed).
int parse_encode_options(Args &args, EncodeOptions &o) {
    if (!parse_shared(args, o.sh) || !parse_link(args, o.ls, true, o.sh)) return kUsage;
    const auto idle_ms = number(args, "idle", 0, 3600000, 0);
    if (const auto d = args.value("max-delay")) {
        o.max_delay_ms = parse_milli(*d, 86400000);
        if (!o.max_delay_ms || *o.max_delay_ms == 0)
            args.fail("--max-delay must be a number of seconds above 0 such as 2 or 0.5, not '" + *d + "'");
    }
    if (const auto l = args.value("latency")) {
        o.latency_ms = parse_latency(*l);
        if (!o.latency_ms)
            args.fail("--latency must be a number of seconds above 0 and at most " +
                      std::to_string(QX_LINK_LATENCY_MAX) + " such as 30 or 2.5 (0 or none: no bound), not '" + *l +
                      "'");
    }
    o.state = args.value("state");
    if (const auto to = args.value("to")) {
        o.udp = parse_udp(*to);
        if (!o.udp) args.fail("--to must be udp:HOST:PORT (port 1 to 65535), not '" + *to + "'");
    }
    o.verbose = args.flag("verbose");
    const auto threads = number(args, "threads", 1, 64, default_threads());
    if (!idle_ms || !threads || !args.ok()) return kUsage;
    if (o.ls.wire == Wire::kPieces) {
        for (const char *opt : {"loss", "burst", "delivery", "state"})
            if (args.has(opt)) {
                args.fail(std::string("--") + opt + " applies to --wire compact");
                return kUsage;
            }
    }
    if (const std::string why = settle_link(o.ls); !why.empty()) {
        args.fail(why);
        return kUsage;
    }
    o.idle_ms = *idle_ms;
    o.threads = static_cast<unsigned>(*threads);
    return kOk;
}

// Opens IN and the output sink: OUT (a file or standard output) or, with --to, a UDP socket.
// A --state file that is one of the files read is refused. Returns kOk or the status (printed).
int open_encode_io(Args &args, EncodeRun &run) {
    EncodeOptions &o = run.o;
    if (const int st = start_io(kEncodeCmd, args, o.sh, &run.in, o.udp ? nullptr : &run.out); st != kOk)
        return st;
    if (o.state && clashes(kEncodeCmd, o.sh, "the --state file", *o.state)) return kFileError;
    if (o.udp && (run.sock.fd = udp_open(kEncodeCmd, *o.udp, false)) < 0) return kFileError;
    return kOk;
}

// Once the input is open: the latency bound (the default on live input), the wait it and
// --max-delay give, and the link settled again so that the session frames name the bound and
// the frames go out in order.
// Returns kOk or kUsage (printed; the settings were accepted without the bound).
int settle_latency(EncodeRun &run) {
    EncodeOptions &o = run.o;
    const bool live = run.in.live() || o.udp.has_value();
    o.live_default_ms = live ? kLiveLatencyMs : 0;
    const uint32_t latency_ms = o.latency_ms.value_or(o.live_default_ms);
    o.bound_ms = latency_ms;
    if (o.max_delay_ms) o.bound_ms = o.bound_ms == 0 ? *o.max_delay_ms : std::min(o.bound_ms, *o.max_delay_ms);
    // The pieces format has no session frames to name it in; its batches still keep to it.
    o.ls.latency_s = o.ls.wire == Wire::kCompact ? (latency_ms + 999) / 1000 : 0;
    // Interleaving holds a group's frames until the next group closes: not with text that must
    // go out in time (a bound, or --idle).
    o.ls.in_order = o.bound_ms > 0 || o.idle_ms > 0;
    if (o.ls.latency_s == 0 && !o.ls.in_order) return kOk;
    if (const std::string why = settle_link(o.ls); !why.empty()) {
        error(kEncodeCmd, why);
        return kUsage;
    }
    return kOk;
}

// Prints the plan (--verbose, or a warning when it misses the delivery goal), takes the session
// (compact: from --state or the clock) and makes the sender. Returns kOk or the status (printed).
int start_sender(EncodeRun &run) {
    LinkSettings &ls = run.o.ls;
    if (run.o.verbose) {
        error(kEncodeCmd, plan_text(ls));
        const std::string latency = latency_plan_text(ls, run.o.latency_ms.value_or(run.o.live_default_ms),
                                                      run.o.bound_ms, run.o.max_delay_ms.has_value());
        for (std::size_t at = 0; at <= latency.size();) {
            const std::size_t end = std::min(latency.find('\n', at), latency.size());
            error(kEncodeCmd, latency.substr(at, end - at));
            at = end + 1;
        }
    }
    if (ls.goal_missed && !run.o.verbose)
        error(kEncodeCmd, "warning: no plan meets --delivery " + percent_text(ls.channel.delivery_ppm) +
                              " on this channel" +
                              (ls.repair_given ? " with --repair " + std::to_string(*ls.repair_given) : std::string()) +
                              " (--verbose shows the plan)");
    if (ls.wire == Wire::kCompact) {
        const auto session = next_session(kEncodeCmd, run.o.state);
        if (!session) return kFileError;
        ls.tx.session = *session;
    }
    int32_t why = 0;
    run.sender = Sender::make(run.o.sh.key, ls.tx, &why, ls.planned ? &ls.channel : nullptr);
    if (run.sender && ls.interleave) why = run.sender->interleave(ls.group_channel);
    if (why != 0) run.sender.reset();
    if (!run.sender) {
        error(kEncodeCmd, "the link library refused the settings (status " + std::to_string(why) + ")");
        return kInternal;
    }
    return kOk;
}

std::vector<CodecWorkPtr> new_works(const Codec &codec, unsigned threads) {
    std::vector<CodecWorkPtr> works;
    for (unsigned i = 0; i < threads; ++i) works.push_back(codec.new_work());
    return works;
}

// The batch pipeline of an encode run: the input read as it arrives and cut into batches at line
// ends (at a pause too, with --idle, and when the oldest text would outwait --latency or
// --max-delay, when the group's repair goes out as well).
// Batches compress on worker threads; the sender takes their streams in order, so the frames are
// the same for any number of threads.
class EncodePipeline {
public:
    explicit EncodePipeline(EncodeRun &run)
        : run_(run),
          codec_(make_codec(run.o.sh)),
          works_(new_works(*codec_, run.o.threads)),
          pool_(
              run.o.threads,
              [this](unsigned worker, Job &job) {
                  if (job.batch)
                      job.status = PrimedSender::compress(*codec_, job.ctx, job.in, job.out, *works_[worker]);
              },
              [this](Job &job) { commit(job); }),
          commit_work_(codec_->new_work()),
          primed_(*codec_, *run.sender, run.o.ls.recent, run.o.ls.reset_every),
          seq_(run.o.ls.first_seq) {}

    // Reads the input to its end (or until a batch fails), cutting batches as it goes. False
    // after a read error (printed).
    bool read_input();
    // After read_input: when it read to the end, the rest cut, the last group closed and the
    // session's end marked; then every batch committed.
    void finish(bool read_ok);

    bool failed() const { return failed_; }
    bool write_failed() const { return write_failed_; }
    uint64_t total() const { return total_; }
    uint32_t batches() const { return seq_ - run_.o.ls.first_seq; }
    const PrimedSender &primed() const { return primed_; }

private:
    bool stopped() const { return failed_ || write_failed_; }
    void on_frame(Bytes f);
    void commit(Job &job);
    // Cuts the pending text into batches with qx_link_batch_end's mode; with flush, then closes
    // the group when batches wait for their repair.
    void cut(uint32_t mode, bool flush);
    // When the oldest text waiting (for its batch or its group's repair) is due, with --max-delay.
    std::optional<int64_t> deadline() const;
    // Waits for input as long as --idle and --max-delay allow: true when input came, false (the
    // due cuts made) when the wait ran out.
    bool wait_input(bool &idle_done);

    EncodeRun &run_;
    const std::unique_ptr<Codec> codec_;
    std::vector<CodecWorkPtr> works_;
    std::atomic<bool> failed_ = false;
    std::atomic<bool> write_failed_ = false;
    std::string frames_;  // touched by commits only
    OrderedPool pool_;
    CodecWorkPtr commit_work_;  // compressing again, in commits
    PrimedSender primed_;       // the context chain; guesses in cuts, the rest in commits
    Pending pending_;
    uint32_t seq_;
    uint64_t total_ = 0;
    std::optional<int64_t> unflushed_;  // arrival of the oldest text in batches whose repair waits
};

void EncodePipeline::on_frame(Bytes f) {
    if (!run_.o.udp) {
        put_frame(run_.o.ls.format, f, frames_);
    } else if (!write_failed_ && !udp_send(kEncodeCmd, run_.sock.fd, *run_.o.udp, f)) {
        write_failed_ = true;
    }
}

void EncodePipeline::commit(Job &job) {
    if (failed_ || write_failed_) return;
    frames_.clear();
    const auto on_frame = [this](Bytes f) { this->on_frame(f); };
    Sender &sender = *run_.sender;
    int32_t r = 0;
    if (job.batch)
        r = job.status > 0 ? primed_.send(job.in, job.ctx, job.out, *commit_work_, on_frame) : std::min(job.status, -1);
    if (r >= 0 && job.end) r = sender.end(on_frame);
    else if (r >= 0 && job.flush) r = sender.flush(on_frame);
    if (r < 0) {
        error(kEncodeCmd, run_.in.name() + ": batch " + std::to_string(job.seq) +
                              " could not be encoded (status " + std::to_string(r) + ")");
        failed_ = true;
    } else if (!frames_.empty() && !run_.out.write(kEncodeCmd, frames_.data(), frames_.size())) {
        write_failed_ = true;
    }
}

void EncodePipeline::cut(uint32_t mode, bool flush) {
    const uint32_t max_batch = static_cast<uint32_t>(run_.o.ls.batch);
    for (;;) {
        const Bytes rest = pending_.rest();
        const uint64_t len = qx_link_batch_end(rest.data(), rest.size(), max_batch, mode);
        if (len == 0 || failed_ || write_failed_) break;
        if (!unflushed_ && run_.o.ls.wire == Wire::kCompact) unflushed_ = pending_.oldest();
        Job job;
        job.seq = seq_++;
        job.in.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
        job.ctx = primed_.guess(job.in);
        pending_.take(static_cast<std::size_t>(len));
        pool_.submit(std::move(job));
    }
    if (flush && unflushed_ && !failed_ && !write_failed_) {
        Job job;
        job.batch = false;
        job.flush = true;
        job.seq = seq_;
        pool_.submit(std::move(job));
        unflushed_.reset();
    }
}

std::optional<int64_t> EncodePipeline::deadline() const {
    if (run_.o.bound_ms == 0) return std::nullopt;
    std::optional<int64_t> t = unflushed_;
    if (const auto p = pending_.oldest_line()) t = t ? std::min(*t, *p) : *p;
    if (!t) return std::nullopt;
    return *t + static_cast<int64_t>(cut_after_ms(run_.o.bound_ms));
}

bool EncodePipeline::wait_input(bool &idle_done) {
    const uint64_t idle_ms = run_.o.idle_ms;
    int64_t timeout = -1;
    if (idle_ms > 0 && !idle_done) timeout = static_cast<int64_t>(idle_ms);
    if (const auto d = deadline()) {
        const int64_t left = std::max<int64_t>(0, *d - now_ms());
        timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    // Awaited a quarter second at a time, so that a stop signal is seen at once; once it came,
    // the read that follows ends the input.
    const int64_t until = timeout < 0 ? -1 : now_ms() + timeout;
    for (;;) {
        if (stop_requested()) return true;
        const int64_t step = until < 0 ? 250 : std::clamp<int64_t>(until - now_ms(), 0, 250);
        if (run_.in.wait(static_cast<int>(step))) return true;
        if (until >= 0 && now_ms() >= until) break;
    }
    const auto d = deadline();
    if (d && now_ms() >= *d) {
        cut(QX_LINK_TEXT_PAUSE, true);
    } else if (idle_ms > 0 && !idle_done) {
        cut(QX_LINK_TEXT_PAUSE, true);
        idle_done = true;
    }
    return false;
}

bool EncodePipeline::read_input() {
    std::vector<uint8_t> buf(1 << 16);
    bool idle_done = false;
    for (;;) {
        if (!wait_input(idle_done)) {
            if (stopped()) return true;
            continue;
        }
        const long got = run_.in.read(kEncodeCmd, buf);
        if (got < 0) return false;
        if (got == 0) return true;
        idle_done = false;
        total_ += static_cast<uint64_t>(got);
        pending_.add(Bytes(buf).first(static_cast<std::size_t>(got)), now_ms());
        cut(QX_LINK_TEXT_MORE, false);
        if (const auto d = deadline(); d && now_ms() >= *d) cut(QX_LINK_TEXT_PAUSE, true);
        if (stopped()) return true;
    }
}

void EncodePipeline::finish(bool read_ok) {
    // An empty input sends nothing at all, not even the session's end.
    if (read_ok && !failed_ && !write_failed_ && total_ > 0) {
        cut(QX_LINK_TEXT_END, false);
        Job job;  // the last group closed and the session's end marked
        job.batch = false;
        job.end = true;
        job.seq = seq_;
        pool_.submit(std::move(job));
    }
    pool_.finish();
}

// The exit status of a run whose pipeline has finished: OUT put in place when all went well, and
// with --verbose the figures printed.
int encode_status(EncodeRun &run, const EncodePipeline &pipeline, bool read_ok) {
    // The output takes the place of an older file only when the run succeeded.
    if (!read_ok || pipeline.write_failed()) return kFileError;
    if (pipeline.failed()) return kInternal;
    const uint64_t total = pipeline.total();
    if (total == 0) {
        error(kEncodeCmd, run.in.name() + ": empty input: nothing written or sent");
        return kEmptyInput;
    }
    if (!run.o.udp && !run.out.close(kEncodeCmd)) return kFileError;
    if (run.o.verbose) {
        const Sender &sender = *run.sender;
        char per[32];
        std::snprintf(per, sizeof per, "%.3f",
                      sender.bytes_out() == 0 ? 0.0
                                              : static_cast<double>(total) / static_cast<double>(sender.bytes_out()));
        error(kEncodeCmd, std::to_string(total) + " text bytes in " + std::to_string(pipeline.batches()) +
                              " batches, " + std::to_string(sender.frames_out()) + " frames of " +
                              std::to_string(sender.bytes_out()) + " bytes: " + per + " text bytes per air byte");
        if (const PrimedSender &p = pipeline.primed(); p.recent() > 0)
            error(kEncodeCmd, "each batch primed on the last " + std::to_string(p.recent()) +
                                  " bytes of text before it, but " + std::to_string(p.resets()) +
                                  " on the sample (resets); compressed a second time: " + std::to_string(p.again()));
    }
    return kOk;
}

}  // namespace

int cmd_encode(int argc, char **argv) {
    Args args(kEncodeCmd, argc, argv,
              options_of({&kSharedOptions, &kLinkOptions, &kFormatOption, &kEncodeOwnOptions}), encode_help());
    if (args.done()) return args.status();
    EncodeRun run;
    if (const int st = parse_encode_options(args, run.o); st != kOk) return st;
    if (const int st = open_encode_io(args, run); st != kOk) return st;
    if (const int st = settle_latency(run); st != kOk) return st;
    if (const int st = start_sender(run); st != kOk) return st;
    // A stop signal ends the input: what was read goes out, the group's repair and the
    // session's end with it, so a service manager's stop loses nothing.
    catch_stop_signals();
    EncodePipeline pipeline(run);
    const bool read_ok = pipeline.read_input();
    if (stop_requested())
        error(kEncodeCmd, "stopped by a signal: the text read is sent, with its repair and the session's end");
    pipeline.finish(read_ok);
    return encode_status(run, pipeline, read_ok);
}

// ---- sample ----

int cmd_sample(int argc, char **argv) {
    constexpr std::string_view cmd = "sample";
    Args args(cmd, argc, argv, {}, kSampleHelp);
    if (args.done()) return args.status();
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
