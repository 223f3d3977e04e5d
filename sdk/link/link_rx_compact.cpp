// link_rx_compact.cpp: the compact format: sessions, repair groups of several batches, and
// frames held while their session frame is missing.
#include <cstring>

#include "link_rx_internal.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace qx_link_rx_detail {

namespace {

// A held frame's stream, and whether its session bits are those of a session its stream has
// named (current or newer): such a frame is bound to what an authentic frame told.
struct HeldView {
    uint16_t stream;
    bool bound;
};
HeldView view_of(qx_link_rx *rx, const uint8_t *f, uint32_t len) {
    Header h;
    if (!parse_header(f, len, h)) return HeldView{0, false};
    const uint32_t st = find_stream(rx, h.stream_id);
    bool bound = false;
    if (st != kNone) {
        const Stream &s = rx->streams[st];
        const uint64_t mask = h.kind == kRepair ? 0x03u : 0x0Fu;
        bound = (s.has_session != 0 && h.session_low == (s.session & mask)) ||
                (s.has_pending != 0 && h.session_low == (s.pending_session & mask));
    }
    return HeldView{h.stream_id, bound};
}

uint8_t *held_at(qx_link_rx *rx, uint32_t i) {
    return rx->held + static_cast<uint64_t>((rx->held_head + i) % rx->cfg.held) * held_stride(&rx->cfg);
}

// Room for one more frame of stream `stream` (bound: its bits match its stream's session) with all
// held places taken. The stream holding the most frames gives one up (the new frame's own when it
// holds as many), so frames naming one stream id never push out another's beyond an even share;
// within that stream its oldest frame not bound to a session goes first, else its oldest. False
// when the new frame would only displace its own stream's bound frames while it is unbound.
bool make_room(qx_link_rx *rx, uint16_t stream, bool bound) {
    constexpr uint32_t kMaxCounted = 64;  // streams told apart; others share the last count
    uint16_t ids[kMaxCounted];
    uint32_t counts[kMaxCounted];
    uint32_t kinds = 0;
    const auto index_of = [&](uint16_t id) {
        for (uint32_t k = 0; k < kinds; ++k)
            if (ids[k] == id) return k;
        if (kinds < kMaxCounted) {
            ids[kinds] = id;
            counts[kinds] = 0;
            return kinds++;
        }
        return kMaxCounted - 1;
    };
    const uint32_t own = index_of(stream);
    for (uint32_t i = 0; i < rx->held_count; ++i) {
        const uint8_t *at = held_at(rx, i);
        counts[index_of(view_of(rx, at + kHeldHeader, qx_sos_load_le32(at)).stream)]++;
    }
    uint32_t most = own;
    for (uint32_t k = 0; k < kinds; ++k)
        if (counts[k] > counts[most]) most = k;
    const uint16_t victim_stream = ids[most];
    uint32_t victim = kNone, oldest = kNone;
    for (uint32_t i = 0; i < rx->held_count && victim == kNone; ++i) {
        const uint8_t *at = held_at(rx, i);
        const HeldView v = view_of(rx, at + kHeldHeader, qx_sos_load_le32(at));
        if (v.stream != victim_stream) continue;
        if (oldest == kNone) oldest = i;
        if (!v.bound) victim = i;
    }
    if (victim == kNone) {
        if (most == own && !bound) return false;
        victim = oldest;
    }
    if (victim == kNone) return false;
    const uint8_t *gone = held_at(rx, victim);
    const bool gone_suspect = held_suspect(gone);
    if (gone_suspect) rx->held_suspects--;
    rx->stats.frames[QX_LINK_F_HELD]--;
    rx->stats.frames[gone_suspect ? QX_LINK_F_FORGED : QX_LINK_F_NO_SESSION]++;
    // Close the gap: the frames after it move one place towards the head, keeping their order.
    const uint32_t stride = held_stride(&rx->cfg);
    for (uint32_t i = victim; i + 1 < rx->held_count; ++i) std::memcpy(held_at(rx, i), held_at(rx, i + 1), stride);
    rx->held_count--;
    return true;
}

// Holds a frame whose session is not known yet (its session frame lost or late): the next
// session frame of its stream lets it be read. With all places taken, make_room picks the frame
// that gives way; it counts as of no session, or as forged when it failed its tag under the
// stream's current session (suspect: a newer session with the same low bits could still read it).
int32_t hold(qx_link_rx *rx, const uint8_t *f, uint64_t len, bool suspect = false) {
    // Such frames take at most a quarter of the space: damaged or forged frames under the current
    // session's bits cannot crowd out frames waiting for their session frame, and a flood of them
    // is counted forged as it comes.
    if (rx->held == nullptr || (suspect && rx->held_suspects >= (rx->cfg.held + 3) / 4))
        return suspect ? QX_LINK_F_FORGED : QX_LINK_F_NO_SESSION;
    if (rx->held_count == rx->cfg.held) {
        const HeldView v = view_of(rx, f, static_cast<uint32_t>(len));
        if (!make_room(rx, v.stream, v.bound && !suspect)) return suspect ? QX_LINK_F_FORGED : QX_LINK_F_NO_SESSION;
    }
    if (suspect) rx->held_suspects++;
    uint8_t *at = held_at(rx, rx->held_count);
    qx_sos_store_le32(at, static_cast<uint32_t>(len));
    qx_sos_store_le32(at + 4, suspect ? 1u : 0u);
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
        close_gap(rx, s, s.next_seq);
        s.prev_session = s.session;
        s.has_prev = 1;
    }
    s.session = b.session;
    s.params = params_of(b);
    s.has_session = 1;
    s.has_pending = 0;
    s.has_jump = 0;
    s.restored = 0;
    for (auto &r : s.recent) r.used = 0;  // groups of the old session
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
    s.has_expect = rx->cfg.has_first_seq;
}

