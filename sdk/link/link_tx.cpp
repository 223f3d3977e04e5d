// link_tx.cpp: the sender. A batch's stream goes out as frames, one per qx_link_tx_next call.
//
// Compact: the source data of a group is, batch after batch, a 2-byte big-endian stream length
// and the stream, each batch cut into payload-sized frames (the last one may be shorter). Every
// source symbol is added, as it goes out, into one running row per repair frame (row j holds
// the symbol at position 255 - j: the sum of 1 / (x XOR i) times symbol i), so closing a group
// only sends the rows. A group's session frame goes out as soon as the group before it closes
// (right after that group's repair frames), so a receiver learns where a group ends even without
// repair frames; in the session's first group one also goes before every batch. The end of the
// input closes the last group and sends the next group's session frame marked as the end.
//
// Pieces: the erasure code's pieces of each batch, k source pieces and then the repair pieces.
#include <cstring>

#include "link_wire.h"
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"

namespace {

using namespace qx_link_detail;

constexpr uint64_t kMaxStream = 65535;  // the 2-byte length in front of each stream
constexpr uint32_t kPieceHeader = QX_LINK_PIECE_HEADER;
static_assert(QX_LINK_PIECE_HEADER == QX_FEC_HEADER_LEN, "a pieces frame is one piece of the erasure code");

uint32_t header_bytes(const qx_link_tx_config &cfg) {
    return static_cast<uint32_t>(header_len(cfg.stream_id));
}

// Bytes of prefix and stream of the batch being sent.
uint64_t batch_bytes(const qx_link_tx &tx) { return QX_LINK_BATCH_PREFIX + tx.stream_len; }

bool batch_pending(const qx_link_tx &tx) {
    if (tx.stream == nullptr) return false;
    if (tx.cfg.wire == QX_LINK_WIRE_PIECES) return tx.next_piece < tx.batch_k + tx.cfg.repair;
    return tx.stream_pos < batch_bytes(tx);
}

bool frames_pending(const qx_link_tx &tx) {
    return tx.repair_left > 0 || batch_pending(tx) || tx.session_due != 0 || tx.pre_repair != 0;
}

uint32_t copies(const qx_link_tx &tx) { return tx.cfg.session_copies != 0 ? tx.cfg.session_copies : 1u; }

// Starts the next group: no source frames yet, repair rows zero.
void open_group(qx_link_tx &tx) {
    ++tx.group;
    tx.group_used = 0;
    tx.batches_in_group = 0;
    tx.closing = 0;
    tx.session_due = 1;
    tx.session_sent = 0;
    tx.group_repair = tx.cfg.repair;
    if (tx.rows != nullptr) qx_sos_wipe(tx.rows, static_cast<uint64_t>(tx.cfg.repair) * tx.payload);
}

// Closes the group: its repair frames come out of the next calls, then the next group opens. A
// group short of its size takes the repair its own size needs, when the sender knows the channel.
void close_group(qx_link_tx &tx) {
    const uint8_t *table = tx.group == 0 && tx.first_repair != nullptr ? tx.first_repair : tx.short_repair;
    if (table != nullptr && tx.group_used < tx.cfg.group_frames && table[tx.group_used] < tx.group_repair)
        tx.group_repair = table[tx.group_used];
    if (tx.group_repair == 0) {
        open_group(tx);
        return;
    }
    // A session still in its first group repeats its identity before the repair frames when
    // more copies are wanted than the session frames before its batches and the end frame.
    if (tx.group == 0 && tx.identity_sent + 1u < copies(tx)) tx.pre_repair = 1;
    tx.closing = 1;
    tx.repair_left = tx.group_repair;
}

void count(qx_link_tx &tx, uint32_t len) {
    ++tx.frames_out;
    tx.bytes_out += len;
}

// A session frame of the current group. A copy (before the first group's repair frames) never
// marks the end; the end frame is sent again until the session's identity went out the
// configured number of times.
int32_t next_session(qx_link_tx &tx, uint8_t *out, bool copy) {
    SessionBody b;
    b.version = tx.cfg.version;
    b.flags = static_cast<uint8_t>((tx.group == 0 ? kFlagFirstGroup : 0) | (tx.ending != 0 && !copy ? kFlagEnd : 0));
    b.repair = static_cast<uint8_t>(tx.cfg.repair);
    b.session = tx.cfg.session;
    b.group = tx.group;
    b.first_batch = tx.batch_seq - tx.batches_in_group;
    b.profile = tx.cfg.profile;
    b.tag8 = tx.cfg.tag_len == 8 ? 1 : 0;
    b.recent_latency = static_cast<uint8_t>(((tx.cfg.recent_log2 != 0 ? tx.cfg.recent_log2 - 8u : 0u) << 5) |
                                            (tx.cfg.latency & 0x1Fu));
    b.frame = static_cast<uint8_t>(tx.cfg.frame);
    Header h;
    h.kind = kSession;
    h.stream_id = tx.cfg.stream_id;
    h.session_low = static_cast<uint8_t>(tx.cfg.session);
    h.group_low = tx.group;
    h.pos = session_low_byte(b);
    const std::size_t hl = write_header(out, h);
    write_body(out + hl, b);
    write_tag(tx.key, tx.cfg.stream_id, tx.cfg.session, tx.group, out, hl + QX_LINK_SESSION_BODY,
              tx.cfg.tag_len);
    ++tx.identity_sent;
    if (copy) {
        tx.pre_repair = 0;
    } else {
        tx.session_due = tx.ending != 0 && tx.identity_sent < copies(tx) ? 1u : 0u;
        tx.session_sent = 1;
    }
    const auto len = static_cast<uint32_t>(hl + QX_LINK_SESSION_BODY + tx.cfg.tag_len);
    count(tx, len);
    return static_cast<int32_t>(len);
}

int32_t next_repair(qx_link_tx &tx, uint8_t *out) {
    const uint32_t j = tx.group_repair - tx.repair_left;
    Header h;
    h.kind = kRepair;
    h.stream_id = tx.cfg.stream_id;
    h.session_low = static_cast<uint8_t>(tx.cfg.session);
    h.group_low = tx.group;
    h.n = static_cast<uint8_t>(tx.group_used);
    h.pos = static_cast<uint8_t>(255u - j);
    const std::size_t hl = write_header(out, h);
    std::memcpy(out + hl, tx.rows + static_cast<std::size_t>(j) * tx.payload, tx.payload);
    write_tag(tx.key, tx.cfg.stream_id, tx.cfg.session, tx.group, out, hl + tx.payload,
              tx.cfg.tag_len);
    const auto len = static_cast<uint32_t>(hl + tx.payload + tx.cfg.tag_len);
    count(tx, len);
    if (--tx.repair_left == 0) open_group(tx);
    return static_cast<int32_t>(len);
}

int32_t next_source(qx_link_tx &tx, uint8_t *out) {
    const uint64_t left = batch_bytes(tx) - tx.stream_pos;
    const auto chunk = static_cast<uint32_t>(left < tx.payload ? left : tx.payload);
    const uint32_t pos = tx.group_used;
    Header h;
    h.kind = tx.stream_pos == 0 ? kStart : kContinue;
    h.stream_id = tx.cfg.stream_id;
    h.session_low = static_cast<uint8_t>(tx.cfg.session);
    h.group_low = tx.group;
    h.pos = static_cast<uint8_t>(pos);
    const std::size_t hl = write_header(out, h);
    uint8_t *payload = out + hl;
    for (uint32_t i = 0; i < chunk; ++i) {
        const uint64_t at = tx.stream_pos + i;  // in prefix + stream
        payload[i] = at < QX_LINK_BATCH_PREFIX
                         ? static_cast<uint8_t>(at == 0 ? tx.stream_len >> 8 : tx.stream_len)
                         : tx.stream[at - QX_LINK_BATCH_PREFIX];
    }
    // The symbol is the payload zero-padded to full size: the padding adds nothing to the rows.
    qx_fec_rows_add(tx.rows, tx.payload, tx.cfg.repair, pos, payload, chunk);
    if (tx.stream_pos == 0) ++tx.batches_in_group;
    write_tag(tx.key, tx.cfg.stream_id, tx.cfg.session, tx.group, out, hl + chunk, tx.cfg.tag_len);
    tx.stream_pos += chunk;
    ++tx.group_used;
    if (tx.stream_pos == batch_bytes(tx)) {
        tx.stream = nullptr;
        ++tx.batch_seq;
    }
    const auto len = static_cast<uint32_t>(hl + chunk + tx.cfg.tag_len);
    count(tx, len);
    return static_cast<int32_t>(len);
}

// Length of the frame the next compact call makes; 0 when nothing is left.
uint32_t next_compact_len(const qx_link_tx &tx) {
    const uint32_t hl = header_bytes(tx.cfg);
    if (tx.pre_repair != 0 || (tx.repair_left == 0 && tx.session_due != 0))
        return hl + QX_LINK_SESSION_BODY + tx.cfg.tag_len;
    if (tx.repair_left > 0) return hl + tx.payload + tx.cfg.tag_len;
    if (!batch_pending(tx)) return 0;
    const uint64_t left = batch_bytes(tx) - tx.stream_pos;
    return hl + static_cast<uint32_t>(left < tx.payload ? left : tx.payload) + tx.cfg.tag_len;
}

int32_t next_compact(qx_link_tx &tx, uint8_t *out, uint64_t out_cap) {
    const uint32_t len = next_compact_len(tx);
    if (len == 0) return 0;
    if (out_cap < len) return QX_LINK_ENOSPACE;
    if (tx.pre_repair != 0) return next_session(tx, out, true);
    if (tx.repair_left > 0) return next_repair(tx, out);
    if (tx.session_due != 0) return next_session(tx, out, false);
    return next_source(tx, out);
}

int32_t next_piece(qx_link_tx &tx, uint8_t *out, uint64_t out_cap) {
    if (!batch_pending(tx)) return 0;
    const uint64_t len = kPieceHeader + qx_fec_block(tx.stream_len, tx.batch_k) + tx.cfg.tag_len;
    if (out_cap < len) return QX_LINK_ENOSPACE;
    const auto seq = static_cast<uint16_t>(tx.batch_seq);
    const int32_t n =
        tx.cfg.tag_len == 8
            ? qx_fec_piece_tag8(tx.key, tx.cfg.stream_id, seq, tx.stream, tx.stream_len,
                                tx.batch_k, tx.next_piece, out, out_cap)
            : qx_fec_piece(tx.key, tx.cfg.stream_id, seq, tx.stream, tx.stream_len, tx.batch_k,
                           tx.next_piece, out, out_cap);
    if (n <= 0) return QX_LINK_EINVAL;  // out overlapping the stream or the key
    count(tx, static_cast<uint32_t>(n));
    if (++tx.next_piece == tx.batch_k + tx.cfg.repair) {
        tx.stream = nullptr;
        ++tx.batch_seq;
    }
    return n;
}

}  // namespace

