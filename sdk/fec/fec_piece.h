// fec_piece.h: the piece layout, the one place the encoder and the decoder take it from: the
// header's field offsets, writing and parsing it, and the tag. A piece is the 9-byte header
// (big-endian fields), block payload bytes, then a tag of 0, 4 or 8 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fec_internal.h"
#include "qx_fec.h"
#include "qx_sos.h"

namespace qx_fec_detail {

// Header fields: offset of each; stream_id, batch_seq and msg_len are 16-bit big-endian.
inline constexpr std::size_t kOffType = 0;
inline constexpr std::size_t kOffStreamId = 1;
inline constexpr std::size_t kOffBatchSeq = 3;
inline constexpr std::size_t kOffK = 5;
inline constexpr std::size_t kOffMsgLen = 6;
inline constexpr std::size_t kOffIndex = 8;
inline constexpr std::size_t kHeader = 9;
static_assert(kHeader == QX_FEC_HEADER_LEN && kOffIndex + 1 == kHeader);

// The type byte names the tag length.
inline constexpr uint8_t kTypeUntagged = 0xA0;
inline constexpr uint8_t kTypeTag4 = 0xA1;
inline constexpr uint8_t kTypeTag8 = 0xA2;
inline constexpr std::size_t kFullTag = 8;

// Label in front of every piece tag input: names the piece format and its version, so a tag
// of another format made under the same key never verifies here.
inline constexpr std::array<uint8_t, 8> kTagLabel = {'Q', 'X', 'F', 'E', 'C', 'P', 'c', '1'};

struct Header {
    uint16_t stream_id;
    uint16_t batch_seq;
    uint16_t msg_len;
    uint16_t block;
    uint8_t k;
    uint8_t type;
    uint8_t index;
    std::size_t tag_len;
};

// Tag length of a type byte; SIZE_MAX for an unknown type.
constexpr std::size_t tag_len_of(uint8_t type) {
    switch (type) {
        case kTypeUntagged: return 0;
        case kTypeTag4: return 4;
        case kTypeTag8: return 8;
        default: return SIZE_MAX;
    }
}

// Type byte of a piece with a tag of tag_len bytes (0, 4 or 8).
constexpr uint8_t type_of(std::size_t tag_len) {
    return tag_len == 0 ? kTypeUntagged : (tag_len == 4 ? kTypeTag4 : kTypeTag8);
}

// Writes the 9 header bytes; the caller has checked every field's range.
inline void write_header(uint8_t *out, uint8_t type, uint16_t stream_id, uint16_t batch_seq,
                         uint32_t k, uint16_t msg_len, uint32_t index) {
    out[kOffType] = type;
    qx_sos_store_be16(out + kOffStreamId, stream_id);
    qx_sos_store_be16(out + kOffBatchSeq, batch_seq);
    out[kOffK] = static_cast<uint8_t>(k);
    qx_sos_store_be16(out + kOffMsgLen, msg_len);
    out[kOffIndex] = static_cast<uint8_t>(index);
}

// Structure check of a piece of n bytes (qx_fec_peek): a known type, k and msg_len non-zero, and
// n exactly header + ceil(msg_len / k) + tag. Fills h only for a well-formed piece.
inline bool parse_header(const uint8_t *piece, uint64_t n, Header &h) {
    if (piece == nullptr || n <= kHeader) return false;
    const std::size_t tag = tag_len_of(piece[kOffType]);
    if (tag == SIZE_MAX) return false;
    const uint8_t k = piece[kOffK];
    const uint16_t msg_len = qx_sos_load_be16(piece + kOffMsgLen);
    if (k == 0 || msg_len == 0) return false;
    if (n < tag + kHeader + 1) return false;
    const uint64_t block = n - kHeader - tag;
    if (block != qx_fec_block(msg_len, k)) return false;
    h = Header{qx_sos_load_be16(piece + kOffStreamId), qx_sos_load_be16(piece + kOffBatchSeq),
               msg_len, static_cast<uint16_t>(block), k, piece[kOffType], piece[kOffIndex], tag};
    return true;
}

// Full 8-byte tag of a piece whose header and block payload bytes are in place:
// inner = SipHash(payload); tag = SipHash(label | header | inner). The header goes in whole,
// type byte included, so a 4-byte tag is no prefix of the 8-byte tag of the same piece.
// Writes out (8 bytes); the tag input is wiped before return.
inline void tag_of(const uint8_t *key, const uint8_t *piece, std::size_t block, uint8_t *out) {
    std::array<uint8_t, kTagLabel.size() + kHeader + 8> input{};
    static_assert(input.size() == 25);
    std::memcpy(input.data(), kTagLabel.data(), kTagLabel.size());
    std::memcpy(input.data() + kTagLabel.size(), piece, kHeader);
    qx_sos_siphash24(key, piece + kHeader, block, input.data() + kTagLabel.size() + kHeader);
    qx_sos_siphash24(key, input.data(), input.size(), out);
    qx_sos_wipe(input.data(), input.size());
}

// Appends the first tag_len bytes of the piece's tag after its payload.
inline void write_tag(const uint8_t *key, uint8_t *piece, std::size_t block, std::size_t tag_len) {
    std::array<uint8_t, kFullTag> full{};
    tag_of(key, piece, block, full.data());
    std::memcpy(piece + kHeader + block, full.data(), tag_len);
    qx_sos_wipe(full.data(), full.size());
}

// True when the piece's tag is the one key gives it, compared in constant time.
inline bool tag_matches(const uint8_t *key, const uint8_t *piece, const Header &h) {
    std::array<uint8_t, kFullTag> full{};
    tag_of(key, piece, h.block, full.data());
    const bool same = qx_sos_verify(full.data(), piece + kHeader + h.block, h.tag_len) == 0;
    qx_sos_wipe(full.data(), full.size());
    return same;
}

}  // namespace qx_fec_detail
