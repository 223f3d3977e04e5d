// Stream container: header (kind and tag, profile marker, length varint, check value)
// followed by the coded payload or, when coding does not make the message shorter, the plain
// bytes. Binds a stream to its profile (marker and low length bit) and to its priming sample
// (check value seeded with the sample's CRC-32). All multi-byte fields little-endian, written
// byte by byte.
#include <cstring>

#include "lite_internal.h"

namespace ql {
namespace {

constexpr uint8_t kCoded = 0xE0;
constexpr uint8_t kStored = 0xD0;

// The sample rule: sets ctx.sample, or returns false.
bool bind_sample(ql_ctx &ctx, const uint8_t *sample, uint64_t size) {
    if (sample != nullptr) {
        const uint64_t want = size < kMaxSample ? size : kMaxSample;
        if (ctx.sample_len != want) return false;
        ctx.sample = ctx.sample_len != 0 ? sample + (size - ctx.sample_len) : nullptr;
        return true;
    }
    if (ctx.sample_len != 0) return false;
    ctx.sample = nullptr;
    return true;
}

// Header length of a stream: kind byte, profile marker (coded streams of profiles 1 and 2), the
// length varint and the 4-byte check value.
constexpr uint64_t header_len(bool coded, uint32_t profile, uint32_t len) {
    uint64_t v = coded && profile > 0 ? 2u * uint64_t{len} + (profile == 2 ? 1u : 0u) : len;
    uint64_t h = 1u + (coded && profile > 0 ? 1u : 0u) + 4u;
    for (; v >= 0x80u; v >>= 7) ++h;
    return h + 1u;
}

// Capacity with which compress never runs out of room for an n-byte message: the coded
// attempt needs its header and one payload byte, a coded result is at most n - 1 payload bytes
// behind its header, and a stored result is the stored header and n bytes.
constexpr uint64_t worst_capacity(uint32_t profile, uint32_t n) {
    const uint64_t hc = header_len(true, profile, n);
    const uint64_t hs = header_len(false, profile, n);
    uint64_t need = hc + 1u;
    if (hc + n - 1u > need) need = hc + n - 1u;
    if (hs + n > need) need = hs + n;
    return need;
}

// The public bound is the largest of these over the profiles. Both sides are n plus a constant
// between the points where a varint grows (n = 64, 128, 8192, 16384), so the first 200 lengths
// and the ends of every later stretch cover every length.
constexpr bool bound_is_exact_at(uint32_t n) {
    uint64_t need = 0;
    for (uint32_t profile = 0; profile < 3; ++profile)
        if (worst_capacity(profile, n) > need) need = worst_capacity(profile, n);
    return QXPK_LITE_COMPRESS_BOUND(uint64_t{n}) == need;
}
constexpr bool bound_is_exact() {
    for (uint32_t n = 1; n <= 200; ++n)
        if (!bound_is_exact_at(n)) return false;
    for (const uint32_t n : std::array<uint32_t, 5>{8191, 8192, 16383, 16384, kMaxMessage})
        if (!bound_is_exact_at(n)) return false;
    return true;
}
static_assert(bound_is_exact());
static_assert(QXPK_LITE_MAX_STREAM == header_len(false, 0, kMaxMessage) + kMaxMessage &&
              QXPK_LITE_MAX_STREAM >= header_len(true, 0, kMaxMessage) + kMaxMessage - 1u);
static_assert(QXPK_LITE_MAX_STREAM_16K == header_len(true, 1, kMaxMessage) + kMaxMessage - 1u &&
              QXPK_LITE_MAX_STREAM_16K >= header_len(false, 1, kMaxMessage) + kMaxMessage);
static_assert(QXPK_LITE_MAX_STREAM_8K == header_len(true, 2, kMaxMessage) + kMaxMessage - 1u &&
              QXPK_LITE_MAX_STREAM_8K >= header_len(false, 2, kMaxMessage) + kMaxMessage);

// Reads a stream's header for a model of `profile` (0 to 2; kAnyProfile: whichever the stream
// names). Returns the header's length with info set, 0 when the stream ends inside its header, or
// the decoder's status: EFOREIGN (kind, or the marker or profile bit of another profile),
// EBADLENGTH (a length field of more than 3 bytes, a length of 0 or above 65535). Checks in the
// decoder's order, so both callers give the same status for the same bytes.
constexpr int32_t kAnyProfile = -1;
int32_t read_header(const uint8_t *s, uint64_t stream_len, int32_t profile, qxpk_lite_stream_info &info) {
    // A header is at most 9 bytes: 32-bit positions suffice (and keep the code small on devices).
    const uint32_t n = stream_len < 16u ? static_cast<uint32_t>(stream_len) : 16u;
    if (n == 0) return 0;
    const uint32_t kind = s[0] & 0xF0u;
    if (kind != kStored && kind != kCoded) return QXPK_LITE_EFOREIGN;
    const bool coded = kind == kCoded;
    // The marker 00 of the 16k and 8k profiles, which no length begins with.
    const bool marked = coded && n > 1 && s[1] == 0x00;
    if (coded && profile != kAnyProfile && marked != (profile != 0)) return QXPK_LITE_EFOREIGN;
    uint32_t pos = marked ? 2u : 1u, value = 0;
    for (uint32_t shift = 0;; shift += 7) {
        if (pos >= n) return 0;
        const uint32_t b = s[pos++];
        value |= (b & 0x7Fu) << shift;
        if ((b & 0x80u) == 0) break;
        if (shift == 14) return QXPK_LITE_EBADLENGTH;
    }
    const int32_t named = !coded ? -1 : marked ? 1 + static_cast<int32_t>(value & 1u) : 0;
    if (marked && profile != kAnyProfile && named != profile) return QXPK_LITE_EFOREIGN;
    const uint32_t len = marked ? value >> 1 : value;
    if (len - 1u >= kMaxMessage) return QXPK_LITE_EBADLENGTH;  // 0, or above 65535
    if (n < pos + 4u) return 0;
    info.stored = coded ? 0u : 1u;
    info.tag = s[0] & 0x0Fu;
    info.profile = named;
    info.length = len;
    info.header_len = pos + 4u;
    uint32_t check = 0;  // little-endian
    for (uint32_t k = 4; k-- > 0;) check = (check << 8) | s[pos + k];
    info.check = check;
    return static_cast<int32_t>(pos + 4u);
}

}  // namespace

uint32_t ql_header(uint8_t *buf, uint8_t first, uint32_t profile, uint32_t len, uint32_t check) {
    uint32_t h = 0;
    buf[h++] = first;
    uint32_t v = len;
    if (profile > 0) {
        buf[h++] = 0x00;
        v = 2u * len + (profile == 2 ? 1u : 0u);
    }
    while (v >= 0x80u) {
        buf[h++] = static_cast<uint8_t>((v & 0x7Fu) | 0x80u);
        v >>= 7;
    }
    buf[h++] = static_cast<uint8_t>(v);
    for (uint32_t k = 0; k < 4; ++k) buf[h++] = static_cast<uint8_t>(check >> (8u * k));
    return h;
}

uint32_t ql_stream_crc(uint32_t seed, const uint8_t *data, uint64_t len) {
    const uint8_t s[4] = {static_cast<uint8_t>(seed), static_cast<uint8_t>(seed >> 8),
                          static_cast<uint8_t>(seed >> 16), static_cast<uint8_t>(seed >> 24)};
    const uint32_t c = crc32_update(0, s);
    return len == 0 ? c : crc32_update(c, {data, static_cast<std::size_t>(len)});
}

int32_t ql_compress_ctx(ql_ctx &ctx, const uint8_t *sample, uint64_t sample_size, uint32_t tag,
                        const uint8_t *src, uint64_t len, uint8_t *dst, uint64_t cap) {
    if (src == nullptr || len == 0 || dst == nullptr || tag > 15u) return QXPK_LITE_EINVAL;
    if (len > kMaxMessage) return QXPK_LITE_ETOOLONG;
    if (!bind_sample(ctx, sample, sample_size)) return QXPK_LITE_EINVAL;
    const uint32_t check = ql_stream_crc(ctx.sample_crc, src, len);
    const auto l32 = static_cast<uint32_t>(len);
    uint8_t head[9];
    const uint32_t h = ql_header(head, static_cast<uint8_t>(kCoded | tag), ctx.profile, l32, check);
    if (cap < h + 1u) return QXPK_LITE_ENOSPACE;
    ql_coder c;
    const uint64_t room = cap - h;
    ql_coder_init_encoder(c, dst + h, room < len ? room : len);
    ql_message(ctx, c, 1, src, len, nullptr);
    ql_coder_finish(c);
    const uint64_t p = (c.out_bits + 7u) / 8u;
    if (c.overflow != 0 || p >= len) {
        const uint32_t hs = ql_header(head, static_cast<uint8_t>(kStored | tag), 0, l32, check);
        if (cap < hs + len) return QXPK_LITE_ENOSPACE;
        std::memcpy(dst + hs, src, static_cast<std::size_t>(len));
        std::memcpy(dst, head, hs);
        return static_cast<int32_t>(hs + len);
    }
    if (cap < h + p) return QXPK_LITE_ENOSPACE;
    std::memcpy(dst, head, h);
    return static_cast<int32_t>(h + p);
}

int32_t ql_decompress_ctx(ql_ctx &ctx, const uint8_t *sample, uint64_t sample_size, const uint8_t *stream,
                          uint64_t n, uint8_t *dst, uint64_t cap) {
    if (stream == nullptr || n <= 5u || dst == nullptr || cap == 0) return QXPK_LITE_EINVAL;
    qxpk_lite_stream_info info{};
    const int32_t head = read_header(stream, n, static_cast<int32_t>(ctx.profile), info);
    if (head < 0) return head;
    if (head == 0 || info.length > cap) return QXPK_LITE_EBADLENGTH;  // cut short, or no room
    const bool coded = info.stored == 0;
    const uint32_t len = info.length;
    const uint32_t check = info.check;
    const uint64_t h = info.header_len;
    const uint8_t *payload = stream + h;
    if (!coded) {
        if (n - h < len) return QXPK_LITE_ECORRUPT;
        if (ql_stream_crc(ctx.sample_crc, payload, len) != check) return QXPK_LITE_ECORRUPT;
        std::memcpy(dst, payload, len);
        return static_cast<int32_t>(len);
    }
    if (!bind_sample(ctx, sample, sample_size)) return QXPK_LITE_EINVAL;
    ql_coder c;
    ql_coder_init_decoder(c, payload, n - h);
    ql_sink sink{dst, 0, len, 0};
    const int ok = ql_message(ctx, c, 0, nullptr, 0, &sink);
    if (ok == 0 || sink.overflow != 0 || sink.len != len || ql_stream_crc(ctx.sample_crc, dst, len) != check) {
        std::memset(dst, 0, len);
        return QXPK_LITE_ECORRUPT;
    }
    return static_cast<int32_t>(len);
}

}  // namespace ql

extern "C" int32_t qxpk_lite_stream_header(const uint8_t *stream, uint64_t stream_len, qxpk_lite_stream_info *info) {
    if (info == nullptr || (stream == nullptr && stream_len != 0)) return QXPK_LITE_EINVAL;
    return ql::read_header(stream, stream_len, ql::kAnyProfile, *info);  // writes *info only when whole
}