extern "C" uint32_t qx_link_payload(uint32_t wire, uint32_t frame, uint32_t tag_len,
                                    uint32_t with_stream_id) {
    uint32_t overhead = 0;
    if (wire == QX_LINK_WIRE_COMPACT)
        overhead = (with_stream_id != 0 ? QX_LINK_HEADER_SID : QX_LINK_HEADER) + tag_len;
    else if (wire == QX_LINK_WIRE_PIECES)
        overhead = kPieceHeader + tag_len;
    else
        return 0;
    return frame > overhead ? frame - overhead : 0;
}

extern "C" uint64_t qx_link_tx_rows_size(const qx_link_tx_config *cfg) {
    if (cfg == nullptr || cfg->wire != QX_LINK_WIRE_COMPACT) return 0;
    return static_cast<uint64_t>(cfg->repair) *
           qx_link_payload(cfg->wire, cfg->frame, cfg->tag_len, cfg->stream_id);
}

extern "C" int32_t qx_link_tx_init(qx_link_tx *tx, const uint8_t *key,
                                   const qx_link_tx_config *cfg, uint8_t *rows, uint64_t rows_len) {
    if (tx == nullptr || key == nullptr || cfg == nullptr) return QX_LINK_EINVAL;
    qx_link_tx_config c = *cfg;
    if ((c.tag_len != 4 && c.tag_len != 8) || c.frame > QX_LINK_MAX_FRAME) return QX_LINK_EINVAL;
    uint64_t need = 0;
    if (c.wire == QX_LINK_WIRE_COMPACT) {
        const uint32_t hl = static_cast<uint32_t>(header_len(c.stream_id));
        if (c.frame < hl + QX_LINK_SESSION_BODY + c.tag_len) return QX_LINK_EINVAL;
        if (c.version == 0) c.version = QX_LINK_FORMAT_VERSION;
        if (c.repair >= QX_LINK_MAX_GROUP || c.group_frames == 0 ||
            c.group_frames > QX_LINK_MAX_GROUP - c.repair || c.session_copies > 4 ||
            (c.version != QX_LINK_FORMAT_VERSION && c.version != QX_LINK_FORMAT_VERSION_1) ||
            (c.version == QX_LINK_FORMAT_VERSION_1 && (c.profile | c.recent_log2 | c.latency) != 0) ||
            c.profile > QX_LINK_PROFILE_FULL || c.latency > 31 ||
            (c.recent_log2 != 0 && (c.recent_log2 < 9 || c.recent_log2 > 15)))
            return QX_LINK_EINVAL;
        need = qx_link_tx_rows_size(&c);
    } else if (c.wire == QX_LINK_WIRE_PIECES) {
        if (c.frame <= kPieceHeader + c.tag_len || c.repair >= QX_FEC_MAX_K) return QX_LINK_EINVAL;
    } else {
        return QX_LINK_EINVAL;
    }
    if (need > 0 && (rows == nullptr || rows_len < need)) return QX_LINK_ENOSPACE;
    if (need > 0 && (qx_sos_overlap(rows, need, tx, sizeof *tx) ||
                     qx_sos_overlap(rows, need, key, 16)))
        return QX_LINK_EINVAL;
    std::memset(tx, 0, sizeof *tx);
    tx->cfg = c;
    std::memcpy(tx->key, key, sizeof tx->key);
    tx->rows = need > 0 ? rows : nullptr;
    if (need > 0) qx_sos_wipe(rows, need);
    tx->payload = qx_link_payload(c.wire, c.frame, c.tag_len, c.stream_id);
    tx->batch_seq = c.first_seq;
    tx->group_repair = c.repair;
    return 0;
}

