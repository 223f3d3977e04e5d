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

TEST(Dispatch, HelpAndVersionExitZeroOnStandardOutput) {
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"dora-check", "--help"}, {"gdpr-scrub", "-h"}}) {
        const ToolRun r = run_tool(args, "./some/dir/tessel_cli");
        EXPECT_EQ(r.status, 0) << args[0];
        EXPECT_EQ(r.out, usage_for("./some/dir/tessel_cli")) << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
    const ToolRun v = run_tool({"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_TRUE(v.out.starts_with("tessel_cli ")) << v.out;
}

// Every usage error exits 2 and says why on standard error, followed by the usage; nothing runs.
TEST(Dispatch, UsageErrorsExitTwoNamingTheFault) {
    const struct {
        std::vector<std::string> args;
        const char *says;
    } cases[] = {
        {{}, "no command given"},
        {{"dora-check"}, "dora-check: missing <gleif_tsv>"},
        {{"seatrac32-demo"}, "seatrac32-demo: missing <marine_ascii_txt>"},
        {{"gdpr-scrub", "a", "b", "1", "2", "3"}, "gdpr-scrub: missing <y1>"},  // five of six arguments
        {{"Dora-Check", "x"}, "unknown command 'Dora-Check'"},
        {{"unknown", "x", "y"}, "unknown command 'unknown'"},
        {{""}, "unknown command ''"},
        {{"--SELF-TEST"}, "unknown option '--SELF-TEST'"},
        {{"--bogus", "dora-check", "x"}, "unknown option '--bogus'"},
        {{"dora-check", "--bogus", "x"}, "unknown option '--bogus'"},
        {{"dora-check", "--self-test"}, "unknown option '--self-test'"},
    };
    for (const auto &c : cases) {
        const ToolRun r = run_tool(c.args, "./some/dir/tessel_cli");
        std::string shown;
        for (const std::string &a : c.args) shown += "[" + a + "]";
        EXPECT_EQ(r.status, 2) << shown;
        EXPECT_EQ(r.out, "") << shown;
        EXPECT_EQ(r.err, std::string("./some/dir/tessel_cli: ") + c.says + "\n" + usage_for("./some/dir/tessel_cli"))
            << shown;
    }
}

TEST(Dispatch, UsesProgramNameExactlyAsGiven) {
    const ToolRun r = run_tool({"--help"}, "weird name %s");
    EXPECT_EQ(r.out, usage_for("weird name %s"));
}

TEST(Dispatch, ExtraArgumentsAreIgnored) {
    // dora-check with a missing file fails the same way with or without an extra argument.
    const ToolRun a = run_tool({"dora-check", "/nonexistent/register.tsv"});
    const ToolRun b = run_tool({"dora-check", "/nonexistent/register.tsv", "extra"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.err, "Cannot open /nonexistent/register.tsv\n");
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.err, b.err);
    EXPECT_EQ(a.out, "");
    const ToolRun c = run_tool({"gdpr-scrub", "/nonexistent/in.pgm", "/tmp/out.pgm", "0", "0", "1", "1", "more"});
    EXPECT_EQ(c.status, 2);
    EXPECT_EQ(c.err, "Cannot open /nonexistent/in.pgm\n");
}

TEST(Dispatch, OperandsAfterDoubleDashAndNegativeCoordinatesAreArguments) {
    // "--" ends the options: "--help" after it is the register's name, which does not exist.
    const ToolRun a = run_tool({"dora-check", "--", "--help"});
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.err, "Cannot open --help\n");
    // -1 ("to the far edge") is a coordinate, not an option: the run gets as far as the input.
    const ToolRun b = run_tool({"gdpr-scrub", "/nonexistent/in.pgm", "/tmp/out.pgm", "0", "0", "-1", "-1"});
    EXPECT_EQ(b.status, 2);
    EXPECT_EQ(b.err, "Cannot open /nonexistent/in.pgm\n");
}

}  // namespace

#include "commands.h"

namespace {

TEST(Dispatch, MissingProgramNameFallsBackToToolName) {
    char *null_argv[] = {nullptr};
    for (int argc : {0, 1}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cmd_dispatch(argc, null_argv), 2);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "tessel_cli: no command given\n" + usage_for("tessel_cli"));
    }
    // An empty name, as some kernels pass for an empty argument list, counts as missing.
    const ToolRun r = run_tool({"--help"}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usage_for("tessel_cli"));
}

}  // namespace
