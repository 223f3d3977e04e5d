// fec_decode.cpp: the piece decoder. The work area holds k slots of one block each: source
// piece i goes to slot i, a repair piece to a slot whose source has not come (moved on when that
// source comes after all). The k-th distinct piece completes the message: the solver
// (fec_solve.cpp, shared with the codes over several messages) turns the repair pieces in the
// slots of the missing sources into those sources, so the slots then hold the message in order.
// The header latched from the first accepted piece bounds every write: k slots of block bytes
// and the solver's m x m matrix after them, inside the k · (k + block) bytes checked against
// work_len then.
#include "fec_piece.h"
#include "qx_fec_solver.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace qx_fec_detail;

static_assert(sizeof(qx_fec_dec) == 320);  // callers lay this record out too

bool same_message(const qx_fec_dec &d, const Header &h) {
    return d.stream_id == h.stream_id && d.batch_seq == h.batch_seq && d.k == h.k &&
           d.msg_len == h.msg_len && d.block == h.block;
}

bool source_held(const qx_fec_dec &d, std::size_t s) { return ((unsigned{d.seen[s / 8u]} >> (s % 8u)) & 1u) != 0; }

// A slot that holds neither its own source nor a repair piece. One exists while fewer than k
// pieces are held.
std::size_t free_slot(const qx_fec_dec &d) {
    std::size_t s = 0;
    while (source_held(d, s) || d.slot[s] >= d.k) ++s;
    return s;
}

// Stores the piece (its number already marked seen) and, at the k-th, solves for the sources
// still missing.
void take(qx_fec_dec &d, const uint8_t *payload, uint8_t index) {
    const std::size_t k = d.k;
    const std::size_t block = d.block;
    const auto slot = [&](std::size_t s) { return d.work_buf + s * block; };
    std::size_t to = index;
    if (index >= k) {
        to = free_slot(d);
    } else if (d.slot[index] >= k) {  // a repair piece waits in this source's slot
        const std::size_t away = free_slot(d);
        std::memcpy(slot(away), slot(index), block);
        d.slot[away] = d.slot[index];
    }
    std::memcpy(slot(to), payload, block);
    d.slot[to] = index;
    d.row_count = static_cast<uint16_t>(d.row_count + 1);
    if (d.row_count < k) return;
    // The missing sources in order, and in place at the front of d.slot the repair position
    // each one's slot holds (lost[c] >= c, so no entry is overwritten before it is read).
    uint8_t lost[255];
    uint32_t m = 0;
    for (std::size_t s = 0; s < k; ++s) {
        if (source_held(d, s)) continue;
        d.slot[m] = d.slot[s];
        lost[m++] = static_cast<uint8_t>(s);
    }
    solve(d.work_buf, block, block, static_cast<uint32_t>(k), lost, d.slot, m, d.work_buf + k * block);
    d.done = 1;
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
    take(*dec, piece + kHeader, h.index);
    return 1;
}

extern "C" int32_t qx_fec_dec_done(const qx_fec_dec *dec) {
    return dec != nullptr && dec->done != 0 ? 1 : 0;
}

extern "C" int32_t qx_fec_dec_output(const qx_fec_dec *dec, uint8_t *out, uint64_t out_cap) {
    if (dec == nullptr || dec->done == 0 || out == nullptr || out_cap < dec->msg_len ||
        qx_sos_overlap(out, out_cap, dec->work_buf, dec->work_len))
        return QX_FEC_EINVAL;
    std::memcpy(out, dec->work_buf, dec->msg_len);  // the slots hold the blocks in order
    return static_cast<int32_t>(dec->msg_len);
}

extern "C" int32_t qx_fec_piece_verify(const uint8_t *key, const uint8_t *piece, uint64_t len) {
    using namespace qx_fec_detail;
    if (key == nullptr || piece == nullptr) return QX_FEC_EINVAL;
    Header h{};
    if (!parse_header(piece, len, h)) return QX_FEC_EMALFORMED;
    if (h.tag_len == 0) return 0;
    return tag_matches(key, piece, h) ? 1 : 0;
}
