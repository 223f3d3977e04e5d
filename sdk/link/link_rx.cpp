// link_rx.cpp: the receiver. Frames arrive in any order, with losses, duplicates, forgeries and
// replays; each is authenticated before it leaves any state behind. Authentic frames land in
// group slots (compact: a repair group of several batches; pieces: one batch), each slot a row
// of 256 symbols. Batches are handed on in order per stream as soon as their frames are in;
// a group that lost frames is rebuilt from its repair frames by solving for the missing
// symbols (a Cauchy system, always solvable with as many repair frames as missing symbols).
//
// All memory is the caller's arena: the stream table, an index from stream id to its entry, the
// slots, their symbols, the solver's matrix and one stream buffer.
#include <cstring>

#include "link_wire.h"
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kPositions = 256;
constexpr uint32_t kUnknownSeq = UINT32_MAX;
constexpr uint32_t kScanStreams = 64;

}  // namespace

struct qx_link_rx_stream {
    uint32_t used;
    uint16_t id;
    uint16_t started;        // delivery position known (pieces: the start is settled)
    uint64_t last_active;
    uint64_t session;        // compact: current session
    uint64_t prev_session;   // compact: the session before it
    uint32_t has_session;
    uint32_t has_prev;
    uint32_t next_group;     // the group (pieces: unwrapped batch number) delivered next
    uint32_t next_pos;       // compact: position in next_group where the next batch starts
    uint32_t next_seq;       // batch number of the next batch, kUnknownSeq when unknown
    uint32_t newest;         // newest group seen
    uint32_t has_newest;
    uint32_t first_slot;     // slots of the stream, in group order
    uint32_t last_slot;
    uint64_t later_done_ms;  // when a group after next_group became complete
    uint32_t has_later_done;
    uint32_t has_min_seq;    // compact: batches numbered below min_seq are not handed on
    uint32_t min_seq;
    uint32_t newest_done;    // pieces: newest batch complete (the window slides on these)
    uint32_t has_newest_done;
    uint32_t far_done;       // pieces: a complete batch far ahead, not yet confirmed
    uint32_t has_far;
    uint32_t recent_next;    // next entry of `recent` to reuse
    // Groups written in full lately, with the positions seen: their remaining frames (surplus
    // repair frames, mostly) are told apart from duplicates without keeping the symbols.
    struct {
        uint32_t used;
        uint32_t group;
        uint8_t present[32];
    } recent[4];
};

struct qx_link_rx_slot {
    uint32_t used;
    uint32_t stream;         // index of the stream entry
    uint32_t group;
    uint32_t prev, next;     // neighbours in the stream's list, or kNone
    uint32_t n;              // source symbols (0: unknown)
    uint32_t p;              // symbol bytes in use (0: unknown)
    uint32_t msg_len;        // pieces: message length
    uint32_t first_batch;    // compact: batch number of the group's first batch, or kUnknownSeq
    uint32_t sources;        // source symbols held (positions below n, or below 255 while n unknown)
    uint32_t repairs;        // repair symbols held
    uint32_t solved;
    uint32_t end;            // compact: the session's end (a group without batches)
    uint8_t present[kPositions / 8];
    uint8_t start[kPositions / 8];
    uint8_t len[kPositions];  // bytes each held frame carried (0: full symbol after a rebuild)
};

namespace {

using Stream = qx_link_rx_stream;
using Slot = qx_link_rx_slot;

bool bit(const uint8_t *map, uint32_t i) { return (static_cast<uint32_t>(map[i >> 3]) >> (i & 7u) & 1u) != 0; }
void set_bit(uint8_t *map, uint32_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7u))); }

bool compact(const qx_link_rx *rx) { return rx->cfg.wire == QX_LINK_WIRE_COMPACT; }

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

// A held frame: its length, then the frame.
constexpr uint32_t kHeldHeader = 8;
uint32_t held_stride(const qx_link_rx_config *c) {
    return static_cast<uint32_t>(align8(kHeldHeader + c->max_frame));
}


