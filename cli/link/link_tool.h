// link_tool.h: the tessel_link program: exit statuses, option parsing, files and the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_host.h"

namespace tessel::link::tool {

// Exit statuses of every command (documented in the README).
enum Status : int {
    kOk = 0,            // done; decode: every batch seen was rebuilt, no frame refused as forged
    kBatchesLost = 1,   // decode: at least one batch was lost (no frame refused as forged)
    kUsage = 2,         // bad command line: unknown option, missing or bad value
    kFileError = 3,     // a file cannot be opened, read or written, or a key file is not a key
    kForged = 4,        // decode: frames were refused as forged or damaged, no batch lost
    kLostAndForged = 5, // decode: both
    kEmptyInput = 6,    // encode: the input is empty; decode: it holds no well-formed frame
    kInternal = 7,      // encode failed, or simulate rebuilt a batch that differs from its input
    kMismatch = 8,      // decode: frames authentic, but every rebuilt batch fails the check: the
                        // sender's sample or profile differs
};

// An option of a command, without its leading "--". A flag takes no value. An option with
// `refused` set is known but refused with that message (a name that moved).
struct OptionSpec {
    std::string_view name;
    bool flag = false;
    const char *refused = nullptr;
};
using OptionSpecs = std::vector<OptionSpec>;
// The options of several groups, in order.
OptionSpecs options_of(std::initializer_list<const OptionSpecs *> groups);

// The settings a settings file (--config FILE) may hold: those of a link, which both ends share.
// A command takes the ones it has as options and passes over the rest (the other end's); key and
// sample are file names, a relative one taken from the settings file's directory.
struct SettingSpec {
    std::string_view name;
    bool path = false;
};
extern const std::vector<SettingSpec> kLinkSettings;

// The command line after the subcommand, read with CLI11 against the command's options. Options
// take their value as the next argument or after "="; "--" ends the options; "-" is a file name
// (standard input or output); -h and --help print the help. With an option "config" among them,
// --config FILE reads the settings the file holds for the options the command line leaves unset.
// Lookups of names not declared are a programming error (the program aborts).
class Args {
public:
    Args(std::string_view command, int argc, char **argv, const OptionSpecs &options, const std::string &help);
    // True when the command is over before it starts: help printed, or an error (see status).
    bool done() const { return done_; }
    int status() const { return status_; }  // kOk, kUsage or kFileError (a settings file)
    bool flag(std::string_view name) const;  // true when present
    bool has(std::string_view name) const;   // present, on the command line or in the settings
    std::optional<std::string> value(std::string_view name) const;
    // After all lookups: checks the count of positionals. Returns false (with the message printed)
    // on any usage error so far.
    bool finish(std::size_t max_positionals);
    const std::vector<std::string> &positionals() const { return positional_; }
    bool ok() const { return status_ == kOk; }
    void fail(const std::string &message);  // prints a usage error and marks the args bad

private:
    struct Given {
        std::string name;
        bool flag = false;
        bool refused = false;
        bool present = false;
        std::string value;
    };
    const Given &find(std::string_view name) const;
    Given *lookup(std::string_view name);
    void read_settings(const std::string &path);

