// sos_beacon.cpp: sealed beacon messages. A sender context stamps each message with a 31-byte
// little-endian header, the payload and an 8-byte SipHash-2-4 tag; the receiver checks the
// structure, then the tag, then coordinates and the fix rule, then the replay counter. Sequence
// numbers come out of explicit windows of 64 so a sender that restarts from stored state can
// never reuse a number it may already have sealed.
#include "qx_sos.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <span>

namespace {

constexpr uint8_t kMagic0 = 0x49;  // 'I'
constexpr uint8_t kMagic1 = 0x53;  // 'S'
constexpr uint8_t kVersion = 1;
constexpr uint32_t kWindow = 64;
constexpr uint32_t kLastWindowStart = 0xFFFFFFFFu - kWindow;  // 2^32 - 65
constexpr uint32_t kNeverSealed = 0xFFFFFFFFu;  // seq stays below the largest seq_limit
constexpr int32_t kMaxLat = 900000000;
constexpr int32_t kMaxLon = 1800000000;
constexpr std::size_t kHeader = QX_SOS_HEADER_LEN;
constexpr std::size_t kTag = QX_SOS_TAG_LEN;
constexpr std::size_t kMaxPayload = QX_SOS_MAX_PAYLOAD;
constexpr std::size_t kMinMsg = kHeader + kTag;
constexpr std::size_t kMaxMsg = kMinMsg + kMaxPayload;

// Field offsets of the header.
constexpr std::size_t kOffFlags = 3, kOffReserved = 4, kOffSender = 5, kOffSeq = 9,
                      kOffMsgAux = 13, kOffFixAux32 = 17, kOffLat = 21, kOffLon = 25,
                      kOffFixAux16 = 29;
static_assert(kOffFixAux16 + 2 == kHeader);
static_assert(kMinMsg == 39 && kMaxMsg == 340);
static_assert(sizeof(qx_sos_ctx) == 44);  // callers lay this record out too

bool key_is_zero(std::span<const uint8_t, 16> key) {
    uint8_t acc = 0;
    for (uint8_t b : key) acc |= b;
    return acc == 0;
}

bool lat_ok(int32_t lat) { return lat >= -kMaxLat && lat <= kMaxLat; }
bool lon_ok(int32_t lon) { return lon >= -kMaxLon && lon <= kMaxLon; }

// Window rule of init and reserve: 64 numbers from seq, unless that would reach 2^32 - 1.
uint32_t open_window(qx_sos_ctx &ctx) {
    if (ctx.seq <= kLastWindowStart) {
        ctx.seq_limit = ctx.seq + kWindow;
        return ctx.seq_limit;
    }
    ctx.seq_limit = ctx.seq;
    return 0;
}

// True when the tag over msg[0, n - 8) equals the last 8 bytes. One decision at the end; the
// computed tag is wiped before it.
bool tag_matches(const qx_sos_ctx &ctx, std::span<const uint8_t> msg) {
    std::array<uint8_t, kTag> tag{};
    const std::size_t body = msg.size() - kTag;
    qx_sos_siphash24(ctx.key, msg.data(), body, tag.data());
    const bool same = qx_sos_verify(tag.data(), msg.data() + body, kTag) == 0;
    qx_sos_wipe(tag.data(), tag.size());
    return same;
}

}  // namespace

extern "C" uint32_t qx_sos_init(qx_sos_ctx *ctx, const uint8_t *key, uint32_t sender_id,
                                uint32_t first_seq) {
    if (ctx == nullptr) return 0;
    std::memset(ctx, 0, sizeof *ctx);
    if (key == nullptr || key_is_zero(std::span<const uint8_t, 16>{key, 16})) return 0;
    std::memcpy(ctx->key, key, sizeof ctx->key);
    ctx->sender_id = sender_id;
    ctx->seq = first_seq;
    ctx->ready = 1;
    return open_window(*ctx);
}

extern "C" uint32_t qx_sos_reserve(qx_sos_ctx *ctx) {
    if (ctx == nullptr || ctx->ready != 1) return 0;
    return open_window(*ctx);
}

extern "C" int32_t qx_sos_set_fix(qx_sos_ctx *ctx, int32_t lat, int32_t lon, int16_t fix_aux16,
                                  uint32_t fix_aux32) {
    if (ctx == nullptr || !lat_ok(lat) || !lon_ok(lon) || (lat == 0 && lon == 0)) return 0;
    ctx->lat = lat;
    ctx->lon = lon;
    ctx->fix_aux16 = fix_aux16;
    ctx->fix_aux32 = fix_aux32;
    ctx->fix_valid = 1;
    return 1;
}