bool layout_of(const qx_link_rx_config *c, Layout &l) {
    if (c == nullptr || (c->wire != QX_LINK_WIRE_COMPACT && c->wire != QX_LINK_WIRE_PIECES)) return false;
    if ((c->tag_len != 4 && c->tag_len != 8) || c->max_frame > QX_LINK_MAX_FRAME) return false;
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

uint8_t *symbol(qx_link_rx *rx, uint32_t slot, uint32_t pos) {
    return rx->symbols + (static_cast<uint64_t>(slot) * kPositions + pos) * rx->symbol;
}

// ---- Reports ----

void report(qx_link_rx *rx, const Stream &s, qx_link_lost reason, uint32_t group, uint32_t first,
            uint32_t last, bool known, uint32_t held, uint32_t needed) {
    rx->stats.losses++;
    rx->stats.batches_lost += known ? uint64_t{last - first} + 1 : 1;
    if (rx->on_loss == nullptr) return;
    qx_link_loss l{};
    l.stream_id = s.id;
    l.reason = static_cast<uint16_t>(reason);
    l.known = known ? 1u : 0u;
    l.first_seq = first;
    l.last_seq = last;
    l.session = s.has_session != 0 ? s.session : 0;
    l.group = group;
    l.held = held;
    l.needed = needed;
    rx->on_loss(rx->user, &l);
}

void hand_on(qx_link_rx *rx, Stream &s, uint32_t seq, const uint8_t *data, uint64_t len) {
    if (compact(rx) && s.has_min_seq != 0 && seq != kUnknownSeq && static_cast<int32_t>(seq - s.min_seq) < 0)
        return;  // before where delivery starts, or written by an earlier run
    rx->stats.batches++;
    qx_link_batch b{};
    b.stream_id = s.id;
    b.seq = compact(rx) ? seq : (seq & 0xFFFFu);
    b.session = compact(rx) && s.has_session != 0 ? s.session : 0;
    b.stream = data;
    b.len = len;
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
    std::memcpy(r.present, sl.present, sizeof r.present);
    free_slot(rx, si);
}

uint32_t find_slot(qx_link_rx *rx, const Stream &s, uint32_t group) {
    for (uint32_t i = s.last_slot; i != kNone; i = rx->slots[i].prev) {
        if (rx->slots[i].group == group) return i;
        if (static_cast<int32_t>(rx->slots[i].group - group) < 0) break;
    }
    return kNone;
}

void give_up_front(qx_link_rx *rx, uint32_t stream, qx_link_lost reason);
void progress(qx_link_rx *rx, uint32_t stream);

void give_up_oldest(qx_link_rx *rx, uint32_t stream, qx_link_lost reason);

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

// ---- Rebuilding ----

uint32_t source_limit(const Slot &sl) { return sl.n != 0 ? sl.n : 255u; }

bool complete(const Slot &sl) { return sl.n != 0 && (sl.solved != 0 || sl.sources == sl.n); }

// Solves for the missing source symbols from repair symbols. True when the slot is complete.
bool solve(qx_link_rx *rx, uint32_t si) {
    Slot &sl = rx->slots[si];
    if (sl.n == 0 || sl.p == 0) return false;
    if (complete(sl)) return true;
    const uint32_t missing_count = sl.n - sl.sources;
    if (sl.repairs < missing_count) return false;
    uint8_t missing[255];
    uint8_t rows[255];
    uint32_t m = 0;
    for (uint32_t i = 0; i < sl.n; ++i)
        if (!bit(sl.present, i)) missing[m++] = static_cast<uint8_t>(i);
    uint32_t r = 0;
    for (uint32_t x = sl.n; x < kPositions && r < m; ++x)
        if (bit(sl.present, x)) rows[r++] = static_cast<uint8_t>(x);
    const uint32_t p = sl.p;
    uint8_t *a = rx->solve;  // m x m coefficients
    // Right-hand sides: each repair symbol minus the held sources' share, in place.
    for (uint32_t row = 0; row < m; ++row) {
        uint8_t *rhs = symbol(rx, si, rows[row]);
        for (uint32_t i = 0; i < sl.n; ++i)
            if (bit(sl.present, i))
                qx_fec_add_scaled(rhs, symbol(rx, si, i), p, static_cast<uint32_t>(qx_fec_cauchy(rows[row], i)));
        for (uint32_t c = 0; c < m; ++c)
            a[row * m + c] = static_cast<uint8_t>(qx_fec_cauchy(rows[row], missing[c]));
    }
    // Gauss-Jordan elimination; a Cauchy matrix is never singular, so every column has a pivot.
    for (uint32_t c = 0; c < m; ++c) {
        uint32_t piv = c;
        while (piv < m && a[piv * m + c] == 0) ++piv;
        if (piv == m) return false;
        if (piv != c) {
            for (uint32_t k = 0; k < m; ++k) {
                const uint8_t t = a[c * m + k];
                a[c * m + k] = a[piv * m + k];
                a[piv * m + k] = t;
            }
            const uint8_t t = rows[c];
            rows[c] = rows[piv];
            rows[piv] = t;
        }
        const auto inv = static_cast<uint32_t>(qx_fec_gf_inv(a[c * m + c]));
        qx_fec_scale(a + c * m, m, inv);
        qx_fec_scale(symbol(rx, si, rows[c]), p, inv);
        for (uint32_t row = 0; row < m; ++row) {
            if (row == c || a[row * m + c] == 0) continue;
            const uint32_t f = a[row * m + c];
            qx_fec_add_scaled(a + row * m, a + c * m, m, f);
            qx_fec_add_scaled(symbol(rx, si, rows[row]), symbol(rx, si, rows[c]), p, f);
        }
    }
    for (uint32_t c = 0; c < m; ++c) {
        std::memcpy(symbol(rx, si, missing[c]), symbol(rx, si, rows[c]), p);
        set_bit(sl.present, missing[c]);
        sl.len[missing[c]] = 0;
    }
    sl.sources = sl.n;
    sl.solved = 1;
    rx->stats.repaired_groups++;
    return true;
}

// Bytes a held source symbol carried: its frame's payload, or the whole symbol once rebuilt.
uint32_t held_len(const Slot &sl, uint32_t pos) { return sl.len[pos] != 0 ? sl.len[pos] : sl.p; }

// Compact: the batch starting at pos, if all its frames are held. Returns its frame count and
// copies the stream to rx->out; 0 when a frame is missing; -1 when the frames disagree.
int32_t batch_at(qx_link_rx *rx, uint32_t si, uint32_t pos, uint64_t *stream_len) {
    Slot &sl = rx->slots[si];
    if (pos >= source_limit(sl) || !bit(sl.present, pos)) return 0;
    const uint32_t first = held_len(sl, pos);
    if (first < QX_LINK_BATCH_PREFIX) return -1;
    const uint8_t *f = symbol(rx, si, pos);
    const uint32_t total = QX_LINK_BATCH_PREFIX + qx_sos_load_be16(f);
    if (total == QX_LINK_BATCH_PREFIX) return -1;
    const uint32_t frames = total <= first ? 1u : (total + first - 1u) / first;
    if (pos + frames > source_limit(sl)) return -1;
    uint32_t got = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t at = pos + i;
        if (!bit(sl.present, at)) return 0;
        if (i > 0 && bit(sl.start, at)) return -1;
        const uint32_t want = i + 1 < frames ? first : total - first * (frames - 1);
        if (sl.len[at] != 0 && sl.len[at] != want) return -1;
        std::memcpy(rx->out + got, symbol(rx, si, at), want);
        got += want;
    }
    *stream_len = total - QX_LINK_BATCH_PREFIX;
    std::memmove(rx->out, rx->out + QX_LINK_BATCH_PREFIX, static_cast<std::size_t>(*stream_len));
    return static_cast<int32_t>(frames);
}

