// link_decode.cpp: the decode subcommand. Frames come from a file, a pipe or a UDP socket; the
// receiver rebuilds the batches of each stream in order; worker threads decompress them and
// they are written, with the loss reports, in the order the receiver handed them on.
//
// Live input (a pipe, a socket, a terminal, UDP) is read with a timeout, so that batches held
// back by an incomplete one are given up after --max-wait even while the sender is silent, and
// SIGINT or SIGTERM end the run like the end of the input. --state keeps each stream's position
// (its newest session and next batch) from one run to the next.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "link_pool.h"
#include "link_tool.h"

namespace tessel::link::tool {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

std::string plural(uint64_t v, const char *one, const char *many) {
    return std::to_string(v) + " " + (v == 1 ? one : many);
}

std::string decode_help() {
    return "Usage: tessel link decode --sample FILE --key FILE [options] [IN [OUT]]\n"
           "Reads frames in any order, with losses, duplicates and forgeries, rebuilds each batch and\n"
           "writes the batches of the stream in order. Losses and a summary go to standard error.\n"
           "IN and OUT default to standard input and output ('-'); a regular OUT is replaced only\n"
           "when the run ends (a failed run leaves the old file).\n"
           "\n"
           "  --sample FILE       the sender's sample (required)\n"
           "  --key FILE          the sender's key file (required)\n"
           "  --profile P         the sender's profile: 8k (default), 16k or full\n"
           "  --wire W            the sender's wire: compact (default) or pieces\n"
           "  --tag-len 4|8       the sender's tag length (default " + n(QX_LINK_DEFAULT_TAG_LEN) + ")\n"
           "  --format hex|bin    frame file format (default hex)\n"
           "  --from udp:HOST:PORT  receive frames as UDP datagrams on HOST (udp::PORT: any address)\n"
           "                      instead of reading IN; ends on SIGINT or SIGTERM\n"
           "  --window N          reordering tolerated: give an incomplete group (pieces: batch) up\n"
           "                      once frames N or more groups (batches) later arrive, 1 to " + n(kMaxWindow) +
           "\n"
           "                      (default " + n(QX_LINK_DEFAULT_COMPACT_WINDOW) + " groups; pieces " +
           n(QX_LINK_DEFAULT_WINDOW) + " batches)\n"
           "  --max-wait S        give an incomplete batch up S seconds (decimals allowed) after a\n"
           "                      later group of its stream was complete, and write the later batches;\n"
           "                      default 60 on live input (pipe, socket, terminal, UDP), none on files;\n"
           "                      0: never\n"
           "  --stream-id N       decode this stream; default: the first stream authenticated,\n"
           "                      frames of others counted and named in the summary\n"
           "  --output-dir DIR    decode every stream, each into DIR/stream-ID.txt (ID in decimal),\n"
           "                      created when the stream's first batch arrives\n"
           "  --max-streams N     streams tracked at once, 1 to 65536 (default " +
           n(QX_LINK_DEFAULT_MAX_STREAMS) + "); the least recent is\n"
           "                      dropped (its held frames given up) and reported\n"
           "  --state FILE        each stream's newest session and next batch, kept across runs\n"
           "                      (created when missing): what an earlier run wrote is not written\n"
           "                      again and older sessions are refused as replayed\n"
           "  --lost-report FILE  one tab-separated line per lost range: stream, session, first\n"
           "                      batch, last batch ('-' when unknown), bytes of the stream's output\n"
           "                      written before the gap\n"
           "  --first-seq N       the sender's first batch number, when known: delivery starts\n"
           "                      there and the first batch is written as soon as it is complete\n"
           "  --slots N           group slots (default: compact window * 2 + 4, pieces window * 2 + 8)\n"
           "  --frame BYTES       largest frame accepted (default " + n(QX_LINK_MAX_FRAME) +
           "); sizes each slot, so a smaller\n"
           "                      value saves memory\n"
           "  --threads N         batches decompressed at once (default: the machine's cores, at\n"
           "                      most 4); the output is the same for any N\n"
           "\n"
           "Exit status: 0 every batch seen rebuilt and no frame forged; 1 batches lost;\n"
           "3 a file cannot be read or written, or an output is the input, key or sample;\n"
           "4 frames refused as forged or damaged (or every frame refused); 5 both; 6 no well-formed\n"
           "frame in the input (or none of the --stream-id chosen).\n";
}

// ---- Signals ----

volatile std::sig_atomic_t g_stop = 0;

extern "C" void on_stop_signal(int) { g_stop = 1; }

// SIGINT and SIGTERM end the run as the end of the input would; blocking calls return at once.
void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll and read return EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Positions kept across runs ----

// The state file: one line per stream, "STREAM SESSION NEXT_SEQ" in decimal. A missing file is
// an empty state.
std::optional<Positions> load_positions(std::string_view cmd, const std::string &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Positions{};
        error(cmd, path + ": cannot open: " + std::strerror(errno));
        return std::nullopt;
    }
    ::close(fd);
    const auto text = read_whole(cmd, path);
    if (!text) return std::nullopt;
    std::size_t bad_line = 0;
    auto p = parse_positions(std::string_view(reinterpret_cast<const char *>(text->data()), text->size()), &bad_line);
    if (!p)
        error(cmd, path + ": line " + n(bad_line) +
                       ": not a decode state file (lines of stream, session and next batch in decimal)");
    return p;
}

