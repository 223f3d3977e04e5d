// link_rx.cpp: the receiver's arena, stream table, group slots and reports, and its public
// calls. link_rx_internal.h describes the parts.
#include <cstring>

#include "link_rx_internal.h"
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;
using namespace qx_link_rx_detail;

namespace qx_link_rx_detail {

namespace {

uint32_t symbol_bytes(const qx_link_rx_config *c) {
    const uint32_t head = c->wire == QX_LINK_WIRE_COMPACT ? QX_LINK_HEADER : QX_FEC_HEADER_LEN;
    if (c->max_frame <= head + c->tag_len) return 0;
    return c->max_frame - head - c->tag_len;
}

uint64_t out_bytes(uint32_t sym) {
    const uint64_t group = static_cast<uint64_t>(kPositions) * sym;
    return group > 65536 ? group : 65536;
}

uint64_t align8(uint64_t v) { return (v + 7u) & ~uint64_t{7}; }

// Arena layout, every part aligned to 8.
struct Layout {
    uint64_t index, streams, slots, symbols, solve, out, held, total;
};

}  // namespace

uint32_t held_stride(const qx_link_rx_config *c) {
    return static_cast<uint32_t>(align8(kHeldHeader + c->max_frame));
}

namespace {

bool layout_of(const qx_link_rx_config *c, Layout &l) {
    if (c == nullptr || (c->wire != QX_LINK_WIRE_COMPACT && c->wire != QX_LINK_WIRE_PIECES)) return false;
    // 0: each stream's tag length as its frames give it (pieces: the type; compact: the length
    // of the stream's first authentic session frame).
    if ((c->tag_len != 4 && c->tag_len != 8 && c->tag_len != 0) || c->max_frame > QX_LINK_MAX_FRAME) return false;
    if (c->window < 1 || c->window > 1024 || c->max_streams < 1 || c->max_streams > 65536) return false;
    if (c->slots < 1 || c->slots > 65536) return false;
    if (c->streams < QX_LINK_STREAMS_FIRST || c->streams > 65535) return false;
    if (c->held > 4096) return false;
    const uint32_t sym = symbol_bytes(c);
    if (sym < 2) return false;
    // Up to kScanStreams streams are found by a scan; more get an index by stream id.
    l.index = 0;
    l.streams = c->max_streams > kScanStreams ? align8(65536u * sizeof(uint32_t)) : 0;
    l.slots = align8(l.streams + uint64_t{c->max_streams} * sizeof(Stream));
    l.symbols = align8(l.slots + uint64_t{c->slots} * sizeof(Slot));
    l.solve = align8(l.symbols + uint64_t{c->slots} * kPositions * sym);
    l.out = align8(l.solve + 255u * 255u + 256u);
    l.held = align8(l.out + out_bytes(sym));
    l.total = l.held + uint64_t{c->held} * held_stride(c);
    return true;
}

uint32_t *index_of(qx_link_rx *rx) { return reinterpret_cast<uint32_t *>(rx->index_base); }

}  // namespace

// Entry of a stream id: the index when there is one, else a scan of the few entries.
uint32_t find_stream(const qx_link_rx *rx, uint16_t id) {
    if (rx->index_base != nullptr) {
        const uint32_t e = reinterpret_cast<const uint32_t *>(rx->index_base)[id];
        return e == 0 ? kNone : e - 1;
    }
    for (uint32_t i = 0; i < rx->cfg.max_streams; ++i)
        if (rx->streams[i].used != 0 && rx->streams[i].id == id) return i;
    return kNone;
}

// ---- Reports ----

// Batches the stream owes from where its delivery was to start (--first-seq, or the position an
// earlier run stored) up to the first batch it writes or reports: a receiver that joined late
// reports the batches before it, numbered by the session frames.
void owed_before(qx_link_rx *rx, Stream &s, Seq seq) {
    if (s.has_expect == 0) return;
    s.has_expect = 0;
    if (seq == kUnknownSeq || static_cast<int32_t>(seq - s.min_seq) <= 0) return;
    report(rx, s, QX_LINK_LOST_MISSING, s.next_group, s.min_seq, seq_plus(seq, UINT32_MAX), true, 0, 0);
}

// A gap whose end was not numbered yet, reported once the next batch number is known (up to the
// batch before to_before), or of unknown size when none will be.
void close_gap(qx_link_rx *rx, Stream &s, Seq to_before) {
    if (s.gap_open == 0) return;
    s.gap_open = 0;
    const bool known = to_before != kUnknownSeq && static_cast<int32_t>(to_before - s.gap_from) > 0;
    if (to_before == s.gap_from) return;  // nothing was missing after all
    report(rx, s, s.gap_reason, s.gap_group, s.gap_from, known ? seq_plus(to_before, UINT32_MAX) : kUnknownSeq, known, 0, 0);
}

void report(qx_link_rx *rx, Stream &s, qx_link_lost reason, uint32_t group, Seq first,
            Seq last, bool known, uint32_t held, uint32_t needed) {
    if (compact(rx)) {
        close_gap(rx, s, known ? first : kUnknownSeq);
        owed_before(rx, s, known ? first : kUnknownSeq);
    }
    rx->stats.losses++;
    rx->stats.batches_lost += known ? uint64_t{static_cast<uint32_t>(last - first)} + 1 : 1;
    if (rx->on_loss == nullptr) return;
    qx_link_loss l{};
    l.stream_id = s.id;
    l.reason = static_cast<uint16_t>(reason);
    l.known = known ? 1u : 0u;
    // Unknown numbers keep the value UINT32_MAX; `known` tells them apart from batch 4294967295.
    l.first_seq = static_cast<uint32_t>(first);
    l.last_seq = static_cast<uint32_t>(last);
    l.ends = (first != kUnknownSeq ? QX_LINK_LOSS_FIRST : 0u) | (last != kUnknownSeq ? QX_LINK_LOSS_LAST : 0u);
    l.session = s.has_session != 0 ? s.session : 0;
    l.group = group;
    l.held = held;
    l.needed = needed;
    rx->on_loss(rx->user, &l);
}

void hand_on(qx_link_rx *rx, Stream &s, Seq seq, const uint8_t *data, uint64_t len) {
    if (compact(rx) && s.has_min_seq != 0 && seq != kUnknownSeq && static_cast<int32_t>(seq - s.min_seq) < 0)
        return;  // before where delivery starts, or written by an earlier run
    if (compact(rx)) {
        close_gap(rx, s, seq);
        owed_before(rx, s, seq);
    }
    if (compact(rx) && s.restored != 0 && seq == kUnknownSeq) {
        // Of the session an earlier run wrote up to min_seq, with no number to tell whether it was
        // written: never written twice, so given up.
        report(rx, s, QX_LINK_LOST_INCOMPLETE, s.next_group, seq, seq, false, 0, 0);
        return;
    }
    rx->stats.batches++;
    qx_link_batch b{};
    b.stream_id = s.id;
    b.numbered = seq != kUnknownSeq ? 1u : 0u;
    b.seq = static_cast<uint32_t>(compact(rx) ? seq : (seq & 0xFFFFu));  // UINT32_MAX when not numbered
    b.session = compact(rx) && s.has_session != 0 ? s.session : 0;
    b.stream = data;
    b.len = len;
    if (compact(rx) && s.has_session != 0) {
        const uint32_t named = s.params;  // version, profile, recent text and latency codes, frame
        const uint32_t recent = (named >> 21) & 7u;
        b.version = static_cast<uint16_t>(named & 0xFFu);
        b.profile = static_cast<uint16_t>((named >> 8) & 3u);
        b.recent = recent != 0 ? 1u << (recent + 8u) : 0u;
        b.latency = qx_link_latency_of_code((named >> 16) & 0x1Fu);
        b.frame = named >> 24;
    }
    rx->on_batch(rx->user, &b);
}

// ---- Slots ----

void free_slot(qx_link_rx *rx, uint32_t si) {
    Slot &sl = rx->slots[si];
    Stream &s = rx->streams[sl.stream];
    if (sl.prev != kNone) rx->slots[sl.prev].next = sl.next; else s.first_slot = sl.next;
    if (sl.next != kNone) rx->slots[sl.next].prev = sl.prev; else s.last_slot = sl.prev;
    sl.used = 0;
}

// Frees a slot whose group was written in full, remembering which positions it held.
void retire_slot(qx_link_rx *rx, uint32_t si) {
    Slot &sl = rx->slots[si];
    Stream &s = rx->streams[sl.stream];
    auto &r = s.recent[s.recent_next];
    s.recent_next = (s.recent_next + 1) % 4u;
    r.used = 1;
    r.group = sl.group;
    for (uint32_t i = 0; i < sizeof r.present; ++i) r.present[i] = static_cast<uint8_t>(sl.present[i] | sl.surplus[i]);
    free_slot(rx, si);
}

// The whole list is searched: groups far apart need not be in a consistent order, and the list
// is never longer than the slots.
uint32_t find_slot(qx_link_rx *rx, const Stream &s, uint32_t group) {
    for (uint32_t i = s.last_slot; i != kNone; i = rx->slots[i].prev)
        if (rx->slots[i].group == group) return i;
    return kNone;
}

namespace {

// A free slot; when none is, the oldest group of the least recently active stream (another
// than the one asking, when there is one) is given up.
uint32_t take_slot(qx_link_rx *rx, uint32_t for_stream) {
    for (;;) {
        for (uint32_t i = 0; i < rx->cfg.slots; ++i)
            if (rx->slots[i].used == 0) return i;
        // The owners of slots are found through the slots, whatever the number of streams.
        uint32_t victim = kNone;
        for (uint32_t i = 0; i < rx->cfg.slots; ++i) {
            const uint32_t owner = rx->slots[i].stream;
            if (owner == for_stream) continue;
            if (victim == kNone || rx->streams[owner].last_active < rx->streams[victim].last_active) victim = owner;
        }
        if (victim == kNone) victim = for_stream;
        if (victim == kNone || rx->streams[victim].first_slot == kNone) return kNone;
        give_up_oldest(rx, victim, QX_LINK_LOST_SLOTS);
        progress(rx, victim);
    }
}

}  // namespace

uint32_t new_slot(qx_link_rx *rx, uint32_t stream, uint32_t group) {
    const uint32_t si = take_slot(rx, stream);
    if (si == kNone) return kNone;
    Stream &s = rx->streams[stream];
    // Giving up may have moved the stream past this group.
    if (static_cast<int32_t>(group - s.next_group) < 0 && s.started != 0) return kNone;
    Slot &sl = rx->slots[si];
    std::memset(&sl, 0, sizeof sl);
    sl.used = 1;
    sl.stream = stream;
    sl.group = group;
    sl.first_batch = kUnknownSeq;
    // Keep the list in group order; new groups mostly go last.
    uint32_t after = s.last_slot;
    while (after != kNone && static_cast<int32_t>(rx->slots[after].group - group) > 0) after = rx->slots[after].prev;
    sl.prev = after;
    sl.next = after == kNone ? s.first_slot : rx->slots[after].next;
    if (sl.prev != kNone) rx->slots[sl.prev].next = si; else s.first_slot = si;
    if (sl.next != kNone) rx->slots[sl.next].prev = si; else s.last_slot = si;
    return si;
}

// ---- Streams ----

uint32_t stream_of(qx_link_rx *rx, uint16_t id) {
    return find_stream(rx, id);
}

namespace {

void drop_stream(qx_link_rx *rx, uint32_t i, qx_link_lost reason) {
    drain(rx, i, reason);
    close_gap(rx, rx->streams[i], kUnknownSeq);
    if (rx->index_base != nullptr) index_of(rx)[rx->streams[i].id] = 0;
    rx->streams[i].used = 0;
    rx->stream_count--;
}

}  // namespace

uint32_t add_stream(qx_link_rx *rx, uint16_t id) {
    // Entries fill the table from the front and a dropped one is taken again at once, so the
    // first free entry is the count of entries in use.
    uint32_t free_at = rx->stream_count < rx->cfg.max_streams ? rx->stream_count : kNone;
    if (free_at == kNone) {
        uint32_t lru = 0;
        for (uint32_t i = 1; i < rx->cfg.max_streams; ++i)
            if (rx->streams[i].last_active < rx->streams[lru].last_active) lru = i;
        drop_stream(rx, lru, QX_LINK_LOST_STREAM);
        rx->stats.streams_dropped++;
        free_at = lru;
    }
    Stream &s = rx->streams[free_at];
    std::memset(&s, 0, sizeof s);
    s.used = 1;
    s.id = id;
    s.first_slot = kNone;
    s.last_slot = kNone;
    s.next_seq = kUnknownSeq;
    if (rx->index_base != nullptr) index_of(rx)[id] = free_at + 1;
    rx->stream_count++;
    rx->stats.streams_seen++;
    if (rx->cfg.streams == QX_LINK_STREAMS_FIRST && rx->locked_stream < 0) rx->locked_stream = id;
    return free_at;
}

bool wanted(const qx_link_rx *rx, uint16_t id) {
    if (rx->cfg.streams >= 0) return id == static_cast<uint16_t>(rx->cfg.streams);
    if (rx->cfg.streams == QX_LINK_STREAMS_FIRST) return rx->locked_stream < 0 || rx->locked_stream == id;
    return true;
}
void touch(qx_link_rx *rx, Stream &s, uint32_t group) {
    s.last_active = ++rx->clock;
    if (s.has_newest == 0 || static_cast<int32_t>(group - s.newest) > 0) {
        s.newest = group;
        s.has_newest = 1;
    }
}

}  // namespace qx_link_rx_detail