// Far beyond the stream's newest group (more than the window ahead): a jump that another
// authentic frame must confirm. A stream restored from an earlier run has no group yet, so its
// first group is confirmed the same way.
bool far_ahead(const qx_link_rx *rx, const Stream &s, uint32_t group) {
    if (s.has_newest == 0) return s.restored != 0;
    return static_cast<int32_t>(group - s.newest) > static_cast<int32_t>(rx->cfg.window);
}

// A far frame (its group, and its kind and position): true when an authentic frame near it,
// another than itself, came before, so the jump is confirmed; else it is the one remembered.
bool confirm_jump(qx_link_rx *rx, Stream &s, uint32_t group, uint32_t frame) {
    if (s.has_jump != 0 && !(s.jump_group == group && s.jump_frame == frame) &&
        (group - s.jump_group <= rx->cfg.window || s.jump_group - group <= rx->cfg.window)) {
        s.has_jump = 0;
        if (rx->held_count > 0) rx->release_due = 1;  // the frame remembered is held: read it now
        return true;
    }
    s.has_jump = 1;
    s.jump_group = group;
    s.jump_frame = frame;
    return false;
}

// An authentic session frame of a session older than the stream's current one and than the one
// before it: the sender's clock went back (or a recording of an older run). Counted once per
// session (the last one counted is kept); its frames are refused as replayed.
void note_older(qx_link_rx *rx, Stream &s, const SessionBody &b) {
    if ((s.has_prev != 0 && b.session == s.prev_session) || (s.has_older != 0 && s.older == b.session)) return;
    s.has_older = 1;
    s.older = b.session;
    rx->stats.older_sessions++;
}

SessionBody pending_body(const Stream &s) {
    SessionBody b;
    b.session = s.pending_session;
    b.group = s.pending_group;
    b.first_batch = static_cast<uint32_t>(s.pending_first_batch);
    b.flags = static_cast<uint8_t>(s.pending_flags);
    b.version = static_cast<uint8_t>(s.pending_params);
    b.profile = static_cast<uint8_t>(s.pending_params >> 8);
    b.recent_latency = static_cast<uint8_t>(s.pending_params >> 16);
    b.frame = static_cast<uint8_t>(s.pending_params >> 24);
    return b;
}

