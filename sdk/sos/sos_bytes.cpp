// sos_bytes.cpp: the wipe and the constant-time comparison the SDK's modules share. The wipe
// fills with memset and then tells the compiler the bytes may still be read, so the stores
// survive dead-store elimination even right before a free or a return; the comparison folds
// every byte difference into one value and decides once, so its time says nothing about where
// two tags first differ.
#include "qx_sos.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" void qx_sos_wipe(void *p, uint64_t n) {
    if (p == nullptr || n == 0) return;
    // A size beyond the address space cannot describe a real buffer; wipe what can exist.
    const std::size_t len = n > SIZE_MAX ? SIZE_MAX : static_cast<std::size_t>(n);
#if defined(__GNUC__)
    std::memset(p, 0, len);
    __asm__ __volatile__("" : : "r"(p) : "memory");
#else
    volatile uint8_t *v = static_cast<uint8_t *>(p);
    for (std::size_t i = 0; i < len; ++i) v[i] = 0;
#endif
}

extern "C" int32_t qx_sos_verify(const uint8_t *a, const uint8_t *b, uint64_t n) {
    if (n == 0) return 0;
    if (a == nullptr || b == nullptr) return -1;
    uint32_t diff = 0;
    for (uint64_t i = 0; i < n; ++i) diff |= static_cast<uint32_t>(a[i] ^ b[i]);
    // diff is 0..255: diff - 1 has bit 8 set only when diff was 0.
    return static_cast<int32_t>((1u & ((diff - 1u) >> 8)) - 1u);
}
