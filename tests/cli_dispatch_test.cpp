#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

std::string usage_for(const std::string &prog) {
    return "Corvane Tessel CLI\n"
           "  " + prog + " --self-test\n"
           "  " + prog + " dora-check <gleif_tsv>\n"
           "  " + prog + " seatrac32-demo <marine_ascii_txt>\n"
           "  " + prog + " gdpr-scrub <in.pgm> <out.pgm> <x0> <y0> <x1> <y1>\n";
}

struct UsageCase {
    std::vector<std::string> args;
};

TEST(Dispatch, ShowsUsageWithStatusZero) {
    const UsageCase cases[] = {
        {{}},
        {{"dora-check"}},
        {{"seatrac32-demo"}},
        {{"gdpr-scrub", "a", "b", "1", "2", "3"}},  // five of six arguments
        {{"Dora-Check", "x"}},
        {{"--SELF-TEST"}},
        {{"unknown", "x", "y"}},
        {{""}},
    };
    for (const UsageCase &c : cases) {
        const ToolRun r = run_tool(c.args, "./some/dir/tessel_cli");
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 0) << shown;
        EXPECT_EQ(r.out, usage_for("./some/dir/tessel_cli")) << shown;
        EXPECT_EQ(r.err, "") << shown;
    }
}

TEST(Dispatch, UsesProgramNameExactlyAsGiven) {
    const ToolRun r = run_tool({}, "weird name %s");
    EXPECT_EQ(r.out, usage_for("weird name %s"));
}

TEST(Dispatch, ExtraArgumentsAreIgnored) {
    // dora-check with a missing file fails the same way with or without an extra argument.
    const ToolRun a = run_tool({"dora-check", "/nonexistent/register.tsv"});
    const ToolRun b = run_tool({"dora-check", "/nonexistent/register.tsv", "extra"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.out, "");
}

}  // namespace

#include "commands.h"

namespace {

TEST(Dispatch, MissingProgramNameFallsBackToToolName) {
    char *null_argv[] = {nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_dispatch(0, null_argv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_for("tessel_cli"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(cmd_dispatch(1, null_argv), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), usage_for("tessel_cli"));
    // An empty name, as some kernels pass for an empty argument list, counts as missing.
    const ToolRun r = run_tool({}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_for("tessel_cli"));
}

}  // namespace
