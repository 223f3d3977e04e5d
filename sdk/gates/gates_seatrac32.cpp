// gates_seatrac32.cpp: the acoustic 32-byte packetizer. A batch is compressed with the 8k
// profile, primed afresh on every call with the sample both ends share, and the stream is cut
// into k blocks of at most 19 bytes so that each erasure-code piece (9-byte header, block,
// 4-byte tag) fills one 32-byte modem frame. Any k authentic pieces with distinct numbers
// rebuild the stream. The encode and decode sides each own a static model pair, so one
// encode and one decode may overlap but neither may run twice at once.
#include "cvn_gates.h"
#include "qx_fec.h"
#include "qxpk_lite.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

namespace {

constexpr int32_t kBadArgument = -2;
constexpr int32_t kFailed = -3;
constexpr int32_t kNotRebuilt = -5;

constexpr std::size_t kFrame = CVN_SEATRAC32_FRAME;
constexpr uint64_t kMaxBatch = CVN_SEATRAC32_MAX_BATCH;
constexpr uint64_t kMaxPieces = CVN_SEATRAC32_MAX_PIECES;
constexpr uint64_t kBlock = 19;               // frame - 9 header - 4 tag
constexpr std::size_t kStreamCap = 2112;      // any 8k stream of 2048 bytes of input fits
constexpr std::size_t kWorkCap = 8192;        // decoder work area on the stack
static_assert(kStreamCap >= kMaxBatch + 9);    // a stored stream: the batch plus the header
static_assert(QX_FEC_HEADER_LEN + kBlock + 4 == kFrame);
static_assert(kMaxPieces * (kBlock + kMaxPieces) <= kWorkCap);  // 5312 bytes at k = 64

// One pair per direction: the primed object is rebuilt from the caller's sample on every call
// and the engine copies it into work before coding. Plain records, zero-initialised.
struct ModelPair {
    qxpk_lite_model_8k primed;
    qxpk_lite_model_8k work;
};
ModelPair encode_pair;
ModelPair decode_pair;

}  // namespace

extern "C" int32_t cvn_seatrac32_encode_batch(const uint8_t *key, uint16_t stream_id,
                                              uint16_t batch_seq, const uint8_t *sample,
                                              uint64_t sample_len, const uint8_t *batch,
                                              uint64_t batch_len, uint32_t repair,
                                              uint8_t *pieces, uint8_t *piece_lens,
                                              uint32_t max_pieces, uint32_t *k_out,
                                              uint32_t *total_out) {
    if (key == nullptr || sample == nullptr || batch == nullptr || pieces == nullptr ||
        piece_lens == nullptr || k_out == nullptr || total_out == nullptr || batch_len == 0 ||
        batch_len > kMaxBatch)
        return kBadArgument;

    std::array<uint8_t, kStreamCap> stream{};
    qxpk_lite_prime_8k(&encode_pair.primed, sample, sample_len);
    const int32_t r = qxpk_lite_compress_8k(&encode_pair.primed, &encode_pair.work, sample,
                                            sample_len, 0, batch, batch_len, stream.data(),
                                            stream.size());
    if (r <= 0) return kFailed;

    const uint64_t stream_len = static_cast<uint64_t>(r);
    const uint64_t k = (stream_len + kBlock - 1) / kBlock;
    const uint64_t total = k + repair;  // in 64 bits: a huge repair count cannot wrap to fit
    if (total > std::min<uint64_t>(max_pieces, kMaxPieces)) return kFailed;

    for (uint64_t i = 0; i < total; ++i) {
        const int32_t n = qx_fec_piece(key, stream_id, batch_seq, stream.data(), stream_len,
                                       static_cast<uint32_t>(k), static_cast<uint32_t>(i),
                                       pieces + i * kFrame, kFrame);
        if (n < 1 || n > static_cast<int32_t>(kFrame)) return kFailed;
        piece_lens[i] = static_cast<uint8_t>(n);
    }
    *k_out = static_cast<uint32_t>(k);
    *total_out = static_cast<uint32_t>(total);
    return r;
}

extern "C" int32_t cvn_seatrac32_decode_pieces(const uint8_t *key, const uint8_t *sample,
                                               uint64_t sample_len, const uint8_t *pieces,
                                               const uint8_t *piece_lens, uint32_t n_pieces,
                                               uint32_t k, uint8_t *out, uint64_t out_cap,
                                               uint32_t *forged_out) {
    if (key == nullptr || sample == nullptr || pieces == nullptr || piece_lens == nullptr ||
        out == nullptr || k == 0 || k > kMaxPieces)
        return kBadArgument;
    const uint64_t w = qx_fec_work_size(k, kBlock);
    if (w > kWorkCap) return kFailed;

    std::array<uint8_t, kWorkCap> work{};
    qx_fec_dec dec;
    qx_fec_dec_init(&dec, work.data(), w);
    uint32_t forged = 0;
    for (uint32_t i = 0; i < n_pieces; ++i) {
        // A length above the slot would read past it (and past the array for the last
        // slot): such a slot is malformed, and a malformed slot is not a forgery.
        if (piece_lens[i] > kFrame) continue;
        const uint8_t *slot = pieces + static_cast<std::size_t>(i) * kFrame;
        if (qx_fec_dec_add(&dec, key, slot, piece_lens[i]) == QX_FEC_EAUTH) ++forged;
    }
    if (forged_out != nullptr) *forged_out = forged;
    if (qx_fec_dec_done(&dec) != 1) return kNotRebuilt;

    std::array<uint8_t, kStreamCap> stream{};
    const int32_t m = qx_fec_dec_output(&dec, stream.data(), stream.size());
    if (m <= 0) return kNotRebuilt;

    qxpk_lite_prime_8k(&decode_pair.primed, sample, sample_len);
    const int32_t d = qxpk_lite_decompress_8k(&decode_pair.primed, &decode_pair.work, sample,
                                              sample_len, stream.data(),
                                              static_cast<uint64_t>(m), out, out_cap);
    return d > 0 ? d : kFailed;
}
