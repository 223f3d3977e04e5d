/* Arm semihosting calls: on M-profile cores a BKPT 0xAB with the operation in r0 and its argument
 * in r1 traps to the debugger or emulator. Without one attached the BKPT faults, so the firmware
 * only runs under a host that provides semihosting (qemu-system-arm -semihosting). */
#include "semihost.h"

enum {
    kSysWrite0 = 0x04,       /* write a NUL-terminated text */
    kSysExitExtended = 0x20, /* exit with a reason and a status */
    kAppExit = 0x20026,      /* ADP_Stopped_ApplicationExit */
};

static int32_t semihost_call(int32_t op, const void *arg) {
    register int32_t r0 __asm__("r0") = op;
    register const void *r1 __asm__("r1") = arg;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

void semihost_write(const char *text) { (void)semihost_call(kSysWrite0, text); }

void semihost_exit(int32_t status) {
    const uint32_t block[2] = {kAppExit, (uint32_t)status};
    (void)semihost_call(kSysExitExtended, block);
    for (;;) {
    }
}
