// The four gate checks of the tool's self-test, on the device: the shared self-test (selftest/)
// with its lines going through semihosting instead of stdio. The packetizer's encode and decode
// and the scrub run under the stack watermark and report their peak stack as well.
#include "firmware.h"
#include "tessel_self_test.h"

namespace {

void print(void *, const char *line) { fw::put(line); }

int32_t measured(void *, const char *name, int32_t (*call)(void *), void *arg) {
    int32_t result = 0;
    fw::report_stack(name, fw::stack_used(call, arg, &result));
    return result;
}

}  // namespace

int32_t gate_checks() {
    const tessel_self_test::Io io{print, measured, nullptr};
    return tessel_self_test::run(io);
}
