// Output and exit through Arm semihosting: the debugger or emulator does the I/O, so the firmware
// needs no UART driver and no C library printing.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes a NUL-terminated text to the host's console. */
void semihost_write(const char *text);
/* Ends the program; the emulator exits with status (0 = success). Does not return. */
__attribute__((noreturn)) void semihost_exit(int32_t status);

#ifdef __cplusplus
}
#endif