extern "C" int32_t qx_sos_pack(qx_sos_ctx *ctx, uint8_t flags, uint32_t msg_aux32,
                               int32_t fix_current, const uint8_t *payload, uint64_t payload_len,
                               uint8_t *out) {
    // Flags above 7 are refused here rather than sealed: every receiver drops such a message.
    if (ctx == nullptr || ctx->ready != 1 || out == nullptr ||
        (payload == nullptr && payload_len > 0) || flags > 7)
        return QX_SOS_EINVAL;
    if (payload_len > kMaxPayload) return QX_SOS_ETOOLONG;
    if (ctx->seq >= ctx->seq_limit)
        return ctx->seq > kLastWindowStart ? QX_SOS_EEXHAUST : QX_SOS_EWINDOW;

    const bool fix = ctx->fix_valid != 0;
    uint8_t f = static_cast<uint8_t>(flags & 0xF9u);
    if (fix) f = static_cast<uint8_t>(f | 2u | (fix_current == 0 ? 4u : 0u));

    const std::size_t p = static_cast<std::size_t>(payload_len);
    // The payload may sit where it goes (in-place sealing), so it moves before the header.
    if (p > 0) std::memmove(out + kHeader, payload, p);
    out[0] = kMagic0;
    out[1] = kMagic1;
    out[2] = kVersion;
    out[kOffFlags] = f;
    out[kOffReserved] = 0;
    qx_sos_store_le32(out + kOffSender, ctx->sender_id);
    qx_sos_store_le32(out + kOffSeq, ctx->seq);
    qx_sos_store_le32(out + kOffMsgAux, msg_aux32);
    qx_sos_store_le32(out + kOffFixAux32, fix ? ctx->fix_aux32 : 0u);
    qx_sos_store_le32(out + kOffLat, fix ? static_cast<uint32_t>(ctx->lat) : 0u);
    qx_sos_store_le32(out + kOffLon, fix ? static_cast<uint32_t>(ctx->lon) : 0u);
    qx_sos_store_le16(out + kOffFixAux16, fix ? static_cast<uint16_t>(ctx->fix_aux16) : uint16_t{0});
    qx_sos_siphash24(ctx->key, out, kHeader + p, out + kHeader + p);
    ctx->seq += 1;
    return static_cast<int32_t>(kMinMsg + p);
}

extern "C" int32_t qx_sos_verify_and_unpack(const qx_sos_ctx *ctx, const uint8_t *msg,
                                            uint64_t len, qx_sos_msg *out, uint32_t *next_seq) {
    if (ctx == nullptr || msg == nullptr || out == nullptr ||
        key_is_zero(std::span<const uint8_t, 16>{ctx->key, 16}))
        return QX_SOS_EINVAL;
    std::memset(out, 0, sizeof *out);
    if (len < kMinMsg || len > kMaxMsg || msg[0] != kMagic0 || msg[1] != kMagic1 ||
        msg[2] != kVersion || msg[kOffReserved] != 0)
        return QX_SOS_EMALFORMED;
    const std::size_t n = static_cast<std::size_t>(len);
    const uint8_t flags = msg[kOffFlags];
    const bool has_fix = (flags & 2u) != 0;
    if (flags > 7 || ((flags & 4u) != 0 && !has_fix)) return QX_SOS_EMALFORMED;
    if (!tag_matches(*ctx, {msg, n})) return QX_SOS_ETAG;

    const uint32_t fix_aux32 = qx_sos_load_le32(msg + kOffFixAux32);
    const auto lat = static_cast<int32_t>(qx_sos_load_le32(msg + kOffLat));
    const auto lon = static_cast<int32_t>(qx_sos_load_le32(msg + kOffLon));
    const auto fix_aux16 = static_cast<int16_t>(qx_sos_load_le16(msg + kOffFixAux16));
    if (!lat_ok(lat) || !lon_ok(lon)) return QX_SOS_EMALFORMED;
    if (has_fix ? (lat == 0 && lon == 0) : (fix_aux32 != 0 || lat != 0 || lon != 0 || fix_aux16 != 0))
        return QX_SOS_EMALFORMED;

    const uint32_t seq = qx_sos_load_le32(msg + kOffSeq);
    // No sender seals 2^32 - 1; accepting it would wrap next_seq to 0 and reopen every
    // earlier message to replay.
    if (seq == kNeverSealed) return QX_SOS_EMALFORMED;
    if (next_seq != nullptr) {
        if (seq < *next_seq) return QX_SOS_EREPLAY;
        *next_seq = seq + 1;
    }

    out->flags = flags;
    out->sender_id = qx_sos_load_le32(msg + kOffSender);
    out->seq = seq;
    out->msg_aux32 = qx_sos_load_le32(msg + kOffMsgAux);
    out->fix_aux32 = fix_aux32;
    out->lat = lat;
    out->lon = lon;
    out->fix_aux16 = fix_aux16;
    out->payload = n > kMinMsg ? msg + kHeader : nullptr;
    out->payload_len = n - kMinMsg;
    return static_cast<int32_t>(n);
}