extern "C" uint64_t qx_link_rx_arena_size(const qx_link_rx_config *cfg) {
    Layout l{};
    return layout_of(cfg, l) ? l.total : 0;
}

extern "C" int32_t qx_link_rx_init(qx_link_rx *rx, const uint8_t *key, const qx_link_rx_config *cfg,
                                   void *arena, uint64_t arena_len, qx_link_on_batch on_batch,
                                   qx_link_on_loss on_loss, void *user) {
    Layout l{};
    if (rx == nullptr || key == nullptr || on_batch == nullptr || arena == nullptr || !layout_of(cfg, l))
        return QX_LINK_EINVAL;
    if ((reinterpret_cast<uintptr_t>(arena) & 7u) != 0) return QX_LINK_EINVAL;
    if (arena_len < l.total) return QX_LINK_ENOSPACE;
    if (qx_sos_overlap(rx, sizeof *rx, arena, arena_len)) return QX_LINK_EINVAL;
    std::memset(rx, 0, sizeof *rx);
    rx->cfg = *cfg;
    std::memcpy(rx->key, key, sizeof rx->key);
    rx->on_batch = on_batch;
    rx->on_loss = on_loss;
    rx->user = user;
    auto *base = static_cast<uint8_t *>(arena);
    if (l.streams > l.index) {
        rx->index_base = base + l.index;
        std::memset(base + l.index, 0, static_cast<std::size_t>(l.streams - l.index));
    }
    rx->streams = reinterpret_cast<qx_link_rx_stream *>(base + l.streams);
    rx->slots = reinterpret_cast<qx_link_rx_slot *>(base + l.slots);
    std::memset(base + l.streams, 0, static_cast<std::size_t>(l.symbols - l.streams));
    rx->symbols = base + l.symbols;
    rx->solve = base + l.solve;
    rx->out = base + l.out;
    rx->held = cfg->held > 0 ? base + l.held : nullptr;
    rx->symbol = symbol_bytes(cfg);
    rx->locked_stream = -1;
    if (cfg->streams >= 0) rx->locked_stream = cfg->streams;
    return 0;
}