void note_later_complete(qx_link_rx *rx, Stream &s) {
    if (s.has_later_done == 0) {
        s.has_later_done = 1;
        s.later_done_ms = rx->now_ms;
    }
}

// Moves the stream to the group after its next one.
void next_group(Stream &s, uint32_t following_first_batch) {
    s.next_group++;
    s.next_pos = 0;
    if (following_first_batch != kUnknownSeq) s.next_seq = following_first_batch;
    s.has_later_done = 0;
}

uint32_t first_batch_of(qx_link_rx *rx, const Stream &s, uint32_t group) {
    const uint32_t si = find_slot(rx, s, group);
    return si == kNone ? kUnknownSeq : rx->slots[si].first_batch;
}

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

// Hands on every batch that is ready, in order.
void progress(qx_link_rx *rx, uint32_t stream) {
    Stream &s = rx->streams[stream];
    if (s.started == 0) return;
    for (;;) {
        const uint32_t si = find_slot(rx, s, s.next_group);
        if (si == kNone) return;
        Slot &sl = rx->slots[si];
        if (!compact(rx)) {
            if (!complete(sl) && !solve(rx, si)) return;
            hand_on_piece_batch(rx, s, si);
            continue;
        }
        if (sl.end != 0) return;  // the sender's session ended here
        if (sl.first_batch != kUnknownSeq && s.next_pos == 0) s.next_seq = sl.first_batch;
        uint64_t len = 0;
        int32_t frames = batch_at(rx, si, s.next_pos, &len);
        if (frames == 0 && solve(rx, si)) frames = batch_at(rx, si, s.next_pos, &len);
        if (frames > 0) {
            hand_on(rx, s, s.next_seq, rx->out, len);
            s.next_pos += static_cast<uint32_t>(frames);
            if (s.next_seq != kUnknownSeq) s.next_seq++;
            if (sl.n != 0 && s.next_pos >= sl.n) {
                retire_slot(rx, si);
                next_group(s, first_batch_of(rx, s, s.next_group + 1));
            }
            continue;
        }
        if (frames < 0) {  // frames that disagree: the group cannot be read further
            give_up_front(rx, stream, QX_LINK_LOST_INCOMPLETE);
            continue;
        }
        const uint32_t following = first_batch_of(rx, s, s.next_group + 1);
        // Done: every source frame read, or (without repair frames) the next group's session
        // frame numbers its first batch as the one expected here.
        if ((sl.n != 0 && s.next_pos >= sl.n) ||
            (sl.n == 0 && following != kUnknownSeq && following == s.next_seq)) {
            retire_slot(rx, si);
            next_group(s, following);
            continue;
        }
        return;
    }
}

