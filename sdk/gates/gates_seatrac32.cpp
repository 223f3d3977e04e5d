// gates_seatrac32.cpp: the acoustic 32-byte packetizer. A batch is compressed with the 8k
// profile, primed on the sample both ends share, and the stream is cut into k blocks of at most
// 19 bytes so that each erasure-code piece (9-byte header, block, 4-byte tag) fills one 32-byte
// modem frame. Any k authentic pieces with distinct numbers rebuild the stream.
//
// A caller-owned context holds the key, the sample and the model primed once; the functions
// without a context re-prime a static context of their own on every call (one for encoding,
// one for decoding), which exists only in a program that calls them.
#include "cvn_gates.h"
#include "gates_context.h"
#include "gates_crypto.h"
#include "qx_fec.h"
#include "qxpk_lite.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

constexpr std::size_t kFrame = CVN_SEATRAC32_FRAME;
constexpr uint64_t kMaxBatch = CVN_SEATRAC32_MAX_BATCH;
constexpr uint64_t kMaxPieces = CVN_SEATRAC32_MAX_PIECES;
constexpr uint64_t kBlock = CVN_SEATRAC32_BLOCK;
constexpr std::size_t kStreamCap = CVN_SEATRAC32_MAX_STREAM;
constexpr std::size_t kKeyLen = sizeof(cvn_seatrac32_ctx::key);
static_assert(QX_FEC_PIECE_LEN(kBlock, QX_FEC_TAG4_LEN) == kFrame);
static_assert(kStreamCap == 1216 && CVN_SEATRAC32_WORK_SIZE == 5312);
// The piece decoder's work area rides in the engine's work object: the pieces are decoded
// before decompression overwrites it.
static_assert(sizeof(cvn_seatrac32_ctx::work) == sizeof(qxpk_lite_model_8k));
// A rebuilt stream fits kStreamCap: msg_len <= k * block with block <= 19 (a tagged piece in a
// 32-byte slot) and k * (block + k) within the work area, so k <= 64 gives at most 64 * 19
// bytes and a larger k leaves less than 5312 - 65 * 65 for the blocks.
static_assert(CVN_SEATRAC32_WORK_SIZE - 65u * 65u < kStreamCap);

bool ready(const cvn_seatrac32_ctx *ctx) {
    return ctx != nullptr && ctx->magic == CVN_SEATRAC32_MAGIC;
}

const uint8_t *slot_at(const uint8_t *pieces, uint32_t i) {
    return pieces + static_cast<std::size_t>(i) * kFrame;
}

// The message a piece belongs to, as its header names it. Pieces of one batch agree on all four.
struct Batch {
    uint16_t stream_id = 0;
    uint16_t batch_seq = 0;
    uint32_t k = 0;
    uint64_t msg_len = 0;
    bool operator==(const Batch &) const = default;
};

// Reads slot i's header; false for a malformed piece or a length entry above the slot.
bool batch_of(const uint8_t *pieces, const uint8_t *lens, uint32_t i, Batch &b) {
    return lens[i] <= kFrame && qx_fec_peek(slot_at(pieces, i), lens[i], &b.stream_id, &b.batch_seq,
                                            &b.k, &b.msg_len, nullptr) == 1;
}

bool named(const Batch &b, const cvn_seatrac32_batch &want) {
    return b.stream_id == want.stream_id && b.batch_seq == want.batch_seq;
}

// How a piece's batch stands to the batch decoded: its number (on another batch: the number
// reused), an earlier number of the same stream (1 to 32767 steps behind, modulo 2^16), or
// another stream or a later number.
enum class Relation { kSameNumber, kEarlier, kOther };

Relation relation(const Batch &b, const cvn_seatrac32_batch &target) {
    if (b.stream_id != target.stream_id) return Relation::kOther;
    if (b.batch_seq == target.batch_seq) return Relation::kSameNumber;
    const auto behind = static_cast<uint16_t>(target.batch_seq - b.batch_seq);
    return behind < 0x8000u ? Relation::kEarlier : Relation::kOther;
}