extern "C" int32_t qx_link_tx_batch(qx_link_tx *tx, const uint8_t *stream, uint64_t len) {
    if (tx == nullptr || tx->payload == 0) return QX_LINK_EINVAL;
    if (frames_pending(*tx)) return QX_LINK_EBUSY;
    if (stream == nullptr || len == 0 || len > kMaxStream) return QX_LINK_EINVAL;
    if (tx->cfg.wire == QX_LINK_WIRE_PIECES) {
        const uint64_t k = (len + tx->payload - 1) / tx->payload;
        if (k + tx->cfg.repair > QX_FEC_MAX_K) return QX_LINK_ETOOBIG;
        tx->stream = stream;
        tx->stream_len = len;
        tx->batch_k = static_cast<uint32_t>(k);
        tx->next_piece = 0;
        return static_cast<int32_t>(k + tx->cfg.repair);
    }
    const uint64_t frames = (QX_LINK_BATCH_PREFIX + len + tx->payload - 1) / tx->payload;
    if (frames > tx->cfg.group_frames) return QX_LINK_ETOOBIG;
    if (tx->group_used + frames > tx->cfg.group_frames) close_group(*tx);
    // A group not yet announced, and every batch of the session's first group, start with a
    // session frame (a group that is closing announces the next one after its repair frames).
    if (tx->closing == 0 && (tx->group == 0 || tx->session_sent == 0)) tx->session_due = 1;
    tx->stream = stream;
    tx->stream_len = len;
    tx->stream_pos = 0;
    return static_cast<int32_t>(frames);
}

