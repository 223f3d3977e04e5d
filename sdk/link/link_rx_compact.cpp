// link_rx_compact.cpp: the compact format: sessions, repair groups of several batches, and
// frames held while their session frame is missing.
#include <cstring>

#include "link_rx_internal.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace qx_link_rx_detail {

namespace {

// Holds a frame whose session is not known yet (its session frame lost or late): the next
// session frame of its stream lets it be read. The oldest held frame makes room when all are
// taken; it counts as of no session.
int32_t hold(qx_link_rx *rx, const uint8_t *f, uint64_t len) {
    if (rx->held == nullptr) return QX_LINK_F_NO_SESSION;
    const uint32_t stride = held_stride(&rx->cfg);
    if (rx->held_count == rx->cfg.held) {
        rx->held_head = (rx->held_head + 1) % rx->cfg.held;
        rx->held_count--;
        rx->stats.frames[QX_LINK_F_HELD]--;
        rx->stats.frames[QX_LINK_F_NO_SESSION]++;
    }
    uint8_t *at = rx->held + static_cast<uint64_t>((rx->held_head + rx->held_count) % rx->cfg.held) * stride;
    qx_sos_store_le32(at, static_cast<uint32_t>(len));
    std::memcpy(at + kHeldHeader, f, static_cast<std::size_t>(len));
    rx->held_count++;
    return QX_LINK_F_HELD;
}

// A start not settled yet is settled once frames a window's worth of groups later arrive.
void settle_start(const qx_link_rx *rx, Stream &s) {
    if (s.started == 0 && s.has_newest != 0 &&
        static_cast<int32_t>(s.newest - s.next_group) >= static_cast<int32_t>(rx->cfg.window) - 1)
        s.started = 1;
}

// A newer session: what the old one holds is ended, and the stream starts over.
void begin_session(qx_link_rx *rx, uint32_t st, const SessionBody &b) {
    Stream &s = rx->streams[st];
    if (s.has_session != 0) {
        drain(rx, st, QX_LINK_LOST_SESSION);
        s.prev_session = s.session;
        s.has_prev = 1;
    }
    s.session = b.session;
    s.has_session = 1;
    // The session's first group is where delivery starts; a session joined later starts at the
    // group named, until an earlier group of it turns up (frames reordered) or the window fills.
    s.started = (b.flags & kFlagFirstGroup) != 0 ? 1u : 0u;
    s.has_newest = 0;
    s.has_later_done = 0;
    s.next_group = (b.flags & kFlagFirstGroup) != 0 ? 0 : b.group;
    s.next_pos = 0;
    s.next_seq = (b.flags & kFlagFirstGroup) != 0 || b.group == s.next_group ? b.first_batch : kUnknownSeq;
    s.has_min_seq = rx->cfg.has_first_seq;
    s.min_seq = rx->cfg.first_seq;
}

int32_t add_session_frame(qx_link_rx *rx, const Header &h, const uint8_t *f, uint64_t len) {
    const std::size_t body_at = h.len;
    if (len != body_at + QX_LINK_SESSION_BODY + rx->cfg.tag_len) return QX_LINK_F_MALFORMED;
    const SessionBody b = parse_body(f + body_at);
    if (h.pos != 0 || (b.session & 0x0Fu) != h.session_low || (b.group & 0x1FFu) != h.group_low)
        return QX_LINK_F_MALFORMED;
    if (!tag_matches(rx->key, h.stream_id, b.session, b.group, f, static_cast<std::size_t>(len), rx->cfg.tag_len))
        return QX_LINK_F_FORGED;
    if (b.version != QX_LINK_FORMAT_VERSION) return QX_LINK_F_VERSION;
    uint32_t st = stream_of(rx, h.stream_id);
    if (st == kNone) st = add_stream(rx, h.stream_id);
    if (!wanted(rx, h.stream_id)) return QX_LINK_F_OTHER_STREAM;
    Stream &s = rx->streams[st];
    if (s.has_session != 0 && b.session < s.session) return QX_LINK_F_REPLAYED;
    if (s.has_session == 0 || b.session > s.session) {
        begin_session(rx, st, b);
    } else if (s.started == 0 && ((b.flags & kFlagFirstGroup) != 0 || s.has_newest == 0 ||
                                  static_cast<int32_t>(b.group - s.next_group) < 0)) {
        // Where the session's delivery starts, not settled yet: its first group settles it; an
        // earlier group than the one so far (or the first seen after a restored position) moves
        // it.
        s.started = (b.flags & kFlagFirstGroup) != 0 ? 1u : 0u;
        s.next_group = b.group;
        s.next_pos = 0;
        s.next_seq = b.first_batch;
    }
    if (static_cast<int32_t>(b.group - s.next_group) < 0) return QX_LINK_F_LATE;
    uint32_t si = find_slot(rx, s, b.group);
    if (si == kNone) si = new_slot(rx, st, b.group);
    if (si != kNone) {
        rx->slots[si].first_batch = b.first_batch;
        if ((b.flags & kFlagEnd) != 0) rx->slots[si].end = 1;
    }
    if (b.group == s.next_group && s.next_pos == 0) s.next_seq = b.first_batch;
    touch(rx, s, b.group);
    settle_start(rx, s);
    rx->stats.session_frames++;
    if (rx->held_count > 0) rx->release_due = 1;
    slide(rx, st, s.newest);
    return QX_LINK_F_ACCEPTED;
}

}  // namespace

