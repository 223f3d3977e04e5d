/*
 * Tests the P5 header reader directly on byte buffers, then runs the gdpr-scrub command as a child
 * process on files in a fresh temporary folder for each test. The GdprScrub fixture makes that
 * folder in SetUp, writes inputs into it and removes every entry in TearDown. Each command test
 * checks the exit status, standard output, standard error and the bytes left at the output path.
 * Expected pixels and the receipt are computed with the same library call and build key the tool
 * uses. Separate tests cover refused headers and coordinates, status 5 on output failures,
 * symbolic links at the output, the kept maximum grey value and peak memory on a short pipe.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli_settings.h"
#include "cvn_gates.h"
#include "pgm.h"
#include "tool_runner.h"

namespace {

// ---- The header reader on buffers ----

struct HeaderCase {
    std::string_view text;
    bool accepted;
    uint32_t width, height;
    // Offset the reader must leave in `at`, the first sample byte: for "P5\n4 4\n255\nDATA" the
    // header text is 10 bytes and one separator follows, giving 11.
    std::size_t samples_at;
    // Whether a byte followed the maximum value; in the one case where it is false, samples_at
    // equals the text's length.
    bool separator;
};

TEST(PgmHeader, AcceptsOnlyEightBitP5) {
    using namespace std::string_view_literals;
    // Accepted: any mix of space, tab, CR, LF, FF and VT between tokens, a leading '+', and a
    // width up to 2147483647 (2147483648 fails). Refused: comments, other magics, a NUL after
    // "P5", maximum values outside 1..255, zero or negative sizes, and truncated text.
    const HeaderCase cases[] = {
        {"P5\n4 4\n255\nDATA"sv, true, 4, 4, 11, true},
        {"P5 640 480 255 "sv, true, 640, 480, 15, true},
        {"\n\t P5\r\n+3\f\v2\n1\n"sv, true, 3, 2, 15, true},
        {"P5 4 4 255\r\n"sv, true, 4, 4, 11, true},         // only the CR is the separator
        {"P5 4 4 255X"sv, true, 4, 4, 11, true},            // any byte separates
        {"P5 4 4 255"sv, true, 4, 4, 10, false},            // header complete, samples absent
        {"P5 2147483647 1 255\n"sv, true, 2147483647u, 1, 20, true},
        {"P5 4+4 255\n"sv, true, 4, 4, 11, true},           // as "%d %d" reads it
        {"P5\n# comment\n4 4\n255\n"sv, false, 0, 0, 0, false},
        {"P2\n4 4\n255\n"sv, false, 0, 0, 0, false},
        {"P5x 4 4 255\n"sv, false, 0, 0, 0, false},
        {"P54 4 255\n"sv, false, 0, 0, 0, false},
        {"P5\0 4 4 255\n"sv, false, 0, 0, 0, false},
        {"P5 4 4 65535\n"sv, false, 0, 0, 0, false},        // two-byte samples are not read
        {"P5 4 4 256\n"sv, false, 0, 0, 0, false},
        {"P5 4 4 0\n"sv, false, 0, 0, 0, false},
        {"P5 0 4 255\n"sv, false, 0, 0, 0, false},
        {"P5 4 0 255\n"sv, false, 0, 0, 0, false},
        {"P5 -4 4 255\n"sv, false, 0, 0, 0, false},
        {"P5 2147483648 1 255\n"sv, false, 0, 0, 0, false},
        {"P5 99999999999999999999999 1 255\n"sv, false, 0, 0, 0, false},
        {"P5 4 - 255\n"sv, false, 0, 0, 0, false},
        {"P5 4 4"sv, false, 0, 0, 0, false},
        {"P5"sv, false, 0, 0, 0, false},
        {""sv, false, 0, 0, 0, false},
    };
    for (const HeaderCase &c : cases) {
        pgm_header h;
        std::size_t at = 0;
        const bool ok =
            pgm_read_header(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), h, at);
        // ASSERT stops at the first wrong case; PrintToString shows escapes such as the embedded
        // NUL instead of raw bytes.
        ASSERT_EQ(ok, c.accepted) << testing::PrintToString(std::string(c.text));
        // Outputs of a refused header are not checked, so their zero fields in the table are
        // placeholders.
        if (!ok) continue;
        EXPECT_EQ(h.width, c.width) << c.text;
        EXPECT_EQ(h.height, c.height) << c.text;
        EXPECT_EQ(at, c.samples_at) << c.text;
        EXPECT_EQ(h.separator, c.separator) << c.text;
    }
}

// ---- The command on files ----

std::vector<uint8_t> pattern_64() {
    // Sample i is 37 * i modulo 256; for example i = 7 gives 259 % 256 = 3. Because 37 is odd, any
    // 256 consecutive samples take all 256 values.
    std::vector<uint8_t> px(64 * 64);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>((37 * i) % 256);
    return px;
}

// Joins header text and raw samples; std::string keeps NUL and high bytes as they are.
std::string pgm(std::string_view header, const std::vector<uint8_t> &samples) {
    return std::string(header) + std::string(samples.begin(), samples.end());
}

// Lower-case hex, high nibble first: byte 0x3a becomes "3a".
std::string hex(const uint8_t *p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// stat follows symbolic links and succeeds for any file type, devices included.
bool exists(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class GdprScrub : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tessel_gdpr_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl then holds the created folder's name.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        // Only direct entries are unlinked (a symbolic link is removed, not its target); rmdir
        // succeeds only if nothing else remains.
        for (const std::string &name : entries()) unlink(path(name.c_str()).c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const char *name) const { return dir_ + "/" + name; }
    // The names in the test's folder, sorted: shows any temporary file left behind.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        if (DIR *d = opendir(dir_.c_str())) {
            while (const dirent *e = readdir(d)) {
                const std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        // readdir order is unspecified, so sorting makes the list comparable with a fixed vector.
        std::sort(names.begin(), names.end());
        return names;
    }
    // "wb" truncates an existing file. On failure the EXPECT records the error and the path is
    // still returned, so the test keeps running.
    std::string write(const char *name, std::string_view bytes) {
        const std::string p = path(name);
        std::FILE *f = std::fopen(p.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return p;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return p;
    }
    // Coordinates are passed as text so that tests can give malformed, signed or oversized values.
    ToolRun scrub(const std::string &in, const std::string &out, const char *x0, const char *y0,
                  const char *x1, const char *y1) {
        return run_tool({"gdpr-scrub", in, out, x0, y0, x1, y1});
    }
    std::string dir_;
};

// The tile values come from the gate's known answer for this frame: tiles over columns 16-31
// hold 129, those over 32-47 hold 125, in both tile rows.
TEST_F(GdprScrub, PixelatesTheRectangleAndSealsWithTheBuildKey) {
    const std::vector<uint8_t> px = pattern_64();
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", px));
    const std::string out = path("out.pgm");
    const ToolRun r = scrub(in, out, "16", "16", "48", "48");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The call gets its own copy, so px stays the untouched reference for the pixel loop below.
    std::vector<uint8_t> raw = px;
    std::vector<uint8_t> expected(px.size());
    // The receipt is 32 bytes, but only its first 16 appear in the output, as hex followed by
    // "...".
    uint8_t receipt[32] = {};
    // Ends are exclusive, as the loop below checks: x and y in 16..47 are inside.
    const cvn_roi roi = {16, 16, 48, 48};
    ASSERT_EQ(cvn_gdpr_scrub_and_seal_u8(cli_settings::scrub_seal_key, raw.data(), expected.data(),
                                         64, 64, &roi, 1, receipt),
              0);
    // Standard output is exactly one line, with the size, output path, rectangle and receipt
    // prefix.
    EXPECT_EQ(r.out, "GDPR Scrub (64x64 -> " + out +
                         "): ROI=[16,16..48,48] wiped, BLAKE2b Scene Receipt = " + hex(receipt, 16) +
                         "...\n");
    // The key itself never appears.
    EXPECT_EQ(r.out.find(hex(cli_settings::scrub_seal_key, 8)), std::string::npos);

    const std::string written = slurp(out);
    // The written header is always "P5\n64 64\n255\n", 3 + 6 + 4 = 13 bytes, hence the offset 13
    // below.
    ASSERT_EQ(written, pgm("P5\n64 64\n255\n", expected));
    for (std::size_t y = 0; y < 64; ++y) {
        for (std::size_t x = 0; x < 64; ++x) {
            const uint8_t got = static_cast<uint8_t>(written[13 + y * 64 + x]);
            const bool inside = x >= 16 && x < 48 && y >= 16 && y < 48;
            // Outside pixels keep their value; inside ones take the tile value for their column
            // half.
            const uint8_t want = !inside ? px[y * 64 + x] : (x < 32 ? 129 : 125);
            ASSERT_EQ(got, want) << "x=" << x << " y=" << y;
        }
    }
}

bool have(const char *program) {
    // `command -v` exits 0 only if the shell finds the program. The name is not quoted, so only
    // fixed names are passed.
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Collects the command's whole standard output. status keeps the caller's value if popen fails,
// and otherwise holds the wait status from pclose, so 0 means exit 0.
std::string run_shell(const std::string &command, int &status) {
    std::string text;
    std::FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    status = pclose(p);
    return text;
}

// Reads the output back with a common image tool, when one is installed: netpbm must see the
// same size and the same 4096 pixel values as the file holds.
TEST_F(GdprScrub, OutputOpensInImageTools) {
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", pattern_64()));
    const std::string out = path("out.pgm");
    // -1 as the right edge reaches the last column, so rows 8..23 are pixelated across the full
    // width.
    ASSERT_EQ(scrub(in, out, "0", "8", "-1", "24").status, 0);
    int status = -1;
    if (have("pamfile")) {
        const std::string info = run_shell("pamfile " + out + " 2>&1", status);
        EXPECT_EQ(status, 0) << info;
        // pamfile's description of an 8-bit raw grey map of this size.
        EXPECT_NE(info.find("PGM raw, 64 by 64  maxval 255"), std::string::npos) << info;
        if (!have("pamtopnm")) return;
        // -plain rewrites the image as ASCII P2, so the samples can be read back with >> and
        // compared one by one.
        const std::string plain = run_shell("pamtopnm -plain " + out, status);
        ASSERT_EQ(status, 0);
        std::istringstream values(plain);
        std::string magic;
        int w = 0, h = 0, maxval = 0;
        values >> magic >> w >> h >> maxval;
        ASSERT_EQ(magic, "P2");
        ASSERT_EQ(w, 64);
        ASSERT_EQ(h, 64);
        ASSERT_EQ(maxval, 255);
        const std::string file = slurp(out);
        // 13 header bytes plus 64 * 64 = 4096 samples.
        ASSERT_EQ(file.size(), 13u + 4096u);
        for (std::size_t i = 0; i < 4096; ++i) {
            int v = -1;
            values >> v;
            ASSERT_EQ(v, static_cast<uint8_t>(file[13 + i])) << "pixel " << i;
        }
        return;
    }
    // ImageMagick's fallback check covers only the format and size, not the pixel values.
    if (have("identify")) {
        const std::string info = run_shell("identify " + out + " 2>&1", status);
        EXPECT_EQ(status, 0) << info;
        EXPECT_NE(info.find("PGM 64x64"), std::string::npos) << info;
        return;
    }
    GTEST_SKIP() << "neither netpbm nor ImageMagick is installed";
}

TEST_F(GdprScrub, RefusesUnacceptableImages) {
    struct Case {
        const char *what;
        std::string file;
        int status;
        bool invalid_message;  // "Invalid P5 PGM"; otherwise nothing on standard error
    };
    const std::vector<uint8_t> px16(16, 200);
    // Status 2 with the message means the header is refused, including sizes beyond 65535, which a
    // rectangle field cannot reach. Status 3 with no message means a valid header whose samples
    // run out, as in "no separator" and 65535 x 65535 with 16 bytes.
    const Case cases[] = {
        {"comment line", pgm("P5\n# made by hand\n4 4\n255\n", px16), 2, true},
        {"plain grey map", "P2\n4 4\n255\n" + std::string(16, '9'), 2, true},
        {"token run together", pgm("P5x\n4 4\n255\n", px16), 2, true},
        {"two-byte samples", pgm("P5\n4 4\n65535\n", std::vector<uint8_t>(32, 7)), 2, true},
        {"maximum 0", pgm("P5\n4 4\n0\n", px16), 2, true},
        {"width 0", pgm("P5\n0 4\n255\n", px16), 2, true},
        {"negative height", pgm("P5\n4 -4\n255\n", px16), 2, true},
        {"truncated header", "P5\n4 4", 2, true},
        {"empty file", "", 2, true},
        {"short samples", pgm("P5\n4 4\n255\n", std::vector<uint8_t>(15, 1)), 3, false},
        {"no separator", "P5\n4 4\n255", 3, false},
        {"largest size, short file", pgm("P5\n65535 65535\n255\n", px16), 3, false},
        // Wider or taller than a 16-bit rectangle field reaches.
        {"70000 wide", pgm("P5\n70000 1\n255\n", std::vector<uint8_t>(70000, 9)), 2, true},
        {"65536 high", pgm("P5\n1 65536\n255\n", std::vector<uint8_t>(65536, 9)), 2, true},
        {"huge size, short file", pgm("P5\n2000000000 2000000000\n255\n", px16), 2, true},
    };
    for (const Case &c : cases) {
        // The same input name is rewritten for each case; "wb" truncates the previous content.
        const std::string in = write("in.pgm", c.file);
        const std::string out = path("out.pgm");
        // 0,0..2,2 is a valid rectangle on a 4 x 4 image, so only the file content decides the
        // outcome.
        const ToolRun r = scrub(in, out, "0", "0", "2", "2");
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.invalid_message ? "Invalid P5 PGM: " + in + "\n" : "") << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        // No case creates the output file, not even an empty one.
        EXPECT_FALSE(exists(out)) << c.what;
    }
    // A missing input also gives status 2, but with "Cannot open" instead of the PGM message.
    const ToolRun missing = scrub(path("absent.pgm"), path("out.pgm"), "0", "0", "2", "2");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "Cannot open " + path("absent.pgm") + "\n");
}

TEST_F(GdprScrub, CarriageReturnSeparatorShiftsSamples) {
    // Only the CR is skipped: the LF becomes the first sample and the last sample is never read.
    std::vector<uint8_t> px(16);
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(100 + i);
    // As the header table shows, only the CR after 255 is the separator, so the reader's samples
    // start at the LF.
    const std::string in = write("in.pgm", pgm("P5 4 4 255\r\n", px));
    const std::string out = path("out.pgm");
    // A one-pixel rectangle pixelates to its own value, so every sample is unchanged.
    ASSERT_EQ(scrub(in, out, "3", "3", "4", "4").status, 0);
    // Expected samples: 10 (the LF), then 100..114; sample 115 lies past the 16 read. The output
    // header is rewritten in the canonical form.
    std::vector<uint8_t> shifted = {'\n'};
    shifted.insert(shifted.end(), px.begin(), px.end() - 1);
    EXPECT_EQ(slurp(out), pgm("P5\n4 4\n255\n", shifted));
}

TEST_F(GdprScrub, CoordinatesAreWholeNumbersFromMinusOne) {
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", pattern_64()));
    const std::string out = path("out.pgm");
    struct Case {
        const char *c[4];
        const char *shown;  // the ROI as printed; null when refused
    };
    // Accepted: a leading space, '+', leading zeros read as decimal ("010" is 10), "-0" as 0, and
    // ends up to 65535 even beyond the image. Refused: non-numbers, trailing junk or space,
    // fractions, 65536, -2, overflow, empty or reversed spans, starts outside the image, and -1 as
    // a start.
    const Case cases[] = {
        {{"0", "0", "-1", "-1"}, "[0,0..-1,-1]"},   // -1 reaches the far edge
        {{" 7", "+8", "9", "010"}, "[7,8..9,10]"},
        {{"60", "60", "65535", "65535"}, "[60,60..65535,65535]"},
        {{"-0", "0", "1", "1"}, "[0,0..1,1]"},
        {{"abc", "0", "8", "8"}, nullptr},
        {{"", "0", "8", "8"}, nullptr},
        {{"0", "12x", "8", "8"}, nullptr},
        {{"0", "0", "1.5", "8"}, nullptr},
        {{"0", "0", "8", "8 "}, nullptr},
        {{"0", "0", "65536", "8"}, nullptr},
        {{"-2", "0", "8", "8"}, nullptr},
        {{"0", "0", "99999999999999999999", "8"}, nullptr},
        {{"10", "10", "10", "20"}, nullptr},      // no width
        {{"20", "10", "10", "20"}, nullptr},      // reversed
        {{"64", "0", "80", "10"}, nullptr},       // right of the image
        {{"0", "70", "10", "90"}, nullptr},       // below the image
        {{"-1", "-1", "-1", "-1"}, nullptr},      // starts at the far edge
    };
    for (const Case &c : cases) {
        // The error message echoes the four arguments exactly as given, joined by single spaces,
        // so the expected text is built the same way.
        const std::string shown = std::string(c.c[0]) + " " + c.c[1] + " " + c.c[2] + " " + c.c[3];
        const ToolRun r = scrub(in, out, c.c[0], c.c[1], c.c[2], c.c[3]);
        if (c.shown != nullptr) {
            EXPECT_EQ(r.status, 0) << shown;
            EXPECT_NE(r.out.find(std::string("ROI=") + c.shown + " wiped"), std::string::npos)
                << shown << " -> " << r.out;
        } else {
            EXPECT_EQ(r.status, 2) << shown;
            EXPECT_EQ(r.err, "Invalid ROI: " + shown + "\n");
            EXPECT_EQ(r.out, "") << shown;
            EXPECT_FALSE(exists(out)) << shown;
        }
        // Removing the output between cases lets exists(out) show that each refused case wrote
        // nothing.
        unlink(out.c_str());
    }
}

TEST_F(GdprScrub, SamePathInAndOut) {
    const std::vector<uint8_t> px = pattern_64();
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", px));
    // The input is also the output, so the whole image must be read before the path is replaced.
    ASSERT_EQ(scrub(in, in, "16", "16", "48", "48").status, 0);
    const std::string after = slurp(in);
    ASSERT_EQ(after.size(), 13u + px.size());
    // Offset 13 + 16 * 64 + 16 is pixel (16,16), the first pixel of the 129 tile in the first
    // test.
    EXPECT_EQ(static_cast<uint8_t>(after[13 + 16 * 64 + 16]), 129);
    EXPECT_EQ(static_cast<uint8_t>(after[13]), px[0]);
}

TEST_F(GdprScrub, OutputFailuresGiveStatusFiveWithoutReceipt) {
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", pattern_64()));
    // The output's folder does not exist, so the file cannot be created; status 5 is given with
    // both streams empty.
    const ToolRun folder = scrub(in, dir_ + "/missing/out.pgm", "0", "0", "8", "8");
    EXPECT_EQ(folder.status, 5);
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(folder.err, "");
    if (exists("/dev/full")) {
        // The device accepts the open but not the bytes; it is of course not removed.
        const ToolRun full = scrub(in, "/dev/full", "0", "0", "8", "8");
        EXPECT_EQ(full.status, 5);
        EXPECT_EQ(full.out, "");
        // Checks that the tool's failure handling leaves the device node in place.
        EXPECT_TRUE(exists("/dev/full"));
    }
}

// A file size limit makes the write fail part way: whatever was at the output path stays as it
// was, and no temporary file is left beside it.
TEST_F(GdprScrub, FailedWriteKeepsTheOldFileAndLeavesNothingBehind) {
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", pattern_64()));
    const std::string fresh = path("out.pgm");
    const std::string existing = write("other.pgm", "keep");
    // The old limits are kept so that both the soft and hard values can be restored after the two
    // runs.
    rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1000;  // under the 4109 bytes of the image, above what the tool prints
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);  // inherited: writes fail with EFBIG
    // Applied to the test process so the tool's child process starts with it.
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const ToolRun a = scrub(in, fresh, "0", "0", "8", "8");
    const ToolRun b = scrub(in, existing, "0", "0", "8", "8");
    // Restored straight after the runs so that the checks and TearDown write without the limit.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(a.status, 5);
    EXPECT_EQ(a.out, "");
    EXPECT_EQ(b.status, 5);
    EXPECT_EQ(b.out, "");
    // The existing file keeps its four bytes, so the failed write never reached it.
    EXPECT_EQ(slurp(existing), "keep");
    // Neither a partial out.pgm nor a temporary file is present.
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.pgm", "other.pgm"}));
}

// A symbolic link at the output path is replaced by the image; its target is not written.
TEST_F(GdprScrub, SymbolicLinkAtTheOutputIsReplacedNotFollowed) {
    const std::vector<uint8_t> px = pattern_64();
    const std::string in = write("in.pgm", pgm("P5\n64 64\n255\n", px));
    const std::string target = write("other.pgm", "keep");
    const std::string link = path("out.pgm");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // Start 70 is outside the 64-pixel image, so the tool refuses before touching the link.
    ASSERT_EQ(scrub(in, link, "70", "70", "-1", "-1").status, 2);  // refused: nothing written
    ASSERT_EQ(scrub(in, link, "0", "0", "1", "1").status, 0);
    EXPECT_EQ(slurp(target), "keep");
    struct stat st {};
    // lstat examines the link path itself; a regular file there means the link was replaced, not
    // followed.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(link), pgm("P5\n64 64\n255\n", px));  // a 1 x 1 tile keeps its pixel
    // Exactly three entries: the replacement left no temporary file beside out.pgm.
    EXPECT_EQ(entries(), (std::vector<std::string>{"in.pgm", "other.pgm", "out.pgm"}));
}

// The written image declares the input's maximum grey value, so it keeps its brightness.
TEST_F(GdprScrub, OutputKeepsTheMaximumGreyValue) {
    std::vector<uint8_t> px(16);
    // Samples are 0, 6, ..., 90; with maximum 1 most of them exceed it, and they are still passed
    // through unchanged.
    for (std::size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 6);
    for (const char *maxval : {"1", "90", "255"}) {
        const std::string header = std::string("P5\n4 4\n") + maxval + "\n";
        const std::string in = write("in.pgm", pgm(header, px));
        const std::string out = path("out.pgm");
        // 0,0..2,1 covers pixels 0 and 1 of the first row only.
        ASSERT_EQ(scrub(in, out, "0", "0", "2", "1").status, 0) << maxval;
        std::vector<uint8_t> want = px;
        // (0 + 6) / 2 = 3 for both covered pixels; every other sample keeps its value.
        want[0] = want[1] = static_cast<uint8_t>((px[0] + px[1]) / 2);
        EXPECT_EQ(slurp(out), pgm(header, want)) << maxval;
    }
}

// The widest image a rectangle field reaches across: -1 covers it to its last column.
TEST_F(GdprScrub, WidestImageIsCoveredToItsEdge) {
    std::vector<uint8_t> px(65535, 8);
    // 14 * 8 + 38 = 150, and 150 / 15 = 10.
    px.back() = 38;  // the last tile, columns 65520..65534, averages to 10
    const std::string in = write("in.pgm", pgm("P5\n65535 1\n255\n", px));
    const std::string out = path("out.pgm");
    // Start 65520 with -1 ends covers the last 15 columns of the single row.
    ASSERT_EQ(scrub(in, out, "65520", "0", "-1", "-1").status, 0);
    const std::string written = slurp(out);
    ASSERT_EQ(written.size(), slurp(in).size());
    EXPECT_EQ(written.substr(written.size() - 15), std::string(15, static_cast<char>(10)));
    // Column 65519, just left of the rectangle, keeps its 8.
    EXPECT_EQ(static_cast<uint8_t>(written[written.size() - 16]), 8);
}

// A pipe whose header promises 1.6 GB but which delivers 1 KB: status 3, and the tool touches
// no more memory than the data that arrived needs (the whole buffer would be 1.6 GB).
TEST_F(GdprScrub, ShortPipeCostsOnlyWhatArrived) {
    const std::string fifo = path("in.pgm");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Flushes stdio buffers before fork, so the child cannot write the parent's pending output a
    // second time.
    std::fflush(nullptr);
    const pid_t writer = fork();
    if (writer == 0) {
        // Opening a FIFO for writing blocks until the tool opens it for reading.
        std::FILE *f = std::fopen(fifo.c_str(), "wb");
        if (f == nullptr) _exit(1);
        // 40000 * 40000 is 1.6e9 samples declared, while only 1024 follow.
        std::fputs("P5\n40000 40000\n255\n", f);
        const std::string samples(1024, 'x');
        std::fwrite(samples.data(), 1, samples.size(), f);
        // _exit skips the parent's exit handlers and test framework teardown in the child. Closing
        // the FIFO gives the tool end of file.
        _exit(std::fclose(f) == 0 ? 0 : 1);
    }
    ASSERT_GT(writer, 0);
    const ToolRun r = scrub(fifo, path("out.pgm"), "0", "0", "8", "8");
    int ws = 0;
    // Reaps the writer so that no zombie is left.
    waitpid(writer, &ws, 0);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(exists(path("out.pgm")));
    // The limit is 800 MiB in KiB, half of the 1.6 GB a buffer for the declared size would need.
    EXPECT_LT(r.max_rss_kb, 800L * 1024) << "peak resident memory in KiB";
}

}  // namespace