bool store_positions(std::string_view cmd, const std::string &path, const Positions &p) {
    if (write_file_safely(path, positions_text(p))) return true;
    error(cmd, path + ": cannot store the positions: " + std::strerror(errno));
    return false;
}

// ---- One file per stream ----

// The files of --output-dir. Each is created (emptied) when its stream's first batch arrives;
// a few stay open, others are opened again to append, so any number of streams takes a bounded
// number of descriptors.
class StreamFiles {
public:
    StreamFiles(std::string dir, const Shared &sh) : dir_(std::move(dir)), sh_(sh), started_(65536, false) {}
    ~StreamFiles() {
        for (const auto &o : open_) ::close(o.fd);
    }
    bool write(std::string_view cmd, uint16_t id, const std::vector<uint8_t> &data) {
        const int fd = fd_of(cmd, id);
        if (fd < 0) return false;
        const uint8_t *p = data.data();
        std::size_t len = data.size();
        while (len > 0) {
            const ssize_t w = ::write(fd, p, len);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                error(cmd, path_of(id) + ": cannot write: " + std::strerror(errno));
                return false;
            }
            p += w;
            len -= static_cast<std::size_t>(w);
        }
        return true;
    }
    bool close_all(std::string_view cmd) {
        bool ok = true;
        for (const auto &o : open_)
            if (::close(o.fd) != 0) {
                error(cmd, path_of(o.id) + ": cannot write: " + std::strerror(errno));
                ok = false;
            }
        open_.clear();
        return ok;
    }
    uint64_t files() const { return files_; }

private:
    struct Open {
        uint16_t id;
        int fd;
        uint64_t used;
    };
    static constexpr std::size_t kOpenMax = 32;
    std::string path_of(uint16_t id) const { return dir_ + "/stream-" + n(id) + ".txt"; }
    int fd_of(std::string_view cmd, uint16_t id) {
        ++clock_;
        for (auto &o : open_)
            if (o.id == id) {
                o.used = clock_;
                return o.fd;
            }
        if (open_.size() >= kOpenMax) {  // the least recently written one is closed
            std::size_t lru = 0;
            for (std::size_t i = 1; i < open_.size(); ++i)
                if (open_[i].used < open_[lru].used) lru = i;
            if (::close(open_[lru].fd) != 0) {
                error(cmd, path_of(open_[lru].id) + ": cannot write: " + std::strerror(errno));
                return -1;
            }
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(lru));
        }
        const std::string path = path_of(id);
        const bool first = !started_[id];
        if (first && clashes(cmd, sh_, "the output of stream " + n(id), path)) return -1;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (first ? O_TRUNC : O_APPEND), 0666);
        if (fd < 0) {
            error(cmd, path + ": cannot create: " + std::strerror(errno));
            return -1;
        }
        if (first) ++files_;
        started_[id] = true;
        open_.push_back({id, fd, clock_});
        return fd;
    }
    std::string dir_;
    const Shared &sh_;
    std::vector<bool> started_;
    std::vector<Open> open_;
    uint64_t clock_ = 0;
    uint64_t files_ = 0;
};