// What an authentic session frame of the stream's current session tells: where the group is,
// its first batch, the session's end.
int32_t apply_session(qx_link_rx *rx, uint32_t st, const SessionBody &b, bool held) {
    Stream &s = rx->streams[st];
    if (far_ahead(rx, s, b.group) && !confirm_jump(rx, s, b.group, uint32_t{kSession} << 8)) return QX_LINK_F_HELD;
    if (s.started == 0 && ((b.flags & kFlagFirstGroup) != 0 || s.has_newest == 0 ||
                           (static_cast<int32_t>(b.group - s.next_group) < 0 &&
                            static_cast<int32_t>(s.newest - b.group) < static_cast<int32_t>(rx->cfg.window)))) {
        // Where the session's delivery starts, not settled yet: its first group settles it; an
        // earlier group than the one so far, within the window (or the first seen after a
        // restored position), moves it.
        s.started = (b.flags & kFlagFirstGroup) != 0 ? 1u : 0u;
        s.next_group = b.group;
        s.next_pos = 0;
        s.next_seq = b.first_batch;
    }
    if (static_cast<int32_t>(b.group - s.next_group) < 0) return QX_LINK_F_LATE;
    uint32_t si = find_slot(rx, s, b.group);
    const bool new_group = si == kNone;
    if (si == kNone) si = new_slot(rx, st, b.group);
    if (si != kNone) {
        rx->slots[si].first_batch = b.first_batch;
        if ((b.flags & kFlagEnd) != 0) rx->slots[si].end = 1;
    }
    if (b.group == s.next_group && s.next_pos == 0) s.next_seq = b.first_batch;
    touch(rx, s, b.group);
    settle_start(rx, s);
    if (!held) rx->stats.session_frames++;
    // Held frames are tried again only when something new is known (a group's session frame
    // the first time), not on every repeat of it: the work per frame stays flat.
    if (new_group && rx->held_count > 0) rx->release_due = 1;
    slide(rx, st, s.newest);
    return QX_LINK_F_ACCEPTED;
}

// The newer session named by the stream's pending session frame, confirmed: the stream moves to
// it, and that frame is read.
void adopt_pending(qx_link_rx *rx, uint32_t st) {
    const SessionBody b = pending_body(rx->streams[st]);
    begin_session(rx, st, b);
    apply_session(rx, st, b, true);
    if (rx->held_count > 0) rx->release_due = 1;
}

// Whether an authentic session frame is of a version read here: version 1 with the flags and
// sample epoch it defines; version 2 with a profile it defines.
bool readable(const SessionBody &b) {
    if (b.version == QX_LINK_FORMAT_VERSION_1) return (b.flags & ~(kFlagFirstGroup | kFlagEnd)) == 0 && b.epoch == 0;
    return b.version == QX_LINK_FORMAT_VERSION && b.profile != kProfileReserved;
}

