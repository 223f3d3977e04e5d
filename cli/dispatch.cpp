// The tool's entry: picks one command from the first argument and returns its status.
// Unknown commands and missing arguments are not errors: they show the usage text.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

int usage(const char *prog) {
    std::printf("Corvane Tessel CLI\n");
    std::printf("  %s --self-test\n", prog);
    std::printf("  %s dora-check <gleif_tsv>\n", prog);
    std::printf("  %s seatrac32-demo <marine_ascii_txt>\n", prog);
    std::printf("  %s gdpr-scrub <in.pgm> <out.pgm> <x0> <y0> <x1> <y1>\n", prog);
    return 0;
}

bool is(const char *arg, const char *name) { return std::strcmp(arg, name) == 0; }

}  // namespace

int cmd_dispatch(int argc, char **argv) {
    // A process started with no argument vector, or with an empty name, still gets a usable name.
    const char *prog = (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0')
                           ? argv[0]
                           : "tessel_cli";
    if (argc < 2 || argv == nullptr || argv[1] == nullptr) return usage(prog);
    if (is(argv[1], "--self-test")) return cmd_self_test();
    if (argc == 2) return usage(prog);
    if (is(argv[1], "dora-check")) return cmd_dora_check(argv[2]);
    if (is(argv[1], "seatrac32-demo")) return cmd_seatrac32_demo(argv[2]);
    if (argc >= 8 && is(argv[1], "gdpr-scrub"))
        return cmd_gdpr_scrub(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
    return usage(prog);
}