// Frame results whose tag checked out.
bool authentic(int32_t r) {
    return r == QX_LINK_F_ACCEPTED || r == QX_LINK_F_DUPLICATE || r == QX_LINK_F_LATE || r == QX_LINK_F_REPLAYED ||
           r == QX_LINK_F_CONFLICTING || r == QX_LINK_F_VERSION;
}

std::string seq_text(uint32_t seq) { return seq == UINT32_MAX ? std::string("-") : n(seq); }

}  // namespace

void report_loss(std::string_view cmd, const qx_link_loss &l, const LossContext &c) { error(cmd, loss_text(l, c)); }

namespace {

constexpr std::string_view kDecode = "decode";

// The command line of decode, checked.
struct DecodeSettings {
    Shared sh;
    FrameFormat format = FrameFormat::kHex;
    bool compact = true;  // the compact wire, not pieces
    qx_link_rx_config cfg{};
    std::optional<uint64_t> only;  // --stream-id
    unsigned threads = 1;
    std::optional<std::string> state, output_dir, lost_report;
    std::optional<uint64_t> max_wait_ms;  // once the input is open: the default applied, 0 made none
    std::optional<UdpAddress> from;
};

// --tag-len into cfg: 4 or 8.
void parse_tag_len(Args &args, qx_link_rx_config &cfg) {
    cfg.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    if (const auto t = args.value("tag-len")) {
        if (*t == "4" || *t == "8")
            cfg.tag_len = static_cast<uint32_t>((*t)[0] - '0');
        else
            args.fail("--tag-len must be 4 or 8, not '" + *t + "'");
    }
}

// --max-wait and --from.
void parse_live_options(Args &args, DecodeSettings &s) {
    if (const auto w = args.value("max-wait")) {
        const auto ms = parse_milli(*w, 86400000);
        if (!ms) args.fail("--max-wait must be a number of seconds such as 60 or 0.5 (0: never), not '" + *w + "'");
        else s.max_wait_ms = *ms;
    }
    if (const auto f = args.value("from")) {
        s.from = parse_udp(*f);
        if (!s.from) args.fail("--from must be udp:HOST:PORT or udp::PORT (port 1 to 65535), not '" + *f + "'");
    }
}

// The options into s: kOk, or kUsage with the message printed.
int parse_decode_options(Args &args, DecodeSettings &s) {
    Wire wire = Wire::kCompact;
    if (!parse_shared(args, s.sh)) return kUsage;
    parse_format_option(args, s.format);
    parse_wire_option(args, wire);
    s.compact = wire == Wire::kCompact;
    const bool compact = s.compact;
    qx_link_rx_config &cfg = s.cfg;
    cfg.wire = wire_code(wire);
    parse_tag_len(args, cfg);
    const auto window = number(args, "window", 1, kMaxWindow,
                               compact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW);
    s.only = optional_number(args, "stream-id", 0, 65535);
    const auto first = optional_number(args, "first-seq", 0, compact ? UINT32_MAX : 65535);
    const auto max_streams = number(args, "max-streams", 1, 65536, QX_LINK_DEFAULT_MAX_STREAMS);
    const auto slots = optional_number(args, "slots", 1, 65536);
    const uint32_t head = compact ? QX_LINK_HEADER : 9u;
    const auto frame = number(args, "frame", head + cfg.tag_len + 2, QX_LINK_MAX_FRAME, QX_LINK_MAX_FRAME);
    const auto threads = number(args, "threads", 1, 64, default_threads());
    s.state = args.value("state");
    s.output_dir = args.value("output-dir");
    s.lost_report = args.value("lost-report");
    parse_live_options(args, s);
    if (!window || !max_streams || !frame || !threads || !args.ok()) return kUsage;
    cfg.window = static_cast<uint32_t>(*window);
    cfg.max_streams = static_cast<uint32_t>(*max_streams);
    cfg.max_frame = static_cast<uint32_t>(*frame);
    cfg.slots = slots ? static_cast<uint32_t>(*slots) : qx_link_rx_default_slots(cfg.wire, cfg.window);
    cfg.held = QX_LINK_DEFAULT_HELD;
    cfg.streams = s.only         ? static_cast<int32_t>(*s.only)
                  : s.output_dir ? QX_LINK_STREAMS_ALL
                                 : QX_LINK_STREAMS_FIRST;
    if (first) {
        cfg.has_first_seq = 1;
        cfg.first_seq = static_cast<uint32_t>(*first);
    }
    s.threads = static_cast<unsigned>(*threads);
    return kOk;
}

// One run of decode: its files, the receiver, the pool that decompresses and writes, the counts.
// The receiver hands on rebuilt streams and losses in order; worker threads decompress the
// streams and each batch or loss is written (commit) in that order.
struct DecodeRun {
    explicit DecodeRun(DecodeSettings &settings) : s(settings) {}
    DecodeRun(const DecodeRun &) = delete;
    DecodeRun &operator=(const DecodeRun &) = delete;

