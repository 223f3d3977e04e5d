// gdpr-scrub: reads a P5 grey map, pixelates one rectangle through the GDPR gate (which wipes
// the raw frame), writes the scrubbed image and prints the start of the scene receipt.
// The result line claims that personal data was masked, so it is printed only when the
// rectangle covers part of the image and the scrubbed image reached the output in full.
// The output is written to a temporary file beside it and renamed over it once complete, so
// a failed write leaves whatever was at the output path as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli_settings.h"
#include "commands.h"
#include "cvn_gates.h"
#include "pgm.h"
#include "qx_sos.h"

namespace {

// The rectangle's fields are 16-bit: a wider or taller image could not be covered to its edge.
constexpr uint32_t kMaxSide = 65535;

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

// The input's bytes after the current position, when it is a regular file; -1 when unknown.
int64_t bytes_left(std::FILE *f) {
    struct stat st {};
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    const long pos = std::ftell(f);
    if (pos < 0) return -1;
    const int64_t left = static_cast<int64_t>(st.st_size) - pos;
    return left < 0 ? 0 : left;
}

// Writes the image to fd and closes it; false on any error, the final flush and sync included.
bool write_and_close(int fd, const pgm_header &hdr, const uint8_t *samples, bool sync) {
    std::FILE *f = fdopen(fd, "wb");
    if (f == nullptr) {
        close(fd);
        return false;
    }
    const bool written = pgm_write(f, hdr.width, hdr.height, hdr.maxval, samples) &&
                         (!sync || fsync(fileno(f)) == 0);
    return std::fclose(f) == 0 && written;
}

// Replaces whatever is at path (nothing, a file, a symbolic link: never followed) with the
// image, by way of a temporary file in the same folder. A replaced file keeps its permission
// bits; a new one gets those the umask leaves of 0666. On failure nothing at path has changed
// and the temporary file is gone. A device or pipe at path is written in place: renaming over
// it would remove the node rather than write to it.
bool write_output(const char *path, const pgm_header &hdr, const uint8_t *samples) {
    struct stat st {};
    const bool present = lstat(path, &st) == 0;
    if (present && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))) {
        const int fd = open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        return fd >= 0 && write_and_close(fd, hdr, samples, false);
    }
    mode_t mode = 0;
    if (present && S_ISREG(st.st_mode)) {
        mode = st.st_mode & 0777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    const std::string target = path;
    const std::size_t slash = target.rfind('/');
    std::string temp = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    temp += ".gdpr-scrub.XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fchmod(fd, mode) == 0 && write_and_close(fd, hdr, samples, true) &&
                    rename(temp.c_str(), path) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// raw holds raw pixels only in its first `filled` bytes: only those are wiped on release, so a
// short read from a pipe costs no more than it delivered.
struct image_buffers {
    uint8_t *raw = nullptr;
    uint8_t *scrubbed = nullptr;
    std::size_t size = 0;
    std::size_t filled = 0;
    ~image_buffers() {
        qx_sos_wipe(raw, filled);  // kept although the free follows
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
    if (hdr.width > kMaxSide || hdr.height > kMaxSide) {
        std::fclose(in);
        std::fprintf(stderr, "Invalid P5 PGM: %s\n", in_path);
        return 2;
    }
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
    if (img.raw != nullptr && img.scrubbed != nullptr) img.filled = std::fread(img.raw, 1, img.size, in);
    std::fclose(in);
    if (img.filled != img.size) return 3;

    uint8_t receipt[32] = {};
    if (cvn_gdpr_scrub_and_seal_u8(cli_settings::scrub_seal_key, img.raw, img.scrubbed,
                                   hdr.width, hdr.height, &roi, 1, receipt) != 0)
        return 4;

    if (!write_output(out_path, hdr, img.scrubbed)) return 5;

    std::printf("GDPR Scrub (%dx%d -> %s): ROI=[%d,%d..%d,%d] wiped, BLAKE2b Scene Receipt = ",
                static_cast<int>(hdr.width), static_cast<int>(hdr.height), out_path, x0, y0, x1,
                y1);
    for (int i = 0; i < 16; ++i) std::printf("%02x", receipt[i]);
    std::printf("...\n");
    return 0;
}
