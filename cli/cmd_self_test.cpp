// --self-test: the gates' self-test (selftest/), its result lines on standard output. The first
// failure ends the run with that test's status and no message.
#include <cstdio>

#include "commands.h"
#include "tessel_self_test.h"

int cmd_self_test() {
    const tessel_self_test::Io io{[](void *, const char *line) { std::fputs(line, stdout); },
                                  nullptr, nullptr};
    return tessel_self_test::run(io);
}
