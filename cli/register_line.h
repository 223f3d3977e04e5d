// Line splitting, field scanning and tallying of a vendor register (tab-separated: identifier,
// entity status, registration status). Works on bytes pushed one at a time, so the same code
// reads a file in dora-check and a buffer in a fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

// At most this many characters of a line are scanned; the rest up to its newline is skipped,
// so a fragment of a long line never counts as a vendor of its own.
inline constexpr std::size_t kRegisterLineMax = 1023;
inline constexpr std::size_t kRegisterFieldMax = 63;

// Gathers one line at a time. A line ends at "\n" (removed, with a "\r" just before it) or at
// the end of the input. Bytes after the first kRegisterLineMax of a line are dropped.
class register_line_reader {
public:
    // Takes one byte. Returns true when it completed a line: line() is then valid until the
    // next call.
    bool push(char c);
    // Ends the input. Returns true when an unterminated last line was pending (line() holds it).
    bool finish();
    // The current line, NUL-terminated, without its line end. May hold NUL bytes of its own;
    // scanning stops at the first one.
    const char *line() const { return buf_; }

private:
    bool complete(bool had_newline);
    char buf_[kRegisterLineMax + 1] = {};
    std::size_t len_ = 0;      // bytes stored in buf_
    bool cut_ = false;         // bytes were dropped from the current line
    bool pending_ = false;     // bytes of an unfinished line have arrived
    bool delivered_ = false;   // the last call completed a line, so buf_ must restart
};

// The three fields of one line, each at most kRegisterFieldMax characters and a terminator.
struct register_fields {
    char lei[kRegisterFieldMax + 1];
    char entity[kRegisterFieldMax + 1];
    char registration[kRegisterFieldMax + 1];
};

// Clears the fields and scans a line (NUL-terminated, line end removed) with the register's
// format: three runs of non-tab characters, each separated by any run of white space. Returns
// the number of fields filled, 0 to 3; only a line with 3 is a vendor.
int register_line_scan(const char *line, register_fields &out);

struct register_tally {
    uint32_t total = 0;
    uint32_t approve = 0;
    uint32_t deny = 0;
    uint32_t abstain = 0;
};

// Scans one line and, when it has three fields, routes the vendor through the DORA gate:
// CVN_DORA_APPROVE, CVN_DORA_DENY or CVN_DORA_ABSTAIN; -1 for a line that is not a vendor.
// Entity active means field 2 is exactly "ACTIVE"; registration issued means field 3 is
// exactly "ISSUED".
int32_t register_route_line(const char *line);

// Scans one line and, when it has three fields, routes the vendor through the DORA gate and
// counts the verdict (register_route_line).
void register_tally_line(const char *line, register_tally &tally);

// The whole register held in a buffer: splits, scans and counts as dora-check does for a file.
void register_tally_buffer(const uint8_t *data, std::size_t len, register_tally &tally);
