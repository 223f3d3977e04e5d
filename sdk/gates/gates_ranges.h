// gates_ranges.h: the gates' test for outputs that would land on an input. Internal to the
// gates; not a public header.
#pragma once

#include <cstdint>

namespace cvn {

// True when the byte ranges [a, a + a_len) and [b, b + b_len) share a byte; empty or null
// ranges share nothing. Compared as addresses, without forming a pointer past either range.
inline bool ranges_overlap(const void *a, uint64_t a_len, const void *b, uint64_t b_len) {
    if (a == nullptr || b == nullptr || a_len == 0 || b_len == 0) return false;
    const auto x = reinterpret_cast<std::uintptr_t>(a);
    const auto y = reinterpret_cast<std::uintptr_t>(b);
    return x <= y ? y - x < a_len : x - y < b_len;
}

}  // namespace cvn
