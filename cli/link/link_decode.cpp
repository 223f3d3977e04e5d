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
#include <array>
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
           "IN and OUT default to standard input and output ('-'). With --state, or on live input\n"
           "(a pipe, a socket, a terminal, --from), OUT and the --output-dir files are appended to,\n"
           "each batch as it completes, and never replaced; a file decoded without --state replaces\n"
           "a regular OUT when the run ends (a failed run leaves the old file).\n"
           "\n"
           "  --sample FILE       the sender's sample (required)\n"
           "  --key FILE          the sender's key file (required)\n"
           "  --profile P         the sender's profile: 8k (default), 16k or full, for frames that\n"
           "                      name none (--frame-version 1, pieces); version 2 frames name it, and\n"
           "                      a --profile that differs from theirs is an error (exit status 2)\n"
           "  --wire W            the sender's wire: compact (default) or pieces\n"
           "  --tag-len 4|8       the sender's tag length (default: each stream's as its frames give\n"
           "                      it; a frame with the other length is then refused)\n"
           "  --format hex|bin    frame file format (default hex)\n"
           "  --from udp:HOST:PORT  receive frames as UDP datagrams on HOST (udp::PORT: any address)\n"
           "                      instead of reading IN; ends on SIGINT or SIGTERM (a clean stop:\n"
           "                      a group of which no frame came yet is no loss)\n"
           "  --window N          reordering tolerated: give an incomplete group (pieces: batch) up\n"
           "                      once frames N or more groups (batches) later arrive, 1 to " + n(kMaxWindow) +
           "\n"
           "                      (default " + n(QX_LINK_DEFAULT_COMPACT_WINDOW) + " groups; pieces " +
           n(QX_LINK_DEFAULT_WINDOW) + " batches)\n"
           "  --max-wait S        give an incomplete batch up S seconds (decimals allowed) after a\n"
           "                      later group of its stream was complete, and write the later batches;\n"
           "                      default on live input (pipe, socket, terminal, UDP) the latency\n"
           "                      bound the sender's session frames name, else 60; none on files;\n"
           "                      0: never; a bound the sender names that is smaller holds\n"
           "  --stream-id N       decode this stream; default: the first stream authenticated,\n"
           "                      frames of others counted and named in the summary\n"
           "  --output-dir DIR    decode every stream, each into DIR/stream-ID.txt (ID in decimal),\n"
           "                      created when the stream's first batch arrives\n"
           "  --max-streams N     streams tracked at once, 1 to 65536 (default " +
           n(QX_LINK_DEFAULT_MAX_STREAMS) + "); the least recent is\n"
           "                      dropped (its held frames given up) and reported\n"
           "  --state FILE        each stream's newest session, next batch and output length, kept\n"
           "                      across runs (created when missing; a regular file of at most\n"
           "                      64 KiB), stored as batches are written: each batch is written\n"
           "                      once across runs, also after kill -9 (an output longer than the\n"
           "                      state names is cut back to it), older sessions refused as replayed\n"
           "  --lost-report FILE  one tab-separated line per lost range: stream, session, first\n"
           "                      batch, last batch ('-' when unknown), bytes of the stream's output\n"
           "                      written before the gap\n"
           "  --first-seq N       the sender's first batch number, when known: delivery starts\n"
           "                      there and the first batch is written as soon as it is complete\n"
           "  --slots N           group slots (default: compact window * 2 + 4, pieces window * 2 + 8)\n"
           "  --max-frame BYTES   largest frame accepted (default " + n(QX_LINK_MAX_FRAME) +
           "); sizes each slot, so a smaller\n"
           "                      value saves memory\n"
           "  --status-every S    every S seconds (decimals allowed) a line on standard error:\n"
           "                      status frames= authentic= forged= replayed= batches= bytes= lost=\n"
           "                      streams= latency_ms= last_batch_s= alarm= (totals of the run;\n"
           "                      latency: the longest wait from a batch's first frame to its rebuild\n"
           "                      since the last line; alarm=1: forged frames worth an alarm)\n"
           "  --verbose           warn as soon as forged frames are worth an alarm (at least 100,\n"
           "                      more than the authentic ones; the summary warns too)\n"
           "  --threads N         batches decompressed at once (default: the machine's cores, at\n"
           "                      most 4); the output is the same for any N\n"
           "  --config FILE       settings file: 'name = value' lines for the link's settings (key,\n"
           "                      sample, profile, wire, tag-len, format, stream-id, window,\n"
           "                      max-frame; the sender's frame, loss, burst, delivery, repair and\n"
           "                      batch are passed over); options given here override it\n"
           "\n"
           "Exit status: 0 every batch seen rebuilt and no frame forged; 1 batches lost;\n"
           "3 a file cannot be read or written, or an output is the input, key or sample;\n"
           "4 frames refused as forged or damaged (or every frame refused); 5 both; 6 no well-formed\n"
           "frame in the input (or none of the --stream-id chosen); 8 frames authentic but every\n"
           "batch fails the check: the sender's --sample or --profile is another.\n";
}

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ---- Positions kept across runs ----

