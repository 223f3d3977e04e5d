// link_io.cpp: option values, files and messages of tessel_link. Reads and writes go
// straight to the file descriptors, so that a pipe carries each batch as soon as it is complete.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link_tool.h"
#include "qx_sos.h"
#include "qxpk_lite.h"

namespace tessel::link::tool {

namespace {

// Clears the vector's bytes with qx_sos_wipe and leaves its size as it is. It is used on key text
// once it is parsed, and on small-file contents that are refused.
void wipe(std::vector<uint8_t> &v) { qx_sos_wipe(v.data(), v.size()); }

// In messages, "-" names standard input; any other path is shown as given.
std::string shown(const std::string &path) { return path == "-" ? "standard input" : path; }

}  // namespace

// Every message, warnings included, goes to stderr as "tessel link <command>: <message>". The
// command is a string_view, so its length is passed through %.*s and no terminator is needed.
void error(std::string_view command, const std::string &message) {
    std::fprintf(stderr, "tessel link %.*s: %s\n", static_cast<int>(command.size()), command.data(),
                 message.c_str());
}

// ---- Numbers ----

std::optional<uint64_t> number(Args &args, std::string_view name, uint64_t lo, uint64_t hi,
                               uint64_t fallback) {
    // An absent option gives the fallback only while no option has failed so far. Once args has
    // failed, the result is nullopt, so callers leave their field at its current value.
    if (!args.has(name)) return args.ok() ? std::optional<uint64_t>(fallback) : std::nullopt;
    return optional_number(args, name, lo, hi);
}

// Returns nullopt both when the option is absent and when its text is refused. Only a refusal
// records a failure in args.
std::optional<uint64_t> optional_number(Args &args, std::string_view name, uint64_t lo, uint64_t hi) {
    const auto v = args.value(name);
    if (!v) return std::nullopt;
    uint64_t n = 0;
    // At most 19 digits are accepted, and 19 nines is below the uint64_t maximum, so the sum
    // cannot wrap. A 20-digit value is refused even when it would fit, and so are signs, spaces
    // and an empty value.
    bool good = !v->empty() && v->size() <= 19;
    for (char c : *v) {
        if (c < '0' || c > '9') {
            good = false;
            break;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Example: --batch 0 with lo 1 fails with "--batch must be a whole number from 1 to ..., not
    // '0'".
    if (!good || n < lo || n > hi) {
        args.fail("--" + std::string(name) + " must be a whole number from " + std::to_string(lo) +
                  " to " + std::to_string(hi) + ", not '" + *v + "'");
        return std::nullopt;
    }
    return n;
}

// ---- Signals ----

namespace {
// This is the only state the handler touches. It is set and never cleared, so a stop request lasts
// for the rest of the run.
volatile std::sig_atomic_t g_stop = 0;
extern "C" void on_stop_signal(int) { g_stop = 1; }
}  // namespace

// Installs the same handler for SIGINT and SIGTERM, so these signals set the flag and the input
// loops end through stop_requested() instead of the default action.
void catch_stop_signals() {
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: poll and read return EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool stop_requested() { return g_stop != 0; }

// ---- Files ----

Input::~Input() {
    // Standard input (fd 0) is never owned, so it stays open. Only a descriptor this object opened
    // itself is closed.
    if (own_ && fd_ >= 0) ::close(fd_);
}

// name_ is set first so that every later message, including the open failure for "-", uses
// "standard input".
bool Input::open(std::string_view command, const std::string &path) {
    name_ = shown(path);
    if (path == "-") {
        fd_ = 0;
    } else {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            error(command, path + ": cannot open: " + std::strerror(errno));
            return false;
        }
        own_ = true;
    }
    struct stat st{};
    // A directory can be opened read-only, so it is refused here rather than at the first read.
    if (fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) {
        error(command, name_ + ": is a directory");
        return false;
    }
    // live_ marks input that can go on delivering data: pipes, sockets and terminals. start_io
    // reads it to choose appending under OutMode::kAppendWhenLive.
    live_ = fstat(fd_, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) &&
            !(S_ISCHR(st.st_mode) && ::isatty(fd_) == 0);  // /dev/null and the like end at once
    return true;
}

// Returns the bytes read, 0 at end of input or once a stop is requested, and -1 after printing an
// error. Each call reads at most buf.size() bytes and never resizes buf.
long Input::read(std::string_view command, std::vector<uint8_t> &buf) {
    for (;;) {
        if (stop_requested()) return 0;
        const ssize_t n = ::read(fd_, buf.data(), buf.size());
        if (n >= 0) return static_cast<long>(n);
        // An interrupted read is retried, but the loop first checks the stop flag, so a signal
        // ends reading with 0 rather than an error.
        if (errno == EINTR) continue;
        error(command, name_ + ": cannot read: " + std::strerror(errno));
        return -1;
    }
}

// Returns false only when poll times out after ms milliseconds with nothing to read. An
// interrupted poll is retried unless a stop was requested; then rc is negative, true is returned,
// and the following read returns 0.
bool Input::wait(int ms) const {
    pollfd p{fd_, POLLIN, 0};
    int rc = 0;
    while ((rc = ::poll(&p, 1, ms)) < 0 && errno == EINTR && !stop_requested()) {
    }
    return rc != 0;  // readable, closed, or an error the next read reports
}

// If the object is destroyed before close() has renamed the temporary file, the temporary is
// removed and the target path keeps its old content.
Output::~Output() {
    if (own_ && fd_ >= 0) ::close(fd_);
    if (!temp_.empty()) ::unlink(temp_.c_str());
}

namespace {

// Example: "a/b/c" gives "a/b", "/c" gives "/", and "c" gives ".".
std::string dir_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Syncing the directory makes a rename or newly created name durable. Failure to open or sync the
// directory is ignored.
void sync_dir(const std::string &path) {
    const int dfd = ::open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        (void)::fsync(dfd);
        ::close(dfd);
    }
}

// A temporary file beside path ("path.tmp-XXXXXX"), with the mode path has or a new file would
// get. -1 with errno set on failure.
int open_temp(const std::string &path, std::string &temp) {
    // mkostemp overwrites the X's in place, so it gets a writable, NUL-terminated copy. temp holds
    // the real name only on success and is cleared on failure.
    temp = path + ".tmp-XXXXXX";
    std::vector<char> name(temp.begin(), temp.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        temp.clear();
        return -1;
    }
    temp = name.data();
    struct stat st{};
    mode_t mode = 0;
    // An existing target keeps its permission bits (07777 covers setuid, setgid, sticky and rwx)
    // across the replace. Otherwise the mode is what creating with 0666 under the current umask
    // would give.
    if (::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        // umask can only be read by setting it, so it is set to 0 and restored at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    (void)::fchmod(fd, mode);
    return fd;
}

}  // namespace

// There are three ways to write. "-" writes to fd 1 without owning it. A device or pipe is opened
// and written directly. A regular file is either appended to, or written into a temporary file
// that close() renames over the path.
bool Output::open(std::string_view command, const std::string &path, Mode mode) {
    name_ = path == "-" ? "standard output" : path;
    path_ = path;
    appending_ = mode == Mode::kAppend;
    if (path == "-") {
        fd_ = 1;
        return true;
    }
    struct stat st{};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        error(command, path + ": is a directory");
        return false;
    }
    // A path that does not exist yet counts as regular, so it takes the append or temporary-file
    // route.
    regular_ = !exists || S_ISREG(st.st_mode);
    if (!regular_)  // a device or a pipe: written as it is
        fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    else if (appending_)
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    else
        fd_ = open_temp(path, temp_);
    if (fd_ < 0) {
        error(command, path + ": cannot create: " + std::strerror(errno));
        return false;
    }
    // When appending, length_ starts at the existing file size, so cut_to measures lengths in the
    // whole file rather than in this run's writes.
    if (regular_ && appending_ && ::fstat(fd_, &st) == 0) length_ = static_cast<uint64_t>(st.st_size);
    own_ = true;
    return true;
}

// After a failed write, every later write, sync and close reports failure without touching the
// descriptor, so only the first error is printed.
bool Output::write(std::string_view command, const void *data, std::size_t len) {
    if (failed_) return false;
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        const ssize_t n = ::write(fd_, p, len);
        if (n < 0 && errno == EINTR) continue;
        // A write that returns 0 is treated as an error too, so the loop cannot spin.
        if (n <= 0) {
            error(command, name_ + ": cannot write: " + std::strerror(errno));
            failed_ = true;
            return false;
        }
        // Partial writes advance p and loop again. length_ counts every byte written, which cut_to
        // relies on.
        p += n;
        len -= static_cast<std::size_t>(n);
        length_ += static_cast<uint64_t>(n);
    }
    return true;
}

// Only truncates a file being appended to, and only downward. With length_ 250, cut_to(100) trims
// 150 bytes, and cut_to(300) does nothing.
bool Output::cut_to(std::string_view command, uint64_t len) {
    if (!appends_to_file() || len >= length_) return true;
    if (::ftruncate(fd_, static_cast<off_t>(len)) != 0) {
        error(command, name_ + ": cannot cut back to " + std::to_string(len) + " bytes: " + std::strerror(errno));
        failed_ = true;
        return false;
    }
    length_ = len;
    return true;
}

// Only an appended file is synced here. A temporary file is synced once, in close, and pipes,
// devices and fd 1 are not synced.
bool Output::sync(std::string_view command) {
    if (failed_) return false;
    if (!appends_to_file() || ::fsync(fd_) == 0) return true;
    error(command, name_ + ": cannot write: " + std::strerror(errno));
    failed_ = true;
    return false;
}

// The order fsync, close, rename, directory sync means the path only ever names a complete file.
// After any failure the temporary is not renamed, and the destructor unlinks it.
bool Output::close(std::string_view command) {
    if (own_ && fd_ >= 0) {
        int rc = 0;
        if ((!temp_.empty() || appends_to_file()) && !failed_) rc = ::fsync(fd_);
        // A close error counts even when fsync succeeded, and an fsync error counts even when
        // close succeeds.
        rc = ::close(fd_) != 0 ? -1 : rc;
        fd_ = -1;
        if (rc != 0 && !failed_) {
            error(command, name_ + ": cannot write: " + std::strerror(errno));
            failed_ = true;
        }
        if (!temp_.empty() && !failed_) {
            if (::rename(temp_.c_str(), path_.c_str()) != 0) {
                error(command, name_ + ": cannot replace: " + std::strerror(errno));
                failed_ = true;
            } else {
                // Clearing temp_ keeps the destructor from unlinking the file under its new name.
                temp_.clear();
                sync_dir(path_);
            }
        }
    }
    // For fd 1, which is not owned, only earlier write failures are reported.
    return !failed_;
}

// Follows the same temp, fsync, rename and directory-sync order as Output::close, for a whole text
// in one write call; a short write counts as failure. On failure the temporary is removed and
// false returned, with errno holding the cause for the caller.
bool write_file_safely(const std::string &path, const std::string &content) {
    std::string temp;
    const int fd = open_temp(path, temp);
    if (fd < 0) return false;
    bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        // unlink may change errno, so the cause is chosen before it and restored afterwards.
        saved = errno != 0 ? errno : saved;
        ::unlink(temp.c_str());
        errno = saved;
        return false;
    }
    sync_dir(path);
    return true;
}

