// Piece helpers shared by the erasure-code tests.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "qx_fec.h"

namespace fec_test {

using Bytes = std::vector<uint8_t>;

// Default key: piece() tags with it unless told otherwise, and the property tests pass it to the
// decoder.
inline constexpr std::array<uint8_t, 16> kKey = {0, 1, 2,  3,  4,  5,  6,  7,
                                                 8, 9, 10, 11, 12, 13, 14, 15};
// Differs from kKey only in its first byte.
inline constexpr std::array<uint8_t, 16> kOtherKey = {0x10, 1, 2,  3,  4,  5,  6,  7,
                                                      8,    9, 10, 11, 12, 13, 14, 15};

// tag: 0 untagged, 4 or 8 bytes under key.
inline Bytes piece(const Bytes &msg, uint32_t k, uint32_t index, int tag = 4,
                   const uint8_t *key = kKey.data(), uint16_t stream_id = 0x1234,
                   uint16_t batch_seq = 7) {
    // Room for the 9 header bytes, one block of at least one byte, and 8 bytes for the longest
    // tag.
    Bytes out(9 + std::max<uint64_t>(qx_fec_block(msg.size(), k), 1) + 8);
    // Tag 0 passes a null key, so the piece is built untagged; any other tag uses key.
    const uint8_t *kp = tag == 0 ? nullptr : key;
    // Only tag 8 picks the 8-byte variant; 4 or any other nonzero value goes through qx_fec_piece.
    const int32_t n = tag == 8 ? qx_fec_piece_tag8(kp, stream_id, batch_seq, msg.data(), msg.size(),
                                                   k, index, out.data(), out.size())
                               : qx_fec_piece(kp, stream_id, batch_seq, msg.data(), msg.size(), k,
                                              index, out.data(), out.size());
    // A zero or negative status yields an empty piece; otherwise out is trimmed to the n bytes
    // written.
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

inline Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

inline Bytes from_hex(const std::string &hex) {
    Bytes v;
    // A lone trailing digit is skipped; a pair that is not hex makes std::stoul throw.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

inline std::string to_hex(const Bytes &b) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        // High nibble first, so byte 0xAB becomes "ab".
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

}  // namespace fec_test
