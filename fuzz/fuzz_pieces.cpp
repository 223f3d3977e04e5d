// Fuzz target: the erasure-code piece reader and decoder (qx_fec_peek, qx_fec_dec_add,
// qx_fec_dec_done, qx_fec_dec_output) over a sequence of pieces.
//
// The first byte picks a mode:
// - raw: arbitrary pieces, each offered with or without the key, into a work area of arbitrary
//   size (or none). Checked: every status is in -5..1 and agrees with qx_fec_peek (-2 exactly
//   when peek refuses) and with the key rules (-3); peek writes its outputs only on success and
//   reports the length rule; a refusal changes neither the record nor the work area; a 0 leaves
//   the held rows alone; a 1 adds exactly one row and done follows row_count == k; nothing is
//   ever written past k * (k + block) bytes of the work area; the output has msg_len bytes
//   only when done, and (for a message without padding) re-encoding it gives back the payload
//   of every accepted piece.
// - made: a message, k and key chosen by the input, genuine pieces made by the encoder in an
//   order the input picks, some of them damaged. Checked: a new genuine number is accepted
//   while the message is incomplete, a repeated one or one after completion is ignored, a
//   damaged tagged piece is refused as malformed or not authentic, and k distinct genuine
//   pieces rebuild the message exactly.
#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "qx_fec.h"

