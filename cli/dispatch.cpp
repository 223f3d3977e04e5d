// The tool's entry: reads the command line with CLI11 and runs one command, returning its status.
// --help (or -h, after a command too) prints the usage on standard output with status 0. A usage
// error (no command, an unknown command or option, a missing or surplus argument) prints why and
// the usage on standard error with status 2. Arguments beyond those a command uses are ignored,
// and "--self-test" as the first argument runs the self-test whatever follows it.
#include <cstdio>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0"
#endif

namespace {

constexpr int kUsageError = 2;

void usage(std::FILE *to, const std::string &prog) {
    std::fprintf(to, "Corvane Tessel CLI\n");
    std::fprintf(to, "  %s --self-test\n", prog.c_str());
    std::fprintf(to, "  %s dora-check <gleif_tsv>\n", prog.c_str());
    std::fprintf(to, "  %s seatrac32-demo <marine_ascii_txt>\n", prog.c_str());
    std::fprintf(to, "  %s gdpr-scrub <in.pgm> <out.pgm> <x0> <y0> <x1> <y1>\n", prog.c_str());
}

int usage_error(const std::string &prog, const std::string &why) {
    std::fprintf(stderr, "%s: %s\n", prog.c_str(), why.c_str());
    usage(stderr, prog);
    return kUsageError;
}

// A command and the names of its arguments, as the usage shows them.
struct Command {
    const char *name;
    std::vector<const char *> operands;
    CLI::App *app = nullptr;
    std::vector<std::string> given;
};

}  // namespace

int cmd_dispatch(int argc, char **argv) {
    // A process started with no argument vector, or with an empty name, still gets a usable name.
    const std::string prog = (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0')
                                 ? argv[0]
                                 : "tessel_cli";
    if (argc >= 2 && argv != nullptr && argv[1] != nullptr && std::string(argv[1]) == "--self-test")
        return cmd_self_test();
    CLI::App app;
    app.set_help_flag("-h,--help");
    // Unknown options and commands are left over rather than thrown, so that the message names them.
    app.allow_extras();
    bool self_test = false;
    bool version = false;
    app.add_flag("--self-test", self_test);
    app.add_flag("--version", version);
    Command commands[] = {
        {"dora-check", {"gleif_tsv"}, nullptr, {}},
        {"seatrac32-demo", {"marine_ascii_txt"}, nullptr, {}},
        {"gdpr-scrub", {"in.pgm", "out.pgm", "x0", "y0", "x1", "y1"}, nullptr, {}},
    };
    for (Command &c : commands) {
        c.app = app.add_subcommand(c.name);
        c.app->add_option("operands", c.given);
    }
    app.require_subcommand(0, 1);
    // CLI11 takes the arguments last first.
    std::vector<std::string> raw;
    for (int i = argc - 1; i >= 1 && argv != nullptr; --i) raw.emplace_back(argv[i] != nullptr ? argv[i] : "");
    try {
        app.parse(raw);
    } catch (const CLI::CallForHelp &) {
        usage(stdout, prog);
        return 0;
    } catch (const CLI::ParseError &e) {
        return usage_error(prog, e.what());
    }
    const Command *chosen = nullptr;
    for (const Command &c : commands)
        if (c.app->parsed()) chosen = &c;
    for (const std::string &extra : app.remaining(true)) {
        if (extra == "--") continue;
        if (extra.size() > 1 && extra[0] == '-') return usage_error(prog, "unknown option '" + extra + "'");
        if (chosen == nullptr) return usage_error(prog, "unknown command '" + extra + "'");
    }
    if (version) {
        if (self_test || chosen != nullptr) return usage_error(prog, "--version takes no command");
        std::printf("tessel_cli %s\n", TESSEL_VERSION);
        return 0;
    }
    if (self_test) {
        if (chosen != nullptr) return usage_error(prog, "--self-test takes no command");
        return cmd_self_test();
    }
    if (chosen == nullptr) return usage_error(prog, "no command given");
    const std::vector<std::string> &a = chosen->given;
    if (a.size() < chosen->operands.size())
        return usage_error(prog, std::string(chosen->name) + ": missing <" + chosen->operands[a.size()] + ">");
    if (chosen == &commands[0]) return cmd_dora_check(a[0].c_str());
    if (chosen == &commands[1]) return cmd_seatrac32_demo(a[0].c_str());
    return cmd_gdpr_scrub(a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(), a[4].c_str(), a[5].c_str());
}
