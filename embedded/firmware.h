// Shared helpers of the firmware images: console output without printf, the stack watermark and
// the instruction counter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fw {

void put(const char *text);
void put_u32(uint32_t value);

// Runs fn(ctx) and returns the most stack it used, in bytes, counted from the stack pointer at
// the call (so the call's own argument block is included). Paints the free stack with a pattern
// before the call and finds the deepest word that changed after it.
uint32_t stack_used(int32_t (*fn)(void *), void *ctx, int32_t *result);

// One measured call: its result, its peak stack as stack_used counts it, and the SysTick ticks
// it took (see ticks_now).
struct Measured {
    int32_t result;
    uint32_t stack;
    uint32_t ticks;
};
Measured measure(int32_t (*fn)(void *), void *ctx);

// SysTick, started on the processor clock, counting up modulo 2^24. Under qemu-system-arm with
// -icount shift=0 the virtual clock advances one nanosecond per executed instruction, so ticks
// are proportional to instructions; calibrate_ticks gives the ratio.
void start_ticks();
uint32_t ticks_now();
uint32_t ticks_between(uint32_t from, uint32_t to);
// Runs a loop of exactly `instructions` instructions (an even number) and prints
// "[TICKS] calibration <instructions> <ticks>".
void calibrate_ticks(uint32_t instructions);

// Prints "[STACK] name bytes", the line scripts/footprint.sh reads.
void report_stack(const char *name, uint32_t bytes);
// Prints "[SIZE] name bytes".
void report_size(const char *name, uint64_t bytes);
// Prints "[TICKS] name ticks bytes": a call's ticks summed over its runs and the plain bytes they
// handled.
void report_ticks(const char *name, uint64_t ticks, uint64_t bytes);

// True when the deepest painted word is still intact: no call ran out of stack.
bool stack_intact();

}  // namespace fw