extern "C" int32_t qx_link_frame_stream(uint32_t wire, const uint8_t *frame, uint64_t len, uint16_t *stream_id) {
    if (frame == nullptr || stream_id == nullptr) return 0;
    if (wire == QX_LINK_WIRE_PIECES) {
        if (len < QX_FEC_HEADER_LEN) return 0;
        *stream_id = qx_sos_load_be16(frame + 1);
        return 1;
    }
    Header h;
    if (!parse_header(frame, static_cast<std::size_t>(len), h)) return 0;
    *stream_id = h.stream_id;
    return 1;
}

extern "C" int32_t qx_link_rx_add(qx_link_rx *rx, const uint8_t *frame, uint64_t len) {
    if (rx == nullptr || (frame == nullptr && len != 0)) return QX_LINK_EINVAL;
    int32_t r = QX_LINK_F_MALFORMED;
    if (frame != nullptr && len > 0) r = compact(rx) ? add_compact(rx, frame, len) : add_piece(rx, frame, len);
    rx->stats.frames[r]++;
    if (rx->release_due != 0) release(rx);
    return r;
}

extern "C" uint32_t qx_link_rx_default_slots(uint32_t wire, uint32_t window) {
    // Pieces: the window's batches twice over, for reordering and a few streams; compact: the
    // window's groups twice over and a little room.
    const uint64_t slots = wire == QX_LINK_WIRE_PIECES ? uint64_t{window} * 2 + 8 : uint64_t{window} * 2 + 4;
    return slots > 65536 ? 65536u : static_cast<uint32_t>(slots);
}