// Device and inode identify a file under any path, so two spellings of one file, or hard links to
// it, compare equal.
std::optional<FileId> file_id(const std::string &path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<FileId> fd_file_id(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Returns true, after printing the refusal, when the file to be written is one already read: the
// sample, key or input recorded in sh.reads. A path that does not exist yet never clashes.
bool clashes(std::string_view command, const Shared &sh, const std::string &what, const std::string &path) {
    std::optional<FileId> id;
    if (path == "-") {
        struct stat st{};
        // Standard output is compared only when it is a regular file; a terminal or pipe cannot
        // overwrite an input.
        if (::fstat(1, &st) != 0 || !S_ISREG(st.st_mode)) return false;  // a terminal or a pipe
        id = fd_file_id(1);
    } else {
        id = file_id(path);
    }
    if (!id) return false;
    for (const auto &[label, rid] : sh.reads)
        if (rid == *id) {
            error(command, (path == "-" ? std::string("standard output") : path) + ": " + what + " is the " + label +
                               ": refused, nothing written");
            return true;
        }
    return false;
}

// Reads a file or standard input whole, 1 << 16 = 65536 bytes at a time. A stop signal ends the
// loop early, and the bytes read so far are returned.
std::optional<std::vector<uint8_t>> read_whole(std::string_view command, const std::string &path) {
    Input in;
    if (!in.open(command, path)) return std::nullopt;
    std::vector<uint8_t> all;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        const long n = in.read(command, buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        all.insert(all.end(), buf.begin(), buf.begin() + n);
    }
    return all;
}

// When missing is given, it is set only for a file that does not exist, and then no error is
// printed so the caller can decide. A pipe_max of 0 refuses named pipes altogether.
std::optional<std::vector<uint8_t>> read_small(std::string_view command, const std::string &path,
                                               const std::string &what, std::size_t pipe_max, bool *missing) {
    if (missing != nullptr) *missing = false;
    // A pipe where one is allowed is opened to wait for its writer; anything else without
    // waiting, so that a pipe nobody writes to is refused at once.
    struct stat st{};
    // stat follows the path before open, because opening a FIFO without O_NONBLOCK blocks until a
    // writer opens it.
    const bool pipe_ok = pipe_max > 0 && ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (pipe_ok ? 0 : O_NONBLOCK));
    // O_NONBLOCK is removed straight after opening, so the reads below block normally.
    if (fd >= 0 && !pipe_ok) (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT && missing != nullptr) {
            *missing = true;
            return std::nullopt;
        }
        error(command, path + ": cannot open: " + std::strerror(errno));
        return std::nullopt;
    }
    std::string why;
    // A regular file must fit kSmallFileMax, and an allowed pipe is capped at pipe_max instead.
    // Anything else is refused before any read.
    std::size_t limit = kSmallFileMax;
    if (::fstat(fd, &st) != 0) why = std::string("cannot read: ") + std::strerror(errno);
    else if (S_ISFIFO(st.st_mode) && pipe_max > 0) limit = pipe_max;
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file" + std::string(pipe_max > 0 ? " or a pipe" : "") + ": refused as " + what;
    else if (static_cast<uint64_t>(st.st_size) > kSmallFileMax)
        why = "larger than 64 KiB: refused as " + what;
    std::vector<uint8_t> data;
    if (why.empty()) {
        // Example: with limit 100, up to 101 bytes are read, and getting 101 means the source
        // holds more than 100. The loop also stops at end of file or on a read error.
        data.resize(limit + 1);  // one byte more tells a longer one
        std::size_t used = 0;
        while (used < data.size()) {
            const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) why = std::string("cannot read: ") + std::strerror(errno);
            if (n <= 0) break;
            used += static_cast<std::size_t>(n);
        }
        // This also catches a regular file that grew after fstat.
        if (why.empty() && used > limit)
            why = (S_ISFIFO(st.st_mode) ? "a pipe handing over more than " + std::to_string(limit) + " bytes"
                                        : std::string("larger than 64 KiB")) +
                  ": refused as " + what;
        data.resize(used);
    }
    ::close(fd);
    if (why.empty()) return data;
    // The bytes read are wiped before being dropped, since they may be key text.
    wipe(data);
    error(command, path + ": " + why);
    return std::nullopt;
}

