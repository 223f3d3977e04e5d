// Fuzz target: the DORA gate's register reader (cvn_dora_tally_buffer and the line reader and
// scanner under it, as dora-check uses them) on an arbitrary register.
//
// Checked: the counts add up (APPROVE + DENY + ABSTAIN = total) and never exceed the number of
// lines; the result equals an independent reading of the same bytes (split at each newline,
// keep the first 1023 characters of a line and otherwise drop one carriage return before the
// newline, stop at a NUL, scan with the register's format, route through the DORA gate); an
// APPROVE needs the identifier check to pass and the two statuses to be exactly ACTIVE and
// ISSUED; every scanned field is at most 63 characters without a tab; and feeding the bytes
// one at a time through cvn_dora_reader_push gives the same lines as the buffer call.
#include <cstdio>
#include <cstring>
#include <string>

#include "cvn_gates.h"
#include "fuzz_check.h"

namespace {

struct reference_tally {
    uint32_t total = 0, approve = 0, deny = 0, abstain = 0, lines = 0;
};

void reference_line(std::string line, reference_tally &t) {
    ++t.lines;
    if (line.size() > 1023) {
        line.resize(1023);
    } else if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::string scanned = line.substr(0, line.find('\0'));  // the scan stops at a NUL
    char f1[64] = {}, f2[64] = {}, f3[64] = {};
    if (std::sscanf(scanned.c_str(), "%63[^\t]\t%63[^\t]\t%63[^\t]", f1, f2, f3) != 3) return;
    ++t.total;
    const bool active = std::strcmp(f2, "ACTIVE") == 0;
    const bool issued = std::strcmp(f3, "ISSUED") == 0;
    const int32_t verdict = cvn_dora_route_vendor(f1, active ? 1 : 0, issued ? 1 : 0, 0, 0);
    if (verdict == CVN_DORA_APPROVE) {
        FUZZ_CHECK(active && issued && cvn_dora_verify_lei_iso17442(f1) == 1);
        ++t.approve;
    } else if (verdict == CVN_DORA_DENY) {
        FUZZ_CHECK(cvn_dora_verify_lei_iso17442(f1) == 1 && !(active && issued));
        ++t.deny;
    } else {
        FUZZ_CHECK(verdict == CVN_DORA_ABSTAIN && cvn_dora_verify_lei_iso17442(f1) == 0);
        ++t.abstain;
    }
}

reference_tally reference(const uint8_t *data, std::size_t len) {
    reference_tally t;
    std::size_t begin = 0;
    for (std::size_t i = 0; i < len; ++i) {
        if (data[i] != '\n') continue;
        reference_line(std::string(reinterpret_cast<const char *>(data + begin), i - begin), t);
        begin = i + 1;
    }
    if (begin < len) reference_line(std::string(reinterpret_cast<const char *>(data + begin), len - begin), t);
    return t;
}

void check_fields(const char *line) {
    cvn_dora_fields f;
    std::memset(&f, 0x5A, sizeof f);
    const int32_t n = cvn_dora_scan_line(line, &f);
    FUZZ_CHECK(n >= 0 && n <= 3);
    const char *fields[3] = {f.lei, f.entity, f.registration};
    for (int i = 0; i < 3; ++i) {
        const std::size_t len = strnlen(fields[i], sizeof f.lei);
        FUZZ_CHECK(len <= CVN_DORA_FIELD_MAX);
        FUZZ_CHECK(i < n ? len >= 1 : len == 0);  // fields that were not filled stay cleared
        FUZZ_CHECK(std::memchr(fields[i], '\t', len) == nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cvn_dora_tally tally{};
    FUZZ_CHECK(cvn_dora_tally_buffer(data, size, &tally) == 0);
    FUZZ_CHECK(tally.approve + tally.deny + tally.abstain == tally.total);

    const reference_tally want = reference(data, size);
    FUZZ_CHECK(tally.total <= want.lines);
    FUZZ_CHECK(tally.total == want.total && tally.approve == want.approve &&
               tally.deny == want.deny && tally.abstain == want.abstain);

    // Byte by byte, as the command reads a file: the lines come out as the reference cuts them.
    cvn_dora_reader reader;
    FUZZ_CHECK(cvn_dora_reader_init(&reader) == 0);
    uint32_t lines = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (cvn_dora_reader_push(&reader, static_cast<char>(data[i])) != 1) continue;
        ++lines;
        FUZZ_CHECK(strnlen(reader.line, CVN_DORA_LINE_MAX + 1) <= CVN_DORA_LINE_MAX);
        check_fields(reader.line);
    }
    if (cvn_dora_reader_finish(&reader) == 1) {
        ++lines;
        check_fields(reader.line);
    }
    FUZZ_CHECK(cvn_dora_reader_finish(&reader) == 0);  // an input ends once
    FUZZ_CHECK(lines == want.lines);
    return 0;
}