// Batches whose decode was tried and came out incomplete, the latest few: a batch is tried at
// its first authentic piece, and a later piece of a batch remembered here is not tried again.
// A batch forgotten is merely tried again, with the same outcome, so the size only saves work.
class Tried {
  public:
    bool has(const Batch &b) const {
        for (uint32_t i = 0; i < count_; ++i)
            if (batches_[i] == b) return true;
        return false;
    }
    void add(const Batch &b) {
        batches_[next_] = b;
        next_ = (next_ + 1) % kSize;
        count_ = std::min<uint32_t>(count_ + 1, kSize);
    }

  private:
    static constexpr uint32_t kSize = 8;
    std::array<Batch, kSize> batches_{};
    uint32_t next_ = 0;
    uint32_t count_ = 0;
};

// The tag check alone: a decoder without a work area checks authenticity first and refuses an
// authentic piece only afterwards, for want of room.
bool authentic(const uint8_t *key, const uint8_t *piece, uint64_t len) {
    qx_fec_dec probe;
    qx_fec_dec_init(&probe, nullptr, 0);
    return qx_fec_dec_add(&probe, key, piece, len) != QX_FEC_EAUTH;
}

// Reads the rebuilt stream out of the decoder and decompresses it into out.
int32_t finish(cvn_seatrac32_ctx &ctx, const qx_fec_dec &dec, uint8_t *out, uint64_t out_cap) {
    if (qx_fec_dec_done(&dec) != 1) return CVN_ENOTREBUILT;
    std::array<uint8_t, kStreamCap> stream;
    const int32_t m = qx_fec_dec_output(&dec, stream.data(), stream.size());
    if (m <= 0) return CVN_ENOTREBUILT;
    const int32_t d = qxpk_lite_decompress_8k(&ctx.primed, &ctx.work.model, ctx.sample,
                                              ctx.sample_len, stream.data(),
                                              static_cast<uint64_t>(m), out, out_cap);
    if (d <= 0) return CVN_EFAILED;
    return d;
}

// Drops the key a static context kept for one call.
void forget_key(cvn_seatrac32_ctx &ctx) { cvn::crypto::wipe(ctx.key, sizeof ctx.key); }

}  // namespace

extern "C" uint64_t cvn_seatrac32_ctx_size(void) { return sizeof(cvn_seatrac32_ctx); }

extern "C" int32_t cvn_seatrac32_ctx_init(cvn_seatrac32_ctx *ctx, const uint8_t key[16],
                                          const uint8_t *sample, uint64_t sample_len) {
    if (key == nullptr || !cvn::context::can_prime(ctx, sample, sample_len)) return CVN_EINVAL;
    ctx->magic = 0;
    std::memmove(ctx->key, key, kKeyLen);
    cvn::context::prime(*ctx, CVN_SEATRAC32_MAGIC, sample, sample_len);
    return 0;
}

extern "C" void cvn_seatrac32_ctx_clear(cvn_seatrac32_ctx *ctx) {
    if (ctx != nullptr) cvn::crypto::wipe(ctx, sizeof *ctx);
}

