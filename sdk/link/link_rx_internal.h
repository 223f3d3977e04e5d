// link_rx_internal.h: what the receiver's parts share: the stream and slot records, the arena's
// layout, and the steps each part calls in the others. The receiver's sources:
//   link_rx.cpp          the arena, the stream table, group slots, reports and the public calls;
//   link_rx_deliver.cpp  storing authentic symbols and handing batches on in order, giving up;
//   link_rx_solve.cpp    rebuilding a group's missing source symbols from its repair symbols;
//   link_rx_compact.cpp  the compact format: sessions, groups, frames held for a session frame;
//   link_rx_pieces.cpp   the pieces format: the window of batches.
//
// Frames arrive in any order, with losses, duplicates, forgeries and replays; each is
// authenticated before it leaves any state behind. Authentic frames land in group slots
// (compact: a repair group of several batches; pieces: one batch), each slot a row of 256
// symbols. Batches are handed on in order per stream as soon as their frames are in; a group
// that lost frames is rebuilt from its repair frames.
//
// All memory is the caller's arena: the stream table, an index from stream id to its entry, the
// slots, their symbols, the solver's matrix, one stream buffer and the held frames.
#pragma once

#include <cstdint>

#include "link_wire.h"
#include "qx_link.h"

namespace qx_link_rx_detail {

inline constexpr uint32_t kNone = UINT32_MAX;
inline constexpr uint32_t kPositions = 256;
// A batch number (compact: modulo 2^32, every value a number like any other) or kUnknownSeq,
// which lies outside the numbers' range.
using Seq = uint64_t;
inline constexpr Seq kUnknownSeq = UINT64_MAX;
inline constexpr Seq seq_plus(Seq s, uint32_t k) { return (s + k) & 0xFFFFFFFFu; }
inline constexpr uint32_t kScanStreams = 64;

}  // namespace qx_link_rx_detail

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
    uint64_t next_seq;       // batch number of the next batch, kUnknownSeq when unknown
    uint32_t newest;         // newest group seen
    uint32_t has_newest;
    uint32_t first_slot;     // slots of the stream, in group order
    uint32_t last_slot;
    uint64_t later_done_ms;  // when a group after next_group became complete
    uint32_t has_later_done;
    uint32_t has_min_seq;    // compact: batches numbered below min_seq are not handed on
    uint64_t min_seq;
    uint32_t newest_done;    // pieces: newest batch complete (the window slides on these)
    uint32_t has_newest_done;
    uint32_t far_done;       // pieces: a complete batch far ahead, not yet confirmed
    uint32_t has_far;
    uint32_t tag_len;        // pieces: the stream's tag length
    uint32_t restored;       // compact: the position came from an earlier run
    uint32_t has_expect;     // compact: batches from min_seq on are owed (reported when skipped)
    uint32_t gap_open;       // compact: batches from gap_from on lost, the end not numbered yet
    uint64_t gap_from;
    uint32_t gap_group;
    qx_link_lost gap_reason;
    // Compact: a newer session named by one authentic session frame, adopted once another
    // authentic frame of it (a data frame, or the session frame of another group) confirms it.
    uint32_t has_pending;
    uint64_t pending_session;
    uint32_t pending_group;
    uint64_t pending_first_batch;
    uint32_t pending_flags;
    uint32_t pending_params;
    uint32_t params;         // compact: what the current session's frames name (params_of)
    // Compact: an authentic frame far beyond the newest group, held until another authentic
    // frame near it confirms the jump.
    uint32_t has_jump;
    uint32_t jump_group;
    uint32_t jump_frame;     // kind and position of that frame
    uint32_t has_older;      // an older session reported (its value in `older`)
    uint64_t older;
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
    uint64_t first_batch;    // compact: batch number of the group's first batch, or kUnknownSeq
    uint32_t sources;        // source symbols held (positions below n, or below 255 while n unknown)
    uint32_t repairs;        // repair symbols held
    uint32_t solved;
    uint32_t end;            // compact: the session's end (a group without batches)
    uint8_t present[qx_link_rx_detail::kPositions / 8];
    uint8_t start[qx_link_rx_detail::kPositions / 8];
    uint8_t surplus[qx_link_rx_detail::kPositions / 8];  // repair frames taken but not needed
    uint8_t len[qx_link_rx_detail::kPositions];  // bytes each held frame carried (0: full symbol after a rebuild)
};