int32_t add_compact(qx_link_rx *rx, const uint8_t *f, uint64_t len) {
    Header h;
    if (len > rx->cfg.max_frame || !parse_header(f, static_cast<std::size_t>(len), h)) return QX_LINK_F_MALFORMED;
    if (h.has_sid != 0 && h.stream_id == 0) return QX_LINK_F_MALFORMED;  // stream 0 has no id field
    if (len < h.len + rx->cfg.tag_len + 1) return QX_LINK_F_MALFORMED;
    if (!wanted(rx, h.stream_id)) return QX_LINK_F_OTHER_STREAM;
    if (h.kind == kSession) return add_session_frame(rx, h, f, len);
    const auto payload_len = static_cast<uint32_t>(len - h.len - rx->cfg.tag_len);
    if (h.kind == kRepair ? (h.n == 0 || h.pos < h.n) : h.pos >= 255) return QX_LINK_F_MALFORMED;
    const uint32_t st = stream_of(rx, h.stream_id);
    if (st == kNone || rx->streams[st].has_session == 0) return hold(rx, f, len);
    Stream &s = rx->streams[st];
    // One reading: the session the low bits name, the group nearest the newest one.
    uint64_t session = s.session;
    bool replay = false;
    const uint64_t mask = h.kind == kRepair ? 0x03u : 0x0Fu;
    if (h.session_low != (s.session & mask)) {
        if (s.has_prev == 0 || h.session_low != (s.prev_session & mask)) return hold(rx, f, len);
        session = s.prev_session;
        replay = true;
    }
    const uint32_t ref = s.has_newest != 0 ? s.newest : s.next_group;
    const uint32_t group = h.kind == kRepair ? nearest(ref, h.group_low, kRepairGroupBits)
                                             : nearest(ref, h.group_low, kGroupBits);
    if (!tag_matches(rx->key, h.stream_id, session, group, f, static_cast<std::size_t>(len), rx->cfg.tag_len)) {
        // The session before may share the current one's low bits: a frame that checks under it
        // is a replay, not a forgery.
        if (!replay && s.has_prev != 0 && h.session_low == (s.prev_session & mask) &&
            tag_matches(rx->key, h.stream_id, s.prev_session, group, f, static_cast<std::size_t>(len),
                        rx->cfg.tag_len))
            return QX_LINK_F_REPLAYED;
        return QX_LINK_F_FORGED;
    }
    if (replay) return QX_LINK_F_REPLAYED;
    const int32_t r = store(rx, st, group, h.pos, h.kind == kStart, h.kind == kRepair, h.n, f + h.len,
                            payload_len, 0);
    if (r != QX_LINK_F_ACCEPTED) return r;
    touch(rx, s, group);
    settle_start(rx, s);
    slide(rx, st, s.newest);
    return QX_LINK_F_ACCEPTED;
}

// The held frames, tried again once a session frame is in; those still without their session
// are held again, in the same order.
void release(qx_link_rx *rx) {
    rx->release_due = 0;
    const uint32_t stride = held_stride(&rx->cfg);
    uint8_t frame[QX_LINK_MAX_FRAME];
    for (uint32_t n = rx->held_count; n > 0; --n) {
        const uint8_t *at = rx->held + static_cast<uint64_t>(rx->held_head) * stride;
        const uint32_t len = qx_sos_load_le32(at);
        std::memcpy(frame, at + kHeldHeader, len);
        rx->held_head = (rx->held_head + 1) % rx->cfg.held;
        rx->held_count--;
        rx->stats.frames[QX_LINK_F_HELD]--;
        rx->stats.frames[add_compact(rx, frame, len)]++;
    }
}
}  // namespace qx_link_rx_detail
