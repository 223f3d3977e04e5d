// dora-check: routes every vendor line of a tab-separated register through the DORA gate and
// prints one summary line. Lines are read byte by byte rather than with fgets so that NUL bytes
// inside a line cannot hide its newline and make the reader lose track of where lines end.
#include <cstdio>

#include "commands.h"
#include "cvn_gates.h"

int cmd_dora_check(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "Cannot open %s\n", path);
        return 2;
    }
    cvn_dora_reader reader;
    cvn_dora_reader_init(&reader);
    cvn_dora_tally tally{};
    for (int c = std::getc(f); c != EOF; c = std::getc(f)) {
        if (cvn_dora_reader_push(&reader, static_cast<char>(c)) == 1)
            cvn_dora_tally_line(reader.line, &tally);
    }
    // Counts from a register that could not be read to its end would understate it.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "Cannot read %s\n", path);
        return 2;
    }
    if (cvn_dora_reader_finish(&reader) == 1) cvn_dora_tally_line(reader.line, &tally);
    std::printf("DORA RT.02 Register Gate (%s): total=%u | APPROVE=%u | DENY=%u | ABSTAIN=%u\n",
                path, tally.total, tally.approve, tally.deny, tally.abstain);
    return tally.total == 0 ? 1 : 0;
}
