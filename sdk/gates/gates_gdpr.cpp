// gates_gdpr.cpp: the GDPR scene scrub and seal. Rectangles holding personal data are
// pixelated into 16 x 16 tiles of their mean, the raw frame is wiped, and the scene is sealed
// with a keyed BLAKE2b-256 receipt over the frame's size, the rectangles and every pixel
// outside them (pixels inside count as 0, so the receipt does not depend on what the
// rectangles hold). The masked frame is never built whole: one 4096-byte chunk at a time.
#include "cvn_gates.h"
#include "gates_crypto.h"
#include "qx_sos.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

namespace crypto = cvn::crypto;

constexpr int32_t kBadArgument = -2;

// Bytes 10 and 11 of the scene message. Receipts made under another tag never verify here.
constexpr std::array<uint8_t, 2> kSceneTag = {0x47, 0x31};  // "G1"

constexpr std::size_t kHeader = 12;
constexpr std::size_t kRoiBytes = 8;
constexpr std::size_t kChunk = 4096;  // the most of one row fed at once
constexpr uint32_t kTile = 16;
// A tile's sum: at most 256 pixels of 255 fits 32 bits with room to spare.
static_assert(uint64_t{kTile} * kTile * 255 <= UINT32_MAX);
static_assert(sizeof(cvn_roi) == kRoiBytes);

using Key = std::span<const uint8_t, crypto::kKey>;
using Digest = std::span<uint8_t, crypto::kDigest>;

constexpr uint32_t min_u32(uint32_t a, uint32_t b) { return a < b ? a : b; }

// The scene message: header, rectangles in array order, then the masked frame row by row in
// chunks that never span two rows. Zeroing each rectangle's run in the chunk gives exactly
// "0 when the pixel lies in any rectangle".
void compute_scene_mac(Key key, const uint8_t *frame, uint32_t width, uint32_t height,
                       std::span<const cvn_roi> rois, Digest receipt) {
    crypto::blake2b_ctx ctx;
    crypto::blake2b_keyed_init(ctx, key);

    std::array<uint8_t, kHeader> header{};
    qx_sos_store_le32(&header[0], width);
    qx_sos_store_le32(&header[4], height);
    qx_sos_store_le16(&header[8], static_cast<uint16_t>(rois.size()));
    header[10] = kSceneTag[0];
    header[11] = kSceneTag[1];
    crypto::blake2b_update(ctx, header);

    for (const cvn_roi &r : rois) {
        std::array<uint8_t, kRoiBytes> bytes{};
        qx_sos_store_le16(&bytes[0], r.x0);
        qx_sos_store_le16(&bytes[2], r.y0);
        qx_sos_store_le16(&bytes[4], r.x1);
        qx_sos_store_le16(&bytes[6], r.y1);
        crypto::blake2b_update(ctx, bytes);
    }

    std::array<uint8_t, kChunk> chunk{};
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t *row = frame + std::size_t{y} * width;
        for (uint32_t start = 0; start < width; start += static_cast<uint32_t>(kChunk)) {
            const uint32_t end = min_u32(width - start, static_cast<uint32_t>(kChunk)) + start;
            memcpy(chunk.data(), row + start, end - start);
            for (const cvn_roi &r : rois) {
                if (y < r.y0 || y >= r.y1) continue;
                const uint32_t lo = r.x0 > start ? r.x0 : start;
                const uint32_t hi = min_u32(r.x1, end);
                if (lo < hi) memset(chunk.data() + (lo - start), 0, hi - lo);
            }
            crypto::blake2b_update(ctx, {chunk.data(), end - start});
        }
    }
    crypto::blake2b_final(ctx, receipt);
    crypto::wipe(chunk.data(), chunk.size());
}

// Tiles are anchored at the clipped rectangle's top-left corner; the last tile of a row or
// column may be smaller and is averaged over its own pixels only.
void pixelate(uint8_t *frame, uint32_t width, uint32_t height, const cvn_roi &r) {
    const uint32_t cx0 = min_u32(r.x0, width);
    const uint32_t cx1 = min_u32(r.x1, width);
    const uint32_t cy0 = min_u32(r.y0, height);
    const uint32_t cy1 = min_u32(r.y1, height);
    for (uint32_t ty = cy0; ty < cy1; ty += kTile) {
        const uint32_t ty_end = min_u32(ty + kTile, cy1);
        for (uint32_t tx = cx0; tx < cx1; tx += kTile) {
            const uint32_t tx_end = min_u32(tx + kTile, cx1);
            uint32_t sum = 0;
            for (uint32_t y = ty; y < ty_end; ++y)
                for (uint32_t x = tx; x < tx_end; ++x) sum += frame[std::size_t{y} * width + x];
            const uint32_t mean = sum / ((ty_end - ty) * (tx_end - tx));
            for (uint32_t y = ty; y < ty_end; ++y)
                memset(frame + std::size_t{y} * width + tx, static_cast<int>(mean), tx_end - tx);
        }
    }
}

bool valid_rois(const cvn_roi *rois, uint64_t count) { return rois != nullptr || count == 0; }

std::span<const cvn_roi> roi_span(const cvn_roi *rois, uint64_t count) {
    if (count == 0) return {};
    return {rois, static_cast<std::size_t>(count)};
}

// Separate buffers that still share bytes: the copy would read what it wrote, and the wipe
// would erase part of the result.
bool overlap_partly(const uint8_t *a, const uint8_t *b, uint64_t size) {
    if (a == b) return false;
    const uintptr_t pa = reinterpret_cast<uintptr_t>(a);
    const uintptr_t pb = reinterpret_cast<uintptr_t>(b);
    return pa < pb ? pb - pa < size : pa - pb < size;
}

}  // namespace

extern "C" int32_t cvn_gdpr_scrub_and_seal_u8(const uint8_t key[32], uint8_t *src, uint8_t *dst,
                                              uint32_t width, uint32_t height,
                                              const cvn_roi *rois, uint64_t roi_count,
                                              uint8_t receipt[32]) {
    if (key == nullptr || src == nullptr || dst == nullptr || receipt == nullptr || width == 0 ||
        height == 0 || !valid_rois(rois, roi_count))
        return kBadArgument;
    const uint64_t size = uint64_t{width} * height;
    if (overlap_partly(src, dst, size)) return kBadArgument;
    const std::span<const cvn_roi> list = roi_span(rois, roi_count);
    if (src != dst) memcpy(dst, src, static_cast<std::size_t>(size));
    for (const cvn_roi &r : list) pixelate(dst, width, height, r);
    if (src != dst) crypto::wipe(src, static_cast<std::size_t>(size));
    compute_scene_mac(Key(key, crypto::kKey), dst, width, height, list,
                      Digest(receipt, crypto::kDigest));
    return 0;
}

extern "C" int32_t cvn_gdpr_verify_receipt_u8(const uint8_t key[32], const uint8_t *frame,
                                              uint32_t width, uint32_t height,
                                              const cvn_roi *rois, uint64_t roi_count,
                                              const uint8_t receipt[32]) {
    if (key == nullptr || frame == nullptr || receipt == nullptr || width == 0 || height == 0 ||
        !valid_rois(rois, roi_count))
        return kBadArgument;
    std::array<uint8_t, crypto::kDigest> expected{};
    compute_scene_mac(Key(key, crypto::kKey), frame, width, height, roi_span(rois, roi_count),
                      expected);
    const bool same = crypto::verify32(expected, std::span<const uint8_t, crypto::kDigest>(
                                                     receipt, crypto::kDigest));
    crypto::wipe(expected.data(), expected.size());
    return same ? 0 : CVN_GDPR_MISMATCH;
}