    struct SocketCloser {
        int fd = -1;
        ~SocketCloser() {
            if (fd >= 0) ::close(fd);
        }
    };

    DecodeSettings &s;
    Input in;
    Output out;
    Positions positions;
    Output lost_out;
    SocketCloser sock;   // --from
    bool live = false;   // read with a timeout
    std::string source;  // the input, as messages name it
    std::unique_ptr<const Codec> codec;
    std::unique_ptr<StreamFiles> files;  // --output-dir
    LossContext ctx;
    std::vector<CodecWorkPtr> works;
    std::atomic<bool> write_failed = false;
    uint64_t rebuilt = 0, failed_check = 0, plain_bytes = 0;     // touched by commits only
    std::vector<uint64_t> written = std::vector<uint64_t>(65536, 0);  // bytes of each stream's output
    std::optional<OrderedPool> pool;
    std::unique_ptr<Receiver> rx;
    std::vector<uint8_t> seen = std::vector<uint8_t>(65536, 0);  // streams whose position is kept
    std::map<uint16_t, uint64_t> others;                          // frames of streams not decoded, by stream
    uint64_t refused_by_kind[QX_LINK_REC_TRUNCATED + 1] = {};
    int64_t last_expire = 0;
    qx_link_reader reader{};

    void lost_line(uint16_t id, uint64_t session, uint32_t first_seq, uint32_t last_seq) {
        if (!s.lost_report || write_failed) return;
        const std::string line = n(id) + "\t" + n(session) + "\t" + seq_text(first_seq) + "\t" + seq_text(last_seq) +
                                 "\t" + n(written[id]) + "\n";
        if (!lost_out.write(kDecode, line.data(), line.size())) write_failed = true;
    }
    // A batch decompressed or a loss, in the receiver's order: written, or reported.
    void commit(Job &job) {
        if (job.loss) {
            const qx_link_loss &l = job.lost;
            report_loss(kDecode, l, ctx);
            lost_line(l.stream_id, l.session, l.first_seq, l.known ? l.last_seq : UINT32_MAX);
            return;
        }
        if (job.status <= 0) {
            ++failed_check;
            error(kDecode, "stream " + n(job.stream_id) + " batch " + n(job.seq) + " lost: " +
                               std::string(stream_refusal(job.status)));
            lost_line(job.stream_id, job.session, job.seq, job.seq);
            return;
        }
        ++rebuilt;
        plain_bytes += job.out.size();
        if (write_failed) return;
        const bool ok =
            files ? files->write(kDecode, job.stream_id, job.out) : out.write(kDecode, job.out.data(), job.out.size());
        if (!ok) write_failed = true;
        written[job.stream_id] += job.out.size();
    }
    // A stream the receiver rebuilt: to the pool, and with --state its position moves past it.
    void on_batch(const qx_link_batch &b) {
        Job job;
        job.stream_id = b.stream_id;
        job.seq = b.seq;
        job.session = b.session;
        job.in.assign(b.stream, b.stream + b.len);
        pool->submit(std::move(job));
        if (s.state) advance_position(positions, b, s.compact);  // handed on: a later run starts after it
    }
    void on_loss(const qx_link_loss &l) {
        Job job;
        job.loss = true;
        job.lost = l;
        pool->submit(std::move(job));
    }
    // The position an earlier run kept for stream id, unless the receiver has one already.
    void restore(uint16_t id) {
        const auto it = positions.find(id);
        if (it == positions.end() || rx->position(id, nullptr, nullptr)) return;
        rx->restore(id, it->second.session, it->second.next_seq);
        seen[id] = 1;
    }
    void offer(const uint8_t *f, uint32_t len) {
        uint16_t id = 0;
        const bool named = qx_link_frame_stream(s.cfg.wire, f, len, &id) == 1;
        if (named && s.output_dir && !positions.empty()) restore(id);
        if (s.max_wait_ms) rx->set_time(static_cast<uint64_t>(now_ms()));
        const int32_t r = rx->add(Bytes(f, len));
        if (!named) return;
        if (r == QX_LINK_F_OTHER_STREAM) ++others[id];
        else if (authentic(r)) seen[id] = 1;
    }
    void refused(int32_t rec) {
        if (rec > 0 && rec <= QX_LINK_REC_TRUNCATED) ++refused_by_kind[rec];
        rx->add_malformed();
    }
    void expire() {
        if (!s.max_wait_ms) return;
        last_expire = now_ms();
        rx->set_time(static_cast<uint64_t>(last_expire));
        rx->expire(*s.max_wait_ms);
    }
};

// --output-dir made when missing; false (printed) when it cannot be, or is not a directory.
bool make_output_dir(const std::string &dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0777) != 0) {
        error(kDecode, dir + ": cannot create the directory: " + std::strerror(errno));
        return false;
    }
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error(kDecode, dir + ": not a directory");
        return false;
    }
    return true;
}