extern "C" int32_t qx_link_tx_flush(qx_link_tx *tx) {
    if (tx == nullptr || tx->payload == 0) return QX_LINK_EINVAL;
    if (frames_pending(*tx)) return QX_LINK_EBUSY;
    if (tx->cfg.wire == QX_LINK_WIRE_COMPACT && tx->group_used > 0) close_group(*tx);
    return 0;
}

extern "C" int32_t qx_link_tx_channel(qx_link_tx *tx, const qx_link_channel *ch, uint8_t *table,
                                      uint64_t table_len) {
    if (tx == nullptr || tx->payload == 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT) return QX_LINK_EINVAL;
    if (ch == nullptr) {
        tx->short_repair = nullptr;
        tx->first_repair = nullptr;
        return 0;
    }
    constexpr uint64_t kOne = QX_LINK_MAX_GROUP + 1u;
    if (table == nullptr || table_len < kOne || qx_sos_overlap(table, table_len, tx, sizeof *tx) ||
        (tx->rows != nullptr &&
         qx_sos_overlap(table, table_len, tx->rows, static_cast<uint64_t>(tx->cfg.repair) * tx->payload)) ||
        qx_link_short_repair(ch, tx->cfg.group_frames, tx->cfg.repair, table, kOne) != 0)
        return QX_LINK_EINVAL;
    // The session's first group: a quarter of the failure budget (never a goal of 100 %).
    qx_link_channel first = *ch;
    first.delivery_ppm = 1000000u - (1000000u - ch->delivery_ppm) / 4u;
    if (first.delivery_ppm > 999999u) first.delivery_ppm = 999999u;
    const bool margin = table_len >= 2 * kOne &&
                        qx_link_short_repair(&first, tx->cfg.group_frames, tx->cfg.repair, table + kOne, kOne) == 0;
    tx->short_repair = table;
    tx->first_repair = margin ? table + kOne : nullptr;
    return 0;
}