namespace qx_link_rx_detail {

using Stream = qx_link_rx_stream;
using Slot = qx_link_rx_slot;

inline bool bit(const uint8_t *map, uint32_t i) { return (static_cast<uint32_t>(map[i >> 3]) >> (i & 7u) & 1u) != 0; }
inline void set_bit(uint8_t *map, uint32_t i) { map[i >> 3] = static_cast<uint8_t>(map[i >> 3] | (1u << (i & 7u))); }

inline bool compact(const qx_link_rx *rx) { return rx->cfg.wire == QX_LINK_WIRE_COMPACT; }

inline uint8_t *symbol(qx_link_rx *rx, uint32_t slot, uint32_t pos) {
    return rx->symbols + (static_cast<uint64_t>(slot) * kPositions + pos) * rx->symbol;
}

inline uint32_t source_limit(const Slot &sl) { return sl.n != 0 ? sl.n : 255u; }

inline bool complete(const Slot &sl) { return sl.n != 0 && (sl.solved != 0 || sl.sources == sl.n); }

// A held frame: its length, whether it failed its tag under its stream's current session (its
// count is forged if it never reads), then the frame.
inline constexpr uint32_t kHeldHeader = 8;
inline bool held_suspect(const uint8_t *at) { return at[4] != 0; }
uint32_t held_stride(const qx_link_rx_config *c);

// link_rx.cpp: stream table, slots, reports.
uint32_t find_stream(const qx_link_rx *rx, uint16_t id);
uint32_t stream_of(qx_link_rx *rx, uint16_t id);
uint32_t add_stream(qx_link_rx *rx, uint16_t id);
bool wanted(const qx_link_rx *rx, uint16_t id);
void touch(qx_link_rx *rx, Stream &s, uint32_t group);
void report(qx_link_rx *rx, Stream &s, qx_link_lost reason, uint32_t group, Seq first,
            Seq last, bool known, uint32_t held, uint32_t needed);
void close_gap(qx_link_rx *rx, Stream &s, Seq to_before);
void hand_on(qx_link_rx *rx, Stream &s, Seq seq, const uint8_t *data, uint64_t len);
void free_slot(qx_link_rx *rx, uint32_t si);
void retire_slot(qx_link_rx *rx, uint32_t si);
uint32_t find_slot(qx_link_rx *rx, const Stream &s, uint32_t group);
uint32_t new_slot(qx_link_rx *rx, uint32_t stream, uint32_t group);

// link_rx_solve.cpp: solves for the missing source symbols of slot si from its repair symbols.
// True when the slot is complete.
bool solve(qx_link_rx *rx, uint32_t si);

// link_rx_deliver.cpp: storing symbols, handing batches on, giving up.
int32_t store(qx_link_rx *rx, uint32_t stream, uint32_t group, uint32_t pos, bool is_start,
              bool is_repair, uint32_t n, const uint8_t *payload, uint32_t len, uint32_t msg_len);
void note_later_complete(qx_link_rx *rx, Stream &s);
void next_group(Stream &s, Seq following_first_batch);
Seq first_batch_of(qx_link_rx *rx, const Stream &s, uint32_t group);
void progress(qx_link_rx *rx, uint32_t stream);
void give_up_front(qx_link_rx *rx, uint32_t stream, qx_link_lost reason);
void report_gap(qx_link_rx *rx, Stream &s, qx_link_lost reason, uint32_t group, Seq to_before);
void slide(qx_link_rx *rx, uint32_t stream, uint32_t newest);
void give_up_oldest(qx_link_rx *rx, uint32_t stream, qx_link_lost reason);
void drain(qx_link_rx *rx, uint32_t stream, qx_link_lost reason);

// link_rx_pieces.cpp
void hand_on_piece_batch(qx_link_rx *rx, Stream &s, uint32_t si);
int32_t add_piece(qx_link_rx *rx, const uint8_t *f, uint64_t len);

// link_rx_compact.cpp
int32_t add_compact(qx_link_rx *rx, const uint8_t *f, uint64_t len);
void release(qx_link_rx *rx);

}  // namespace qx_link_rx_detail