extern "C" void qx_link_rx_add_malformed(qx_link_rx *rx) {
    if (rx != nullptr) rx->stats.frames[QX_LINK_F_MALFORMED]++;
}

extern "C" void qx_link_rx_set_time(qx_link_rx *rx, uint64_t now_ms) {
    if (rx != nullptr) rx->now_ms = now_ms;
}

extern "C" int32_t qx_link_rx_expire(qx_link_rx *rx, uint64_t max_wait_ms) {
    if (rx == nullptr) return QX_LINK_EINVAL;
    const uint64_t before = rx->stats.losses;
    for (uint32_t i = 0; i < rx->cfg.max_streams; ++i) {
        Stream &s = rx->streams[i];
        while (s.used != 0 && s.started != 0 && s.has_later_done != 0 && rx->now_ms - s.later_done_ms >= max_wait_ms) {
            give_up_front(rx, i, QX_LINK_LOST_WAIT);
            progress(rx, i);
            // A later group still complete keeps the clock running from now.
            for (uint32_t sl = s.first_slot; sl != kNone; sl = rx->slots[sl].next)
                if (rx->slots[sl].group != s.next_group && complete(rx->slots[sl])) note_later_complete(rx, s);
        }
    }
    return static_cast<int32_t>(rx->stats.losses - before);
}

