/* Reset and fault handling of the firmware: the vector table, copying .data and clearing .bss
 * before main, and turning any fault into a message and a failing exit, so that a crash under
 * the emulator ends the run instead of hanging it. Symbols come from mps2.ld. */
#include <stdint.h>

#include "semihost.h"

extern uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _estack;
extern void __libc_init_array(void);
int main(void);

__attribute__((noreturn)) void Reset_Handler(void) {
    const uint32_t *from = &_sidata;
    for (uint32_t *to = &_sdata; to < &_edata;) *to++ = *from++;
    for (uint32_t *to = &_sbss; to < &_ebss;) *to++ = 0;
    __libc_init_array(); /* static constructors: the SDK has none, the C library may */
    semihost_exit(main());
}

__attribute__((noreturn)) static void Fault_Handler(void) {
    semihost_write("FAULT: the firmware took a processor fault\n");
    semihost_exit(100);
}

typedef void (*handler)(void);
struct vector_table {
    uint32_t *initial_sp;
    handler entries[15];
};

__attribute__((section(".isr_vector"), used)) const struct vector_table vectors = {
    &_estack,
    {
        Reset_Handler,
        Fault_Handler, /* NMI */
        Fault_Handler, /* HardFault */
        Fault_Handler, /* MemManage */
        Fault_Handler, /* BusFault */
        Fault_Handler, /* UsageFault */
        0, 0, 0, 0,
        Fault_Handler, /* SVCall */
        Fault_Handler, /* DebugMonitor */
        0,
        Fault_Handler, /* PendSV */
        Fault_Handler, /* SysTick */
    },
};

/* newlib's __libc_init_array calls _init; there is nothing to do. */
void _init(void) {}

/* The C library's abort raises a signal, which a bare-metal image has no use for; libsodium calls
 * abort only on a misuse the SDK's adapter rules out at compile time. */
__attribute__((noreturn)) void abort(void) {
    semihost_write("FAULT: abort\n");
    semihost_exit(101);
}