    std::string command_;
    std::vector<Given> given_;
    std::vector<std::string> positional_;
    int status_ = kOk;
    bool done_ = false;
};

// Whole unsigned number in [lo, hi]; fails the args with a message naming the option.
std::optional<uint64_t> number(Args &args, std::string_view name, uint64_t lo, uint64_t hi,
                               uint64_t fallback);
// The same for an option without a default: nullopt when absent (or bad, with args failed).
std::optional<uint64_t> optional_number(Args &args, std::string_view name, uint64_t lo, uint64_t hi);

// Prints "tessel link COMMAND: message" to standard error.
void error(std::string_view command, const std::string &message);

// Whole file into bytes (a path, or "-" for standard input). On failure prints why and returns
// nullopt. A directory is refused.
std::optional<std::vector<uint8_t>> read_whole(std::string_view command, const std::string &path);

// The small files a command reads whole (a --state file, a key file) are regular files of at most
// 64 KiB; a key may also come from a pipe, as secret stores hand keys over, of at most 100 bytes.
constexpr std::size_t kSmallFileMax = 64 * 1024;
constexpr std::size_t kKeyPipeMax = 100;
// Reads such a file whole; `what` names it in the refusal ("a key file"). A device, a directory,
// a larger file (or a pipe, unless pipe_max > 0, or handing over more than pipe_max bytes) is
// refused. nullopt after printing why; with missing given, a file that does not exist sets
// *missing instead, without a message.
std::optional<std::vector<uint8_t>> read_small(std::string_view command, const std::string &path,
                                               const std::string &what, std::size_t pipe_max = 0,
                                               bool *missing = nullptr);
// Reads the key file (never printing its content), warns when group or others may read it.
std::optional<Key> load_key(std::string_view command, const std::string &path);

// SIGINT and SIGTERM from now on set a flag instead of ending the program, and interrupt the
// blocking calls (no SA_RESTART): a command ends its run as at the end of the input.
void catch_stop_signals();
bool stop_requested();

// An input or output stream over a file descriptor. Reads come as they arrive (a pipe from a
// live instrument gives each line as soon as it is written); writes go out at once.
class Input {
public:
    bool open(std::string_view command, const std::string &path);  // "-" = standard input
    ~Input();
    // Reads up to buf.size() bytes: the count, 0 at the end (or once a stop signal came), -1
    // after printing an error.
    long read(std::string_view command, std::vector<uint8_t> &buf);
    // Waits up to ms milliseconds for input: false when none came (the source is idle); true at
    // once when a stop signal came.
    bool wait(int ms) const;
    const std::string &name() const { return name_; }
    int fd() const { return fd_; }
    // A pipe, a socket or a terminal: the input goes on while the writer lives.
    bool live() const { return live_; }

private:
    int fd_ = -1;
    bool own_ = false;
    bool live_ = false;
    std::string name_;
};

// An output. Replacing (the default), a regular file (or a name not yet taken) is written to a
// temporary file in the same directory and renamed over the name by close, so a run that fails
// leaves the file that was there. Appending, it is opened and written at its end as the run goes
// (what earlier runs wrote stays, each write visible at once). Standard output, devices and
// pipes are written directly.
class Output {
public:
    enum class Mode { kReplace, kAppend };
    bool open(std::string_view command, const std::string &path, Mode mode = Mode::kReplace);  // "-" = stdout
    ~Output();                                                      // without close: temp removed
    bool write(std::string_view command, const void *data, std::size_t len);
    bool close(std::string_view command);  // syncs and renames the temporary file into place
    bool is_open() const { return fd_ >= 0; }
    const std::string &name() const { return name_; }
    // Appending to a regular file: its length (what is there and what this run wrote), the
    // length cut back (to what a state names), and what was written synced to the disk.
    bool appends_to_file() const { return appending_ && regular_; }
    uint64_t length() const { return length_; }
    bool cut_to(std::string_view command, uint64_t len);
    bool sync(std::string_view command);

private:
    int fd_ = -1;
    bool own_ = false;
    bool failed_ = false;
    bool appending_ = false, regular_ = false;
    uint64_t length_ = 0;
    std::string name_, path_, temp_;
};

// Writes a small file safely: a temporary file in the same directory, synced, renamed over path,
// the directory synced. False with errno set on failure (the old file is left).
bool write_file_safely(const std::string &path, const std::string &content);

// Identity of a file (device and inode): another spelling of the same path, a symbolic link or a
// hard link have the same one.
struct FileId {
    uint64_t dev = 0, ino = 0;
    bool operator==(const FileId &) const = default;
};
std::optional<FileId> file_id(const std::string &path);  // nullopt when it does not exist
std::optional<FileId> fd_file_id(int fd);
// Reads in to its end, handing each chunk to take; stops early when take returns false. With
// idle_ms > 0, on_idle runs once whenever no input arrives for that long. False after a read
// error (printed).
bool pump(std::string_view command, Input &in, const std::function<bool(Bytes)> &take,
          int idle_ms = 0, const std::function<void()> &on_idle = {});
// --format hex|bin into format (left alone when absent).
extern const OptionSpecs kFormatOption;
void parse_format_option(Args &args, FrameFormat &format);

// The options both ends share: --sample, --key, --profile.
struct Shared {
    std::string sample_path;
    std::string key_path;
    Profile profile = Profile::k8k;
    bool profile_given = false;   // --profile on the command line or in the settings file
    std::vector<uint8_t> sample;  // the part the profiles train on: the last trained_bytes
    uint32_t sample_crc = 0;      // CRC-32 of the whole sample file
    uint64_t sample_size = 0;
    Key key{};
    // The files the command reads, by identity (filled by start_io): no output may be one.
    std::vector<std::pair<std::string, FileId>> reads;
};
// The sample file read through once: its size, the CRC-32 of all of it, and its last
// trained_bytes kept (a ring), so a sample of any size takes bounded memory.
struct SampleFile {
    std::vector<uint8_t> tail;
    uint32_t crc = 0;
    uint64_t size = 0;
};
std::optional<SampleFile> read_sample(std::string_view command, const std::string &path);
// The codec of a command's shared options.
std::unique_ptr<Codec> make_codec(Shared &sh);
// True (after printing why) when path, an output of the command (`what` names it in the
// message; "-" = standard output), is a file the command reads: its input, key or sample.
bool clashes(std::string_view command, const Shared &sh, const std::string &what, const std::string &path);
// The options of parse_shared: --sample, --key, --profile, and --config for the settings file.
extern const OptionSpecs kSharedOptions;
// Reads the three options; false (usage error printed) when one is missing or bad.
bool parse_shared(Args &args, Shared &out);
// After the whole command line is accepted: reads the sample and the key file. Returns kOk or
// kFileError (message printed).
int load_shared(std::string_view command, Shared &out);
// After the options of encode or decode: checks the rest of the command line (IN and OUT at
// most; without IN when `in` is null, without OUT when `out` is null), reads the sample and the
// key, opens IN and OUT (absent: standard input and output). An OUT that is the input, the key
// or the sample is refused (kFileError) before anything is written. Returns kOk or the status,
// with the message printed.
// OUT is replaced (kReplace), appended to (kAppend), or appended to when IN is live (a pipe, a
// socket or a terminal) and replaced otherwise.
enum class OutMode { kReplace, kAppend, kAppendWhenLive };
// The other files the command writes (what, path) are checked like OUT before OUT is opened.
int start_io(std::string_view command, Args &args, Shared &sh, Input *in, Output *out,
             OutMode mode = OutMode::kReplace,
             const std::vector<std::pair<std::string, std::string>> &also_written = {});

// --wire compact|pieces into wire (left alone when absent).
void parse_wire_option(Args &args, Wire &wire);

// The link settings of encode and simulate: the wire, the frame, the channel the repair is
// planned for and what the plan gives. parse_link reads the options; settle_link (after a
// successful parse) has the link library settle them (qx_link_settle).
struct LinkSettings {
    Wire wire = Wire::kCompact;
    uint32_t frame = QX_LINK_DEFAULT_FRAME;
    uint32_t tag_len = QX_LINK_DEFAULT_TAG_LEN;
    uint16_t stream_id = 0;
    uint32_t first_seq = 0;
    std::optional<uint64_t> batch_given;
    std::optional<uint32_t> repair_given;
    qx_link_channel channel{QX_LINK_DEFAULT_LOSS_PPM, QX_LINK_DEFAULT_BURST_MILLI,
                            QX_LINK_DEFAULT_DELIVERY_PPM};
    FrameFormat format = FrameFormat::kHex;
    uint32_t version = QX_LINK_FORMAT_VERSION;  // compact: --frame-version
    uint32_t recent = kDefaultRecent;           // --recent (0 in version 1 and pieces)
    Profile profile = Profile::k8k;             // the profile version 2 session frames name
    // Settled:
    uint32_t reset_every = 1;       // compact version 2: groups from one reset to the next
    uint64_t batch = 0;             // largest batch
    uint32_t payload = 0;           // payload bytes of a full frame
    qx_link_plan plan{};            // compact: group size, repair and planned failure chance
    bool batch_capped = false;      // compact: the default batch was lowered to fit the group
    bool goal_missed = false;       // compact: no plan meets the delivery goal
    bool planned = false;           // compact: the repair is planned for the channel
    qx_link_tx_config tx{};         // the sender's configuration, but the session
    uint32_t latency_s = 0;         // compact: the latency bound the session frames name; 0 none
    // Compact with bursts of losses and no latency bound: the frames of each two groups go out
    // interleaved, and the repair is planned for the channel each group then sees.
    bool in_order = false;          // set before settling: frames must go out in order
    bool interleave = false;
    qx_link_channel group_channel{};  // what the second group of each pair sees
};
extern const OptionSpecs kLinkOptions;  // those of parse_link, but --format
// Also settles the profile: with compact version 2 frames, full unless --profile names one
// (sh.profile is set to it); else the 8k profile or --profile, which the frames do not name.
bool parse_link(Args &args, LinkSettings &s, bool with_format, Shared &sh);
std::string settle_link(LinkSettings &s);  // "" or why the settings cannot work
// The plan in words, for --verbose and simulate.
std::string plan_text(const LinkSettings &s);
// The latency bound of encode on live input (a pipe, a terminal, a socket, or --to) when
// --latency is not given; a regular file has none.
constexpr uint32_t kLiveLatencyMs = 30000;
// --latency's value in milliseconds: seconds with decimals, up to QX_LINK_LATENCY_MAX; 0 or
// "none" for no bound (0). nullopt when it is none of these.
std::optional<uint32_t> parse_latency(std::string_view text);
// When text that may wait bound_ms (> 0) is cut into its batch and its group closed: early by the
// time the tool takes to compress the batch and send the frames (a tenth of the bound, at most
// 100 ms), so that the group's repair is out within the bound.
uint32_t cut_after_ms(uint32_t bound_ms);
// The plan for a latency bound in words (encode --verbose, simulate): how batches are cut, the
// repair of the groups this gives, the share of the frames sent that carry text, and the
// worst-case delay. latency_ms: --latency (0 none); bound_ms: the wait that holds with
// --max-delay (0 none); by_max_delay: --max-delay was given.
std::string latency_plan_text(const LinkSettings &s, uint32_t latency_ms, uint32_t bound_ms, bool by_max_delay);
// The channel in words ("10 % of frames lost, independently" or "... in bursts of mean 5 frames").
std::string channel_text(const qx_link_channel &ch);

// One loss the receiver reported, in words (decode, and simulate --verbose).
void report_loss(std::string_view cmd, const qx_link_loss &l, const LossContext &c);

// A UDP end, "udp:HOST:PORT" (HOST an IPv4 address or a name; empty: any address, to receive).
struct UdpAddress {
    std::string host;
    uint16_t port = 0;
};
std::optional<UdpAddress> parse_udp(std::string_view text);
std::string udp_text(const UdpAddress &a);
// A socket bound to the address (receive) or connected to it (send); -1 after printing why.
int udp_open(std::string_view cmd, const UdpAddress &a, bool receive);
// Sends one frame as one datagram. A datagram refused for want of a listener or of buffer room is
// lost like a frame on the air; false (printed) on other failures.
bool udp_send(std::string_view cmd, int fd, const UdpAddress &a, Bytes frame);

int cmd_encode(int argc, char **argv);
int cmd_decode(int argc, char **argv);
int cmd_simulate(int argc, char **argv);
int cmd_sample(int argc, char **argv);
int link_main(int argc, char **argv);

}  // namespace tessel::link::tool