// Opens what the run reads and writes and loads the --state positions: kOk or the exit status,
// the message printed. Settles --max-wait once it is known whether the input is live.
int open_decode_io(Args &args, DecodeRun &r) {
    DecodeSettings &s = r.s;
    if (const int st = start_io(kDecode, args, s.sh, s.from ? nullptr : &r.in, s.output_dir ? nullptr : &r.out);
        st != kOk)
        return st;
    if ((s.state && clashes(kDecode, s.sh, "the --state file", *s.state)) ||
        (s.lost_report && clashes(kDecode, s.sh, "the --lost-report file", *s.lost_report)))
        return kFileError;
    if (s.output_dir && !make_output_dir(*s.output_dir)) return kFileError;
    if (s.state) {
        auto p = load_positions(kDecode, *s.state);
        if (!p) return kFileError;
        r.positions = std::move(*p);
    }
    if (s.lost_report && !r.lost_out.open(kDecode, *s.lost_report)) return kFileError;
    if (s.from && (r.sock.fd = udp_open(kDecode, *s.from, true)) < 0) return kFileError;
    r.live = s.from || r.in.live();
    if (!s.max_wait_ms && r.live) s.max_wait_ms = 60000;
    if (s.max_wait_ms && *s.max_wait_ms == 0) s.max_wait_ms.reset();
    r.source = s.from ? udp_text(*s.from) : r.in.name();
    catch_stop_signals();
    return kOk;
}

