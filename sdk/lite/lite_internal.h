// Engine internals shared by the lite_*.cpp files. Not a public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ql {

constexpr uint32_t kCrcPoly = 0xEDB88320u;  // reflected IEEE polynomial

constexpr uint32_t crc32_update(uint32_t crc, std::span<const uint8_t> bytes) {
    uint32_t c = ~crc;
    for (uint8_t b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (kCrcPoly & (0u - (c & 1u)));
    }
    return ~c;
}

constexpr uint8_t kCrcCheck[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
static_assert(crc32_update(0, kCrcCheck) == 0xCBF43926u);

}  // namespace ql