namespace {

constexpr uint8_t kKey[16] = {0x6b, 0x0e, 0xd4, 0x21, 0x9f, 0x38, 0xc5, 0x72,
                              0x04, 0xaa, 0x5d, 0xe6, 0x13, 0x87, 0x3c, 0xf1};

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

std::size_t tag_len_of(uint8_t type) { return type == 0xA1 ? 4 : type == 0xA2 ? 8 : 0; }

// qx_fec_peek must agree with this reading of the piece format.
bool well_formed(const uint8_t *p, std::size_t n) {
    if (n <= 9) return false;
    if (p[0] != 0xA0 && p[0] != 0xA1 && p[0] != 0xA2) return false;
    const uint32_t k = p[5];
    const uint32_t msg_len = be16(p + 6);
    if (k == 0 || msg_len == 0) return false;
    return n == 9 + (msg_len + k - 1) / k + tag_len_of(p[0]);
}

void check_peek(const uint8_t *p, std::size_t n) {
    uint16_t sid = 0xBEEF, bseq = 0xBEEF;
    uint32_t k = 0xDEADBEEF;
    uint64_t msg_len = 0xDEADBEEF, block = 0xDEADBEEF;
    const int32_t r = qx_fec_peek(p, n, &sid, &bseq, &k, &msg_len, &block);
    FUZZ_CHECK(r == (well_formed(p, n) ? 1 : 0));
    if (r == 0) {
        FUZZ_CHECK(sid == 0xBEEF && bseq == 0xBEEF && k == 0xDEADBEEF && msg_len == 0xDEADBEEF &&
                   block == 0xDEADBEEF);
        return;
    }
    FUZZ_CHECK(sid == be16(p + 1) && bseq == be16(p + 3) && k == p[5] && msg_len == be16(p + 6));
    FUZZ_CHECK(block == qx_fec_block(msg_len, k) && n == 9 + block + tag_len_of(p[0]));
    FUZZ_CHECK(qx_fec_peek(p, n, nullptr, nullptr, nullptr, nullptr, nullptr) == 1);
}

struct accepted_piece {
    std::vector<uint8_t> bytes;
};

void raw_mode(fuzz::input &in, uint8_t mode) {
    // Work area: none, or an exact heap block of the size the input asks for.
    const bool no_work = (mode & 8) != 0;
    // Up to 8 KiB, the packetizer's work area: every call snapshots it.
    const std::size_t work_len = in.u16() % 8193;
    fuzz::exact_buffer work(work_len);
    qx_fec_dec dec;
    qx_fec_dec_init(&dec, no_work ? nullptr : work.data(), work_len);
    FUZZ_CHECK(dec.work_len == (no_work ? 0 : work_len) && dec.started == 0 && dec.row_count == 0);

    std::vector<accepted_piece> accepted;
    while (in.left() > 0) {
        const uint8_t ctl = in.u8();
        const uint8_t *key = (ctl & 1) != 0 ? kKey : nullptr;
        const std::size_t want = static_cast<std::size_t>(in.u8()) | (static_cast<std::size_t>(ctl >> 1) << 8);
        std::size_t n = 0;
        const uint8_t *src = in.take(want, n);
        fuzz::exact_buffer piece(n);
        if (n != 0) std::memcpy(piece.data(), src, n);
        check_peek(piece.data(), n);

        const qx_fec_dec before = dec;
        std::vector<uint8_t> work_before(work.data(), work.data() + work.size());
        const int32_t r = qx_fec_dec_add(&dec, key, piece.data(), n);
        FUZZ_CHECK(r >= QX_FEC_EWORK && r <= 1);
        FUZZ_CHECK((r == QX_FEC_EMALFORMED) == !well_formed(piece.data(), n));
        if (r != QX_FEC_EMALFORMED) {
            const bool tagged = piece[0] != 0xA0;
            if ((key != nullptr) != tagged || (key == nullptr && before.keyed != 0))
                FUZZ_CHECK(r == QX_FEC_EAUTH);
        }
        if (r < 0) {
            FUZZ_CHECK(std::memcmp(&dec, &before, sizeof dec) == 0);
            FUZZ_CHECK(work.size() == 0 || std::memcmp(work.data(), work_before.data(), work.size()) == 0);
            FUZZ_CHECK(r != QX_FEC_EFOREIGN || before.started != 0);
            FUZZ_CHECK(r != QX_FEC_EWORK || before.started == 0);
            continue;
        }
        FUZZ_CHECK(dec.started == 1);
        const std::size_t stride = static_cast<std::size_t>(dec.k) + dec.block;
        const uint64_t need = qx_fec_work_size(dec.k, dec.block);
        FUZZ_CHECK(!no_work && need <= work_len);
        FUZZ_CHECK(work.untouched(static_cast<std::size_t>(need), work.size()));
        FUZZ_CHECK(dec.row_count <= dec.k && (dec.done != 0) == (dec.row_count == dec.k));
        if (r == 0) {
            FUZZ_CHECK(dec.row_count == before.row_count);
            FUZZ_CHECK(std::memcmp(work.data(), work_before.data(), before.row_count * stride) == 0);
        } else {
            FUZZ_CHECK(dec.row_count == before.row_count + 1);
            accepted.push_back({std::vector<uint8_t>(piece.data(), piece.data() + n)});
        }
    }

    FUZZ_CHECK(qx_fec_dec_done(&dec) == (dec.done != 0 ? 1 : 0));
    const std::size_t msg_len = dec.msg_len;
    fuzz::exact_buffer out(msg_len);
    const int32_t got = qx_fec_dec_output(&dec, out.data(), msg_len);
    if (dec.done == 0) {
        FUZZ_CHECK(got == QX_FEC_EINVAL && out.untouched(0, msg_len));
        return;
    }
    FUZZ_CHECK(got == static_cast<int32_t>(msg_len));
    if (msg_len > 0) FUZZ_CHECK(qx_fec_dec_output(&dec, out.data(), msg_len - 1) == QX_FEC_EINVAL);
    // Without padding the output is the whole solution, so every accepted piece is one of its
    // pieces: the encoder must make the same payload from it.
    if (static_cast<std::size_t>(dec.k) * dec.block != msg_len) return;
    for (const accepted_piece &a : accepted) {
        const uint8_t *p = a.bytes.data();
        std::vector<uint8_t> again(9 + dec.block);
        const int32_t len = qx_fec_piece(nullptr, dec.stream_id, dec.batch_seq, out.data(), msg_len,
                                         dec.k, p[8], again.data(), again.size());
        FUZZ_CHECK(len == static_cast<int32_t>(9 + dec.block));
        FUZZ_CHECK(std::memcmp(again.data() + 9, p + 9, dec.block) == 0);
    }
}

void made_mode(fuzz::input &in, uint8_t mode) {
    const bool keyed = (mode & 8) != 0;
    const bool tag8 = (mode & 16) != 0;
    const bool short_work = (mode & 32) != 0;
    // Elimination costs k * k * (k + block) products; k up to 128 keeps inputs fast.
    const uint32_t k = static_cast<uint32_t>(in.u8() % 128) + 1;
    const uint16_t sid = in.u16();
    const uint16_t bseq = in.u16();
    const std::size_t msg_want = static_cast<std::size_t>(in.u16() % 1024) + 1;
    std::size_t msg_len = 0;
    const uint8_t *msg_src = in.take(msg_want, msg_len);
    if (msg_len == 0) return;
    std::vector<uint8_t> msg(msg_src, msg_src + msg_len);
    const uint64_t block = qx_fec_block(msg_len, k);
    const uint64_t need = qx_fec_work_size(k, block);
    const std::size_t work_len = static_cast<std::size_t>(short_work ? need - 1 : need);
    fuzz::exact_buffer work(work_len);
    qx_fec_dec dec;
    qx_fec_dec_init(&dec, work.data(), work_len);
    const uint8_t *key = keyed ? kKey : nullptr;
    const std::size_t piece_len = 9 + block + (keyed ? (tag8 ? 8 : 4) : 0);

    bool taken[256] = {};
    uint32_t distinct = 0;
    while (in.left() > 0) {
        const uint8_t index = in.u8();
        const uint8_t damage = in.u8();
        fuzz::exact_buffer piece(piece_len);
        const int32_t len = tag8 ? qx_fec_piece_tag8(key, sid, bseq, msg.data(), msg_len, k, index,
                                                     piece.data(), piece_len)
                                 : qx_fec_piece(key, sid, bseq, msg.data(), msg_len, k, index,
                                                piece.data(), piece_len);
        FUZZ_CHECK(len == static_cast<int32_t>(piece_len));
        FUZZ_CHECK(qx_fec_peek(piece.data(), piece_len, nullptr, nullptr, nullptr, nullptr, nullptr) == 1);
        const bool damaged = keyed && (damage & 1) != 0;
        if (damaged) {
            const std::size_t at = in.u16() % piece_len;
            piece[at] = static_cast<uint8_t>(piece[at] ^ (in.u8() | 1));
        }
        const uint16_t rows_before = dec.row_count;
        const int32_t r = qx_fec_dec_add(&dec, key, piece.data(), piece_len);
        if (short_work && !damaged) {
            FUZZ_CHECK(r == QX_FEC_EWORK && dec.started == 0);
            continue;
        }
        if (damaged) {
            FUZZ_CHECK(r == QX_FEC_EMALFORMED || r == QX_FEC_EAUTH);
            FUZZ_CHECK(dec.row_count == rows_before);
            continue;
        }
        if (taken[index] || rows_before == k) {
            FUZZ_CHECK(r == 0 && dec.row_count == rows_before);
        } else {
            FUZZ_CHECK(r == 1 && dec.row_count == rows_before + 1);
        }
        if (!taken[index]) ++distinct;
        taken[index] = true;
        FUZZ_CHECK(qx_fec_dec_done(&dec) == (distinct >= k ? 1 : 0));
    }
    fuzz::exact_buffer out(msg_len);
    const int32_t got = qx_fec_dec_output(&dec, out.data(), msg_len);
    if (!short_work && distinct >= k) {
        FUZZ_CHECK(got == static_cast<int32_t>(msg_len));
        FUZZ_CHECK(std::memcmp(out.data(), msg.data(), msg_len) == 0);
    } else {
        FUZZ_CHECK(got == QX_FEC_EINVAL && out.untouched(0, msg_len));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::two_modes(data, size, raw_mode, made_mode);
}
