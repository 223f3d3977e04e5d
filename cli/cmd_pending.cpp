// Commands whose gates are still being built answer "not available" with status 2.
#include <cstdio>

#include "commands.h"

namespace {
int not_available(const char *name) {
    std::fprintf(stderr, "%s: not available in this build\n", name);
    return 2;
}
}  // namespace

int cmd_self_test() { return not_available("--self-test"); }
int cmd_seatrac32_demo(const char *) { return not_available("seatrac32-demo"); }
