// link_rx_deliver.cpp: storing authentic symbols in their group slots, handing batches on in
// order per stream, and giving up what cannot complete.
#include <cstring>

#include "link_rx_internal.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace qx_link_rx_detail {

namespace {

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

}  // namespace

void note_later_complete(qx_link_rx *rx, Stream &s) {
    if (s.has_later_done == 0) {
        s.has_later_done = 1;
        s.later_done_ms = rx->now_ms;
    }
}

// Moves the stream to the group after its next one.
void next_group(Stream &s, Seq following_first_batch) {
    s.next_group++;
    s.next_pos = 0;
    if (following_first_batch != kUnknownSeq) s.next_seq = following_first_batch;
    s.has_later_done = 0;
}

Seq first_batch_of(qx_link_rx *rx, const Stream &s, uint32_t group) {
    const uint32_t si = find_slot(rx, s, group);
    return si == kNone ? kUnknownSeq : rx->slots[si].first_batch;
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
        // The sender's session ended here. Frames of the group itself say otherwise (a session frame
        // that is no genuine end): the group is read like any other.
        if (sl.end != 0 && sl.sources + sl.repairs == 0) return;
        if (sl.first_batch != kUnknownSeq && s.next_pos == 0) s.next_seq = sl.first_batch;
        uint64_t len = 0;
        int32_t frames = batch_at(rx, si, s.next_pos, &len);
        if (frames == 0 && solve(rx, si)) frames = batch_at(rx, si, s.next_pos, &len);
        if (frames > 0) {
            hand_on(rx, s, s.next_seq, rx->out, len);
            s.next_pos += static_cast<uint32_t>(frames);
            if (s.next_seq != kUnknownSeq) s.next_seq = seq_plus(s.next_seq, 1);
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
        const Seq following = first_batch_of(rx, s, s.next_group + 1);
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

// Compact: the batches from the stream's next one up to the one numbered to_before, of which no
// frame arrived, as one loss: numbered when both ends are known (nothing when they meet), else
// one loss of unknown size.
void report_gap(qx_link_rx *rx, Stream &s, qx_link_lost reason, uint32_t group, Seq to_before) {
    if (s.next_seq != kUnknownSeq && to_before != kUnknownSeq) {
        if (to_before == s.next_seq) return;
        if (static_cast<int32_t>(to_before - s.next_seq) > 0) {
            report(rx, s, reason, group, s.next_seq, seq_plus(to_before, UINT32_MAX), true, 0, 0);
            return;
        }
    }
    if (s.gap_open != 0) return;  // the gap already open goes on
    if (s.next_seq != kUnknownSeq) {
        // Numbered once the batch after the gap is known: one range.
        s.gap_open = 1;
        s.gap_from = s.next_seq;
        s.gap_group = group;
        s.gap_reason = reason;
        return;
    }
    // Where the lost batches began is unknown; where they end is known once the batch after
    // them is numbered.
    report(rx, s, reason, group, s.next_seq, to_before != kUnknownSeq ? seq_plus(to_before, UINT32_MAX) : kUnknownSeq,
           false, 0, 0);
}

// Gives up what is left of the stream's next group: its complete batches are handed on, the
// rest reported, and the stream moves to the following group.
void give_up_front(qx_link_rx *rx, uint32_t stream, qx_link_lost reason) {
    Stream &s = rx->streams[stream];
    const uint32_t group = s.next_group;
    const uint32_t si = find_slot(rx, s, group);
    if (si == kNone) {
        const Seq following = first_batch_of(rx, s, group + 1);
        if (compact(rx)) {
            report_gap(rx, s, reason, group, following);
            s.next_seq = kUnknownSeq;
        } else {
            report(rx, s, reason == QX_LINK_LOST_INCOMPLETE ? QX_LINK_LOST_MISSING : reason, group, group & 0xFFFFu,
                   group & 0xFFFFu, true, 0, 0);
        }
        next_group(s, following);
        return;
    }
    Slot &sl = rx->slots[si];
    const uint32_t held = sl.sources + sl.repairs;
    solve(rx, si);  // what can still be rebuilt is handed on, not given up
    if (!compact(rx) && complete(sl)) {
        hand_on_piece_batch(rx, s, si);
        return;
    }
    if (sl.end != 0 && held == 0) {  // nothing was sent after it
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
    const Seq following = first_batch_of(rx, s, group + 1);
    uint32_t last_held = kNone;
    for (uint32_t i = limit; i > s.next_pos; --i)
        if (bit(sl.present, i - 1)) {
            last_held = i - 1;
            break;
        }
    uint32_t pos = s.next_pos;
    Seq seq = s.next_seq;
    Seq gap_seq = kUnknownSeq;
    bool in_gap = false;
    const auto lose = [&](Seq from, Seq to_before) {
        const bool known = from != kUnknownSeq && to_before != kUnknownSeq &&
                           static_cast<int32_t>(to_before - from) > 0;
        // An end is given whenever it is numbered: a run that began after an unnumbered stretch
        // still ends before the next group's first batch.
        const Seq last = to_before != kUnknownSeq && (from == kUnknownSeq || known) ? seq_plus(to_before, UINT32_MAX)
                                                                                   : kUnknownSeq;
        report(rx, s, reason, group, from, last, known, held, sl.n);
    };
    while (last_held != kNone && pos <= last_held) {
        uint64_t len = 0;
        const bool start_known = pos == s.next_pos || bit(sl.start, pos);
        const int32_t frames = start_known ? batch_at(rx, si, pos, &len) : 0;
        if (frames > 0) {
            if (in_gap) lose(gap_seq, kUnknownSeq);
            in_gap = false;
            hand_on(rx, s, seq, rx->out, len);
            if (seq != kUnknownSeq) seq = seq_plus(seq, 1);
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
            report_gap(rx, s, QX_LINK_LOST_MISSING, s.next_group, first_batch_of(rx, s, target));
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
            report_gap(rx, s, why, s.next_group, first_batch_of(rx, s, first));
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
            return QX_LINK_F_SURPLUS;  // a frame the group did not need
        }
        return QX_LINK_F_LATE;
    }
    uint32_t si = find_slot(rx, s, group);
    if (si == kNone) {
        si = new_slot(rx, stream, group);
        if (si == kNone) return QX_LINK_F_LATE;
    }
    Slot &sl = rx->slots[si];
    if (bit(sl.present, pos) || bit(sl.surplus, pos)) return QX_LINK_F_DUPLICATE;
    const bool repair_symbol = is_repair || (!compact(rx) && pos >= n);
    // A repair symbol of a group that has enough symbols already is not needed: nothing is stored.
    if (repair_symbol && (complete(sl) || (sl.n != 0 && sl.n == n && sl.sources + sl.repairs >= sl.n))) {
        set_bit(sl.surplus, pos);
        return QX_LINK_F_SURPLUS;
    }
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
    if (repair_symbol) sl.repairs++; else sl.sources++;
    if (group != s.next_group && (complete(sl) || (sl.n != 0 && sl.sources + sl.repairs >= sl.n)))
        note_later_complete(rx, s);
    return QX_LINK_F_ACCEPTED;
}

}  // namespace qx_link_rx_detail