// A key is never taken from standard input. Group or other permission bits only produce a warning,
// and the key is still loaded.
std::optional<Key> load_key(std::string_view command, const std::string &path) {
    if (path == "-") {
        error(command, "--key needs a file: the key is never read from standard input");
        return std::nullopt;
    }
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        (st.st_mode & (S_IRGRP | S_IROTH | S_IWGRP | S_IWOTH)) != 0) {
        const bool readable = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
        const bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        error(command, "warning: key file " + path + " may be " +
                           (readable && writable ? "read and written" : readable ? "read" : "written") +
                           " by group or others; restrict it with: chmod 600 " + path);
    }
    // A file, or a pipe as a secret store hands a key over (at most 100 bytes).
    auto text = read_small(command, path, "a key file", kKeyPipeMax);
    if (!text) return std::nullopt;
    std::string why;
    // The text is wiped right after parsing, whether or not it held a key; only the parsed Key is
    // kept.
    const std::optional<Key> key = parse_key(Bytes(*text), &why);
    wipe(*text);
    if (!key) error(command, path + ": not a key: " + why);
    return key;
}

// Options every command accepts. parse_shared reads sample, key and profile; config is not read in
// this file.
const OptionSpecs kSharedOptions = {{"sample"}, {"key"}, {"profile"}, {"config"}};