// The codec, the worker pool and the receiver, with the positions of an earlier run: one stream
// chosen, its own; the first stream, the stream the state names first (so that run follows it);
// every stream, each when its first frame comes. False (printed) when the receiver is refused.
bool start_receiver(DecodeRun &r) {
    const DecodeSettings &s = r.s;
    r.codec = make_codec(r.s.sh);
    if (s.output_dir) r.files = std::make_unique<StreamFiles>(*s.output_dir, s.sh);
    r.ctx = LossContext{s.compact, s.cfg.window, s.cfg.max_streams, s.max_wait_ms.value_or(0)};
    for (unsigned i = 0; i < s.threads; ++i) r.works.push_back(r.codec->new_work());
    r.pool.emplace(
        s.threads,
        [&r](unsigned worker, Job &job) {
            if (!job.loss) job.status = r.codec->decompress(job.in, job.out, *r.works[worker]);
        },
        [&r](Job &job) { r.commit(job); });
    r.rx = Receiver::make(
        s.sh.key, s.cfg, [&r](const qx_link_batch &b) { r.on_batch(b); },
        [&r](const qx_link_loss &l) { r.on_loss(l); });
    if (!r.rx) {
        error(kDecode, "the link library refused the receiver's settings");
        r.pool->finish();
        return false;
    }
    if (s.only) r.restore(static_cast<uint16_t>(*s.only));
    else if (!s.output_dir && !r.positions.empty()) r.restore(r.positions.begin()->first);
    return true;
}

// What one read gave: go on (and check the waiting time), read again at once, the end of the
// input, or a read error (printed).
enum class Step { kNext, kAgain, kEnd, kFail };

// One datagram, one frame; one longer than any frame is malformed.
Step receive_datagram(DecodeRun &r, std::vector<uint8_t> &buf) {
    const ssize_t got = ::recv(r.sock.fd, buf.data(), buf.size(), 0);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNREFUSED) return Step::kAgain;
        error(kDecode, r.source + ": cannot receive: " + std::strerror(errno));
        return Step::kFail;
    }
    if (got == 0 || static_cast<uint64_t>(got) > r.s.cfg.max_frame) r.refused(QX_LINK_REC_TOO_LONG);
    else r.offer(buf.data(), static_cast<uint32_t>(got));
    return Step::kNext;
}

// One read of IN, its records taken by the frame reader.
Step read_chunk(DecodeRun &r, std::vector<uint8_t> &buf) {
    ssize_t got = 0;
    while ((got = ::read(r.in.fd(), buf.data(), buf.size())) < 0 && errno == EINTR && !g_stop) {
    }
    if (got < 0 && g_stop) return Step::kEnd;
    if (got < 0) {
        error(kDecode, r.source + ": cannot read: " + std::strerror(errno));
        return Step::kFail;
    }
    if (got == 0) return Step::kEnd;
    const uint8_t *p = buf.data();
    auto left = static_cast<uint64_t>(got);
    while (left > 0) {
        int32_t rec = -1;
        const uint8_t *f = nullptr;
        uint32_t flen = 0;
        const uint64_t used = qx_link_reader_take(&r.reader, p, left, &rec, &f, &flen);
        p += used;
        left -= used;
        if (rec == QX_LINK_REC_FRAME)
            r.offer(f, flen);
        else if (rec > 0)
            r.refused(rec);
        if (used == 0 && rec < 0) break;
    }
    return Step::kNext;
}

// Reads frames until the end of the input, a stop signal or a failed write. Live input is
// awaited a quarter second at a time: the waiting time runs and a stop signal is seen even
// while nothing arrives. False after a read error (printed).
bool read_frames(DecodeRun &r) {
    const DecodeSettings &s = r.s;
    r.last_expire = now_ms();
    qx_link_reader_init(&r.reader, s.format == FrameFormat::kHex ? QX_LINK_FILE_HEX : QX_LINK_FILE_BIN,
                        s.cfg.max_frame);
    std::vector<uint8_t> buf(1 << 16);
    const int fd = s.from ? r.sock.fd : r.in.fd();
    const int poll_ms = s.max_wait_ms ? static_cast<int>(std::clamp<uint64_t>(*s.max_wait_ms / 4, 10, 250)) : 250;
    while (!g_stop && !r.write_failed) {
        if (r.live) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, poll_ms);
            if (rc < 0 && errno != EINTR) {
                error(kDecode, r.source + ": cannot read: " + std::strerror(errno));
                return false;
            }
            if (rc <= 0) {
                r.expire();
                continue;
            }
        }
        const Step step = s.from ? receive_datagram(r, buf) : read_chunk(r, buf);
        if (step == Step::kFail) return false;
        if (step == Step::kEnd) break;
        if (step == Step::kAgain) continue;
        if (s.max_wait_ms && now_ms() - r.last_expire >= poll_ms) r.expire();
    }
    return true;
}