// Gives up what is left of the stream's next group: its complete batches are handed on, the
// rest reported, and the stream moves to the following group.
void give_up_front(qx_link_rx *rx, uint32_t stream, qx_link_lost reason) {
    Stream &s = rx->streams[stream];
    const uint32_t group = s.next_group;
    const uint32_t si = find_slot(rx, s, group);
    if (si == kNone) {
        report(rx, s, compact(rx) ? reason : (reason == QX_LINK_LOST_INCOMPLETE ? QX_LINK_LOST_MISSING : reason),
               group, compact(rx) ? s.next_seq : group & 0xFFFFu, compact(rx) ? s.next_seq : group & 0xFFFFu,
               !compact(rx), 0, 0);
        if (compact(rx)) s.next_seq = kUnknownSeq;
        next_group(s, first_batch_of(rx, s, group + 1));
        return;
    }
    Slot &sl = rx->slots[si];
    const uint32_t held = sl.sources + sl.repairs;
    solve(rx, si);  // what can still be rebuilt is handed on, not given up
    if (!compact(rx) && complete(sl)) {
        hand_on_piece_batch(rx, s, si);
        return;
    }
    if (sl.end != 0) {  // nothing was sent after it
        free_slot(rx, si);
        next_group(s, kUnknownSeq);
        return;
    }
    if (!compact(rx)) {
        report(rx, s, reason, group, group & 0xFFFFu, group & 0xFFFFu, true, held, sl.n);
        free_slot(rx, si);
        next_group(s, kUnknownSeq);
        return;
    }
    // Walk the group: complete batches are handed on; each run of frames between them that
    // cannot be read is one loss. The following group's first batch number, when its session
    // frame is in, tells whether batches are missing at the end and how many.
    const uint32_t limit = source_limit(sl);
    const uint32_t following = first_batch_of(rx, s, group + 1);
    uint32_t last_held = kNone;
    for (uint32_t i = limit; i > s.next_pos; --i)
        if (bit(sl.present, i - 1)) {
            last_held = i - 1;
            break;
        }
    uint32_t pos = s.next_pos;
    uint32_t seq = s.next_seq;
    uint32_t gap_seq = kUnknownSeq;
    bool in_gap = false;
    const auto lose = [&](uint32_t from, uint32_t to_before) {
        const bool known = from != kUnknownSeq && to_before != kUnknownSeq &&
                           static_cast<int32_t>(to_before - from) > 0;
        report(rx, s, reason, group, from, known ? to_before - 1 : from, known, held, sl.n);
    };
    while (last_held != kNone && pos <= last_held) {
        uint64_t len = 0;
        const bool start_known = pos == s.next_pos || bit(sl.start, pos);
        const int32_t frames = start_known ? batch_at(rx, si, pos, &len) : 0;
        if (frames > 0) {
            if (in_gap) lose(gap_seq, kUnknownSeq);
            in_gap = false;
            hand_on(rx, s, seq, rx->out, len);
            if (seq != kUnknownSeq) seq++;
            pos += static_cast<uint32_t>(frames);
            continue;
        }
        if (!in_gap) gap_seq = seq;
        in_gap = true;
        seq = kUnknownSeq;  // the gap's batches cannot be counted
        ++pos;
        while (pos <= last_held && !(bit(sl.present, pos) && bit(sl.start, pos))) ++pos;
    }
    if (in_gap) {
        lose(gap_seq, following);
        seq = following;  // the lost batches are counted only by the next group's first number
    } else if (sl.n != 0 ? pos < sl.n : (following == kUnknownSeq || seq == kUnknownSeq || following != seq)) {
        lose(seq, following);
        seq = following;
    }
    free_slot(rx, si);
    s.next_seq = seq;
    next_group(s, following);
}