extern "C" int32_t cvn_seatrac32_ctx_encode(cvn_seatrac32_ctx *ctx, uint16_t stream_id,
                                            uint16_t batch_seq, const uint8_t *batch,
                                            uint64_t batch_len, uint32_t repair, uint8_t *pieces,
                                            uint8_t *piece_lens, uint32_t max_pieces,
                                            uint32_t *k_out, uint32_t *total_out) {
    if (!ready(ctx) || batch == nullptr || pieces == nullptr || piece_lens == nullptr ||
        k_out == nullptr || total_out == nullptr || batch_len == 0 || batch_len > kMaxBatch)
        return CVN_EINVAL;
    // The slots, their lengths and the two counts are written, and none may land on another,
    // on the sample or on the context; the batch may not lie in the context, whose work object
    // the engine writes while it reads the batch. The batch is compressed before the first slot
    // is written, so the slots may hold it.
    using cvn::context::Range;
    const uint64_t usable = std::min<uint64_t>(max_pieces, kMaxPieces);
    const Range slots{pieces, usable * kFrame}, lens{piece_lens, usable};
    const Range sample{ctx->sample, ctx->sample_len}, whole_ctx = cvn::context::whole(ctx);
    const Range k_range = cvn::context::whole(k_out), total_range = cvn::context::whole(total_out);
    if (cvn::context::any_overlap({slots, lens, k_range, total_range, sample, whole_ctx}) ||
        cvn::context::any_overlap({Range{batch, batch_len}, whole_ctx}))
        return CVN_EINVAL;

    // A stream longer than 64 blocks of 19 bytes needs more than the usable slots, so the
    // engine's refusal for want of room and the slot count below fail alike.
    std::array<uint8_t, kStreamCap> stream;
    const int32_t r = qxpk_lite_compress_8k(&ctx->primed, &ctx->work.model, ctx->sample,
                                            ctx->sample_len, 0, batch, batch_len, stream.data(),
                                            stream.size());
    if (r <= 0) return CVN_EFAILED;

    // The erasure code cuts the stream into tagged pieces of at most one frame each: k blocks
    // of at most 19 bytes, then the repair pieces; too many for the usable slots fails.
    uint32_t k = 0;
    const int32_t total = qx_fec_cut(ctx->key, QX_FEC_TAG4_LEN, stream_id, batch_seq,
                                     stream.data(), static_cast<uint64_t>(r),
                                     static_cast<uint32_t>(kFrame), repair,
                                     pieces, kFrame, piece_lens, static_cast<uint32_t>(usable), &k);
    if (total < 1) return CVN_EFAILED;
    *k_out = k;
    *total_out = static_cast<uint32_t>(total);
    return r;
}

extern "C" int32_t cvn_seatrac32_ctx_decode(cvn_seatrac32_ctx *ctx, const uint8_t *pieces,
                                            const uint8_t *piece_lens, uint32_t n_pieces,
                                            const cvn_seatrac32_batch *expect, uint8_t *out,
                                            uint64_t out_cap, cvn_seatrac32_tally *tally) {
    if (!ready(ctx) || pieces == nullptr || piece_lens == nullptr || out == nullptr)
        return CVN_EINVAL;
    // out and the tally are written, and neither may land on the other, the sample or the
    // context; the slots may not lie in the context, whose work area the decoder writes while
    // it reads them. out may overlap the slots: they are read in full before out is written.
    using cvn::context::Range;
    const Range whole_ctx = cvn::context::whole(ctx);
    if (cvn::context::any_overlap({Range{out, out_cap}, cvn::context::whole(tally),
                                   Range{ctx->sample, ctx->sample_len}, whole_ctx}) ||
        cvn::context::any_overlap({Range{pieces, uint64_t{n_pieces} * kFrame}, whole_ctx}) ||
        cvn::context::any_overlap({Range{piece_lens, n_pieces}, whole_ctx}))
        return CVN_EINVAL;

    // Each batch the slots name (and the caller wants) is decoded from its own pieces alone, in
    // the order of its first authentic piece, until one completes: a piece of another batch can
    // neither take the decoder's place nor enter its rows, and a forgery cannot move a batch
    // ahead. A forged slot costs one tag check; a batch's decode reads the slots from its first
    // authentic piece on, once (the batches tried last are remembered).
    qx_fec_dec dec;
    Batch found;
    bool rebuilt = false;
    Tried tried;
    for (uint32_t i = 0; i < n_pieces && !rebuilt; ++i) {
        Batch b;
        if (!batch_of(pieces, piece_lens, i, b) || (expect != nullptr && !named(b, *expect)) ||
            tried.has(b) || !authentic(ctx->key, slot_at(pieces, i), piece_lens[i]))
            continue;
        qx_fec_dec_init(&dec, ctx->work.pieces, sizeof ctx->work.pieces);
        for (uint32_t j = i; j < n_pieces && qx_fec_dec_done(&dec) != 1; ++j) {
            Batch c;
            if (batch_of(pieces, piece_lens, j, c) && c == b)
                qx_fec_dec_add(&dec, ctx->key, slot_at(pieces, j), piece_lens[j]);
        }
        rebuilt = qx_fec_dec_done(&dec) == 1;
        found = b;
        if (!rebuilt) tried.add(b);
    }

    // Every well-formed slot is a forgery, a piece of the batch rebuilt or an authentic piece of
    // another batch, told against the batch decoded: the rebuilt one, else the expected one.
    // Counted before out is written, so out may overlap the slots.
    cvn_seatrac32_tally t{};
    const bool has_target = rebuilt || expect != nullptr;
    cvn_seatrac32_batch target{};
    if (expect != nullptr) target = *expect;
    if (rebuilt) target = {found.stream_id, found.batch_seq};
    for (uint32_t j = 0; j < n_pieces; ++j) {
        Batch c;
        if (!batch_of(pieces, piece_lens, j, c)) continue;
        if (!authentic(ctx->key, slot_at(pieces, j), piece_lens[j])) {
            ++t.forged;
        } else if (rebuilt && c == found) {
            continue;
        } else if (has_target) {
            switch (relation(c, target)) {
                case Relation::kSameNumber: t.replayed += rebuilt ? 1u : 0u; break;
                case Relation::kEarlier: ++t.replayed; break;
                case Relation::kOther: ++t.foreign; break;
            }
        }
    }
    int32_t r = CVN_ENOTREBUILT;
    if (rebuilt) {
        t.stream_id = found.stream_id;
        t.batch_seq = found.batch_seq;
        t.k = found.k;
        r = finish(*ctx, dec, out, out_cap);
    }
    if (tally != nullptr) *tally = t;
    return r;
}

