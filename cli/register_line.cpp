// Register lines for dora-check: the line reader keeps the first 1023 characters of each line
// and drops the rest, so that a long line is one vendor at most, never several; the scan uses
// the register's scanf format, whose tab matches any run of white space.
#include "register_line.h"

#include <cstdio>
#include <cstring>

#include "cvn_gates.h"

bool register_line_reader::push(char c) {
    if (delivered_) {
        len_ = 0;
        cut_ = false;
        delivered_ = false;
    }
    pending_ = true;
    if (c == '\n') return complete(true);
    if (len_ < kRegisterLineMax) {
        buf_[len_++] = c;
    } else {
        cut_ = true;
    }
    return false;
}

bool register_line_reader::finish() {
    if (!pending_) return false;
    return complete(false);
}

bool register_line_reader::complete(bool had_newline) {
    // "\r\n" ends a line as "\n" does. A cut line keeps its first 1023 characters as they are:
    // a carriage return among them is part of the line, not its end.
    if (had_newline && !cut_ && len_ > 0 && buf_[len_ - 1] == '\r') --len_;
    buf_[len_] = '\0';
    pending_ = false;
    delivered_ = true;
    return true;
}

int register_line_scan(const char *line, register_fields &out) {
    std::memset(&out, 0, sizeof out);
    const int n = std::sscanf(line, "%63[^\t]\t%63[^\t]\t%63[^\t]", out.lei, out.entity,
                              out.registration);
    return n < 0 ? 0 : n;
}

int32_t register_route_line(const char *line) {
    register_fields f;
    if (register_line_scan(line, f) < 3) return -1;
    const int32_t active = std::strcmp(f.entity, "ACTIVE") == 0 ? 1 : 0;
    const int32_t issued = std::strcmp(f.registration, "ISSUED") == 0 ? 1 : 0;
    return cvn_dora_route_vendor(f.lei, active, issued, 0, 0);
}

void register_tally_line(const char *line, register_tally &tally) {
    const int32_t verdict = register_route_line(line);
    if (verdict < 0) return;
    ++tally.total;
    if (verdict == CVN_DORA_APPROVE) {
        ++tally.approve;
    } else if (verdict == CVN_DORA_DENY) {
        ++tally.deny;
    } else {
        ++tally.abstain;
    }
}

void register_tally_buffer(const uint8_t *data, std::size_t len, register_tally &tally) {
    register_line_reader reader;
    for (std::size_t i = 0; i < len; ++i) {
        if (reader.push(static_cast<char>(data[i]))) register_tally_line(reader.line(), tally);
    }
    if (reader.finish()) register_tally_line(reader.line(), tally);
}
