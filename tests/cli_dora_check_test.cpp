/*
 * Exercises the DORA register gate, where each tab-separated line with three fields becomes one
 * approve, deny or abstain in a cvn_dora_tally. The table tests feed crafted text to
 * cvn_dora_tally_buffer and pin how line ends, blanks, NULs, over-long columns and lines beyond
 * CVN_DORA_LINE_MAX are counted. The DoraCheck fixture writes files into a fresh temporary
 * directory, runs the dora-check command through run_tool, and compares its exact summary line and
 * exit status. The same text is also passed to the buffer function, so the command and the library
 * must agree. A final test ties the example register's output to the summary printed in the
 * README.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "cvn_gates.h"
#include "tool_runner.h"

namespace {

// Valid identifiers (ISO 7064 MOD 97-10 remainder 1) and one with a wrong check digit.
constexpr std::string_view kValid = "5493001KJTIIGC8Y1R12";
constexpr std::string_view kValid2 = "HWUPKR0MPOU8FGXBT394";
constexpr std::string_view kBadCheck = "5493001KJTIIGC8Y1R13";

// The three fields are joined by tabs with no line end, so each case chooses its own ending.
std::string line3(std::string_view lei, std::string_view entity, std::string_view reg) {
    return std::string(lei) + "\t" + std::string(entity) + "\t" + std::string(reg);
}

// The defaulted == compares all four counts. operator<< lets a mismatch print them.
struct Counts {
    uint32_t total, approve, deny, abstain;
    bool operator==(const Counts &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Counts &c) {
    return os << "total=" << c.total << " approve=" << c.approve << " deny=" << c.deny
              << " abstain=" << c.abstain;
}

// t starts zeroed. A non-zero status is reported, but the counts are still returned for
// comparison.
Counts tally(std::string_view text) {
    cvn_dora_tally t{};
    EXPECT_EQ(cvn_dora_tally_buffer(reinterpret_cast<const uint8_t *>(text.data()), text.size(), &t), 0);
    return {t.total, t.approve, t.deny, t.abstain};
}

// Control characters, NUL included, are made visible. Output stops just past 120 characters, so
// the multi-megabyte case stays readable.
std::string printable(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\0') out += "\\0";
        else out += c;
        if (out.size() > 120) return out + "...";
    }
    return out;
}

struct RegisterCase {
    const char *what;
    std::string text;
    Counts expected;
};

TEST(RegisterLines, CountsVerdictsPerLineShape) {
    const std::string ok = line3(kValid, "ACTIVE", "ISSUED");
    // Worked trace of the mixed register: the header abstains, ok approves, the LAPSED line
    // denies, the bad check digit abstains, the blank line is skipped, and the final ACTIVE/ISSUED
    // line approves. That gives 5 in total: 2 approve, 1 deny, 2 abstain.
    const RegisterCase cases[] = {
        {"fourth column", ok + "\tEU\n", {1, 1, 0, 0}},
        {"line end after third column", ok + "\n", {1, 1, 0, 0}},
        {"last line without newline", ok, {1, 1, 0, 0}},
        {"CRLF line end", ok + "\r\n", {1, 1, 0, 0}},
        {"only one line end is removed", ok + "\r\r\n", {1, 0, 1, 0}},
        {"lapsed registration", line3(kValid, "ACTIVE", "LAPSED") + "\n", {1, 0, 1, 0}},
        {"retired entity", line3(kValid, "RETIRED", "ISSUED") + "\n", {1, 0, 1, 0}},
        {"status compared case-sensitively", line3(kValid, "Active", "ISSUED") + "\n", {1, 0, 1, 0}},
        {"bad check digit", line3(kBadCheck, "ACTIVE", "ISSUED") + "\n", {1, 0, 0, 1}},
        {"lower-case identifier", line3("5493001kjtiigc8y1r12", "ACTIVE", "ISSUED") + "\n",
         {1, 0, 0, 1}},
        {"19-character identifier", line3(kValid.substr(0, 19), "ACTIVE", "ISSUED"), {1, 0, 0, 1}},
        {"header line", "LEI\tEntityStatus\tRegistrationStatus\n", {1, 0, 0, 1}},
        {"empty column passed over", std::string(kValid) + "\t\tACTIVE\tISSUED\t\n", {1, 1, 0, 0}},
        {"blanks before a field dropped", std::string(kValid) + "\t  ACTIVE\t ISSUED\n", {1, 1, 0, 0}},
        {"blank lines", "\n\r\n\n", {0, 0, 0, 0}},
        {"two columns", std::string(kValid) + "\tACTIVE\n", {0, 0, 0, 0}},
        {"leading tab", "\t" + ok + "\n", {0, 0, 0, 0}},
        // A 64-character first column: its 64th character becomes field 2.
        {"over-long column", std::string(63, 'Q') + std::string(kValid) + "\tACTIVE\tISSUED\n",
         {1, 0, 0, 1}},
        {"NUL ends the scanned text", ok + std::string("\0\tjunk", 6) + "\n" + ok + "\n",
         {2, 2, 0, 0}},
        {"NUL inside the first field", std::string(kValid) + std::string("\0", 1) + "\tACTIVE\tISSUED\n",
         {0, 0, 0, 0}},
        {"empty input", "", {0, 0, 0, 0}},
        {"mixed register",
         "LEI\tEntity\tRegistration\n" + ok + "\n" + line3(kValid2, "ACTIVE", "LAPSED") + "\r\n" +
             line3(kBadCheck, "ACTIVE", "ISSUED") + "\n\n" + line3(kValid2, "ACTIVE", "ISSUED"),
         {5, 2, 1, 2}},
    };
    // Each mismatch names the case and shows its escaped text.
    for (const RegisterCase &c : cases) EXPECT_EQ(tally(c.text), c.expected) << c.what << ": " << printable(c.text);
}

TEST(RegisterLines, LongLineIsOneVendorAtMost) {
    const std::string ok = line3(kValid, "ACTIVE", "ISSUED");
    // ok is 34 characters, so the padding adds 1023 - 34 - 1 = 988 x's, and the line is exactly
    // CVN_DORA_LINE_MAX long.
    const std::string padded_1023 = ok + "\t" + std::string(1023 - ok.size() - 1, 'x');
    ASSERT_EQ(padded_1023.size(), CVN_DORA_LINE_MAX);
    // In the 1024-character case, the extra z after the limit neither adds a vendor nor spoils the
    // next line. Three megabytes of tabs yield no fields, so only the following line counts.
    const RegisterCase cases[] = {
        // A vendor hidden after the first 1023 characters must not be counted on its own; the
        // 1023 characters in front of it split into three junk fields of 63.
        {"injected after 1023 characters", std::string(1023, 'x') + ok + "\n", {1, 0, 0, 1}},
        {"injected after 1023 characters, last line", std::string(1023, 'x') + ok, {1, 0, 0, 1}},
        {"vendor line with a long fourth column", ok + "\t" + std::string(5000, 'y') + "\n" + ok,
         {2, 2, 0, 0}},
        {"exactly 1023 characters", padded_1023 + "\n" + ok + "\n", {2, 2, 0, 0}},
        {"exactly 1023 characters and CRLF", padded_1023 + "\r\n" + ok + "\r\n", {2, 2, 0, 0}},
        {"1024 characters", padded_1023 + "z\n" + ok + "\n", {2, 2, 0, 0}},
        {"line of several megabytes", std::string(3u << 20, '\t') + "\n" + ok + "\n", {1, 1, 0, 0}},
    };
    for (const RegisterCase &c : cases) EXPECT_EQ(tally(c.text), c.expected) << c.what << ": " << printable(c.text);
}

TEST(RegisterLines, ScanKeepsFieldsWithinTheirBuffers) {
    // A 63-character field fills its buffer; the terminator stays in place.
    cvn_dora_fields f;
    // The over-long first column fills all three 63-character fields with A's. The B column is
    // never reached, and the count is still 3.
    const std::string line = std::string(200, 'A') + "\t" + std::string(200, 'B');
    EXPECT_EQ(cvn_dora_scan_line(line.c_str(), &f), 3);
    EXPECT_EQ(std::string(f.lei), std::string(63, 'A'));
    EXPECT_EQ(std::string(f.entity), std::string(63, 'A'));
    EXPECT_EQ(std::string(f.registration), std::string(63, 'A'));
    // An empty line yields no fields and still leaves lei as an empty string.
    EXPECT_EQ(cvn_dora_scan_line("", &f), 0);
    EXPECT_EQ(f.lei[0], '\0');
}

// ---- The command on files ----

class DoraCheck : public testing::Test {
protected:
    // Each test gets its own directory from mkdtemp. If creation fails, the ASSERT stops SetUp.
    void SetUp() override {
        char tmpl[] = "/tmp/tessel_dora_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // rmdir only removes an empty directory, so every file made must be recorded in made_ by
    // write.
    void TearDown() override {
        for (const std::string &p : made_) unlink(p.c_str());
        rmdir(dir_.c_str());
    }
    // Binary mode writes NULs and carriage returns unchanged. When the open fails, the path is
    // returned unrecorded.
    std::string write(const std::string &name, std::string_view bytes) {
        const std::string path = dir_ + "/" + name;
        std::FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f == nullptr) return path;
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        made_.push_back(path);
        return path;
    }
    std::string dir_;
    std::vector<std::string> made_;
};

// Builds the command's exact standard-output line for a path and its four counts.
std::string summary(const std::string &path, Counts c) {
    return "DORA RT.02 Register Gate (" + path + "): total=" + std::to_string(c.total) +
           " | APPROVE=" + std::to_string(c.approve) + " | DENY=" + std::to_string(c.deny) +
           " | ABSTAIN=" + std::to_string(c.abstain) + "\n";
}

TEST_F(DoraCheck, FileGivesTheSameCountsAsTheBuffer) {
    const std::string ok = line3(kValid, "ACTIVE", "ISSUED");
    // Traced: the header abstains, and the first ok approves. The line led by 1500 x's abstains,
    // since its junk fields shadow the vendor. ok followed by a NUL approves, because the NUL ends
    // the scanned text. The bad check digit abstains and INACTIVE denies, giving 6, 2, 1, 3.
    const std::string text = "LEI\tEntity\tRegistration\r\n" + ok + "\r\n" +
                             std::string(1500, 'x') + ok + "\n" + ok + std::string("\0\t\0", 3) +
                             "\n" + line3(kBadCheck, "ACTIVE", "ISSUED") + "\n" +
                             line3(kValid2, "INACTIVE", "ISSUED");
    const std::string path = write("mixed.tsv", text);
    const ToolRun r = run_tool({"dora-check", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary(path, {6, 2, 1, 3}));
    // The same bytes through cvn_dora_tally_buffer give the same counts as the command.
    EXPECT_EQ(tally(text), (Counts{6, 2, 1, 3}));
    EXPECT_EQ(r.err, "");
}

TEST_F(DoraCheck, NothingUsableGivesStatusOne) {
    // Empty input, blank lines only, or two columns all total zero. The summary is still printed,
    // but the exit status is 1.
    for (std::string_view text : {std::string_view(""), std::string_view("\n\n"),
                                  std::string_view("only\ttwo\n")}) {
        // Each pass rewrites the same file name with the next text.
        const std::string path = write("empty.tsv", text);
        const ToolRun r = run_tool({"dora-check", path});
        EXPECT_EQ(r.status, 1) << printable(text);
        EXPECT_EQ(r.out, summary(path, {0, 0, 0, 0})) << printable(text);
    }
}

TEST_F(DoraCheck, MissingFileIsReported) {
    const std::string path = dir_ + "/absent.tsv";
    const ToolRun r = run_tool({"dora-check", path});
    // A file that cannot be opened gives status 2, a message on standard error and no summary.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot open " + path + "\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(DoraCheck, ReadErrorIsReportedWithoutSummary) {
    // A directory opens as a stream on this platform but every read fails.
    const ToolRun r = run_tool({"dora-check", dir_});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "Cannot read " + dir_ + "\n");
    EXPECT_EQ(r.out, "");
}

TEST(DoraCheckExample, PrintsTheSummaryShownInTheReadme) {
    // TESSEL_SOURCE_DIR is pasted as a string literal in front of the relative path.
    const std::string path = TESSEL_SOURCE_DIR "/examples/vendor_register.tsv";
    const ToolRun r = run_tool({"dora-check", path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, summary(path, {9, 3, 3, 3}));
    // The README must carry the summary with the relative path, so the documented counts 9, 3, 3,
    // 3 match what the example produces.
    const std::string readme = slurp(TESSEL_SOURCE_DIR "/README.md");
    EXPECT_NE(readme.find(summary("examples/vendor_register.tsv", {9, 3, 3, 3})), std::string::npos);
}

}  // namespace