// Values are read before args.ok() is checked, so an error already recorded stops here. After that
// the first failing check (bad profile, missing sample, missing key, sample on standard input) is
// recorded and the function returns.
bool parse_shared(Args &args, Shared &out) {
    const auto sample = args.value("sample");
    const auto key = args.value("key");
    const auto profile = args.value("profile");
    if (!args.ok()) return false;
    if (profile) {
        const auto p = parse_profile(*profile);
        if (!p) {
            args.fail("--profile must be 8k, 16k or full, not '" + *profile + "'");
            return false;
        }
        out.profile = *p;
        // profile_given lets parse_link switch a version 2 compact session to the full profile
        // only when --profile was not given.
        out.profile_given = true;
    }
    if (!sample) {
        args.fail("--sample FILE is required (the sample both ends prime with)");
        return false;
    }
    if (!key) {
        args.fail("--key FILE is required (a file of 32 hex digits)");
        return false;
    }
    // The sample must be a file because standard input carries the data. A key of "-" is refused
    // later, in load_key.
    if (*sample == "-") {
        args.fail("--sample needs a file: standard input carries the data");
        return false;
    }
    out.sample_path = *sample;
    out.key_path = *key;
    return true;
}

// Streams the sample once, computing a CRC over every byte and keeping only the last keep bytes in
// a ring. A sample of any size therefore needs only keep bytes of memory.
std::optional<SampleFile> read_sample(std::string_view command, const std::string &path) {
    Input in;
    if (!in.open(command, path)) return std::nullopt;
    const std::size_t keep = trained_bytes(UINT64_MAX);
    std::vector<uint8_t> ring(keep);
    SampleFile f;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        const long n = in.read(command, buf);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        const auto len = static_cast<std::size_t>(n);
        f.crc = qxpk_lite_crc32(f.crc, buf.data(), len);
        // Each chunk goes into the ring at (bytes so far) % keep and is split where it runs past
        // the end. Example: keep 8, size 6 and a 5-byte chunk put 2 bytes at 6..7 and 3 bytes at
        // 0..2.
        for (std::size_t done = 0; done < len;) {  // into the ring at size % keep
            const std::size_t at = static_cast<std::size_t>((f.size + done) % keep);
            const std::size_t part = std::min(len - done, keep - at);
            std::memcpy(ring.data() + at, buf.data() + done, part);
            done += part;
        }
        f.size += len;
    }
    // A sample no longer than keep already sits in order from index 0. For example, size 3 with
    // keep 8 trims the ring to 3 bytes.
    if (f.size <= keep) {
        ring.resize(static_cast<std::size_t>(f.size));
        f.tail = std::move(ring);
    } else {  // oldest byte at size % keep
        const auto start = static_cast<std::ptrdiff_t>(f.size % keep);
        f.tail.assign(ring.begin() + start, ring.end());
        f.tail.insert(f.tail.end(), ring.begin(), ring.begin() + start);
    }
    return f;
}

