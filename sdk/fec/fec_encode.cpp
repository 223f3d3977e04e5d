// fec_encode.cpp: the stateless piece encoder. Each piece is computed on its own from the whole
// message, so a sender makes only the pieces it sends, in any order. Source pieces copy a block;
// repair piece r combines every block i with coefficient 1 / (r XOR i), a Cauchy row, so any k
// distinct piece numbers give independent rows. Tags come from SipHash-2-4 (qx_sos); the layout
// from fec_piece.h.
#include "fec_piece.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace {

using namespace qx_fec_detail;

constexpr std::size_t kKeyLen = 16;
static_assert(QX_FEC_PIECE_LEN(19u, QX_FEC_TAG4_LEN) == kHeader + 19 + 4 && QX_FEC_TAG8_LEN == kFullTag);
static_assert(QX_FEC_BLOCK(100u, 7u) == 15 && QX_FEC_BLOCK(65535u, 255u) == 257 && QX_FEC_BLOCK(1u, 255u) == 1);

int32_t qx_fec_piece_impl(const uint8_t *key, std::size_t tag_len, uint16_t stream_id,
                          uint16_t batch_seq, const uint8_t *msg, uint64_t msg_len, uint32_t k,
                          uint32_t index, uint8_t *out, uint64_t out_cap) {
    const uint64_t block = qx_fec_block(msg_len, k);
    const std::size_t tag = key != nullptr ? tag_len : 0;
    if (msg == nullptr || out == nullptr || msg_len == 0 || msg_len > QX_FEC_MAX_MESSAGE || k == 0 ||
        k > QX_FEC_MAX_K || index > 255 || out_cap < kHeader + block + tag)
        return QX_FEC_EINVAL;
    // The piece is written while the message and the key are still read.
    const Region regions[] = {{msg, msg_len}, {key, kKeyLen}, {out, out_cap}};
    if (outputs_overlap(regions, 3, 2)) return QX_FEC_EINVAL;
    const std::size_t len = static_cast<std::size_t>(msg_len);
    const std::size_t blk = static_cast<std::size_t>(block);

    write_header(out, type_of(tag), stream_id, batch_seq, k, static_cast<uint16_t>(msg_len), index);

    // Block i is message bytes [i · blk, (i + 1) · blk), reading 0 at or past len.
    const auto block_bytes = [&](std::size_t i) {
        const std::size_t start = std::min(i * blk, len);
        return std::span<const uint8_t>{msg + start, std::min(blk, len - start)};
    };
    const std::span<uint8_t> payload{out + kHeader, blk};
    std::fill(payload.begin(), payload.end(), uint8_t{0});
    if (index < k) {
        const std::span<const uint8_t> src = block_bytes(index);
        std::memcpy(payload.data(), src.data(), src.size());  // apart: checked above
    } else {
        for (std::size_t i = 0; i < k; ++i) {
            const std::span<const uint8_t> src = block_bytes(i);
            if (src.empty()) break;  // this and later blocks are all padding
            gf_add_scaled(payload.data(), src.data(), src.size(), cauchy(index, i));
        }
    }
    if (tag != 0) write_tag(key, out, blk, tag);
    return static_cast<int32_t>(kHeader + blk + tag);
}

}  // namespace

extern "C" uint64_t qx_fec_block(uint64_t msg_len, uint32_t k) {
    if (k == 0) return 0;
    return msg_len / k + (msg_len % k != 0 ? 1u : 0u);
}

extern "C" int32_t qx_fec_piece(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                                const uint8_t *msg, uint64_t msg_len, uint32_t k, uint32_t index,
                                uint8_t *out, uint64_t out_cap) {
    return qx_fec_piece_impl(key, 4, stream_id, batch_seq, msg, msg_len, k, index, out, out_cap);
}

extern "C" int32_t qx_fec_piece_tag8(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                                     const uint8_t *msg, uint64_t msg_len, uint32_t k,
                                     uint32_t index, uint8_t *out, uint64_t out_cap) {
    return qx_fec_piece_impl(key, 8, stream_id, batch_seq, msg, msg_len, k, index, out, out_cap);
}

// The pieces of a whole message for frames of at most `frame` bytes: the block is what a frame
// holds after the header and the tag, k the blocks the message needs. Every check comes before
// the first write, so a refused call leaves the slots, lens and *k_out as they were.
extern "C" int32_t qx_fec_cut(const uint8_t *key, uint32_t tag_len, uint16_t stream_id,
                              uint16_t batch_seq, const uint8_t *msg, uint64_t msg_len,
                              uint32_t frame, uint32_t repair, uint8_t *slots, uint64_t slot_size,
                              uint8_t *lens, uint32_t max_slots, uint32_t *k_out) {
    if (key == nullptr || msg == nullptr || slots == nullptr || lens == nullptr ||
        k_out == nullptr || (tag_len != QX_FEC_TAG4_LEN && tag_len != QX_FEC_TAG8_LEN) ||
        msg_len == 0 || msg_len > QX_FEC_MAX_MESSAGE)
        return QX_FEC_EINVAL;
    // A piece's length goes into one byte of lens, so frames are at most 255 bytes.
    if (frame <= kHeader + tag_len || frame > 255 || slot_size < frame) return QX_FEC_EINVAL;
    const uint64_t room = frame - kHeader - tag_len;
    const uint64_t k = (msg_len + room - 1) / room;
    const uint64_t total = k + repair;  // 64 bits: a huge repair count cannot wrap to fit
    if (total > QX_FEC_MAX_K || total > max_slots) return QX_FEC_EINVAL;
    // The outputs (slots, lens, k_out) share no byte with the inputs or one another.
    const Region regions[] = {{msg, msg_len}, {key, kKeyLen}, {slots, total * slot_size}, {lens, total},
                              {k_out, sizeof *k_out}};
    if (outputs_overlap(regions, 5, 2)) return QX_FEC_EINVAL;
    for (uint64_t i = 0; i < total; ++i) {
        const int32_t n = qx_fec_piece_impl(key, tag_len, stream_id, batch_seq, msg, msg_len,
                                            static_cast<uint32_t>(k), static_cast<uint32_t>(i),
                                            slots + i * slot_size, slot_size);
        lens[i] = static_cast<uint8_t>(n);  // 9 + ceil(msg_len / k) + tag_len <= frame <= 255
    }
    *k_out = static_cast<uint32_t>(k);
    return static_cast<int32_t>(total);
}
