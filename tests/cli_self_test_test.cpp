/*
 * Runs the tool with --self-test and checks the whole run: exit status 0, empty stderr, exactly
 * five newline-terminated lines, four fixed [PASS] lines and a closing summary. The README must
 * quote the same run verbatim. The first line is matched with a regex rather than compared
 * exactly, because its compressed size can vary. Its frame count is then checked against that
 * size. A second test checks that extra arguments after --self-test leave the status and stdout
 * unchanged.
 */
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

// Splits on '\n' with getline, so a trailing newline adds no empty last element: "a\nb\n" gives
// two lines.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(SelfTest, PrintsFiveLinesAndPasses) {
    const ToolRun r = run_tool({"--self-test"});
    // Streaming r.out into the failure message shows which self-test line failed.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    // Checked on its own because lines_of drops the final newline and could not show whether it
    // was missing.
    EXPECT_EQ(r.out.back(), '\n');
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 5u) << r.out;

    // The packetizer line carries the compressed size a and the k source frames it made:
    // k must be ceil(a / 19), since every frame holds at most 19 bytes of the stream.
    const std::regex first(
        R"(\[PASS\] 1/4 32-byte packetizer \(no modem tested\): 148 B -> (\d+) B \((\d+)\+3 frames <=32B\), 2 lost \+ 1 forged refused, exact recovery\.)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, first)) << lines[0];
    const int a = std::stoi(m[1].str());
    const int k = std::stoi(m[2].str());
    EXPECT_GE(a, 1);
    // Integer ceiling of a / 19: a = 40 gives (40 + 18) / 19 = 3 frames, while a = 38 gives
    // exactly 2.
    EXPECT_EQ(k, (a + 18) / 19);

    EXPECT_EQ(lines[1],
              "[PASS] 2/4 FuelEU meter check (synthetic, tolerance 5 %): ramp flags=0x00, steady "
              "flags=0x00, 18% low flags=0x02, gap edit caught.");
    EXPECT_EQ(lines[2],
              "[PASS] 3/4 DORA RT.02 Gate: ISSUED->APPROVE, LAPSED->DENY, bad ISO-17442 "
              "MOD97-10->ABSTAIN.");
    EXPECT_EQ(lines[3],
              "[PASS] 4/4 Edge GDPR Vault: PII ROI scrubbed, raw RAM wiped (0 B left), 1-LSB scene "
              "edit caught.");
    EXPECT_EQ(lines[4], "ALL TESSEL SELF-TESTS PASSED.");
    // The README shows this run as it is.
    EXPECT_NE(slurp(TESSEL_SOURCE_DIR "/README.md").find("$ ./tessel --self-test\n" + r.out),
              std::string::npos);
}

TEST(SelfTest, ExtraArgumentsChangeNothing) {
    const ToolRun plain = run_tool({"--self-test"});
    // Only the status and stdout of the two runs are compared, not stderr.
    const ToolRun extra = run_tool({"--self-test", "dora-check", "x"});
    EXPECT_EQ(extra.status, plain.status);
    EXPECT_EQ(extra.out, plain.out);
}

}  // namespace