extern "C" void qx_link_rx_finish(qx_link_rx *rx) {
    if (rx == nullptr) return;
    // Frames still held never saw their session frame (or what would confirm them): without
    // session, or forged when no frame of the input passed its tag check (another key, or
    // garbage), along with those pushed out of the held ones before.
    uint64_t *fr = rx->stats.frames;
    // A held frame that failed its tag under its stream's current session, and no newer session
    // read it: forged.
    fr[QX_LINK_F_HELD] -= rx->held_count;
    for (uint32_t i = 0; i < rx->held_count; ++i) {
        const uint8_t *at = rx->held + static_cast<uint64_t>((rx->held_head + i) % rx->cfg.held) * held_stride(&rx->cfg);
        fr[held_suspect(at) ? QX_LINK_F_FORGED : QX_LINK_F_NO_SESSION]++;
    }
    rx->held_count = 0;
    rx->held_suspects = 0;
    const uint64_t authentic = fr[QX_LINK_F_ACCEPTED] + fr[QX_LINK_F_DUPLICATE] + fr[QX_LINK_F_LATE] +
                               fr[QX_LINK_F_REPLAYED] + fr[QX_LINK_F_OTHER_STREAM] + fr[QX_LINK_F_CONFLICTING] +
                               fr[QX_LINK_F_VERSION] + fr[QX_LINK_F_SURPLUS];
    if (authentic == 0) {
        fr[QX_LINK_F_FORGED] += fr[QX_LINK_F_NO_SESSION];
        fr[QX_LINK_F_NO_SESSION] = 0;
    }
    for (uint32_t i = 0; i < rx->cfg.max_streams; ++i) {
        if (rx->streams[i].used == 0) continue;
        drain(rx, i, QX_LINK_LOST_INCOMPLETE);
        close_gap(rx, rx->streams[i], rx->streams[i].next_seq);
    }
}