// Moves sh.sample into the codec, so sh.sample must not be relied on after this call.
std::unique_ptr<Codec> make_codec(Shared &sh) {
    return std::make_unique<Codec>(sh.profile, std::move(sh.sample), sh.sample_crc);
}

// The sample and key ids go into sh.reads so that clashes() refuses any output onto them. An id is
// recorded only when stat succeeds on that path, and the key is loaded after the sample.
int load_shared(std::string_view command, Shared &out) {
    auto sample = read_sample(command, out.sample_path);
    if (!sample) return kFileError;
    out.sample = std::move(sample->tail);
    out.sample_crc = sample->crc;
    out.sample_size = sample->size;
    if (const auto id = file_id(out.sample_path)) out.reads.emplace_back("sample", *id);
    if (const auto id = file_id(out.key_path)) out.reads.emplace_back("key", *id);
    const auto key = load_key(command, out.key_path);
    if (!key) return kFileError;
    out.key = *key;
    return kOk;
}

const OptionSpecs kFormatOption = {{"format"}};

// format is left unchanged when --format is absent or its value is refused; a refusal is recorded
// in args.
void parse_format_option(Args &args, FrameFormat &format) {
    if (const auto f = args.value("format")) {
        if (const auto p = parse_format(*f))
            format = *p;
        else
            args.fail("--format must be hex or bin, not '" + *f + "'");
    }
}

// Feeds chunks of up to 65536 bytes to take until end of input, a stop, or take returning false,
// and all three return true; only a read error returns false. With idle_ms > 0 and on_idle set,
// on_idle runs whenever the input stays quiet for idle_ms before a read.
bool pump(std::string_view command, Input &in, const std::function<bool(Bytes)> &take,
          int idle_ms, const std::function<void()> &on_idle) {
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
        if (idle_ms > 0 && on_idle && !in.wait(idle_ms)) on_idle();
        const long n = in.read(command, buf);
        if (n < 0) return false;
        // The Bytes view points into buf and is valid only during the call to take, because buf is
        // reused by the next read.
        if (n == 0 || !take(Bytes(buf).first(static_cast<std::size_t>(n)))) return true;
    }
}

