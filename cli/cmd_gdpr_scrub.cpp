// gdpr-scrub: reads a P5 grey map, pixelates one rectangle through the GDPR gate (which wipes
// the raw frame), writes the scrubbed image and prints the start of the scene receipt.
// The result line claims that personal data was masked, so it is printed only when the
// rectangle covers part of the image and the scrubbed image reached the output in full.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "cli_settings.h"
#include "commands.h"
#include "cvn_gates.h"
#include "pgm.h"

namespace {

// A coordinate is a whole decimal integer from -1 to 65535: leading white space, an optional
// sign, digits, nothing after. -1 stands for 65535, "to the far edge".
bool parse_coord(const char *text, int32_t &value) {
    const char *p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    if (*p < '0' || *p > '9') return false;
    int32_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + (*p - '0');
        if (magnitude > 65535) return false;
    }
    if (*p != '\0') return false;
    value = negative ? -magnitude : magnitude;
    return value >= -1;
}

// Clipped to the image as the gate clips it: is any pixel left?
bool covers_pixels(const cvn_roi &roi, uint32_t width, uint32_t height) {
    auto clip = [](uint32_t v, uint32_t limit) { return v < limit ? v : limit; };
    return clip(roi.x0, width) < clip(roi.x1, width) && clip(roi.y0, height) < clip(roi.y1, height);
}

// Raw pixels left behind on a failure path; the stores must survive the free that follows.
void wipe(uint8_t *p, std::size_t n) {
    volatile uint8_t *v = p;
    for (std::size_t i = 0; i < n; ++i) v[i] = 0;
}

// The input's bytes after the current position, when it is a regular file; -1 when unknown.
int64_t bytes_left(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long pos = std::ftell(f);
    if (pos < 0) return -1;
    const int64_t left = static_cast<int64_t>(st.st_size) - pos;
    return left < 0 ? 0 : left;
}

// Opens the output for writing. created tells whether this call made the file, the only case
// in which a failed write may remove it: the path may name a device or a file someone else owns.
std::FILE *open_output(const char *path, bool &created) {
    created = false;
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        std::FILE *f = fdopen(fd, "wb");
        if (f != nullptr) {
            created = true;
            return f;
        }
        close(fd);
        unlink(path);
        return nullptr;
    }
    return std::fopen(path, "wb");
}

struct image_buffers {
    uint8_t *raw = nullptr;
    uint8_t *scrubbed = nullptr;
    std::size_t size = 0;
    ~image_buffers() {
        if (raw != nullptr) wipe(raw, size);
        std::free(raw);
        std::free(scrubbed);
    }
};

}  // namespace

int cmd_gdpr_scrub(const char *in_path, const char *out_path, const char *x0_text,
                   const char *y0_text, const char *x1_text, const char *y1_text) {
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (!parse_coord(x0_text, x0) || !parse_coord(y0_text, y0) || !parse_coord(x1_text, x1) ||
        !parse_coord(y1_text, y1)) {
        std::fprintf(stderr, "Invalid ROI: %s %s %s %s\n", x0_text, y0_text, x1_text, y1_text);
        return 2;
    }
    const cvn_roi roi = {static_cast<uint16_t>(x0), static_cast<uint16_t>(y0),
                         static_cast<uint16_t>(x1), static_cast<uint16_t>(y1)};

    std::FILE *in = std::fopen(in_path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "Cannot open %s\n", in_path);
        return 2;
    }
    // Unbuffered, so that no copy of raw pixels stays behind in the stream's own buffer.
    std::setvbuf(in, nullptr, _IONBF, 0);
    pgm_header_reader reader;
    pgm_step step = pgm_step::more;
    while (step == pgm_step::more) step = reader.push(std::getc(in));
    if (step != pgm_step::done) {
        std::fclose(in);
        std::fprintf(stderr, "Invalid P5 PGM: %s\n", in_path);
        return 2;
    }
    const pgm_header hdr = reader.header();
    if (!covers_pixels(roi, hdr.width, hdr.height)) {
        std::fclose(in);
        std::fprintf(stderr, "Invalid ROI: %s %s %s %s\n", x0_text, y0_text, x1_text, y1_text);
        return 2;
    }

    // A file too short for the samples it announces is refused before anything is allocated.
    const uint64_t count = uint64_t{hdr.width} * hdr.height;
    const int64_t left = bytes_left(in);
    if (!hdr.separator || count > SIZE_MAX || (left >= 0 && static_cast<uint64_t>(left) < count)) {
        std::fclose(in);
        return 3;
    }
    image_buffers img;
    img.size = static_cast<std::size_t>(count);
    img.raw = static_cast<uint8_t *>(std::malloc(img.size));
    img.scrubbed = static_cast<uint8_t *>(std::malloc(img.size));
    const bool got = img.raw != nullptr && img.scrubbed != nullptr &&
                     std::fread(img.raw, 1, img.size, in) == img.size;
    std::fclose(in);
    if (!got) return 3;

    uint8_t receipt[32] = {};
    if (cvn_gdpr_scrub_and_seal_u8(cli_settings::scrub_seal_key, img.raw, img.scrubbed,
                                   hdr.width, hdr.height, &roi, 1, receipt) != 0)
        return 4;

    bool created = false;
    std::FILE *out = open_output(out_path, created);
    if (out == nullptr) return 5;
    const bool written = pgm_write(out, hdr.width, hdr.height, img.scrubbed);
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        if (created) unlink(out_path);
        return 5;
    }

    std::printf("GDPR Scrub (%dx%d -> %s): ROI=[%d,%d..%d,%d] wiped, BLAKE2b Scene Receipt = ",
                static_cast<int>(hdr.width), static_cast<int>(hdr.height), out_path, x0, y0, x1,
                y1);
    for (int i = 0; i < 16; ++i) std::printf("%02x", receipt[i]);
    std::printf("...\n");
    return 0;
}