// After the reading: the record the reader still held, then the receiver's last batches and
// losses written. kOk, or kFileError when reading or writing failed.
int drain(DecodeRun &r, bool read_ok) {
    if (!read_ok) {
        r.pool->finish();
        return kFileError;
    }
    if (!r.s.from) {
        const uint8_t *f = nullptr;
        uint32_t flen = 0;
        const int32_t rec = qx_link_reader_end(&r.reader, &f, &flen);
        if (rec == QX_LINK_REC_FRAME)
            r.offer(f, flen);
        else if (rec > 0)
            r.refused(rec);
    }
    if (g_stop) error(kDecode, "stopped by a signal: the batches complete are written, the rest given up");
    if (!r.write_failed) r.rx->finish();
    r.pool->finish();
    return r.write_failed ? kFileError : kOk;
}

// The frame counts the summary and the exit status rest on.
struct Totals {
    uint64_t read = 0;       // frames read
    uint64_t authentic = 0;  // frames whose tag checked out
    uint64_t lost = 0;       // batches lost
};

Totals totals(const DecodeRun &r) {
    const qx_link_rx_stats &st = r.rx->stats();
    const uint64_t *fr = st.frames;
    Totals t;
    for (int i = 0; i < QX_LINK_F_COUNT; ++i) t.read += fr[i];
    t.authentic = fr[QX_LINK_F_ACCEPTED] + fr[QX_LINK_F_DUPLICATE] + fr[QX_LINK_F_LATE] + fr[QX_LINK_F_REPLAYED] +
                  fr[QX_LINK_F_CONFLICTING] + fr[QX_LINK_F_VERSION];
    t.lost = st.batches_lost + r.failed_check;
    return t;
}

// "other streams, not decoded: ..." (the first 20 named), or "" when there were none.
std::string others_text(const std::map<uint16_t, uint64_t> &others) {
    if (others.empty()) return {};
    std::string list;
    std::size_t shown = 0;
    for (const auto &[id, count] : others) {
        if (++shown > 20) {
            list += ", and " + plural(others.size() - 20, "other", "others");
            break;
        }
        list += std::string(list.empty() ? "" : ", ") + n(id) + " (" + plural(count, "frame", "frames") + ")";
    }
    return "other streams, not decoded: " + list + "; choose one with --stream-id, or all with --output-dir";
}

// The summary on standard error: batches and frames, files, dropped and other streams, and the
// malformed records by kind.
void print_summary(const DecodeRun &r, const Totals &t) {
    const qx_link_rx_stats &st = r.rx->stats();
    const uint64_t *fr = st.frames;
    std::string summary = plural(r.rebuilt, "batch", "batches") + " rebuilt (" +
                          plural(r.plain_bytes, "byte", "bytes") + "), " + n(t.lost) + " lost; frames: " + n(t.read) +
                          " read, " + n(t.authentic) + " authentic, " + n(fr[QX_LINK_F_FORGED]) + " forged, " +
                          n(fr[QX_LINK_F_DUPLICATE]) + " duplicate, " + n(fr[QX_LINK_F_MALFORMED]) + " malformed, " +
                          n(fr[QX_LINK_F_LATE]) + " late, " + n(fr[QX_LINK_F_REPLAYED]) + " replayed, " +
                          n(fr[QX_LINK_F_CONFLICTING]) + " conflicting, " + n(fr[QX_LINK_F_NO_SESSION]) +
                          " without session, " + n(fr[QX_LINK_F_OTHER_STREAM]) + " of other streams";
    if (fr[QX_LINK_F_VERSION] > 0) summary += ", " + n(fr[QX_LINK_F_VERSION]) + " of another format version";
    error(kDecode, summary);
    if (r.files)
        error(kDecode, plural(st.streams_seen, "stream", "streams") + " authenticated, " +
                           plural(r.files->files(), "file", "files") + " written in " + *r.s.output_dir);
    if (st.streams_dropped > 0)
        error(kDecode, plural(st.streams_dropped, "stream was", "streams were") +
                           " dropped for more recent ones (--max-streams " + n(r.s.cfg.max_streams) + ")");
    if (const std::string others = others_text(r.others); !others.empty()) error(kDecode, others);
    std::string kinds;
    for (int m = 1; m <= QX_LINK_REC_TRUNCATED; ++m)
        if (r.refused_by_kind[m] > 0)
            kinds += std::string(kinds.empty() ? "" : ", ") + n(r.refused_by_kind[m]) + " " +
                     std::string(record_refusal(m));
    if (!kinds.empty()) error(kDecode, r.source + ": malformed records: " + kinds);
}