int32_t add_session_frame(qx_link_rx *rx, const Header &h, const uint8_t *f, uint64_t len) {
    const std::size_t body_at = h.len;
    // The tag length is the receiver's setting, or (setting 0) what the session frame's length
    // gives, once per stream: a stream's first authentic session frame settles it, and a frame
    // with the other length is refused as forged, so a shorter tag never stands in for a longer.
    const uint64_t tag_len = rx->cfg.tag_len != 0 ? rx->cfg.tag_len : len - body_at - QX_LINK_SESSION_BODY;
    if (len < body_at + QX_LINK_SESSION_BODY || (tag_len != 4 && tag_len != 8) ||
        len != body_at + QX_LINK_SESSION_BODY + tag_len)
        return QX_LINK_F_MALFORMED;
    const SessionBody b = parse_body(h.pos, f + body_at);
    if ((b.session & 0x0Fu) != h.session_low || (b.group & 0x1FFu) != h.group_low) return QX_LINK_F_MALFORMED;
    // Version 2 names the tag length, which must be the frame's, and a frame size that holds the
    // session frame itself.
    if (h.pos != 0 && b.version == QX_LINK_FORMAT_VERSION && ((b.tag8 != 0) != (tag_len == 8) || b.frame < len))
        return QX_LINK_F_MALFORMED;
    const uint32_t known = find_stream(rx, h.stream_id);
    if (known != kNone && rx->streams[known].tag_len != 0 && rx->streams[known].tag_len != tag_len)
        return QX_LINK_F_FORGED;
    if (!tag_matches(rx->key, h.stream_id, b.session, b.group, f, static_cast<std::size_t>(len),
                     static_cast<std::size_t>(tag_len)))
        return QX_LINK_F_FORGED;
    if (!readable(b)) return QX_LINK_F_VERSION;
    uint32_t st = stream_of(rx, h.stream_id);
    if (st == kNone) st = add_stream(rx, h.stream_id);
    Stream &s = rx->streams[st];
    s.tag_len = static_cast<uint32_t>(tag_len);
    if (!wanted(rx, h.stream_id)) {
        // A stream not decoded: its newest session and group are kept only so that its data
        // frames can be checked and counted as of another stream.
        if (s.has_session == 0 || b.session > s.session) {
            s.session = b.session;
            s.has_session = 1;
            s.has_newest = 0;
        }
        if (b.session == s.session) touch(rx, s, b.group);
        return QX_LINK_F_OTHER_STREAM;
    }
    if (s.has_session != 0 && b.session < s.session) {
        note_older(rx, s, b);
        return QX_LINK_F_REPLAYED;
    }
    if (s.has_session == 0 || b.session > s.session) {
        // A newer session is adopted once a second authentic frame of it confirms it: the session
        // frame of another group near it here, or a data frame (add_compact). Until then it is
        // only remembered (the latest one named), and nothing of the stream changes.
        const bool confirms = s.has_pending != 0 && s.pending_session == b.session && s.pending_group != b.group &&
                              (b.group - s.pending_group <= rx->cfg.window ||
                               s.pending_group - b.group <= rx->cfg.window);
        if (!confirms) {
            // The latest session frame named is remembered, unless it repeats the one remembered:
            // a genuine sender's next session frame takes the place of a forged one.
            if (s.has_pending == 0 || s.pending_session != b.session || s.pending_group != b.group) {
                s.has_pending = 1;
                s.pending_session = b.session;
                s.pending_group = b.group;
                s.pending_first_batch = b.first_batch;
                s.pending_flags = b.flags;
                s.pending_params = params_of(b);
                if (rx->held_count > 0) rx->release_due = 1;  // held frames may be of this session
            }
            rx->stats.session_frames++;
            return QX_LINK_F_ACCEPTED;
        }
        adopt_pending(rx, st);
    }
    // What a session names is the session's: a session frame naming other choices disagrees. A
    // position restored from an earlier run learns them from the first one.
    if (s.params == 0) s.params = params_of(b);
    if (params_of(b) != s.params) return QX_LINK_F_CONFLICTING;
    const int32_t r = apply_session(rx, st, b, false);
    return r == QX_LINK_F_HELD ? hold(rx, f, len) : r;
}

// One reading of a data frame: the session and group its tag is checked under.
struct Reading {
    uint64_t session;
    uint32_t group;
    uint8_t what;  // kCurrent, kPrevious or kPending
};
constexpr uint8_t kCurrent = 0, kPrevious = 1, kPending = 2;
constexpr uint32_t kMaxReadings = 16;
constexpr uint32_t kTurnsBack = 4;

// The readings of a data frame, most likely first: the current session at the group nearest the
// newest one, the newer session not confirmed yet, the session before (a replay), then the
// current session at the other groups still held or written lately with the same low bits (a
// frame delayed more groups than its low bits tell apart). Bounded: at most kMaxReadings.
uint32_t readings_of(const qx_link_rx *rx, const Stream &s, const Header &h, Reading *out) {
    const uint64_t mask = h.kind == kRepair ? 0x03u : 0x0Fu;
    const uint32_t bits = h.kind == kRepair ? kRepairGroupBits : kGroupBits;
    const uint32_t ref = s.has_newest != 0 ? s.newest : (s.has_jump != 0 ? s.jump_group : s.next_group);
    uint32_t n = 0;
    const auto add = [&](uint64_t session, uint32_t group, uint8_t what) {
        for (uint32_t i = 0; i < n; ++i)
            if (out[i].session == session && out[i].group == group) return;
        if (n < kMaxReadings) out[n++] = Reading{session, group, what};
    };
    // A stream restored from an earlier run has no group to read a frame at until a session frame
    // gives one.
    const bool group_known = s.has_newest != 0 || s.restored == 0 || s.has_jump != 0;
    const bool current = s.has_session != 0 && group_known && h.session_low == (s.session & mask);
    if (current) add(s.session, nearest(ref, h.group_low, bits), kCurrent);
    if (s.has_pending != 0 && h.session_low == (s.pending_session & mask))
        add(s.pending_session, nearest(s.pending_group, h.group_low, bits), kPending);
    if (s.has_prev != 0 && h.session_low == (s.prev_session & mask))
        add(s.prev_session, nearest(ref, h.group_low, bits), kPrevious);
    if (current) {
        const uint32_t low_mask = (1u << bits) - 1u;
        for (const auto &r : s.recent)
            if (r.used != 0 && (r.group & low_mask) == h.group_low) add(s.session, r.group, kCurrent);
        for (uint32_t i = s.first_slot; i != kNone; i = rx->slots[i].next)
            if ((rx->slots[i].group & low_mask) == h.group_low) add(s.session, rx->slots[i].group, kCurrent);
        // Earlier groups with the same low bits, a few turns of them back (a frame delayed that
        // long is late).
        const uint32_t near = nearest(ref, h.group_low, bits);
        for (uint32_t turn = 1; turn <= kTurnsBack && near >= (turn << bits); ++turn)
            add(s.session, near - (turn << bits), kCurrent);
    }
    return n;
}

}  // namespace

