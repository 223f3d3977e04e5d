// gates_register.cpp: the vendor register, read line by line. The line reader
// keeps the first 1023 characters of each line and drops the rest, so that a long line is one
// vendor at most, never several; the scan follows the register's scanf format, whose tab
// matches any run of white space, written out here so the gates need no stdio.
#include "cvn_gates.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr uint32_t kLineMax = CVN_DORA_LINE_MAX;
constexpr std::size_t kFieldMax = CVN_DORA_FIELD_MAX;

// White space as the C locale's isspace sees it: what a blank in a scanf format skips.
constexpr bool blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "%63[^\t]": 1..63 characters other than tab and NUL, copied with a terminator. Returns
// false, with field left empty, when none is there.
bool scan_field(const char *&p, char *field) {
    std::size_t n = 0;
    while (n < kFieldMax && p[n] != '\0' && p[n] != '\t') {
        field[n] = p[n];
        ++n;
    }
    field[n] = '\0';
    p += n;
    return n > 0;
}

// A field equal to a word; a loop rather than strcmp, whose unrolled library version costs a
// device more flash than the whole register reader.
bool equals(const char *field, const char *word) {
    for (; *word != '\0'; ++field, ++word)
        if (*field != *word) return false;
    return *field == '\0';
}

int32_t route_fields(const char *line) {
    cvn_dora_fields f;
    if (cvn_dora_scan_line(line, &f) < 3) return CVN_DORA_NOT_VENDOR;
    const int32_t active = equals(f.entity, "ACTIVE") ? 1 : 0;
    const int32_t issued = equals(f.registration, "ISSUED") ? 1 : 0;
    return cvn_dora_route_vendor(f.lei, active, issued, 0, 0);
}

void count(int32_t outcome, cvn_dora_tally &tally) {
    if (outcome == CVN_DORA_NOT_VENDOR) return;
    ++tally.total;
    if (outcome == CVN_DORA_APPROVE) {
        ++tally.approve;
    } else if (outcome == CVN_DORA_DENY) {
        ++tally.deny;
    } else {
        ++tally.abstain;
    }
}

int32_t complete(cvn_dora_reader &r, bool had_newline) {
    // "\r\n" ends a line as "\n" does. A cut line keeps its first 1023 characters as they are:
    // a carriage return among them is part of the line, not its end.
    if (had_newline && r.cut == 0 && r.len > 0 && r.line[r.len - 1] == '\r') --r.len;
    r.line[r.len] = '\0';
    r.pending = 0;
    r.delivered = 1;
    return 1;
}

}  // namespace

extern "C" int32_t cvn_dora_reader_init(cvn_dora_reader *reader) {
    if (reader == nullptr) return CVN_EINVAL;
    std::memset(reader, 0, sizeof *reader);
    return 0;
}

extern "C" int32_t cvn_dora_reader_push(cvn_dora_reader *reader, char c) {
    if (reader == nullptr) return CVN_EINVAL;
    cvn_dora_reader &r = *reader;
    if (r.delivered != 0) {
        r.len = 0;
        r.cut = 0;
        r.delivered = 0;
    }
    r.pending = 1;
    if (c == '\n') return complete(r, true);
    if (r.len < kLineMax) {
        r.line[r.len++] = c;
    } else {
        r.cut = 1;
    }
    return 0;
}

extern "C" int32_t cvn_dora_reader_finish(cvn_dora_reader *reader) {
    if (reader == nullptr) return CVN_EINVAL;
    return reader->pending != 0 ? complete(*reader, false) : 0;
}

extern "C" int32_t cvn_dora_scan_line(const char *line, cvn_dora_fields *fields) {
    if (line == nullptr || fields == nullptr) return CVN_EINVAL;
    std::memset(fields, 0, sizeof *fields);
    char *const out[3] = {fields->lei, fields->entity, fields->registration};
    const char *p = line;
    int32_t n = 0;
    for (char *field : out) {
        if (n > 0) {
            while (blank(*p)) ++p;
        }
        if (!scan_field(p, field)) break;
        ++n;
    }
    return n;
}

extern "C" int32_t cvn_dora_route_line(const char *line) {
    if (line == nullptr) return CVN_EINVAL;
    return route_fields(line);
}

extern "C" int32_t cvn_dora_tally_line(const char *line, cvn_dora_tally *tally) {
    if (line == nullptr || tally == nullptr) return CVN_EINVAL;
    const int32_t outcome = route_fields(line);
    count(outcome, *tally);
    return outcome;
}

extern "C" int32_t cvn_dora_tally_buffer(const uint8_t *data, uint64_t len, cvn_dora_tally *tally) {
    if (tally == nullptr || (data == nullptr && len > 0)) return CVN_EINVAL;
    cvn_dora_reader reader;
    cvn_dora_reader_init(&reader);
    for (uint64_t i = 0; i < len; ++i) {
        if (cvn_dora_reader_push(&reader, static_cast<char>(data[i])) == 1)
            count(route_fields(reader.line), *tally);
    }
    if (cvn_dora_reader_finish(&reader) == 1) count(route_fields(reader.line), *tally);
    return 0;
}
