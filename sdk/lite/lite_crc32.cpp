// CRC-32 for the stream check, the sample check and the template layout check.
// A table lookup per byte in builds for speed, bit by bit in builds for size (lite_internal.h).
#include "qxpk_lite.h"

#include <cstddef>
#include <span>

#include "lite_internal.h"

extern "C" uint32_t qxpk_lite_crc32(uint32_t crc, const uint8_t *data, uint64_t len) {
    if (data == nullptr || len == 0) return crc;
    return ql::crc32_update(crc, {data, static_cast<std::size_t>(len)});
}
