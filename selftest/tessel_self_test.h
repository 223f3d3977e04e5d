// The self-test of the four application gates, in one place for every program that runs it:
// the tool's --self-test and the device firmware. It proves on fixed built-in data the property
// each gate exists for: the packetizer rebuilds a batch after losing two frames and refuses a
// forged one, the meter gate tells a sound meter from one reading 18 % low and chains gap records
// so that an edit shows, the vendor gate gives its three verdicts, and the scene gate pixelates,
// wipes and catches a one-bit change. It prints nothing itself: each result line goes to the
// caller's print callback. No heap; its working buffers are module-static (about 10 KiB, as a
// device keeps them), so one run at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessel_self_test {

// Two 148-byte batches of CTD sentences: A primes, B is sent.
inline constexpr char kSampleA[] =
    "$SDCTD,0010.0,11.42,35.120,1492.4*5A\n$SDCTD,0020.0,11.38,35.122,1492.1*5B\n"
    "$SDCTD,0030.0,11.31,35.125,1491.8*5C\n$SDCTD,0040.0,11.20,35.128,1491.4*5D\n";
inline constexpr char kSampleB[] =
    "$SDCTD,0050.0,11.15,35.130,1491.1*5E\n$SDCTD,0060.0,11.08,35.132,1490.9*5F\n"
    "$SDCTD,0070.0,11.01,35.135,1490.6*50\n$SDCTD,0080.0,10.94,35.137,1490.3*51\n";
inline constexpr std::size_t kSampleLen = 148;
static_assert(sizeof kSampleA - 1 == kSampleLen && sizeof kSampleB - 1 == kSampleLen);

inline const uint8_t *bytes(const char *s) { return reinterpret_cast<const uint8_t *>(s); }

// How the self-test reaches its caller.
struct Io {
    // Receives each result line, newline included. Required.
    void (*print)(void *ctx, const char *line);
    // Runs call(arg) and returns its result: the packetizer's encode and decode and the scrub go
    // through it under the gate function's name, so that a device can measure their stack.
    // Null calls them directly.
    int32_t (*run)(void *ctx, const char *name, int32_t (*call)(void *arg), void *arg);
    void *ctx;
};

// Runs the four tests in order. Returns 0 after printing the four "[PASS]" lines and
// "ALL TESSEL SELF-TESTS PASSED."; else the status of the first failing test, with the lines of
// the tests that passed before it printed: 2 the packetizer made no frame, 3 the batch did not
// come back exactly or not exactly one forged frame was refused, 4 a meter verdict or the gap
// chain, 5 a vendor verdict, 6 the scrub failed, 7 its receipt was refused, 8 an altered pixel
// went unnoticed, 9 the raw frame was not wiped.
int run(const Io &io);

}  // namespace tessel_self_test