// Gives up groups until `group` is within the window of the stream's next group.
void slide(qx_link_rx *rx, uint32_t stream, uint32_t newest) {
    Stream &s = rx->streams[stream];
    while (s.started != 0 && static_cast<int32_t>(newest - s.next_group) >= static_cast<int32_t>(rx->cfg.window)) {
        // Nothing held between: jump straight to the next held group, reporting the range once.
        const uint32_t si = find_slot(rx, s, s.next_group);
        if (si == kNone && !compact(rx)) {
            uint32_t target = newest - rx->cfg.window + 1;
            if (s.first_slot != kNone && static_cast<int32_t>(rx->slots[s.first_slot].group - target) < 0)
                target = rx->slots[s.first_slot].group;
            report(rx, s, QX_LINK_LOST_MISSING, s.next_group, s.next_group & 0xFFFFu, (target - 1) & 0xFFFFu,
                   true, 0, 0);
            s.next_group = target;
            s.next_pos = 0;
            continue;
        }
        if (si == kNone) {
            const uint32_t next_held = s.first_slot != kNone ? rx->slots[s.first_slot].group : newest;
            uint32_t target = newest - rx->cfg.window + 1;
            if (static_cast<int32_t>(next_held - target) < 0) target = next_held;
            report(rx, s, QX_LINK_LOST_MISSING, s.next_group, s.next_seq, s.next_seq, false, 0, 0);
            s.next_group = target;
            s.next_pos = 0;
            s.next_seq = first_batch_of(rx, s, target);
            continue;
        }
        give_up_front(rx, stream, QX_LINK_LOST_INCOMPLETE);
        progress(rx, stream);
    }
    progress(rx, stream);
}

