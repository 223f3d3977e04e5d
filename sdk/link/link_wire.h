// link_wire.h: the compact frame layout, the one place the sender and the receiver take it
// from: header fields, the session frame body and the tag. docs/formats.md describes the bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "qx_link.h"
#include "qx_sos.h"

namespace qx_link_detail {

enum Kind : uint8_t { kContinue = 0, kStart = 1, kRepair = 2, kSession = 3 };

inline constexpr uint32_t kGroupBits = 9;        // low bits of the group in source/session headers
inline constexpr uint32_t kRepairGroupBits = 3;  // in repair headers
inline constexpr uint32_t kRepairSessionBits = 2;  // low bits of the session in repair headers
inline constexpr uint32_t kSessionBits = 4;      // low bits of the session
inline constexpr std::size_t kMaxTag = 8;
inline constexpr std::array<uint8_t, 8> kTagLabel = {0x51, 0x58, 0x4C, 0x4B, 0x63, 0x6D, 0x70, 0x31};

// Header fields of a compact frame.
struct Header {
    uint8_t kind = 0;
    uint8_t has_sid = 0;
    uint16_t stream_id = 0;
    uint8_t session_low = 0;  // kSessionBits (source, session) or kRepairSessionBits (repair) bits
    uint32_t group_low = 0;   // kGroupBits (source, session) or kRepairGroupBits (repair) bits
    uint8_t n = 0;            // repair frames: source frames of the group
    uint8_t pos = 0;          // position in the group (session frames: 0)
    std::size_t len = 0;      // header bytes: 3 or 5
};

inline std::size_t header_len(uint16_t stream_id) {
    return stream_id != 0 ? QX_LINK_HEADER_SID : QX_LINK_HEADER;
}

inline std::size_t write_header(uint8_t *out, const Header &h) {
    uint32_t w = static_cast<uint32_t>(h.kind) << 22;
    if (h.stream_id != 0) w |= 1u << 21;
    if (h.kind == kRepair) {
        w |= (h.group_low & 0x07u) << 18;
        w |= static_cast<uint32_t>(h.session_low & 0x03u) << 16;
        w |= static_cast<uint32_t>(h.n) << 8;
    } else {
        w |= static_cast<uint32_t>(h.session_low & 0x0Fu) << 17;
        w |= (h.group_low & 0x1FFu) << 8;
    }
    w |= h.pos;
    out[0] = static_cast<uint8_t>(w >> 16);
    out[1] = static_cast<uint8_t>(w >> 8);
    out[2] = static_cast<uint8_t>(w);
    if (h.stream_id == 0) return QX_LINK_HEADER;
    qx_sos_store_be16(out + 3, h.stream_id);
    return QX_LINK_HEADER_SID;
}

// Parses the header of a frame of len bytes; false when it is too short for its header.
// Field ranges are checked by the reader (position against n, session frame length).
inline bool parse_header(const uint8_t *f, std::size_t len, Header &h) {
    if (len < QX_LINK_HEADER) return false;
    const uint32_t w = (static_cast<uint32_t>(f[0]) << 16) | (static_cast<uint32_t>(f[1]) << 8) | f[2];
    h.kind = static_cast<uint8_t>(w >> 22);
    h.has_sid = static_cast<uint8_t>((w >> 21) & 1u);
    h.len = h.has_sid != 0 ? QX_LINK_HEADER_SID : QX_LINK_HEADER;
    if (len < h.len) return false;
    h.stream_id = h.has_sid != 0 ? qx_sos_load_be16(f + 3) : 0;
    if (h.kind == kRepair) {
        h.group_low = (w >> 18) & 0x07u;
        h.session_low = static_cast<uint8_t>((w >> 16) & 0x03u);
        h.n = static_cast<uint8_t>(w >> 8);
    } else {
        h.session_low = static_cast<uint8_t>((w >> 17) & 0x0Fu);
        h.group_low = (w >> 8) & 0x1FFu;
        h.n = 0;
    }
    h.pos = static_cast<uint8_t>(w);
    return true;
}

// Session frame: the body, and (version 2) the header's low byte. Version 1 keeps its version
// and flags in the body's first byte and its header's low byte is 0; version 2 keeps version,
// profile, tag length and the end flag in the header's low byte, and names the session's
// profile, recent text, latency bound and frame size in the body.
struct SessionBody {
    uint8_t version = QX_LINK_FORMAT_VERSION_1;
    uint8_t flags = 0;  // kFlagFirstGroup, kFlagEnd (version 2: first is group 0)
    uint8_t epoch = 0;  // version 1: the sample epoch (0)
    uint8_t repair = 0;
    uint64_t session = 0;
    uint32_t group = 0;
    uint32_t first_batch = 0;
    // Version 2: what the session's frames name, packed as the session's parameters
    // (params_of): profile, recent text and latency (body byte 1), frame size.
    uint8_t profile = 0;
    uint8_t tag8 = 0;
    uint8_t recent_latency = 0;  // bits 7-5 recent text code, bits 4-0 latency code
    uint8_t frame = 0;
};
inline constexpr uint8_t kFlagFirstGroup = 1;
inline constexpr uint8_t kFlagEnd = 2;  // the session ends: this group has no batches
inline constexpr uint8_t kProfileReserved = 3;

// The header's low byte of a session frame: 0 in version 1.
inline uint8_t session_low_byte(const SessionBody &b) {
    if (b.version == QX_LINK_FORMAT_VERSION_1) return 0;
    return static_cast<uint8_t>((b.version << 4) | ((b.profile & 3u) << 2) | ((b.tag8 & 1u) << 1) |
                                ((b.flags & kFlagEnd) != 0 ? 1u : 0u));
}

inline void write_body(uint8_t *out, const SessionBody &b) {
    if (b.version == QX_LINK_FORMAT_VERSION_1) {
        out[0] = static_cast<uint8_t>((static_cast<unsigned>(b.version) << 4) | (b.flags & 0x0Fu));
        out[1] = b.epoch;
    } else {
        out[0] = b.repair;
        out[1] = b.recent_latency;
    }
    out[2] = b.version == QX_LINK_FORMAT_VERSION_1 ? b.repair : b.frame;
    for (unsigned i = 0; i < 8; ++i) out[3 + i] = static_cast<uint8_t>(b.session >> (56u - 8u * i));
    qx_sos_store_be32(out + 11, b.group);
    qx_sos_store_be32(out + 15, b.first_batch);
}

// Reads a session frame's body and the header's low byte. Version 1 when that byte is 0; else
// the version it names (the body read as version 2's, so that its tag can be checked).
inline SessionBody parse_body(uint8_t low, const uint8_t *in) {
    SessionBody b;
    if (low == 0) {
        b.version = static_cast<uint8_t>(in[0] >> 4);
        b.flags = static_cast<uint8_t>(in[0] & 0x0Fu);
        b.epoch = in[1];
        b.repair = in[2];
    } else {
        b.version = static_cast<uint8_t>(low >> 4);
        b.profile = static_cast<uint8_t>((low >> 2) & 3u);
        b.tag8 = static_cast<uint8_t>((low >> 1) & 1u);
        b.repair = in[0];
        b.recent_latency = in[1];
        b.frame = in[2];
    }
    b.session = 0;
    for (unsigned i = 0; i < 8; ++i) b.session = (b.session << 8) | in[3 + i];
    b.group = qx_sos_load_be32(in + 11);
    b.first_batch = qx_sos_load_be32(in + 15);
    if (low != 0) b.flags = static_cast<uint8_t>((b.group == 0 ? kFlagFirstGroup : 0) | ((low & 1u) != 0 ? kFlagEnd : 0));
    return b;
}

// The session's parameters in one word, as the receiver keeps them: version (bits 7-0), profile
// (15-8), recent text and latency codes (23-16), frame size (31-24). Version 1: only the version.
inline uint32_t params_of(const SessionBody &b) {
    return static_cast<uint32_t>(b.version) | (static_cast<uint32_t>(b.profile) << 8) |
           (static_cast<uint32_t>(b.recent_latency) << 16) | (static_cast<uint32_t>(b.frame) << 24);
}

// Full 8-byte tag of a compact frame whose header and payload (body_len bytes after the header)
// are in f: SipHash-2-4 over label | stream id | session | group | header | payload. The tag
// input is wiped before return.
inline void tag_of(const uint8_t *key, uint16_t stream_id, uint64_t session, uint32_t group,
                   const uint8_t *f, std::size_t body_len, uint8_t *out) {
    std::array<uint8_t, 8 + 2 + 8 + 4 + QX_LINK_MAX_FRAME> input{};
    std::size_t n = 0;
    std::memcpy(input.data(), kTagLabel.data(), kTagLabel.size());
    n += kTagLabel.size();
    qx_sos_store_be16(input.data() + n, stream_id);
    n += 2;
    for (unsigned i = 0; i < 8; ++i) input[n + i] = static_cast<uint8_t>(session >> (56u - 8u * i));
    n += 8;
    qx_sos_store_be32(input.data() + n, group);
    n += 4;
    std::memcpy(input.data() + n, f, body_len);
    n += body_len;
    qx_sos_siphash24(key, input.data(), n, out);
    qx_sos_wipe(input.data(), n);
}

// Appends the tag after the frame's first body_len bytes (header and payload).
inline void write_tag(const uint8_t *key, uint16_t stream_id, uint64_t session, uint32_t group,
                      uint8_t *f, std::size_t body_len, std::size_t tag_len) {
    std::array<uint8_t, kMaxTag> full{};
    tag_of(key, stream_id, session, group, f, body_len, full.data());
    std::memcpy(f + body_len, full.data(), tag_len);
    qx_sos_wipe(full.data(), full.size());
}

// True when the last tag_len bytes of the frame (len bytes) are its tag, compared in constant
// time.
inline bool tag_matches(const uint8_t *key, uint16_t stream_id, uint64_t session, uint32_t group,
                        const uint8_t *f, std::size_t len, std::size_t tag_len) {
    std::array<uint8_t, kMaxTag> full{};
    tag_of(key, stream_id, session, group, f, len - tag_len, full.data());
    const bool same = qx_sos_verify(full.data(), f + len - tag_len, tag_len) == 0;
    qx_sos_wipe(full.data(), full.size());
    return same;
}

// The value congruent to low modulo 2^bits nearest to ref; of two equally near (2^(bits-1)
// away), the earlier one, unless it would be negative: then the congruent value at or above 0.
inline uint32_t nearest(uint32_t ref, uint32_t low, uint32_t bits) {
    const uint32_t span = 1u << bits;
    const uint32_t mask = span - 1u;
    const uint32_t delta = (low - ref) & mask;  // forward distance
    if (delta < span / 2) return ref + delta;
    const uint32_t back = span - delta;
    return back <= ref ? ref - back : ref + delta;
}

}  // namespace qx_link_detail