// What was written takes its place; false (printed) when an output cannot be closed.
bool close_outputs(DecodeRun &r) {
    if (r.files && !r.files->close_all(kDecode)) return false;
    if (!r.s.output_dir && !r.out.close(kDecode)) return false;
    if (r.s.lost_report && !r.lost_out.close(kDecode)) return false;
    return true;
}

// The receiver's position of each stream seen, into the positions --state keeps.
void update_positions(DecodeRun &r) {
    for (uint32_t id = 0; id < r.seen.size(); ++id) {
        uint64_t session = 0;
        uint32_t next = 0;
        if (r.seen[id] == 0 || !r.rx->position(static_cast<uint16_t>(id), &session, &next)) continue;
        merge_position(r.positions, static_cast<uint16_t>(id), session, next, r.s.compact);
    }
}

// The verdict: an input without frames (of the chosen stream), forged or refused frames in
// words; then the outputs closed and the positions stored, and the exit status.
int finish_decode(DecodeRun &r, const Totals &t) {
    const DecodeSettings &s = r.s;
    const uint64_t *fr = r.rx->stats().frames;
    if (t.read == fr[QX_LINK_F_MALFORMED]) {
        error(kDecode,
              r.source + (t.read == 0 ? ": empty input, no frames" : ": no well-formed frame (is --format right?)"));
        return kEmptyInput;
    }
    if (s.only && fr[QX_LINK_F_OTHER_STREAM] + fr[QX_LINK_F_MALFORMED] == t.read) {
        error(kDecode, r.source + ": no frame of stream " + n(*s.only));
        return kEmptyInput;
    }
    const uint64_t forged = fr[QX_LINK_F_FORGED];
    const bool none_accepted = fr[QX_LINK_F_ACCEPTED] == 0;
    if (forged > 0 && t.authentic == 0)
        error(kDecode, "no frame passed the tag check: is the key the sender's (and --tag-len, --wire)?");
    else if (forged > 0)
        error(kDecode, plural(forged, "frame was", "frames were") + " refused as forged or damaged");
    if (none_accepted && forged == 0)
        error(kDecode, "every frame was refused (" + n(fr[QX_LINK_F_REPLAYED]) + " replayed, " +
                           n(fr[QX_LINK_F_NO_SESSION]) + " without session, " + n(fr[QX_LINK_F_LATE]) +
                           " late): nothing to decode");
    // What was written takes its place, then the positions say so.
    if (!close_outputs(r)) return kFileError;
    if (s.state) {
        update_positions(r);
        if (!store_positions(kDecode, *s.state, r.positions)) return kFileError;
    }
    const bool refused_all = forged > 0 || none_accepted;
    if (t.lost > 0) return refused_all ? kLostAndForged : kBatchesLost;
    return refused_all ? kForged : kOk;
}

}  // namespace

int cmd_decode(int argc, char **argv) {
    if (show_help(argc, argv, decode_help())) return kOk;
    Args args(kDecode, argc, argv);
    DecodeSettings s;
    if (const int st = parse_decode_options(args, s); st != kOk) return st;
    DecodeRun r(s);
    if (const int st = open_decode_io(args, r); st != kOk) return st;
    if (!start_receiver(r)) return kInternal;
    if (const int st = drain(r, read_frames(r)); st != kOk) return st;
    const Totals t = totals(r);
    print_summary(r, t);
    return finish_decode(r, t);
}

}  // namespace tessel::link::tool