// The steps run in a fixed order: positional count, sample and key, input, clash checks, and
// output last, so a refused run never opens or creates the output. Positionals fill the input
// first, then the output, and a missing one means "-".
int start_io(std::string_view command, Args &args, Shared &sh, Input *in, Output *out, OutMode mode,
             const std::vector<std::pair<std::string, std::string>> &also_written) {
    // Allows one positional for each of the input and output that the caller asks for.
    const std::size_t most = (in != nullptr ? 1u : 0u) + (out != nullptr ? 1u : 0u);
    if (!args.finish(most)) return kUsage;
    if (const int st = load_shared(command, sh); st != kOk) return st;
    const auto &pos = args.positionals();
    std::size_t at = 0;
    if (in != nullptr) {
        if (!in->open(command, pos.size() > at ? pos[at] : "-")) return kFileError;
        ++at;
        struct stat st{};
        // A regular input file joins sh.reads so the output cannot overwrite it; pipes and
        // terminals cannot clash.
        if (::fstat(in->fd(), &st) == 0 && S_ISREG(st.st_mode))
            sh.reads.emplace_back("input", FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)});
    }
    for (const auto &[what, path] : also_written)
        if (clashes(command, sh, what, path)) return kFileError;
    if (out != nullptr) {
        const std::string path = pos.size() > at ? pos[at] : "-";
        if (clashes(command, sh, "the output", path)) return kFileError;
        // kAppendWhenLive appends only when there is an input and it is live (a pipe, socket or
        // terminal); otherwise the output file is replaced.
        const bool append = mode == OutMode::kAppend || (mode == OutMode::kAppendWhenLive && in != nullptr && in->live());
        if (!out->open(command, path, append ? Output::Mode::kAppend : Output::Mode::kReplace)) return kFileError;
    }
    return kOk;
}

void parse_wire_option(Args &args, Wire &wire) {
    if (const auto w = args.value("wire")) {
        if (const auto p = parse_wire(*w))
            wire = *p;
        else
            args.fail("--wire must be compact or pieces, not '" + *w + "'");
    }
}

namespace {

// A percentage option in parts per million (0 % to 100 %).
std::optional<uint32_t> percent_option(Args &args, std::string_view name) {
    const auto v = args.value(name);
    if (!v) return std::nullopt;
    const auto ppm = parse_percent_ppm(*v);
    // One million parts per million is 100 %, the highest value accepted.
    if (!ppm || *ppm > 1000000u) {
        args.fail("--" + std::string(name) + " must be a percentage such as 10% or 0.5%, not '" + *v + "'");
        return std::nullopt;
    }
    return ppm;
}

}  // namespace

const OptionSpecs kLinkOptions = {{"wire"},      {"batch"},     {"repair"}, {"frame"},    {"tag-len"},
                                  {"stream-id"}, {"first-seq"}, {"loss"},   {"delivery"}, {"burst"},
                                  {"frame-version"}, {"recent"}};

// Only the text of each option is read here; whether a value is allowed (a tag length, a batch,
// the repair, the channel) is the link library's rule (qx_link_settle), checked there once.
bool parse_link(Args &args, LinkSettings &s, bool with_format, Shared &sh) {
    // The wire is parsed first, because the frame-version and recent checks below depend on it.
    parse_wire_option(args, s.wire);
    if (const auto v = number(args, "frame-version", 1, 2, QX_LINK_FORMAT_VERSION)) s.version = static_cast<uint32_t>(*v);
    if (const auto r = number(args, "recent", 0, UINT32_MAX, kDefaultRecent)) s.recent = static_cast<uint32_t>(*r);
    if (s.wire == Wire::kPieces && args.has("frame-version"))
        args.fail("--frame-version applies to --wire compact (pieces frames have one format)");
    const bool v2 = s.wire == Wire::kCompact && s.version >= 2;
    // --recent 0 is accepted with any wire; a non-zero value needs compact frames of version 2.
    if (!v2 && args.has("recent") && s.recent != 0)
        args.fail("--recent needs --wire compact with --frame-version 2 (version 1 and pieces frames do not name it)");
    // The recent value is forced to 0 even when it came from the default.
    if (!v2) s.recent = 0;
    // This also changes sh.profile, which make_codec later passes to the codec.
    if (v2 && !sh.profile_given) sh.profile = Profile::kFull;
    s.profile = sh.profile;
    // 0 would ask the library for its default batch, so the option starts at 1.
    if (const auto b = optional_number(args, "batch", 1, QX_LINK_MAX_BATCH)) s.batch_given = *b;
    // repair is capped at INT32_MAX because settle_link passes it as a signed int32, where -1
    // stands for not given.
    if (const auto r = optional_number(args, "repair", 0, INT32_MAX)) s.repair_given = static_cast<uint32_t>(*r);
    if (const auto f = number(args, "frame", 1, UINT32_MAX, QX_LINK_DEFAULT_FRAME)) s.frame = static_cast<uint32_t>(*f);
    if (const auto t = number(args, "tag-len", 0, UINT32_MAX, QX_LINK_DEFAULT_TAG_LEN)) s.tag_len = static_cast<uint32_t>(*t);
    if (const auto id = number(args, "stream-id", 0, 65535, 0)) s.stream_id = static_cast<uint16_t>(*id);
    if (const auto q = number(args, "first-seq", 0, UINT32_MAX, 0)) s.first_seq = static_cast<uint32_t>(*q);
    // loss and delivery keep their current values when absent.
    if (const auto l = percent_option(args, "loss")) s.channel.loss_ppm = *l;
    if (const auto d = percent_option(args, "delivery")) s.channel.delivery_ppm = *d;
    // The mean burst is stored in thousandths of a frame, as channel_text's division by 1000
    // shows, so 2.5 becomes 2500.
    if (const auto v = args.value("burst")) {
        const auto m = parse_milli(*v, UINT32_MAX);
        if (!m)
            args.fail("--burst must be a mean burst length in frames such as 1 or 2.5, not '" + *v + "'");
        else
            s.channel.burst_milli = *m;
    }
    if (with_format) parse_format_option(args, s.format);
    // Every option is still read after an earlier failure; the result reports whether any failed.
    return args.ok();
}