// The state file (host rule: one line per stream, "STREAM SESSION NEXT_SEQ [OUTPUT_BYTES]" in
// decimal). A missing file is an empty state.
std::optional<Positions> load_positions(std::string_view cmd, const std::string &path) {
    bool missing = false;
    const auto text = read_small(cmd, path, "a decode state file", 0, &missing);
    if (missing) return Positions{};
    if (!text) return std::nullopt;
    std::size_t bad_line = 0;
    auto p = parse_positions(std::string_view(reinterpret_cast<const char *>(text->data()), text->size()), &bad_line);
    if (!p)
        error(cmd, path + ": line " + n(bad_line) +
                       ": not a decode state file (lines of stream, session, next batch and output bytes in decimal)");
    return p;
}

bool store_positions(std::string_view cmd, const std::string &path, const Positions &p) {
    if (write_file_safely(path, positions_text(p))) return true;
    error(cmd, path + ": cannot store the positions: " + std::strerror(errno));
    return false;
}

// ---- One file per stream ----

// The output's length an earlier run left against the length its state names: cut back to it
// (batches written after the state was last stored are written again), or told when shorter.
bool settle_length(std::string_view cmd, const std::string &name, uint64_t have, std::optional<uint64_t> named,
                   const std::function<bool(uint64_t)> &cut) {
    if (!named || have == *named) return true;
    if (have < *named) {
        error(cmd, "warning: " + name + " holds " + n(have) + " bytes, fewer than the " + n(*named) +
                       " the --state file names: it was changed since; appending");
        return true;
    }
    error(cmd, name + ": the last " + n(have - *named) +
                   " bytes are batches the --state file does not name (a run ended before storing it): cut "
                   "back, they are written again");
    return cut(*named);
}

// The files of --output-dir. Replacing, each is emptied when its stream's first batch arrives;
// appending, written at its end, first cut back to the length the state names. A few stay open,
// others are opened again to append, so any number of streams takes a bounded number of
// descriptors.
class StreamFiles {
public:
    StreamFiles(std::string dir, const Shared &sh, bool append, const Positions &state)
        : dir_(std::move(dir)), sh_(sh), append_(append), state_(state), started_(65536, false),
          size_(65536, 0) {}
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
            size_[id] += static_cast<uint64_t>(w);
        }
        for (auto &o : open_)
            if (o.id == id) o.dirty = true;
        return true;
    }
    // Bytes of the stream's file; appending, the file is opened (and cut back) to know them.
    uint64_t length(std::string_view cmd, uint16_t id) {
        if (!started_[id] && append_) (void)fd_of(cmd, id);
        return size_[id];
    }
    // What was written is on the disk (files closed early were synced as they closed).
    bool sync_all(std::string_view cmd) {
        bool ok = true;
        for (auto &o : open_)
            if (o.dirty && ::fsync(o.fd) != 0) {
                error(cmd, path_of(o.id) + ": cannot write: " + std::strerror(errno));
                ok = false;
            } else {
                o.dirty = false;
            }
        return ok;
    }
    bool close_all(std::string_view cmd) {
        bool ok = !append_ || sync_all(cmd);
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
        bool dirty = false;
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
            const bool synced = !append_ || !open_[lru].dirty || ::fsync(open_[lru].fd) == 0;
            if (::close(open_[lru].fd) != 0 || !synced) {
                error(cmd, path_of(open_[lru].id) + ": cannot write: " + std::strerror(errno));
                return -1;
            }
            open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(lru));
        }
        const std::string path = path_of(id);
        const bool first = !started_[id];
        if (first && clashes(cmd, sh_, "the output of stream " + n(id), path)) return -1;
        const int fd = ::open(path.c_str(),
                              O_WRONLY | O_CREAT | O_CLOEXEC | (first && !append_ ? O_TRUNC : O_APPEND), 0666);
        if (fd < 0) {
            error(cmd, path + ": cannot create: " + std::strerror(errno));
            return -1;
        }
        if (first && append_) {
            struct stat st{};
            size_[id] = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
            const auto it = state_.find(id);
            const auto cut = [&](uint64_t len) {
                if (::ftruncate(fd, static_cast<off_t>(len)) != 0) return false;
                size_[id] = len;
                return true;
            };
            if (it != state_.end() && !settle_length(cmd, path, size_[id], it->second.out_len, cut)) {
                error(cmd, path + ": cannot cut back: " + std::strerror(errno));
                ::close(fd);
                return -1;
            }
        }
        if (first) ++files_;
        started_[id] = true;
        open_.push_back({id, fd, clock_});
        return fd;
    }
    std::string dir_;
    const Shared &sh_;
    const bool append_;
    const Positions &state_;
    std::vector<bool> started_;
    std::vector<uint64_t> size_;
    std::vector<Open> open_;
    uint64_t clock_ = 0;
    uint64_t files_ = 0;
};


// A batch number in the tool's commit order, or kNoNumber for a batch whose number was lost
// (every 32-bit value is a batch number).
constexpr uint64_t kNoNumber = uint64_t{1} << 32;