extern "C" int32_t cvn_seatrac32_encode_batch(const uint8_t *key, uint16_t stream_id,
                                              uint16_t batch_seq, const uint8_t *sample,
                                              uint64_t sample_len, const uint8_t *batch,
                                              uint64_t batch_len, uint32_t repair,
                                              uint8_t *pieces, uint8_t *piece_lens,
                                              uint32_t max_pieces, uint32_t *k_out,
                                              uint32_t *total_out) {
    static cvn_seatrac32_ctx ctx;
    if (cvn_seatrac32_ctx_init(&ctx, key, sample, sample_len) != 0) return CVN_EINVAL;
    const int32_t r = cvn_seatrac32_ctx_encode(&ctx, stream_id, batch_seq, batch, batch_len, repair,
                                               pieces, piece_lens, max_pieces, k_out, total_out);
    forget_key(ctx);
    return r;
}

extern "C" int32_t cvn_seatrac32_decode_pieces(const uint8_t *key, const uint8_t *sample,
                                               uint64_t sample_len, const uint8_t *pieces,
                                               const uint8_t *piece_lens, uint32_t n_pieces,
                                               uint32_t k, uint8_t *out, uint64_t out_cap,
                                               uint32_t *forged_out) {
    using cvn::context::Range;
    if (key == nullptr || sample == nullptr || pieces == nullptr || piece_lens == nullptr ||
        out == nullptr || k == 0 || k > kMaxPieces ||
        cvn::context::any_overlap({Range{out, out_cap}, cvn::context::whole(forged_out),
                                   Range{sample, sample_len}}))
        return CVN_EINVAL;
    static cvn_seatrac32_ctx ctx;
    cvn_seatrac32_ctx_init(&ctx, key, sample, sample_len);

    // One decoder over every slot: it takes the batch of the first piece it accepts, and the
    // caller's k sizes its work area (k * (19 + k) bytes, at most 5312).
    qx_fec_dec dec;
    qx_fec_dec_init(&dec, ctx.work.pieces, qx_fec_work_size(k, kBlock));
    uint32_t forged = 0;
    for (uint32_t i = 0; i < n_pieces; ++i) {
        // A length above the slot would read past it (and past the array for the last
        // slot): such a slot is malformed, and a malformed slot is not a forgery.
        if (piece_lens[i] > kFrame) continue;
        if (qx_fec_dec_add(&dec, ctx.key, slot_at(pieces, i), piece_lens[i]) == QX_FEC_EAUTH)
            ++forged;
    }
    if (forged_out != nullptr) *forged_out = forged;
    const int32_t r = finish(ctx, dec, out, out_cap);
    forget_key(ctx);
    return r;
}
