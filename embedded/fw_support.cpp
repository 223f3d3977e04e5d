// Console output, the stack watermark and the instruction counter of the firmware images.
#include "firmware.h"

#include "semihost.h"

extern "C" uint32_t _sstack;  // lowest word of the stack region (sections.ld)

namespace fw {
namespace {

constexpr uint32_t kPaint = 0xC0DEF00Du;

// Out of line, so the value is the caller's stack pointer after its prologue.
__attribute__((noinline)) uintptr_t current_sp() {
    uintptr_t sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}

// SysTick registers, the same on every Cortex-M core.
volatile uint32_t *const kSysTickCtrl = reinterpret_cast<volatile uint32_t *>(0xE000E010u);
volatile uint32_t *const kSysTickLoad = reinterpret_cast<volatile uint32_t *>(0xE000E014u);
volatile uint32_t *const kSysTickValue = reinterpret_cast<volatile uint32_t *>(0xE000E018u);
constexpr uint32_t kTickMask = 0xFFFFFFu;

void put_u64(uint64_t value) {
    char digits[21];
    int i = 20;
    digits[i] = '\0';
    do {
        // Long division by 10 with shifts and subtractions: the harness links no division helper.
        uint64_t q = 0;
        uint64_t r = value;
        for (int bit = 60; bit >= 0; --bit) {
            if ((r >> bit) >= 10u) {
                r -= uint64_t{10} << bit;
                q |= uint64_t{1} << bit;
            }
        }
        digits[--i] = static_cast<char>('0' + r);
        value = q;
    } while (value != 0u);
    put(&digits[i]);
}

}  // namespace

void put(const char *text) { semihost_write(text); }

void put_u32(uint32_t value) { put_u64(value); }

__attribute__((noinline)) uint32_t stack_used(int32_t (*fn)(void *), void *ctx, int32_t *result) {
    const Measured m = measure(fn, ctx);
    *result = m.result;
    return m.stack;
}

__attribute__((noinline)) Measured measure(int32_t (*fn)(void *), void *ctx) {
    // Everything below this frame (less a margin for the painting loop itself) is free.
    const uintptr_t top = current_sp() - 64u;
    volatile uint32_t *const bottom = &_sstack;
    for (volatile uint32_t *w = bottom; reinterpret_cast<uintptr_t>(w) < top; ++w) *w = kPaint;
    Measured m{};
    const uint32_t t0 = ticks_now();
    m.result = fn(ctx);
    m.ticks = ticks_between(t0, ticks_now());
    volatile uint32_t *w = bottom;
    while (reinterpret_cast<uintptr_t>(w) < top && *w == kPaint) ++w;
    m.stack = static_cast<uint32_t>(top + 64u - reinterpret_cast<uintptr_t>(w));
    return m;
}

bool stack_intact() { return *static_cast<volatile uint32_t *>(&_sstack) == kPaint; }

void start_ticks() {
    *kSysTickCtrl = 0;
    *kSysTickLoad = kTickMask;
    *kSysTickValue = 0;
    *kSysTickCtrl = 5u;  // enable, processor clock, no interrupt
}

// SysTick counts down; turned around here so that later readings are larger.
uint32_t ticks_now() { return kTickMask - (*kSysTickValue & kTickMask); }

uint32_t ticks_between(uint32_t from, uint32_t to) { return (to - from) & kTickMask; }

__attribute__((noinline)) void calibrate_ticks(uint32_t instructions) {
    uint32_t n = instructions / 2u;
    const uint32_t t0 = ticks_now();
    // Two instructions per turn: subtract, setting the flags, and branch back. GCC writes ARMv6-M
    // code in the divided assembler syntax, where the 16-bit SUB is the flag-setting one.
#if defined(__ARM_ARCH_6M__)
    __asm__ volatile("1: sub %0, #1\n   bne 1b\n" : "+l"(n) : : "cc");
#else
    __asm__ volatile("1: subs %0, %0, #1\n   bne 1b\n" : "+l"(n) : : "cc");
#endif
    const uint32_t t1 = ticks_now();
    put("[TICKS] calibration ");
    put_u32(instructions);
    put(" ");
    put_u32(ticks_between(t0, t1));
    put("\n");
}

void report_stack(const char *name, uint32_t bytes) {
    put("[STACK] ");
    put(name);
    put(" ");
    put_u32(bytes);
    put("\n");
}

void report_size(const char *name, uint64_t bytes) {
    put("[SIZE] ");
    put(name);
    put(" ");
    put_u64(bytes);
    put("\n");
}

void report_ticks(const char *name, uint64_t ticks, uint64_t bytes) {
    put("[TICKS] ");
    put(name);
    put(" ");
    put_u64(ticks);
    put(" ");
    put_u64(bytes);
    put("\n");
}

}  // namespace fw