// Copies the settings into qx_link_options, lets qx_link_settle fix the final values, and copies
// those back. An empty string means success; otherwise the refusal text names options with "--".
std::string settle_link(LinkSettings &s) {
    qx_link_options o{};
    o.wire = wire_code(s.wire);
    o.frame = s.frame;
    o.tag_len = s.tag_len;
    o.stream_id = s.stream_id;
    o.first_seq = s.first_seq;
    // An absent batch is sent as 0 and an absent repair as -1.
    o.batch = static_cast<uint32_t>(s.batch_given.value_or(0));
    o.repair = s.repair_given ? static_cast<int32_t>(*s.repair_given) : -1;
    o.channel = s.channel;
    o.latency = s.latency_s;
    const bool v2 = s.wire == Wire::kCompact && s.version >= 2;
    // Pieces frames send version 0; compact frames send the chosen version.
    o.version = s.wire == Wire::kCompact ? s.version : 0;
    o.profile = v2 ? profile_code(s.profile) : uint32_t{QX_LINK_PROFILE_8K};  // version 1 names none
    o.recent = v2 ? s.recent : 0;
    // Interleaving (2) is offered only for compact frames not kept in order. Whether it is used
    // comes back in the settled flags.
    o.interleave = s.wire == Wire::kCompact && !s.in_order ? 2u : 0u;
    qx_link_settled st{};
    if (qx_link_settle(&o, &st) != 0) return settle_refusal(st, o, "--");
    s.interleave = (st.flags & QX_LINK_SETTLED_INTERLEAVED) != 0;
    s.group_channel = st.channel;
    s.batch = st.batch;
    s.payload = st.payload;
    s.plan = st.plan;
    s.batch_capped = (st.flags & QX_LINK_SETTLED_BATCH_LOWERED) != 0;
    s.goal_missed = (st.flags & QX_LINK_SETTLED_GOAL_MISSED) != 0;
    s.planned = (st.flags & QX_LINK_SETTLED_PLANNED) != 0;
    s.tx = st.tx;
    // reset_every needs the settled failure chance, so it is computed only after settling.
    s.reset_every = reset_every(o.latency, st.plan.fail_ppb, s.channel.delivery_ppm);
    return {};
}

// Example: loss 0 gives "no frames lost". A burst_milli of 1000 or less means losses are
// independent, and 2500 reads "in bursts of mean 2.5 frames".
std::string channel_text(const qx_link_channel &ch) {
    std::string s = percent_text(ch.loss_ppm) + " of frames lost";
    if (ch.loss_ppm == 0) return "no frames lost";
    if (ch.burst_milli <= 1000) return s + ", independently";
    char b[32];
    std::snprintf(b, sizeof b, "%g", ch.burst_milli / 1000.0);
    return s + ", in bursts of mean " + b + " frames";
}

std::string plan_text(const LinkSettings &s) {
    if (s.wire == Wire::kPieces)
        return "wire pieces: batch " + std::to_string(s.batch) + " bytes, " + std::to_string(s.tx.repair) +
               " repair frames per batch, frame " + std::to_string(s.frame) + ", tag " + std::to_string(s.tag_len);
    char fail[48];
    // fail_ppb is parts per billion, so dividing by 1e7 gives percent: 5000000 prints "0.5 %".
    std::snprintf(fail, sizeof fail, "%.4g %%", static_cast<double>(s.plan.fail_ppb) / 1e7);
    return "wire compact: groups of " + std::to_string(s.plan.group_frames) + " source and " +
           std::to_string(s.plan.repair) + " repair frames for " + channel_text(s.channel) +
           (s.interleave ? " (two groups' frames interleaved: the second of each pair sees " +
                               channel_text(s.group_channel) + " and takes its repair for that)"
                         : std::string()) +
           ", delivery goal " +
           percent_text(s.channel.delivery_ppm) + "; a group fails with chance " + fail + "; batch " +
           std::to_string(s.batch) + " bytes" + (s.batch_capped ? " (lowered to fit the group)" : "") +
           ", frame " + std::to_string(s.frame) + " (" + std::to_string(s.payload) + " payload bytes), tag " +
           std::to_string(s.tag_len) + (s.goal_missed ? "; this plan misses the delivery goal" : "");
}