extern "C" int32_t qx_link_tx_use_table(qx_link_tx *tx, const uint8_t *table, uint64_t table_len) {
    if (tx == nullptr || tx->payload == 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT) return QX_LINK_EINVAL;
    if (table != nullptr && (table_len < QX_LINK_MAX_GROUP + 1u || qx_sos_overlap(table, table_len, tx, sizeof *tx)))
        return QX_LINK_EINVAL;
    tx->short_repair = table;
    return 0;
}

extern "C" uint32_t qx_link_tx_group(const qx_link_tx *tx) { return tx != nullptr ? tx->group : 0; }

extern "C" int32_t qx_link_tx_closes(const qx_link_tx *tx, uint64_t len) {
    if (tx == nullptr || tx->payload == 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT || tx->group_used == 0) return 0;
    const uint64_t frames = (QX_LINK_BATCH_PREFIX + len + tx->payload - 1) / tx->payload;
    return tx->group_used + frames > tx->cfg.group_frames ? 1 : 0;
}

extern "C" uint32_t qx_link_tx_group_used(const qx_link_tx *tx) {
    if (tx == nullptr || tx->cfg.wire != QX_LINK_WIRE_COMPACT) return 0;
    return tx->group_used;
}

extern "C" int32_t qx_link_tx_set_repair(qx_link_tx *tx, uint32_t repair) {
    if (tx == nullptr || tx->payload == 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT || repair > tx->cfg.repair)
        return QX_LINK_EINVAL;
    if (tx->closing != 0) return QX_LINK_EBUSY;
    tx->group_repair = repair;
    return 0;
}

extern "C" int32_t qx_link_tx_end(qx_link_tx *tx) {
    const int32_t st = qx_link_tx_flush(tx);
    if (st != 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT) return st;
    tx->ending = 1;
    tx->session_due = 1;  // after the repair frames, if the flush closed a group
    return 0;
}

extern "C" int32_t qx_link_tx_next(qx_link_tx *tx, uint8_t *out, uint64_t out_cap) {
    if (tx == nullptr || out == nullptr || tx->payload == 0) return QX_LINK_EINVAL;
    // The frame is written while the record, the rows and the stream are still read.
    if (qx_sos_overlap(out, out_cap, tx, sizeof *tx) ||
        (tx->rows != nullptr &&
         qx_sos_overlap(out, out_cap, tx->rows, static_cast<uint64_t>(tx->cfg.repair) * tx->payload)) ||
        (tx->stream != nullptr && qx_sos_overlap(out, out_cap, tx->stream, tx->stream_len)))
        return QX_LINK_EINVAL;
    if (tx->cfg.wire == QX_LINK_WIRE_PIECES) return next_piece(*tx, out, out_cap);
    return next_compact(*tx, out, out_cap);
}

extern "C" uint32_t qx_link_tx_seq(const qx_link_tx *tx) {
    if (tx == nullptr) return 0;
    return tx->batch_seq + (batch_pending(*tx) ? 1u : 0u);
}