int32_t add_compact(qx_link_rx *rx, const uint8_t *f, uint64_t len) {
    Header h;
    if (len > rx->cfg.max_frame || !parse_header(f, static_cast<std::size_t>(len), h)) return QX_LINK_F_MALFORMED;
    if (h.has_sid != 0 && h.stream_id == 0) return QX_LINK_F_MALFORMED;  // stream 0 has no id field
    const uint32_t least_tag = rx->cfg.tag_len != 0 ? rx->cfg.tag_len : 4u;
    if (len < h.len + least_tag + 1) return QX_LINK_F_MALFORMED;
    if (h.kind == kSession) return add_session_frame(rx, h, f, len);
    if (h.kind == kRepair ? (h.n == 0 || h.pos < h.n) : h.pos >= 255) return QX_LINK_F_MALFORMED;
    const uint32_t st = stream_of(rx, h.stream_id);
    const bool decoded = wanted(rx, h.stream_id);
    // A frame of a stream no authentic session frame named is not checked: held while its
    // stream may be decoded, else counted without session (it names no stream). So is a frame of
    // a stream whose tag length no session frame gave yet (a position restored from a state).
    const uint32_t tag_len = rx->cfg.tag_len != 0 ? rx->cfg.tag_len : (st != kNone ? rx->streams[st].tag_len : 0u);
    if (st == kNone || tag_len == 0) return decoded ? hold(rx, f, len) : int32_t{QX_LINK_F_NO_SESSION};
    if (len < h.len + tag_len + 1) return QX_LINK_F_MALFORMED;
    const auto payload_len = static_cast<uint32_t>(len - h.len - tag_len);
    Stream &s = rx->streams[st];
    Reading readings[kMaxReadings];
    const uint32_t count = readings_of(rx, s, h, readings);
    if (count == 0) return decoded ? hold(rx, f, len) : int32_t{QX_LINK_F_NO_SESSION};  // of no session known here
    const Reading *match = nullptr;
    for (uint32_t i = 0; i < count && match == nullptr; ++i)
        if (tag_matches(rx->key, h.stream_id, readings[i].session, readings[i].group, f, static_cast<std::size_t>(len),
                        tag_len))
            match = &readings[i];
    if (match == nullptr) {
        // Under its stream's current session bits, it may be of a newer session with the same low
        // bits whose session frame has not arrived (a restarted sender whose first one was lost):
        // held until one does; forged if it never reads.
        const bool current_bits = s.has_session != 0 &&
                                  h.session_low == (s.session & (h.kind == kRepair ? 0x03u : 0x0Fu));
        return decoded && current_bits ? hold(rx, f, len, true) : int32_t{QX_LINK_F_FORGED};
    }
    if (!decoded) return QX_LINK_F_OTHER_STREAM;
    if (match->what == kPrevious) return QX_LINK_F_REPLAYED;
    const uint32_t group = match->group;
    if (match->what == kPending) adopt_pending(rx, st);  // a second authentic frame of it
    const uint32_t frame_id = (uint32_t{h.kind} << 8) | h.pos;
    if (far_ahead(rx, s, group) && !confirm_jump(rx, s, group, frame_id)) return hold(rx, f, len);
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
        if (held_suspect(at)) rx->held_suspects--;
        rx->held_head = (rx->held_head + 1) % rx->cfg.held;
        rx->held_count--;
        rx->stats.frames[QX_LINK_F_HELD]--;
        rx->stats.frames[add_compact(rx, frame, len)]++;
    }
}
}  // namespace qx_link_rx_detail