// Gives up the stream's oldest held group, first reporting the groups before it of which no
// frame arrived.
void give_up_oldest(qx_link_rx *rx, uint32_t stream, qx_link_lost reason) {
    Stream &s = rx->streams[stream];
    if (s.first_slot == kNone) return;
    if (s.started == 0) {
        s.started = 1;
        s.next_group = rx->slots[s.first_slot].group;
        s.next_pos = 0;
    }
    const uint32_t first = rx->slots[s.first_slot].group;
    if (first != s.next_group) {
        const qx_link_lost why = reason == QX_LINK_LOST_INCOMPLETE ? QX_LINK_LOST_MISSING : reason;
        // A batch far beyond the window never completed: a stray (a replay from long ago, say),
        // not a sign that everything between was sent and lost.
        if (!compact(rx) && first - s.next_group > 2u * rx->cfg.window) {
            const Slot &sl = rx->slots[s.first_slot];
            report(rx, s, QX_LINK_LOST_STRAY, first, first & 0xFFFFu, first & 0xFFFFu, true,
                   sl.sources + sl.repairs, sl.n);
            free_slot(rx, s.first_slot);
            return;
        }
        if (compact(rx))
            report(rx, s, why, s.next_group, s.next_seq, s.next_seq, false, 0, 0);
        else
            report(rx, s, why, s.next_group, s.next_group & 0xFFFFu, (first - 1) & 0xFFFFu, true, 0, 0);
        s.next_group = first;
        s.next_pos = 0;
        s.next_seq = first_batch_of(rx, s, first);
    }
    give_up_front(rx, stream, reason);
}

// Ends everything held for a stream (end of input, a newer session, a dropped stream).
void drain(qx_link_rx *rx, uint32_t stream, qx_link_lost reason) {
    Stream &s = rx->streams[stream];
    if (s.started == 0 && s.first_slot != kNone) {
        s.started = 1;
        s.next_group = rx->slots[s.first_slot].group;
        s.next_pos = 0;
    }
    progress(rx, stream);
    while (s.first_slot != kNone) {
        give_up_oldest(rx, stream, reason);
        progress(rx, stream);
    }
}

// ---- Streams ----

uint32_t stream_of(qx_link_rx *rx, uint16_t id) {
    return find_stream(rx, id);
}

void drop_stream(qx_link_rx *rx, uint32_t i, qx_link_lost reason) {
    drain(rx, i, reason);
    if (rx->index_base != nullptr) index_of(rx)[rx->streams[i].id] = 0;
    rx->streams[i].used = 0;
    rx->stream_count--;
}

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