// "none" gives 0, meaning no bound. Any other text is parsed in thousandths, as for --burst, up to
// QX_LINK_LATENCY_MAX times 1000.
std::optional<uint32_t> parse_latency(std::string_view text) {
    if (text == "none") return 0;
    return parse_milli(text, QX_LINK_LATENCY_MAX * 1000u);
}

// Ends a batch earlier than the bound by a tenth of it, but by no more than 100 ms: 500 gives 450,
// 5000 gives 4900, and 0 gives 0.
uint32_t cut_after_ms(uint32_t bound_ms) { return bound_ms - std::min<uint32_t>(bound_ms / 10, 100); }

namespace {

std::string seconds_text(uint32_t ms) {
    char b[32];
    std::snprintf(b, sizeof b, "%g s", static_cast<double>(ms) / 1000.0);
    return b;
}

}  // namespace

std::string latency_plan_text(const LinkSettings &s, uint32_t latency_ms, uint32_t bound_ms, bool by_max_delay) {
    if (bound_ms == 0)
        return "latency: no bound: batches fill to " + std::to_string(s.batch) +
               " bytes and groups to their planned size; text waits for them (whole-file efficiency)";
    std::string who = "latency " + (latency_ms == 0 ? std::string("none") : seconds_text(latency_ms));
    if (s.latency_s > 0) who += " (the session frames name " + std::to_string(qx_link_latency_named(s.latency_s)) + " s)";
    // --max-delay is mentioned only when it tightens the bound, that is, when it is below the
    // latency or no latency was set.
    if (by_max_delay && bound_ms < latency_ms) who += ", --max-delay " + seconds_text(bound_ms) + " (the smaller holds)";
    else if (by_max_delay && latency_ms == 0) who += ", --max-delay " + seconds_text(bound_ms);
    std::string text = who + ": a batch ends at the last line end once its oldest text has waited " +
                       seconds_text(cut_after_ms(bound_ms)) + " (or when it holds " + std::to_string(s.batch) +
                       " bytes)";
    if (s.wire == Wire::kPieces)
        return text + ", with its " + std::to_string(s.tx.repair) + " repair frames; worst-case delay " +
               seconds_text(bound_ms) + " plus the channel's own";
    text += " and its group closes with it, so a bound's text goes out as one batch and one group; worst-case "
            "delay " + seconds_text(bound_ms) + " plus the channel's own (the air time of a group's frames, "
            "repair included, and the link's delay)";
    // The repair the sender gives a group of k source frames, and the share of the frames sent
    // (source, repair and the group's session frame) that carry text.
    std::array<uint8_t, QX_LINK_MAX_GROUP + 1> table{};
    const uint32_t full = s.plan.group_frames;
    // The per-size repair table is used only when the plan was computed and qx_link_short_repair
    // returns 0. Otherwise every size shows the full group's repair count.
    const bool planned = s.planned && qx_link_short_repair(&s.channel, full, s.tx.repair, table.data(), table.size()) == 0;
    std::string shares;
    std::vector<uint32_t> sizes;
    // Example: with a full group of 32, the sizes shown are 1, 4, 16 and 32; 64 is skipped because
    // it is not below the full size.
    for (uint32_t k : {1u, 4u, 16u, 64u})
        if (k < full) sizes.push_back(k);
    sizes.push_back(full);
    for (uint32_t k : sizes) {
        const uint32_t repair = planned ? table[k] : s.tx.repair;
        char b[96];
        // The share is k / (k + repair + 1), counting the session frame, so k 4 with 2 repair
        // frames prints "4 +2 (0.57)".
        std::snprintf(b, sizeof b, "%s %u +%u (%.2f)", shares.empty() ? "" : ",", k, repair,
                      static_cast<double>(k) / static_cast<double>(k + repair + 1));
        shares += b;
    }
    return text + "\nrepair by a group's source frames, and the share of its frames that carry text (its session "
                  "frame counted):" + shares + "; expected text per air byte: a batch's compression times that "
                  "share (simulate --latency S --rate R measures both on a log)";
}

}  // namespace tessel::link::tool