std::string seq_text(uint64_t seq) { return seq == kNoNumber ? std::string("-") : n(seq); }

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
    std::optional<uint64_t> max_wait_ms;  // once the input is open: the default applied, 0 made none;
                                          // on live input, the bound the sender names when smaller
                                          // or without --max-wait
    std::optional<uint64_t> max_wait_given;  // --max-wait as given (0: never)
    std::optional<UdpAddress> from;
    std::optional<uint32_t> status_every_ms;  // --status-every
    bool verbose = false;
};

// --tag-len into cfg: 4 or 8. True when the option was given.
bool parse_tag_len(Args &args, qx_link_rx_config &cfg) {
    cfg.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    const auto t = args.value("tag-len");
    if (!t) return false;
    if (*t == "4" || *t == "8")
        cfg.tag_len = static_cast<uint32_t>((*t)[0] - '0');
    else
        args.fail("--tag-len must be 4 or 8, not '" + *t + "'");
    return true;
}

// --max-wait and --from.
void parse_live_options(Args &args, DecodeSettings &s) {
    if (const auto w = args.value("max-wait")) {
        const auto ms = parse_milli(*w, 86400000);
        if (!ms) args.fail("--max-wait must be a number of seconds such as 60 or 0.5 (0: never), not '" + *w + "'");
        else s.max_wait_ms = s.max_wait_given = *ms;
    }
    if (const auto f = args.value("from")) {
        s.from = parse_udp(*f);
        if (!s.from) args.fail("--from must be udp:HOST:PORT or udp::PORT (port 1 to 65535), not '" + *f + "'");
    }
    if (const auto e = args.value("status-every")) {
        s.status_every_ms = parse_milli(*e, 86400000);
        if (!s.status_every_ms || *s.status_every_ms < 100)
            args.fail("--status-every must be a number of seconds from 0.1 such as 60, not '" + *e + "'");
    }
    s.verbose = args.flag("verbose");
}

