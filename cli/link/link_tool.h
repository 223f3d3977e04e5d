// link_tool.h: the tessel_link program: exit statuses, option parsing, files and the commands.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link_core.h"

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
};

// Command-line arguments after the subcommand. Options take their value as the next argument or
// after "="; "--" ends the options; "-" is a file name (standard input or output).
class Args {
public:
    Args(std::string_view command, int argc, char **argv);
    // Each call looks for one option and marks it used. flag: true when present.
    bool flag(std::string_view name);
    bool has(std::string_view name) const;  // present, without marking it used
    std::optional<std::string> value(std::string_view name);
    // After all lookups: reports unknown options and surplus positionals. Returns false (with the
    // message printed) on any usage error so far.
    bool finish(std::size_t max_positionals);
    const std::vector<std::string> &positionals() const { return positional_; }
    bool ok() const { return ok_; }
    void fail(const std::string &message);  // prints a usage error and marks the args bad

private:
    struct Opt {
        std::string name;
        std::optional<std::string> value;  // inline "=value"
        std::size_t pos;                    // index into raw_
        bool used = false;
    };
    std::string command_;
    std::vector<std::string> raw_;
    std::vector<Opt> opts_;
    std::vector<bool> consumed_;
    std::vector<std::string> positional_;
    bool ok_ = true;
    bool positionals_done_ = false;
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

// Reads the key file (never printing its content), warns when group or others may read it.
std::optional<Key> load_key(std::string_view command, const std::string &path);

// An input or output stream over a file descriptor. Reads come as they arrive (a pipe from a
// live instrument gives each line as soon as it is written); writes go out at once.
class Input {
public:
    bool open(std::string_view command, const std::string &path);  // "-" = standard input
    ~Input();
    // Reads up to buf.size() bytes: the count, 0 at the end, -1 after printing an error.
    long read(std::string_view command, std::vector<uint8_t> &buf);
    // Waits up to ms milliseconds for input: false when none came (the source is idle).
    bool wait(int ms) const;
    const std::string &name() const { return name_; }

private:
    int fd_ = -1;
    bool own_ = false;
    std::string name_;
};

class Output {
public:
    bool open(std::string_view command, const std::string &path);  // "-" = standard output
    ~Output();
    bool write(std::string_view command, const void *data, std::size_t len);
    bool close(std::string_view command);

private:
    int fd_ = -1;
    bool own_ = false;
    bool failed_ = false;
    std::string name_;
};

// Reads in to its end, handing each chunk to take; stops early when take returns false. With
// idle_ms > 0, on_idle runs once whenever no input arrives for that long. False after a read
// error (printed).
bool pump(std::string_view command, Input &in, const std::function<bool(Bytes)> &take,
          int idle_ms = 0, const std::function<void()> &on_idle = {});
// --format hex|bin into format (left alone when absent).
void parse_format_option(Args &args, FrameFormat &format);

// The options both ends share: --sample, --key, --profile.
struct Shared {
    std::string sample_path;
    std::string key_path;
    Profile profile = Profile::k8k;
    std::vector<uint8_t> sample;
    Key key{};
};
// Reads the three options; false (usage error printed) when one is missing or bad.
bool parse_shared(Args &args, Shared &out);
// After the whole command line is accepted: reads the sample and the key file. Returns kOk or
// kFileError (message printed).
int load_shared(std::string_view command, Shared &out);
// After the options of encode or decode: checks the rest of the command line (IN and OUT at
// most), reads the sample and the key, opens IN and OUT (absent: standard input and output).
// Returns kOk or the status, with the message printed.
int start_io(std::string_view command, Args &args, Shared &sh, Input &in, Output &out);

// The encode options (--batch, --repair, --frame, --tag-len, --stream-id, --first-seq and, with
// with_format, --format); false when the args failed.
struct EncodeSettings {
    EncodeOptions enc;
    std::size_t batch = 600;
    uint16_t first_seq = 0;
    FrameFormat format = FrameFormat::kHex;
};
bool parse_encode(Args &args, EncodeSettings &s, bool with_format);

int cmd_encode(int argc, char **argv);
int cmd_decode(int argc, char **argv);
int cmd_simulate(int argc, char **argv);
int cmd_sample(int argc, char **argv);
int link_main(int argc, char **argv);

}  // namespace tessel::link::tool