extern "C" int32_t qx_link_rx_position(const qx_link_rx *rx, uint16_t stream_id, uint64_t *session,
                                       uint32_t *next_seq) {
    if (rx == nullptr) return 0;
    const uint32_t e = find_stream(rx, stream_id);
    if (e == kNone) return 0;
    const Stream &s = rx->streams[e];
    if (session != nullptr) *session = s.has_session != 0 ? s.session : 0;
    if (next_seq != nullptr) *next_seq = static_cast<uint32_t>(rx->cfg.wire == QX_LINK_WIRE_COMPACT ? s.next_seq : (s.next_group & 0xFFFFu));
    return 1;
}

extern "C" int32_t qx_link_rx_get_stats(const qx_link_rx *rx, qx_link_rx_stats *out) {
    if (rx == nullptr || out == nullptr) return QX_LINK_EINVAL;
    *out = rx->stats;
    return 0;
}

extern "C" int32_t qx_link_rx_restore(qx_link_rx *rx, uint16_t stream_id, uint64_t session, uint32_t next_seq) {
    if (rx == nullptr || stream_of(rx, stream_id) != kNone) return QX_LINK_EINVAL;
    if (rx->stream_count == rx->cfg.max_streams) {
        // A full table: only a restored position no frame has used yet makes room, never a stream
        // that authentic frames made (a caller restores on the stream id a frame names, before its
        // tag is checked).
        uint32_t unused = kNone;
        for (uint32_t i = 0; i < rx->cfg.max_streams; ++i) {
            const Stream &o = rx->streams[i];
            if (o.used != 0 && o.restored != 0 && o.has_newest == 0 && o.has_jump == 0 && o.first_slot == kNone &&
                (unused == kNone || o.last_active < rx->streams[unused].last_active))
                unused = i;
        }
        if (unused == kNone) return QX_LINK_ENOSPACE;
        drop_stream(rx, unused, QX_LINK_LOST_STREAM);
    }
    const uint32_t st = add_stream(rx, stream_id);
    Stream &s = rx->streams[st];
    s.last_active = ++rx->clock;
    if (compact(rx)) {
        // Older sessions are replays; batches of this session numbered below next_seq were
        // written by the earlier run. The session frames give the position back.
        s.session = session;
        s.has_session = 1;
        s.started = 0;
        s.restored = 1;
        s.has_min_seq = 1;
        s.min_seq = next_seq;
        s.has_expect = 1;
    } else {
        s.started = 1;
        s.tag_len = rx->cfg.tag_len;
        s.next_group = (next_seq & 0xFFFFu) + 65536u;
        s.newest = s.next_group;
        s.has_newest = 1;
    }
    return 0;
}
