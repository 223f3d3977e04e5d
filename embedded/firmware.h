// Shared helpers of the firmware: console output without printf, and the stack watermark.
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

// Prints "[STACK] name bytes", the line scripts/footprint.sh reads.
void report_stack(const char *name, uint32_t bytes);
// Prints "[SIZE] name bytes".
void report_size(const char *name, uint64_t bytes);

// True when the deepest painted word is still intact: no call ran out of stack.
bool stack_intact();

}  // namespace fw