const OptionSpecs kDecodeOwnOptions = {
    {"wire"},        {"tag-len"},     {"window"},   {"stream-id"}, {"first-seq"}, {"max-streams"},
    {"slots"},       {"max-frame"},   {"threads"},  {"state"},     {"output-dir"}, {"lost-report"},
    {"max-wait"},    {"from"},        {"status-every"}, {"verbose", true},
    // The sender's frame size; decode's limit has a name of its own.
    {"frame", false, "decode takes the largest frame accepted as --max-frame; --frame is the sender's frame size"},
};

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
    // Frames give their tag length: without --tag-len each stream takes its first authentic
    // piece's type (pieces) or session frame's length (compact).
    if (!parse_tag_len(args, cfg)) cfg.tag_len = 0;
    const auto window = number(args, "window", 1, kMaxWindow,
                               compact ? QX_LINK_DEFAULT_COMPACT_WINDOW : QX_LINK_DEFAULT_WINDOW);
    s.only = optional_number(args, "stream-id", 0, 65535);
    const auto first = optional_number(args, "first-seq", 0, compact ? UINT32_MAX : 65535);
    const auto max_streams = number(args, "max-streams", 1, 65536, QX_LINK_DEFAULT_MAX_STREAMS);
    const auto slots = optional_number(args, "slots", 1, 65536);
    const uint32_t head = compact ? QX_LINK_HEADER : 9u;
    const uint32_t least_tag = cfg.tag_len != 0 ? cfg.tag_len : QX_LINK_DEFAULT_TAG_LEN;
    const auto frame = number(args, "max-frame", head + least_tag + 2, QX_LINK_MAX_FRAME, QX_LINK_MAX_FRAME);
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
    Positions positions;  // as an earlier run left them (--state); read only while frames come
    Positions committed;  // the positions of the batches and losses committed by this run
    int64_t last_store = 0;
    Output lost_out;
    SocketCloser sock;   // --from
    bool live = false;   // read with a timeout
    bool append = false;  // outputs appended to (--state, live input), else replaced
    std::string source;  // the input, as messages name it
    std::unique_ptr<const Codec> codec;  // --profile's (8k by default): batches whose frames name none
    // The profiles version 2 frames name, each made when a batch first names it (before the batch
    // goes to the pool), and each worker's work objects, made by that worker.
    std::array<std::unique_ptr<const Codec>, 3> named_codecs;
    std::unique_ptr<PrimedReceiver> primed;  // batches primed on recent text, decoded in commits
    std::unique_ptr<StreamFiles> files;  // --output-dir
    LossContext ctx;
    std::vector<std::array<CodecWorkPtr, 3>> works;
    bool profile_conflict = false;  // the frames name another profile than --profile
    std::atomic<bool> write_failed = false;
    // Touched by commits only; read by the status line too.
    std::atomic<uint64_t> rebuilt = 0, failed_check = 0, failed_untold = 0, plain_bytes = 0, primed_lost = 0;
    uint64_t lost_batches = 0;  // batches of the losses reported (a range of unknown length: 1)
    std::optional<OrderedPool> pool;
    std::unique_ptr<Receiver> rx;
    std::vector<uint8_t> seen = std::vector<uint8_t>(65536, 0);  // streams whose position is kept
    std::map<uint16_t, uint64_t> others;                          // frames of streams not decoded, by stream
    uint64_t refused_by_kind[QX_LINK_REC_TRUNCATED + 1] = {};
    int64_t last_expire = 0;
    qx_link_reader reader{};
    // The status line and the alarm on forged frames.
    const int64_t started_ms = now_ms();
    int64_t last_status = started_ms;
    int64_t last_batch_ms = -1;      // when a batch was last handed on
    int64_t latency_max_ms = -1;     // of the batches handed on since the last status line
    std::vector<int64_t> first_frame_ms = std::vector<int64_t>(65536, 0);  // per stream, 0: none waiting
    std::vector<uint8_t> handed_now = std::vector<uint8_t>(65536, 0);
    bool alarmed = false;
    std::map<uint16_t, uint32_t> named_bounds;  // the latency bound each stream's sender names
    bool named_wait = false;                    // max_wait_ms is the smallest of them

    // A lost range whose batches the receiver could not number is numbered here from the
    // stream's neighbours: it begins after the batch committed before it and ends before the
    // next one of its session; its line waits for that one (or the end of the run: "-").
    struct Gap {
        uint64_t session;
        uint64_t first;  // or kNoNumber
        uint64_t offset;
        uint32_t unnumbered = 0;  // batches after the gap handed on without a number
        uint64_t last_primed = kNoNumber;  // the last batch lost with the text it was primed on
    };
    std::map<uint16_t, Gap> gaps;                                  // touched by commits only
    std::map<uint16_t, std::pair<uint64_t, uint32_t>> last_done;  // session and batch last committed
    void lost_line(uint16_t id, uint64_t session, uint64_t first_seq, uint64_t last_seq,
                   std::optional<uint64_t> offset = std::nullopt) {
        if (!s.lost_report || write_failed) return;
        const std::string line = n(id) + "\t" + n(session) + "\t" + seq_text(first_seq) + "\t" + seq_text(last_seq) +
                                 "\t" + n(offset ? *offset : files ? files->length(kDecode, id) : out.length()) + "\n";
        if (!lost_out.write(kDecode, line.data(), line.size())) write_failed = true;
    }
    // Batch seq of session is committed (written, lost or failed): an open gap before it closes,
    // ending before it and the unnumbered batches between. A batch without a number keeps it
    // open; final: the end of the run.
    void close_gap(uint16_t id, uint64_t session, uint64_t seq, bool final = false) {
        const auto it = gaps.find(id);
        if (it != gaps.end() && !final && seq == kNoNumber && it->second.session == session) {
            ++it->second.unnumbered;
            return;
        }
        if (it != gaps.end()) {
            const Gap g = it->second;
            gaps.erase(it);
            const uint64_t end = seq - g.unnumbered;  // the first batch after the gap
            const bool same = !final && g.session == session && seq != kNoNumber &&
                              (g.first == kNoNumber ? end > 0 : end > g.first);
            lost_line(id, g.session, g.first, same ? end - 1 : g.last_primed, g.offset);
        }
        if (seq != kNoNumber) last_done[id] = {session, static_cast<uint32_t>(seq)};
    }
    void open_gap(const qx_link_loss &l) {
        if (gaps.count(l.stream_id) != 0) return;  // the open one reaches over this one too
        uint64_t first = (l.ends & QX_LINK_LOSS_FIRST) != 0 ? uint64_t{l.first_seq} : kNoNumber;
        const auto done = last_done.find(l.stream_id);
        if (first == kNoNumber && done != last_done.end() && done->second.first == l.session)
            first = done->second.second + uint64_t{1};
        gaps[l.stream_id] = Gap{l.session, first, files ? files->length(kDecode, l.stream_id) : out.length()};
    }
    // A batch that decoded neither way (primed on text that was lost) belongs to the lost range
    // before it, or opens one: the batches after it up to the next reset follow it.
    void primed_lost_batch(uint16_t id, uint64_t session, uint64_t seq) {
        const auto it = gaps.find(id);
        if (it == gaps.end() || it->second.session != session) {
            close_gap(id, session, kNoNumber, true);
            uint64_t first = seq;
            const auto done = last_done.find(id);
            if (first == kNoNumber && done != last_done.end() && done->second.first == session)
                first = done->second.second + uint64_t{1};
            gaps[id] = Gap{session, first, files ? files->length(kDecode, id) : out.length()};
        }
        if (seq != kNoNumber) {
            gaps[id].last_primed = seq;
            last_done[id] = {session, static_cast<uint32_t>(seq)};
        }
    }
    void close_gaps() {
        while (!gaps.empty()) close_gap(gaps.begin()->first, 0, kNoNumber, true);
    }
    // The position of a stream moves past batch seq of session once it is written or given up.
    void advance(uint16_t id, uint64_t session, uint32_t seq) {
        if (committed.find(id) == committed.end()) {
            const auto old = positions.find(id);
            committed.emplace(id, old != positions.end() ? old->second : Position{});
        }
        advance_position(committed, id, session, seq, s.compact);
    }
    // --state stored while the run goes: the outputs synced first, so the state never names a
    // batch the output does not hold. Live input: after every batch written; files: once a
    // second. Not while every batch fails its check (another sample: nothing written).
    void store_now(bool live_batch) {
        if (!s.state || write_failed || (rebuilt == 0 && failed_check > 0)) return;
        const int64_t t = now_ms();
        if (!live_batch && t - last_store < 1000) return;
        last_store = t;
        const bool synced = files ? files->sync_all(kDecode) : out.sync(kDecode);
        if (!synced || !store_positions(kDecode, *s.state, merged_positions())) write_failed = true;
    }
    Positions merged_positions() const {
        Positions all = positions;
        for (const auto &[id, p] : committed) all[id] = p;
        return all;
    }
    static uint64_t number_of(const Job &job) { return job.numbered ? uint64_t{job.seq} : kNoNumber; }
    // A batch decompressed or a loss, in the receiver's order: written, or reported.
    void commit(Job &job) {
        if (job.loss) {
            const qx_link_loss &l = job.lost;
            primed->lost(l);
            LossContext c = ctx;
            c.max_wait_ms = job.waited_ms;
            c.wait_named = job.wait_named;
            report_loss(kDecode, l, c);
            if (l.known) {
                close_gap(l.stream_id, l.session, l.first_seq);
                lost_line(l.stream_id, l.session, l.first_seq, l.last_seq);
                last_done[l.stream_id] = {l.session, l.last_seq};
                advance(l.stream_id, l.session, l.last_seq);
            } else {
                open_gap(l);
            }
            return;
        }
        PrimedReceiver::Failure failure = PrimedReceiver::Failure::kNone;
        if (job.named.recent > 0) {  // its context is the batches' before it: decoded in order
            qx_link_batch b = job.named;
            b.stream = job.in.data();
            b.len = job.in.size();
            job.status = primed->decode(b, job.out, &failure);
        }
        const bool unsure = failure == PrimedReceiver::Failure::kUnsure;
        if (job.status <= 0 && (failure == PrimedReceiver::Failure::kContextLost || (unsure && rebuilt > 0))) {
            // Lost with the text it was primed on. (Unsure while nothing has rebuilt: it may as
            // well be another sample, counted with the failed checks below.)
            ++primed_lost;
            error(kDecode, "stream " + n(job.stream_id) + " batch " + seq_text(number_of(job)) +
                               " lost: " + std::string(primed_lost_why()));
            primed_lost_batch(job.stream_id, job.session, number_of(job));
            if (job.numbered) advance(job.stream_id, job.session, job.seq);
            return;
        }
        if (job.status <= 0 && unsure) {
            if (++failed_check == 1)
                error(kDecode, "stream " + n(job.stream_id) + " batch " + seq_text(number_of(job)) +
                                   " lost: rebuilt, but its stream fails the check: primed on text sent before "
                                   "the first batch seen here, or do both ends use the same sample?");
            else
                ++failed_untold;
            primed_lost_batch(job.stream_id, job.session, number_of(job));
            if (job.numbered) advance(job.stream_id, job.session, job.seq);
            return;
        }
        if (job.status <= 0) {
            // While no batch has rebuilt, the first failure is told and the others counted: a
            // wrong sample or profile fails them all alike, and the verdict says so once.
            if (++failed_check == 1 || rebuilt > 0)
                error(kDecode, "stream " + n(job.stream_id) + " batch " + n(job.seq) + " lost: " +
                                   std::string(stream_refusal(job.status)));
            else
                ++failed_untold;
            close_gap(job.stream_id, job.session, number_of(job));
            lost_line(job.stream_id, job.session, number_of(job), number_of(job));
            if (job.numbered) advance(job.stream_id, job.session, job.seq);
            return;
        }
        ++rebuilt;
        plain_bytes += job.out.size();
        close_gap(job.stream_id, job.session, number_of(job));
        if (write_failed) return;
        const bool ok =
            files ? files->write(kDecode, job.stream_id, job.out) : out.write(kDecode, job.out.data(), job.out.size());
        if (!ok) {
            write_failed = true;
            return;
        }
        if (job.numbered) advance(job.stream_id, job.session, job.seq);
        if (files || out.appends_to_file()) committed[job.stream_id].out_len = files ? files->length(kDecode, job.stream_id) : out.length();
        store_now(live);
    }
    // A stream the receiver rebuilt: to the pool (its position moves past it once written).
    void on_batch(const qx_link_batch &b) {
        const int64_t t = now_ms();
        if (first_frame_ms[b.stream_id] != 0) latency_max_ms = std::max(latency_max_ms, t - first_frame_ms[b.stream_id]);
        first_frame_ms[b.stream_id] = 0;
        handed_now[b.stream_id] = 1;
        last_batch_ms = t;
        if (b.latency > 0) follow_bound(b.stream_id, b.latency);
        Job job;
        job.stream_id = b.stream_id;
        job.seq = b.seq;
        job.numbered = b.numbered != 0;
        job.session = b.session;
        job.named = b;
        job.named.stream = nullptr;
        job.in.assign(b.stream, b.stream + b.len);
        const Profile p = PrimedReceiver::profile_of(b, s.sh.profile);
        if (b.version >= 2 && s.sh.profile_given && p != s.sh.profile) {
            if (!profile_conflict)
                error(kDecode, "the frames name profile " + std::string(profile_name(p)) + ", --profile says " +
                                   std::string(profile_name(s.sh.profile)));
            profile_conflict = true;
            return;
        }
        if (p != codec->profile() && !named_codecs[static_cast<std::size_t>(p)])
            named_codecs[static_cast<std::size_t>(p)] =
                std::make_unique<Codec>(p, std::vector<uint8_t>(codec->sample().begin(), codec->sample().end()),
                                        codec->sample_crc());
        pool->submit(std::move(job));
    }
    void on_loss(const qx_link_loss &l) {
        // Stopped by a signal, a group of which no frame but its session frame came is no loss:
        // the sender has not sent its batches yet, as far as anything here can tell.
        if (stop_requested() && qx_link_loss_reason(&l) == QX_LINK_LOST_INCOMPLETE && l.held == 0) return;
        lost_batches += l.known ? uint64_t{l.last_seq - l.first_seq} + 1 : 1;
        Job job;
        job.loss = true;
        job.lost = l;
        job.waited_ms = s.max_wait_ms.value_or(0);
        job.wait_named = named_wait;
        pool->submit(std::move(job));
    }
    // The position an earlier run kept for stream id, unless the receiver has one already.
    void restore(uint16_t id) {
        const auto it = positions.find(id);
        if (it == positions.end() || rx->position(id, nullptr, nullptr)) return;
        rx->restore(id, it->second.session, it->second.next_seq);
        seen[id] = 1;
        // The text this output ends with is the stream's context where the earlier run stopped
        // (one output appended to, at the length the state names).
        if (files || !out.appends_to_file() || !it->second.out_len || *it->second.out_len != out.length()) return;
        const uint64_t n = std::min<uint64_t>(out.length(), QX_LINK_RECENT_MAX);
        std::vector<uint8_t> tail(static_cast<std::size_t>(n));
        const int fd = ::open(out.name().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const ssize_t got = ::pread(fd, tail.data(), tail.size(), static_cast<off_t>(out.length() - n));
        ::close(fd);
        if (got == static_cast<ssize_t>(n)) primed->resume(id, it->second.session, std::move(tail));
    }
    void offer(const uint8_t *f, uint32_t len) {
        uint16_t id = 0;
        const bool named = qx_link_frame_stream(s.cfg.wire, f, len, &id) == 1;
        if (named && s.output_dir && !positions.empty()) restore(id);
        if (s.max_wait_ms) rx->set_time(static_cast<uint64_t>(now_ms()));
        const int32_t r = rx->add(Bytes(f, len));
        if (r == QX_LINK_F_FORGED && s.verbose && !alarmed && forgery_alarm()) {
            alarmed = true;
            error(kDecode, alarm_text());
        }
        if (!named) return;
        if (r == QX_LINK_F_OTHER_STREAM) ++others[id];
        else if (authentic_result(r)) seen[id] = 1;
        if (r == QX_LINK_F_ACCEPTED) follow_session_frame(id, f, len);
        // The latency of the stream's next batch runs from its first authentic frame.
        if (r == QX_LINK_F_ACCEPTED && !handed_now[id] && first_frame_ms[id] == 0) first_frame_ms[id] = now_ms();
        handed_now[id] = 0;
    }
    // Forged (or damaged) frames worth an alarm: at least 100, and more than the authentic ones.
    bool forgery_alarm() const {
        const uint64_t *fr = rx->stats().frames;
        const uint64_t authentic = authentic_frames(rx->stats());
        return fr[QX_LINK_F_FORGED] >= 100 && fr[QX_LINK_F_FORGED] > authentic;
    }
    std::string alarm_text() const;
    // Every --status-every seconds, one line a monitor can read (key=value).
    void status_tick() {
        if (!s.status_every_ms) return;
        const int64_t t = now_ms();
        if (t - last_status < static_cast<int64_t>(*s.status_every_ms)) return;
        last_status = t;
        const qx_link_rx_stats &st = rx->stats();
        uint64_t read = 0;
        for (int i = 0; i < QX_LINK_F_COUNT; ++i) read += st.frames[i];
        const uint64_t *fr = st.frames;
        const uint64_t auth = authentic_frames(st);
        char idle[32] = "-";
        if (last_batch_ms >= 0) std::snprintf(idle, sizeof idle, "%.1f", static_cast<double>(t - last_batch_ms) / 1000.0);
        error(kDecode, "status frames=" + n(read) + " authentic=" + n(auth) + " forged=" + n(fr[QX_LINK_F_FORGED]) +
                           " replayed=" + n(fr[QX_LINK_F_REPLAYED]) + " batches=" + n(rebuilt) +
                           " bytes=" + n(plain_bytes) + " lost=" + n(lost_batches + failed_check + primed_lost) +
                           " streams=" + n(st.streams_seen) + " latency_ms=" +
                           (latency_max_ms >= 0 ? n(static_cast<uint64_t>(latency_max_ms)) : std::string("-")) +
                           " last_batch_s=" + idle + " alarm=" + (forgery_alarm() ? "1" : "0"));
        latency_max_ms = -1;
    }
    void refused(int32_t rec) {
        if (rec > 0 && rec <= QX_LINK_REC_TRUNCATED) ++refused_by_kind[rec];
        rx->add_malformed();
    }
    // On live input an incomplete batch is given up once the latency bound its sender's session
    // frames name has passed since a later group completed (with several streams, the smallest
    // bound named; a --max-wait given holds when it is smaller), so the later batches are written
    // at once.
    void follow_bound(uint16_t id, uint32_t seconds) {
        if (!live) return;
        named_bounds[id] = seconds;
        uint64_t least = seconds;
        for (const auto &[other, sec] : named_bounds) least = std::min<uint64_t>(least, sec);
        least *= 1000;
        const uint64_t given = s.max_wait_given.value_or(0);
        named_wait = given == 0 || least < given;
        s.max_wait_ms = named_wait ? least : given;
    }
    // An authentic compact session frame of version 2 names its session's bound (the low 5 bits of
    // its body's byte 1): followed from the first one, before any batch of the session is written,
    // so that a first batch that cannot be rebuilt is given up after the bound too.
    void follow_session_frame(uint16_t id, const uint8_t *f, uint32_t len) {
        if (!s.compact || len < QX_LINK_HEADER) return;
        const uint32_t header = (f[0] & 0x20) != 0 ? QX_LINK_HEADER_SID : QX_LINK_HEADER;  // the S bit
        if ((f[0] >> 6) != 3 || (f[2] >> 4) != QX_LINK_FORMAT_VERSION || len < header + 2) return;
        if (const uint32_t seconds = qx_link_latency_of_code(f[header + 1] & 0x1Fu); seconds > 0)
            follow_bound(id, seconds);
    }
    void expire() {
        if (!s.max_wait_ms) return;
        last_expire = now_ms();
        rx->set_time(static_cast<uint64_t>(last_expire));
        rx->expire(*s.max_wait_ms);
    }
};

