/*
 * Runs the seatrac32-demo command on generated, shipped and example files and checks its one
 * result line. nmea builds repeatable instrument text of an exact byte size. parse splits the
 * output with a regex into a Line, and expect_exact checks the line's numbers against each other
 * and requires exact=YES. TempFiles owns a per-test folder. The tests show how file size sets the
 * raw count, that only the first 4096 bytes are used, which inputs are refused, and that the
 * README quotes the example result.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <regex>

#include "tool_runner.h"

namespace {

// Files written for one test, removed at its end.
class TempFiles {
public:
    TempFiles() {
        char tmpl[] = "/tmp/tessel_seatrac_XXXXXX";
        // When the folder cannot be made, the files go directly into /tmp.
        dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
    }
    ~TempFiles() {
        // Only files recorded by write are removed; rmdir then succeeds only if the folder is
        // empty.
        for (const std::string &p : made_) std::remove(p.c_str());
        rmdir(dir_.c_str());
    }
    std::string write(const std::string &name, const std::string &content) {
        const std::string path = dir_ + "/" + name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        // The path is recorded even if the open failed; remove on a missing file just returns an
        // error.
        made_.push_back(path);
        return path;
    }

    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
    std::vector<std::string> made_;
};

// Instrument sentences with drifting readings, cut or padded to the wanted size.
std::string nmea(std::size_t bytes, unsigned seed = 1) {
    // A fixed seed makes the text repeatable; other seeds give different content of the same
    // shape.
    std::mt19937 rng(seed);
    std::string s;
    // Readings are held in tenths or hundredths: depth 3840 prints as "384.0", temp 786 as "7.86"
    // and wind 2450 as "245.0". Each step moves them by -3..3, -1..1 and -10..10.
    int depth = 3840, temp = 786, wind = 2450;
    for (int t = 0; s.size() < bytes; ++t) {
        depth += static_cast<int>(rng() % 7) - 3;
        temp += static_cast<int>(rng() % 3) - 1;
        wind += static_cast<int>(rng() % 21) - 10;
        char line[128];
        // Three sentences per step. The digits after '*' come from t % 10, not from the sentence
        // content.
        std::snprintf(line, sizeof line, "$SDDPT,%d.%d,0.5,*4%d\n$YXMTW,%d.%02d,C*1%d\n$WIMWV,%d.%d,R,11.%d,N,A*2%d\n",
                      depth / 10, depth % 10, t % 10, temp / 100, temp % 100, t % 10, wind / 10,
                      wind % 10, t % 10, t % 10);
        s += line;
    }
    // Cuts the last sentence mid-line; a size of 0 gives an empty string.
    s.resize(bytes);
    return s;
}

struct Line {
    bool ok = false;
    std::string path;
    std::size_t raw = 0;
    int compressed = 0;
    std::string ratio;
    unsigned k = 0, repair = 0, frame = 0;
    std::string exact;
};

Line parse(const std::string &out) {
    static const std::regex re(
        R"(32-byte packetizer demo, no modem tested \((.*)\): raw=(\d+) B -> compressed=(\d+) B )"
        R"(\((\d+\.\d\d)x\) -> (\d+)\+(\d+) frames \(<=(\d+) B each\), 4 dropped -> exact=(YES|NO)\n)");
    std::smatch m;
    Line l;
    // regex_match must cover the whole output, trailing newline included; any other output leaves
    // ok false.
    if (!std::regex_match(out, m, re)) return l;
    l.ok = true;
    l.path = m[1];
    l.raw = std::stoul(m[2]);
    l.compressed = std::stoi(m[3]);
    l.ratio = m[4];
    l.k = static_cast<unsigned>(std::stoul(m[5]));
    l.repair = static_cast<unsigned>(std::stoul(m[6]));
    l.frame = static_cast<unsigned>(std::stoul(m[7]));
    l.exact = m[8];
    return l;
}

// Checks one successful run: the line's numbers agree with each other and the rebuild is exact.
void expect_exact(const ToolRun &r, const std::string &path) {
    EXPECT_EQ(r.status, 0) << path << "\n" << r.err;
    EXPECT_EQ(r.err, "") << path;
    const Line l = parse(r.out);
    ASSERT_TRUE(l.ok) << path << ": " << r.out;
    EXPECT_EQ(l.path, path);
    EXPECT_EQ(l.exact, "YES") << path;
    EXPECT_EQ(l.repair, 4u);
    ASSERT_GT(l.compressed, 0);
    const unsigned r_len = static_cast<unsigned>(l.compressed);
    // k is compressed / 19 rounded up: 300 bytes gives 318 / 19 = 16.
    EXPECT_EQ(l.k, (r_len + 18) / 19) << path;
    // Frame size is 13 plus the compressed bytes per frame rounded up: 300 / 16 becomes 19, giving
    // 32, the largest allowed.
    EXPECT_EQ(l.frame, 13 + (r_len + l.k - 1) / l.k) << path;
    EXPECT_LE(l.frame, 32u);
    char ratio[32];
    // Formatted with the same "%.2f" rounding, so the text must match exactly.
    std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(l.raw) / l.compressed);
    EXPECT_EQ(l.ratio, ratio) << path;
}

TEST(Seatrac32Demo, SplitsTheSampleByFileSize) {
    TempFiles tmp;
    struct Case {
        std::size_t size;
        std::size_t raw;
    };
    // The cases expect raw to be half the file rounded up, at most 600: 1198 gives 599, 1199 gives
    // 600, and 4096 or more gives 600.
    const Case cases[] = {{256, 128}, {1198, 599}, {1199, 600}, {4096, 600}, {9000, 600}};
    for (const Case &c : cases) {
        const std::string path = tmp.write("s" + std::to_string(c.size) + ".txt", nmea(c.size));
        const ToolRun r = run_tool({"seatrac32-demo", path});
        expect_exact(r, path);
        EXPECT_EQ(parse(r.out).raw, c.raw) << c.size;
    }
}

TEST(Seatrac32Demo, OnlyTheFirst4096BytesCount) {
    TempFiles tmp;
    const std::string head = nmea(4096);
    const std::string a = tmp.write("a.txt", head + nmea(3000, 2));
    const std::string b = tmp.write("b.txt", head + std::string(50000, '\xFF'));
    const ToolRun ra = run_tool({"seatrac32-demo", a});
    const ToolRun rb = run_tool({"seatrac32-demo", b});
    expect_exact(ra, a);
    // Both outputs are compared from "):" on, because the paths before it differ; the tails must
    // match although the data after 4096 bytes differs.
    const std::string tail_a = ra.out.substr(ra.out.find("):"));
    const std::string tail_b = rb.out.substr(rb.out.find("):"));
    EXPECT_EQ(tail_a, tail_b);
}

TEST(Seatrac32Demo, RefusesShortAndMissingFiles) {
    TempFiles tmp;
    // Any size below 256 is refused with status 2 and the same message.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{255}}) {
        const std::string path = tmp.write("short" + std::to_string(size), nmea(size));
        const ToolRun r = run_tool({"seatrac32-demo", path});
        EXPECT_EQ(r.status, 2) << size;
        EXPECT_EQ(r.err, "Need >= 256 B sample file\n") << size;
        EXPECT_EQ(r.out, "") << size;
    }
    const ToolRun r = run_tool({"seatrac32-demo", "/nonexistent/dir/log.txt"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot open /nonexistent/dir/log.txt\n");
    EXPECT_EQ(r.out, "");
    // A folder opens but cannot be read: that is not a short sample.
    const std::string folder = tmp.dir();
    const ToolRun d = run_tool({"seatrac32-demo", folder});
    EXPECT_EQ(d.status, 2);
    EXPECT_EQ(d.err, "Cannot read " + folder + "\n");
    EXPECT_EQ(d.out, "");
}

// Awkward inputs still go through exactly: binary, no line ends, one huge line, long lines, a
// file of 10 MB.
TEST(Seatrac32Demo, AwkwardFilesRebuildExactly) {
    TempFiles tmp;
    std::mt19937 rng(3);
    std::string binary(4096, '\0');
    // 4096 random bytes, NULs included.
    for (char &c : binary) c = static_cast<char>(rng());
    std::string no_breaks = nmea(4096);
    std::replace(no_breaks.begin(), no_breaks.end(), '\n', ';');
    std::string long_lines;
    while (long_lines.size() < 4096) long_lines += std::string(300 + rng() % 200, 'a' + static_cast<char>(rng() % 26)) + "\n";
    const std::string block = nmea(4096, 4);
    std::string big;
    while (big.size() < (10u << 20)) big += block;
    const std::pair<const char *, std::string> files[] = {
        {"binary.bin", binary},
        {"no_breaks.txt", no_breaks},
        {"one_line.txt", std::string(4096, 'x')},
        {"long_lines.txt", long_lines},
        {"zeros.bin", std::string(3000, '\0')},
        {"big.txt", big},
    };
    for (const auto &[name, content] : files) {
        const std::string path = tmp.write(name, content);
        expect_exact(run_tool({"seatrac32-demo", path}), path);
    }
}

std::vector<std::string> files_in(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st {};
            // stat follows links, so a link to a regular file is listed too. Paths are full and
            // sorted, and an unreadable folder gives an empty list.
            if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Seatrac32Demo, SharedTelemetryRebuildsExactly) {
    const std::string dir = std::string(TESSEL_SHARED_DIR) + "/data/telemetry";
    const std::vector<std::string> files = files_in(dir);
    // The test is skipped when the shared data folder is absent or holds no regular files.
    if (files.empty()) GTEST_SKIP() << "no telemetry at " << dir;
    for (const std::string &path : files) expect_exact(run_tool({"seatrac32-demo", path}), path);
}

// The example log is the first thing a newcomer runs; the README quotes its result line.
TEST(Seatrac32Demo, ExampleLogMatchesReadme) {
    const std::string path = std::string(TESSEL_SOURCE_DIR) + "/examples/survey_nmea.log";
    const ToolRun r = run_tool({"seatrac32-demo", path});
    expect_exact(r, path);
    std::string quoted = r.out;
    // The absolute path is replaced by the relative one, so the line matches the text quoted in
    // the README.
    quoted.replace(quoted.find(path), path.size(), "examples/survey_nmea.log");
    const std::string readme = slurp(std::string(TESSEL_SOURCE_DIR) + "/README.md");
    EXPECT_NE(readme.find(quoted), std::string::npos) << "README should show:\n" << quoted;
}

}  // namespace
