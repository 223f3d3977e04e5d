// fec_decode.cpp: incremental piece decoder. Each accepted piece is eliminated at once against
// the rows already held (Gauss-Jordan over GF(2^8)), so the held rows stay in reduced
// row-echelon form and the message is ready the moment the k-th independent piece arrives.
// The header latched from the first accepted piece bounds every write: rows 0 to row_count
// of k + block bytes, inside the k · (k + block) bytes checked against work_len then.
#include "fec_piece.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace qx_fec_detail;

static_assert(sizeof(qx_fec_dec) == 320);  // callers lay this record out too

bool same_message(const qx_fec_dec &d, const Header &h) {
    return d.stream_id == h.stream_id && d.batch_seq == h.batch_seq && d.k == h.k &&
           d.msg_len == h.msg_len && d.block == h.block;
}

// Eliminates the piece in slot row_count against the rows before it; true when it added a row.
bool eliminate(qx_fec_dec &d, const uint8_t *payload, uint8_t index) {
    const std::size_t k = d.k;
    const std::size_t stride = k + d.block;
    const auto row = [&](std::size_t r) { return std::span<uint8_t>{d.work_buf + r * stride, stride}; };
    const std::span<uint8_t> cand = row(d.row_count);

    if (index < k) {
        std::fill(cand.begin(), cand.begin() + static_cast<std::ptrdiff_t>(k), uint8_t{0});
        cand[index] = 1;
    } else {
        for (std::size_t j = 0; j < k; ++j) cand[j] = cauchy(index, j);
    }
    std::memcpy(cand.data() + k, payload, d.block);

    for (std::size_t r = 0; r < d.row_count; ++r) gf_add_scaled(cand, row(r), cand[d.pivot[r]]);

    std::size_t p = 0;
    while (p < k && cand[p] == 0) ++p;
    if (p == k) return false;
    gf_scale(cand, gf_inv(cand[p]));
    for (std::size_t r = 0; r < d.row_count; ++r) {
        const std::span<uint8_t> held = row(r);
        gf_add_scaled(held, cand, held[p]);
    }
    d.pivot[d.row_count] = static_cast<uint8_t>(p);
    d.row_count = static_cast<uint16_t>(d.row_count + 1);
    if (d.row_count == k) d.done = 1;
    return true;
}

}  // namespace

extern "C" uint64_t qx_fec_work_size(uint32_t k, uint64_t block) {
    const uint64_t width = block + k;
    if (width < block) return UINT64_MAX;
    if (k != 0 && width > UINT64_MAX / k) return UINT64_MAX;
    return width * k;
}

extern "C" void qx_fec_dec_init(qx_fec_dec *dec, uint8_t *work_buf, uint64_t work_len) {
    if (dec == nullptr) return;
    std::memset(dec, 0, sizeof *dec);
    dec->work_buf = work_buf;
    dec->work_len = work_buf != nullptr ? work_len : 0;
}

extern "C" int32_t qx_fec_peek(const uint8_t *piece, uint64_t len, uint16_t *stream_id,
                               uint16_t *batch_seq, uint32_t *k, uint64_t *msg_len,
                               uint64_t *block) {
    Header h{};
    if (!parse_header(piece, len, h)) return 0;
    if (stream_id != nullptr) *stream_id = h.stream_id;
    if (batch_seq != nullptr) *batch_seq = h.batch_seq;
    if (k != nullptr) *k = h.k;
    if (msg_len != nullptr) *msg_len = h.msg_len;
    if (block != nullptr) *block = h.block;
    return 1;
}

extern "C" int32_t qx_fec_dec_add(qx_fec_dec *dec, const uint8_t *key, const uint8_t *piece,
                                  uint64_t len) {
    if (dec == nullptr || piece == nullptr) return QX_FEC_EINVAL;
    // Elimination writes the work area while it reads the piece.
    if (qx_sos_overlap(piece, len, dec->work_buf, dec->work_len)) return QX_FEC_EINVAL;
    Header h{};
    if (!parse_header(piece, len, h)) return QX_FEC_EMALFORMED;
    // A decoder that began on authenticated pieces stays authenticated: a later keyless call
    // must not slip untagged pieces in.
    if ((key != nullptr) != (h.tag_len != 0) || (key == nullptr && dec->keyed != 0))
        return QX_FEC_EAUTH;
    if (key != nullptr && !tag_matches(key, piece, h)) return QX_FEC_EAUTH;

    if (dec->started != 0) {
        if (!same_message(*dec, h)) return QX_FEC_EFOREIGN;
    } else {
        if (dec->work_buf == nullptr || dec->work_len < qx_fec_work_size(h.k, h.block))
            return QX_FEC_EWORK;
        dec->stream_id = h.stream_id;
        dec->batch_seq = h.batch_seq;
        dec->msg_len = h.msg_len;
        dec->block = h.block;
        dec->k = h.k;
        dec->keyed = key != nullptr ? 1 : 0;
        dec->started = 1;
    }

    uint8_t &seen = dec->seen[h.index / 8u];
    const auto bit = static_cast<uint8_t>(1u << (h.index % 8u));
    if ((seen & bit) != 0) return 0;
    seen = static_cast<uint8_t>(seen | bit);
    if (dec->done != 0 || dec->row_count >= dec->k) return 0;
    return eliminate(*dec, piece + kHeader, h.index) ? 1 : 0;
}

extern "C" int32_t qx_fec_dec_done(const qx_fec_dec *dec) {
    return dec != nullptr && dec->done != 0 ? 1 : 0;
}

extern "C" int32_t qx_fec_dec_output(const qx_fec_dec *dec, uint8_t *out, uint64_t out_cap) {
    if (dec == nullptr || dec->done == 0 || out == nullptr || out_cap < dec->msg_len ||
        qx_sos_overlap(out, out_cap, dec->work_buf, dec->work_len))
        return QX_FEC_EINVAL;
    const std::size_t k = dec->k;
    const std::size_t block = dec->block;
    const std::size_t msg_len = dec->msg_len;
    for (std::size_t r = 0; r < k; ++r) {
        const std::size_t at = dec->pivot[r] * block;
        if (at >= msg_len) continue;  // an all-padding block
        std::memcpy(out + at, dec->work_buf + r * (k + block) + k, std::min(block, msg_len - at));
    }
    return static_cast<int32_t>(msg_len);
}

extern "C" int32_t qx_fec_piece_verify(const uint8_t *key, const uint8_t *piece, uint64_t len) {
    using namespace qx_fec_detail;
    if (key == nullptr || piece == nullptr) return QX_FEC_EINVAL;
    Header h{};
    if (!parse_header(piece, len, h)) return QX_FEC_EMALFORMED;
    if (h.tag_len == 0) return 0;
    return tag_matches(key, piece, h) ? 1 : 0;
}