// Time in words: "40 s", "3 min", "5 h", "12 days", "140 years".
std::string duration_text(double sec) {
    char b[48];
    if (sec < 120) std::snprintf(b, sizeof b, "%.0f s", sec);
    else if (sec < 7200) std::snprintf(b, sizeof b, "%.0f min", sec / 60);
    else if (sec < 172800) std::snprintf(b, sizeof b, "%.0f h", sec / 3600);
    else if (sec < 2 * 31557600.0) std::snprintf(b, sizeof b, "%.0f days", sec / 86400);
    else std::snprintf(b, sizeof b, "%.3g years", sec / 31557600.0);
    return b;
}

// What the forged frames mean: their count and rate, and what the tag length promises at it.
std::string DecodeRun::alarm_text() const {
    const uint64_t forged = rx->stats().frames[QX_LINK_F_FORGED];
    const double secs = std::max(0.001, static_cast<double>(now_ms() - started_ms) / 1000.0);
    const double rate = static_cast<double>(forged) / secs;
    const uint32_t tag = s.cfg.tag_len != 0 ? s.cfg.tag_len : 4;  // unset: the shorter tag a stream may use
    const double tries = tag == 8 ? 18446744073709551616.0 : 4294967296.0;
    char r[32];
    std::snprintf(r, sizeof r, rate >= 10 ? "%.0f" : "%.2g", rate);
    return "warning: " + n(forged) + " frames refused as forged or damaged, more than the authentic ones, " + r +
           " a second: someone is sending frames to pass the tag check, or the channel damages most frames. A " +
           n(tag) + "-byte tag lets a forged frame through once in " +
           (tag == 8 ? "1.8e19" : "4.3e9") + " tries on average: at this rate once in " +
           duration_text(tries / rate);
}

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
    // Appended to: with --state (a restart keeps what was received) and on live input (written
    // as batches complete); replaced whole at the end: a file decoded without --state.
    const OutMode mode = s.state || s.from ? OutMode::kAppend : OutMode::kAppendWhenLive;
    std::vector<std::pair<std::string, std::string>> also;
    if (s.state) also.emplace_back("the --state file", *s.state);
    if (s.lost_report) also.emplace_back("the --lost-report file", *s.lost_report);
    if (const int st = start_io(kDecode, args, s.sh, s.from ? nullptr : &r.in, s.output_dir ? nullptr : &r.out, mode,
                                also);
        st != kOk)
        return st;
    if (s.output_dir && !make_output_dir(*s.output_dir)) return kFileError;
    if (s.state) {
        auto p = load_positions(kDecode, *s.state);
        if (!p) return kFileError;
        r.positions = std::move(*p);
    }
    r.live = s.from || r.in.live();
    r.append = s.state || r.live;
    if (s.lost_report &&
        !r.lost_out.open(kDecode, *s.lost_report, r.append ? Output::Mode::kAppend : Output::Mode::kReplace))
        return kFileError;
    // The output cut back to the length the state names for the stream this run follows.
    if (s.state && !s.output_dir && r.out.appends_to_file()) {
        const auto it = s.only ? r.positions.find(static_cast<uint16_t>(*s.only)) : r.positions.begin();
        if (it != r.positions.end() &&
            !settle_length(kDecode, r.out.name(), r.out.length(), it->second.out_len,
                           [&r](uint64_t len) { return r.out.cut_to(kDecode, len); }))
            return kFileError;
    }
    if (s.from && (r.sock.fd = udp_open(kDecode, *s.from, true)) < 0) return kFileError;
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
    if (s.output_dir) r.files = std::make_unique<StreamFiles>(*s.output_dir, s.sh, r.append, r.positions);
    r.ctx = LossContext{s.compact, s.cfg.window, s.cfg.max_streams, s.max_wait_ms.value_or(0)};
    r.primed = std::make_unique<PrimedReceiver>(std::vector<uint8_t>(r.codec->sample().begin(), r.codec->sample().end()),
                                                r.codec->sample_crc(), r.codec->profile());
    r.works.resize(s.threads);
    r.pool.emplace(
        s.threads,
        [&r](unsigned worker, Job &job) {
            if (job.loss || job.named.recent > 0) return;
            const Profile p = PrimedReceiver::profile_of(job.named, r.codec->profile());
            const auto i = static_cast<std::size_t>(p);
            const Codec &c = p == r.codec->profile() ? *r.codec : *r.named_codecs[i];
            CodecWorkPtr &w = r.works[worker][i];
            if (!w) w = c.new_work();
            job.status = c.decompress(job.in, job.out, *w);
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
    while ((got = ::read(r.in.fd(), buf.data(), buf.size())) < 0 && errno == EINTR && !stop_requested()) {
    }
    if (got < 0 && stop_requested()) return Step::kEnd;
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
    while (!stop_requested() && !r.write_failed && !r.profile_conflict) {
        // The waiting time may change as the sender's session frames name their bound.
        const int poll_ms =
            s.max_wait_ms ? static_cast<int>(std::clamp<uint64_t>(*s.max_wait_ms / 4, 10, 250)) : 250;
        if (r.live) {
            pollfd p{fd, POLLIN, 0};
            const int rc = ::poll(&p, 1, poll_ms);
            if (rc < 0 && errno != EINTR) {
                error(kDecode, r.source + ": cannot read: " + std::strerror(errno));
                return false;
            }
            if (rc <= 0) {
                r.expire();
                r.status_tick();
                continue;
            }
        }
        const Step step = s.from ? receive_datagram(r, buf) : read_chunk(r, buf);
        if (step == Step::kFail) return false;
        if (step == Step::kEnd) break;
        if (step == Step::kAgain) continue;
        if (s.max_wait_ms && now_ms() - r.last_expire >= poll_ms) r.expire();
        r.status_tick();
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
    if (stop_requested()) error(kDecode, "stopped by a signal: the batches complete are written, the rest given up");
    if (!r.write_failed && !r.profile_conflict) r.rx->finish();
    r.pool->finish();
    if (r.profile_conflict) return kUsage;  // nothing put in place, the state left as it was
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
    t.authentic = authentic_frames(st);
    t.lost = r.lost_batches + r.failed_check + r.primed_lost;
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
                          n(fr[QX_LINK_F_DUPLICATE]) + " duplicate, " + n(fr[QX_LINK_F_SURPLUS]) + " surplus, " +
                          n(fr[QX_LINK_F_MALFORMED]) + " malformed, " +
                          n(fr[QX_LINK_F_LATE]) + " late, " + n(fr[QX_LINK_F_REPLAYED]) + " replayed, " +
                          n(fr[QX_LINK_F_CONFLICTING]) + " conflicting, " + n(fr[QX_LINK_F_NO_SESSION]) +
                          " without session, " + n(fr[QX_LINK_F_OTHER_STREAM]) + " of other streams";
    if (fr[QX_LINK_F_VERSION] > 0) summary += ", " + n(fr[QX_LINK_F_VERSION]) + " of another format version";
    error(kDecode, summary);
    if (r.files)
        error(kDecode, plural(st.streams_seen, "stream", "streams") + " authenticated, " +
                           plural(r.files->files(), "file", "files") + " written in " + *r.s.output_dir);
    if (st.older_sessions > 0)
        error(kDecode, plural(st.older_sessions, "session", "sessions") +
                           " older than the one decoded refused (a sender whose clock went back, or a recording)");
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
    if (r.forgery_alarm()) error(kDecode, r.alarm_text());
}

// What was written takes its place; false (printed) when an output cannot be closed.
bool close_outputs(DecodeRun &r) {
    r.close_gaps();
    if (r.files && !r.files->close_all(kDecode)) return false;
    if (!r.s.output_dir && !r.out.close(kDecode)) return false;
    if (r.s.lost_report && !r.lost_out.close(kDecode)) return false;
    return true;
}

// The positions of the batches committed, then the receiver's position of each stream seen (past
// what it gave up too), into the positions --state keeps; each with its output's length.
void update_positions(DecodeRun &r) {
    r.positions = r.merged_positions();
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
    if (r.failed_check > 0 && r.rebuilt == 0) {
        error(kDecode, "every batch rebuilt (" + n(r.failed_check) +
                           ") fails the engine's check though its frames authenticate: the sender's --sample "
                           "or --profile is another than this one's (tessel link sample FILE prints a sample's "
                           "identity at each end); nothing written, the state left as it was");
        return kMismatch;
    }
    if (r.failed_untold > 0)
        error(kDecode, plural(r.failed_untold, "more batch", "more batches") + " failed the same check");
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
    Args args(kDecode, argc, argv, options_of({&kSharedOptions, &kFormatOption, &kDecodeOwnOptions}), decode_help());
    if (args.done()) return args.status();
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