// Stores one authentic symbol. Returns the frame's result.
int32_t store(qx_link_rx *rx, uint32_t stream, uint32_t group, uint32_t pos, bool is_start,
              bool is_repair, uint32_t n, const uint8_t *payload, uint32_t len, uint32_t msg_len) {
    Stream &s = rx->streams[stream];
    if (compact(rx) && s.started == 0 && (s.has_newest == 0 || static_cast<int32_t>(group - s.next_group) < 0)) {
        // The start is not settled: an earlier group moves it back, within the window.
        if (s.has_newest != 0 && static_cast<int32_t>(s.newest - group) >= static_cast<int32_t>(rx->cfg.window))
            return QX_LINK_F_LATE;
        s.next_group = group;
        s.next_pos = 0;
        s.next_seq = first_batch_of(rx, s, group);
    }
    if (s.started != 0 && static_cast<int32_t>(group - s.next_group) < 0) {
        for (auto &r : s.recent) {
            if (r.used == 0 || r.group != group) continue;
            if (bit(r.present, pos)) return QX_LINK_F_DUPLICATE;
            set_bit(r.present, pos);
            return QX_LINK_F_ACCEPTED;  // a frame the group did not need
        }
        return QX_LINK_F_LATE;
    }
    uint32_t si = find_slot(rx, s, group);
    if (si == kNone) {
        si = new_slot(rx, stream, group);
        if (si == kNone) return QX_LINK_F_LATE;
    }
    Slot &sl = rx->slots[si];
    if (bit(sl.present, pos)) return QX_LINK_F_DUPLICATE;
    // Lengths must agree with the group: repair symbols are full, no source frame is longer.
    if (is_repair || !compact(rx)) {
        if ((sl.n != 0 && sl.n != n) || (sl.p != 0 && sl.p != len) || (sl.msg_len != 0 && sl.msg_len != msg_len))
            return QX_LINK_F_CONFLICTING;
        if (sl.n == 0) {
            for (uint32_t i = n; i < 255; ++i)  // sources held beyond n would contradict it
                if (bit(sl.present, i) && compact(rx)) return QX_LINK_F_CONFLICTING;
            sl.n = n;
        }
        sl.p = len;
        sl.msg_len = msg_len;
    } else {
        if (sl.p != 0 && len > sl.p) return QX_LINK_F_CONFLICTING;
        if (sl.n != 0 && pos >= sl.n) return QX_LINK_F_CONFLICTING;
    }
    if (s.started != 0 && group == s.next_group && compact(rx) && !is_repair && pos < s.next_pos) return QX_LINK_F_LATE;
    uint8_t *dst = symbol(rx, si, pos);
    std::memcpy(dst, payload, len);
    std::memset(dst + len, 0, rx->symbol - len);
    set_bit(sl.present, pos);
    if (is_start) set_bit(sl.start, pos);
    sl.len[pos] = static_cast<uint8_t>(is_repair ? 0 : len);
    if (is_repair || (!compact(rx) && pos >= n)) sl.repairs++; else sl.sources++;
    if (group != s.next_group && (complete(sl) || (sl.n != 0 && sl.sources + sl.repairs >= sl.n)))
        note_later_complete(rx, s);
    return QX_LINK_F_ACCEPTED;
}

void touch(qx_link_rx *rx, Stream &s, uint32_t group) {
    s.last_active = ++rx->clock;
    if (s.has_newest == 0 || static_cast<int32_t>(group - s.newest) > 0) {
        s.newest = group;
        s.has_newest = 1;
    }
}

// ---- Pieces ----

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

// ---- Compact ----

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

}  // namespace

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
    // Frames still held never saw their session frame.
    rx->stats.frames[QX_LINK_F_HELD] -= rx->held_count;
    rx->stats.frames[QX_LINK_F_NO_SESSION] += rx->held_count;
    rx->held_count = 0;
    for (uint32_t i = 0; i < rx->cfg.max_streams; ++i)
        if (rx->streams[i].used != 0) drain(rx, i, QX_LINK_LOST_INCOMPLETE);
}

extern "C" int32_t qx_link_rx_position(const qx_link_rx *rx, uint16_t stream_id, uint64_t *session,
                                       uint32_t *next_seq) {
    if (rx == nullptr) return 0;
    const uint32_t e = find_stream(rx, stream_id);
    if (e == kNone) return 0;
    const Stream &s = rx->streams[e];
    if (session != nullptr) *session = s.has_session != 0 ? s.session : 0;
    if (next_seq != nullptr) *next_seq = rx->cfg.wire == QX_LINK_WIRE_COMPACT ? s.next_seq : (s.next_group & 0xFFFFu);
    return 1;
}

extern "C" int32_t qx_link_rx_restore(qx_link_rx *rx, uint16_t stream_id, uint64_t session, uint32_t next_seq) {
    if (rx == nullptr || stream_of(rx, stream_id) != kNone) return QX_LINK_EINVAL;
    const uint32_t st = add_stream(rx, stream_id);
    Stream &s = rx->streams[st];
    if (compact(rx)) {
        // Older sessions are replays; batches of this session numbered below next_seq were
        // written by the earlier run. The session frames give the position back.
        s.session = session;
        s.has_session = 1;
        s.started = 0;
        s.has_min_seq = 1;
        s.min_seq = next_seq;
    } else {
        s.started = 1;
        s.next_group = (next_seq & 0xFFFFu) + 65536u;
        s.newest = s.next_group;
        s.has_newest = 1;
    }
    return 0;
}
