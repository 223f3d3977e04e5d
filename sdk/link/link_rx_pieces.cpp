// link_rx_pieces.cpp: the pieces format: one erasure-code piece per frame, one batch per slot,
// a window of batches that slides on complete batches.
#include <cstring>

#include "link_rx_internal.h"
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace qx_link_rx_detail {

// Pieces: hands on the complete batch in slot si (the stream's next) and moves on.
void hand_on_piece_batch(qx_link_rx *rx, Stream &s, uint32_t si) {
    Slot &sl = rx->slots[si];
    uint64_t got = 0;
    for (uint32_t i = 0; i < sl.n && got < sl.msg_len; ++i) {
        const uint64_t take = sl.msg_len - got < sl.p ? sl.msg_len - got : sl.p;
        std::memcpy(rx->out + got, symbol(rx, si, i), static_cast<std::size_t>(take));
        got += take;
    }
    hand_on(rx, s, sl.group, rx->out, sl.msg_len);
    retire_slot(rx, si);
    next_group(s, kUnknownSeq);
}
int32_t add_piece(qx_link_rx *rx, const uint8_t *f, uint64_t len) {
    uint16_t id = 0, seq = 0;
    uint32_t k = 0;
    uint64_t msg_len = 0, block = 0;
    if (len > rx->cfg.max_frame || qx_fec_peek(f, len, &id, &seq, &k, &msg_len, &block) != 1)
        return QX_LINK_F_MALFORMED;
    if (!wanted(rx, id)) return QX_LINK_F_OTHER_STREAM;
    // The tag length is the link's setting, like the key: a piece with another one is refused,
    // so that a shorter tag cannot stand in for the longer one.
    if (len - QX_FEC_HEADER_LEN - block != rx->cfg.tag_len) return QX_LINK_F_FORGED;
    if (qx_fec_piece_verify(rx->key, f, len) != 1) return QX_LINK_F_FORGED;
    uint32_t st = stream_of(rx, id);
    if (st == kNone) st = add_stream(rx, id);
    if (!wanted(rx, id)) return QX_LINK_F_OTHER_STREAM;
    Stream &s = rx->streams[st];
    // The batch number unwrapped near the newest one seen (numbers start 65536 up, so nothing
    // reads as negative): half the sequence space or more behind is old, never a future batch.
    const uint32_t first = (rx->cfg.has_first_seq != 0 ? rx->cfg.first_seq & 0xFFFFu : seq) + 65536u;
    const uint32_t group = nearest(s.has_newest != 0 ? s.newest : first, seq, 16);
    if (s.has_newest == 0) {
        s.next_group = rx->cfg.has_first_seq != 0 ? first : group;
        s.started = rx->cfg.has_first_seq != 0 ? 1 : 0;
    } else if (s.started == 0 && static_cast<int32_t>(group - s.next_group) < 0) {
        // The start is not known yet: an earlier batch moves it back, within the window.
        if (static_cast<int32_t>(s.newest - group) < static_cast<int32_t>(rx->cfg.window)) s.next_group = group;
        else return QX_LINK_F_LATE;
    }
    const uint32_t index = f[QX_FEC_HEADER_LEN - 1];
    const uint8_t *payload = f + QX_FEC_HEADER_LEN;
    const int32_t r = store(rx, st, group, index, false, false, k, payload, static_cast<uint32_t>(block),
                            static_cast<uint32_t>(msg_len));
    if (r != QX_LINK_F_ACCEPTED) return r;
    touch(rx, s, group);
    // The window slides on complete batches only, so a replayed frame from far away cannot push
    // genuine batches out.
    // A complete batch far beyond the newest one moves the window only once a second complete
    // batch near it confirms the jump (a long outage does; one replayed batch does not).
    const uint32_t si = find_slot(rx, s, group);
    if (si != kNone && rx->slots[si].sources + rx->slots[si].repairs >= rx->slots[si].n &&
        (s.has_newest_done == 0 || static_cast<int32_t>(group - s.newest_done) > 0)) {
        const uint32_t reach = 2u * rx->cfg.window;
        const uint32_t from = s.has_newest_done != 0 ? s.newest_done : s.next_group;
        if (group - from <= reach || (s.has_far != 0 && (group - s.far_done <= reach || s.far_done - group <= reach))) {
            s.newest_done = group;
            s.has_newest_done = 1;
            s.has_far = 0;
        } else {
            s.far_done = group;
            s.has_far = 1;
        }
    }
    if (s.started == 0 && static_cast<int32_t>(s.newest - s.next_group) >= static_cast<int32_t>(rx->cfg.window) - 1)
        s.started = 1;
    if (s.has_newest_done != 0) slide(rx, st, s.newest_done); else progress(rx, st);
    return QX_LINK_F_ACCEPTED;
}

}  // namespace qx_link_rx_detail
