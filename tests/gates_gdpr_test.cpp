// GDPR scene scrub and seal: pixelation, wiping and the keyed scene receipt.
#include "cvn_gates.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Frame = std::vector<uint8_t>;
using Receipt = std::array<uint8_t, 32>;

// Key bytes 0, 1, ..., 31, the same key as bytes(range(32)) in the Python recipes below.
std::array<uint8_t, 32> test_key() {
    std::array<uint8_t, 32> k{};
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i);
    return k;
}
const std::array<uint8_t, 32> kKey = test_key();

// Lower-case hex, high nibble first, matching Python's hexdigest().
std::string hex(const Receipt &r) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : r) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// Pixel i of the 64 x 64 sample frame is (37 i) mod 256.
Frame sample64() {
    // The multiply wraps in uint8_t, so pixel i is 37 i mod 256; e.g. pixel 7 is 259 mod 256 = 3.
    Frame f(64 * 64);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(37 * i);
    return f;
}

// Fields are x0, y0, x1, y1 with x1 and y1 exclusive (see inside), so this covers pixels 16..47 in
// both directions.
constexpr cvn_roi kCentre = {16, 16, 48, 48};

// Pairs the scrubbed frame with its 32-byte receipt for the tests that only compare results.
struct Scrubbed {
    Frame out;
    Receipt receipt;
};

// The source is taken by value because the call wipes it (see the check after the hand-worked
// frame), so the caller's frame stays intact.
Scrubbed scrub(Frame src, uint32_t w, uint32_t h, const std::vector<cvn_roi> &rois) {
    Scrubbed s{Frame(src.size()), {}};
    EXPECT_EQ(cvn_gdpr_scrub_and_seal_u8(kKey.data(), src.data(), s.out.data(), w, h, rois.data(),
                                         rois.size(), s.receipt.data()),
              0);
    return s;
}

// Checks a receipt against a frame with the same fixed key the scrub used.
int32_t verify(const Frame &f, uint32_t w, uint32_t h, const std::vector<cvn_roi> &rois,
               const Receipt &r) {
    return cvn_gdpr_verify_receipt_u8(kKey.data(), f.data(), w, h, rois.data(), rois.size(),
                                      r.data());
}

// A pixel counts as covered if any rectangle holds it, with half-open bounds on both axes.
bool inside(const std::vector<cvn_roi> &rois, uint32_t x, uint32_t y) {
    for (const cvn_roi &r : rois)
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) return true;
    return false;
}

// The pixelated means inside the rectangle were worked out by hand; every pixel outside must come
// through unchanged.
TEST(GdprScrub, SampleFrameTilesAndReceipt) {
    Frame src = sample64();
    const Frame original = src;
    Frame out(src.size());
    Receipt receipt{};
    ASSERT_EQ(cvn_gdpr_scrub_and_seal_u8(kKey.data(), src.data(), out.data(), 64, 64, &kCentre, 1,
                                         receipt.data()),
              0);
    for (uint32_t y = 0; y < 64; ++y) {
        for (uint32_t x = 0; x < 64; ++x) {
            const std::size_t i = y * 64u + x;
            uint8_t expected = original[i];
            // Only x matters here: tiles start at the rectangle's left edge and are 16 wide (as
            // the edge-tile test shows), and the two x halves average to 129 and 125.
            if (inside({kCentre}, x, y)) expected = x < 32 ? 129 : 125;  // means worked by hand
            ASSERT_EQ(out[i], expected) << x << "," << y;
        }
    }
    // After scrubbing, every byte of the source buffer is zero.
    EXPECT_TRUE(std::all_of(src.begin(), src.end(), [](uint8_t b) { return b == 0; }));
    // Python, independently of the library used here: the scene message is
    //   struct.pack('<IIH', 64, 64, 1) + b'G1' + struct.pack('<HHHH', 16, 16, 48, 48)
    //   + the scrubbed frame with every pixel of the rectangle set to 0, and the receipt is
    //   hashlib.blake2b(message, digest_size=32, key=bytes(range(32))).hexdigest()
    EXPECT_EQ(hex(receipt), "5a666201d66851d04714b8fd75d7826a316b459e71bec23f2c4d1a5869d38372");
    // A receipt checks against the frame it was produced with.
    EXPECT_EQ(verify(out, 64, 64, {kCentre}, receipt), 0);
}

// With no rectangles the output is a plain copy, but the receipt is still made over size, a count
// of 0 and every pixel.
TEST(GdprScrub, NoRectangleCopiesAndSealsEveryPixel) {
    const Scrubbed s = scrub(sample64(), 64, 64, {});
    EXPECT_EQ(s.out, sample64());
    // Same Python recipe with a count of 0 and no rectangle bytes.
    EXPECT_EQ(hex(s.receipt), "c4d44459f4b76498af524b050185a9b905a1cc7e156dd880c61c6f9165070791");
    // A null array is fine when the count is 0.
    Frame src = sample64();
    Frame out(src.size());
    Receipt r{};
    EXPECT_EQ(cvn_gdpr_scrub_and_seal_u8(kKey.data(), src.data(), out.data(), 64, 64, nullptr, 0,
                                         r.data()),
              0);
    EXPECT_EQ(r, s.receipt);
}

// A row of 5000 bytes is split at 4096; the first rectangle spans x 4000..4199 on row 0 and the
// second x 4090..4099 on row 1, each crossing that split.
TEST(GdprScrub, RowsWiderThanOneChunk) {
    // 5000 x 2: each row is fed as 4096 + 904 bytes; the rectangles straddle the cut.
    const uint32_t w = 5000;
    Frame src(w * 2);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>((i * 7 + 3) % 251);
    const std::vector<cvn_roi> rois = {{4000, 0, 4200, 1}, {4090, 1, 4100, 2}};
    const Scrubbed s = scrub(src, w, 2, rois);
    // Same Python recipe, with the frame bytes (7 i + 3) mod 251 and both rectangles.
    EXPECT_EQ(hex(s.receipt), "742e34a4e94f96e5154f01ab08a5cda6cd2507e4f0bb7833fe16817e3453d5d7");
}

// The rectangle's far corner lies well outside the 40 × 20 frame and is clipped to it; edge tiles
// are averaged over only the pixels they keep.
TEST(GdprScrub, EdgeTilesAreClippedAndAveragedOverThemselves) {
    // 40 x 20 frame of x + 3 y; the rectangle reaches past both edges from (20, 10).
    Frame src(40 * 20);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 40; ++x) src[y * 40 + x] = static_cast<uint8_t>(x + 3 * y);
    const Frame original = src;
    const Scrubbed s = scrub(src, 40, 20, {{20, 10, 1000, 65535}});
    // Tiles: columns 20..35 and 36..39, rows 10..19 (one short tile row).
    auto mean = [&](uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
        uint32_t sum = 0;
        for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t x = x0; x < x1; ++x) sum += original[y * 40 + x];
        return static_cast<uint8_t>(sum / ((x1 - x0) * (y1 - y0)));
    };
    const uint8_t wide = mean(20, 36, 10, 20);
    const uint8_t narrow = mean(36, 40, 10, 20);
    EXPECT_EQ(wide, 71);    // mean x 27.5 + mean 3 y 43.5
    EXPECT_EQ(narrow, 81);  // mean x 37.5 + mean 3 y 43.5
    for (uint32_t y = 0; y < 20; ++y) {
        for (uint32_t x = 0; x < 40; ++x) {
            const uint8_t pixelated = x < 36 ? wide : narrow;
            // Above row 10 or left of column 20 the pixel lies outside the rectangle and keeps its
            // value.
            const uint8_t expected = y < 10 || x < 20 ? original[y * 40 + x] : pixelated;
            ASSERT_EQ(s.out[y * 40 + x], expected) << x << "," << y;
        }
    }
}

TEST(GdprScrub, LaterRectanglesAverageEarlierTiles) {
    // Two overlapping rectangles are not merged: the second averages the first's tiles.
    Frame src(32 * 16);
    // Every row is 0, 8, ..., 248, so column c holds 8 c and a tile's mean depends only on its
    // columns.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i % 32 * 8);
    const Scrubbed one = scrub(src, 32, 16, {{0, 0, 8, 16}});
    const Scrubbed two = scrub(src, 32, 16, {{0, 0, 8, 16}, {4, 0, 12, 16}});
    // First pass: columns 0..7 hold 28 (mean of 0, 8, ..., 56). Second pass over 4..11:
    // (4 * 28 + 64 + 72 + 80 + 88) / 8 = 52.
    EXPECT_EQ(one.out[0], 28);
    EXPECT_EQ(two.out[0], 28);
    EXPECT_EQ(two.out[4], 52);
    EXPECT_EQ(two.out[11], 52);
    // Column 12 lies outside both rectangles and keeps 8 × 12 = 96.
    EXPECT_EQ(two.out[12], 96);
}

// Passing the same pointer as source and destination is accepted and gives the same frame and
// receipt, unlike a shifted overlap, which the argument test shows is refused.
TEST(GdprScrub, InPlaceMatchesSeparateBuffers) {
    const std::vector<cvn_roi> rois = {kCentre, {60, 0, 70, 5}};
    const Scrubbed separate = scrub(sample64(), 64, 64, rois);
    Frame frame = sample64();
    Receipt r{};
    ASSERT_EQ(cvn_gdpr_scrub_and_seal_u8(kKey.data(), frame.data(), frame.data(), 64, 64,
                                         rois.data(), rois.size(), r.data()),
              0);
    EXPECT_EQ(frame, separate.out);
    EXPECT_EQ(r, separate.receipt);
}

// The receipt hashes rectangle pixels as 0 (see the Python recipe), so only changes outside the
// rectangles can break it.
TEST(GdprReceipt, CoversWhatLiesOutsideTheRectangles) {
    const std::vector<cvn_roi> rois = {kCentre, {0, 0, 4, 4}};
    const Scrubbed s = scrub(sample64(), 64, 64, rois);
    ASSERT_EQ(verify(s.out, 64, 64, rois, s.receipt), 0);
    // Any pixel's least significant bit: a change outside the rectangles is caught, a
    // change inside is not part of the receipt.
    for (uint32_t i = 0; i < 64 * 64; ++i) {
        Frame f = s.out;
        f[i] ^= 1;
        const bool in = inside(rois, i % 64, i / 64);
        ASSERT_EQ(verify(f, 64, 64, rois, s.receipt), in ? 0 : CVN_GDPR_MISMATCH) << i;
    }
    Frame wiped_inside = s.out;
    // Overwriting the whole centre rectangle with 0xEE still verifies.
    for (uint32_t y = 16; y < 48; ++y) memset(&wiped_inside[y * 64 + 16], 0xEE, 32);
    EXPECT_EQ(verify(wiped_inside, 64, 64, rois, s.receipt), 0);
}

// Each case keeps the frame and changes one of width, height or a rectangle; all must fail, since
// those values are sealed into the receipt.
TEST(GdprReceipt, CoversSizeAndRectangles) {
    const std::vector<cvn_roi> rois = {kCentre, {0, 0, 4, 4}};
    const Scrubbed s = scrub(sample64(), 64, 64, rois);
    struct Case {
        const char *what;
        uint32_t w, h;
        std::vector<cvn_roi> rois;
    };
    // The last case adds a zero-width rectangle, which changes no pixel but still changes what is
    // sealed.
    const Case cases[] = {
        {"width and height swapped for 32 x 128", 32, 128, rois},
        {"width halved", 32, 64, rois},
        {"height halved", 64, 32, rois},
        {"x0 moved", 64, 64, {{17, 16, 48, 48}, {0, 0, 4, 4}}},
        {"y1 moved", 64, 64, {{16, 16, 48, 49}, {0, 0, 4, 4}}},
        {"rectangles swapped", 64, 64, {{0, 0, 4, 4}, kCentre}},
        {"one rectangle dropped", 64, 64, {kCentre}},
        {"empty rectangle added", 64, 64, {kCentre, {0, 0, 4, 4}, {9, 9, 9, 20}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(verify(s.out, c.w, c.h, c.rois, s.receipt), CVN_GDPR_MISMATCH) << c.what;
    // A single flipped bit in the last key byte is enough to fail.
    std::array<uint8_t, 32> other_key = kKey;
    other_key[31] ^= 0x80;
    EXPECT_EQ(cvn_gdpr_verify_receipt_u8(other_key.data(), s.out.data(), 64, 64, rois.data(),
                                         rois.size(), s.receipt.data()),
              CVN_GDPR_MISMATCH);
    // A change in any byte of the receipt is refused.
    for (std::size_t i = 0; i < 32; ++i) {
        Receipt r = s.receipt;
        r[i] ^= 0x01;
        EXPECT_EQ(verify(s.out, 64, 64, rois, r), CVN_GDPR_MISMATCH) << i;
    }
}

// Rectangles that are empty or wholly off the frame leave every pixel alone yet are still sealed
// into the receipt.
TEST(GdprReceipt, EmptyRectangleChangesOnlyTheReceipt) {
    const Scrubbed none = scrub(sample64(), 64, 64, {});
    const Scrubbed empty = scrub(sample64(), 64, 64, {{40, 10, 40, 30}});
    const Scrubbed beyond = scrub(sample64(), 64, 64, {{100, 100, 200, 200}});
    EXPECT_EQ(empty.out, none.out);
    EXPECT_EQ(beyond.out, none.out);
    EXPECT_NE(empty.receipt, none.receipt);
    EXPECT_NE(beyond.receipt, none.receipt);
}

// Each case breaks one argument; the call must return -2 and leave both buffers and the receipt as
// they were.
TEST(GdprArguments, RefusedWithNothingTouched) {
    const Frame pattern = sample64();
    struct Case {
        const char *what;
        bool key, src, dst, receipt, rois;
        uint32_t w, h;
        uint64_t count;
        bool same_buffer_shifted;
    };
    const Case cases[] = {
        {"null key", false, true, true, true, true, 64, 64, 1, false},
        {"null source", true, false, true, true, true, 64, 64, 1, false},
        {"null destination", true, true, false, true, true, 64, 64, 1, false},
        {"null receipt", true, true, true, false, true, 64, 64, 1, false},
        {"width 0", true, true, true, true, true, 0, 64, 1, false},
        {"height 0", true, true, true, true, true, 64, 0, 1, false},
        {"null rectangles with count 1", true, true, true, true, false, 64, 64, 1, false},
        {"null rectangles with count 2^32", true, true, true, true, false, 64, 64,
         uint64_t{1} << 32, false},
        {"destination overlaps the source by one row", true, true, true, true, true, 64, 64, 1,
         true},
    };
    for (const Case &c : cases) {
        // One buffer holds source and destination side by side, so that an overlap can be made.
        Frame buf(2 * pattern.size(), 0xAB);
        std::copy(pattern.begin(), pattern.end(), buf.begin());
        const Frame buf_before = buf;
        uint8_t *src = buf.data();
        uint8_t *dst = buf.data() + (c.same_buffer_shifted ? 64 : pattern.size());
        Receipt r{};
        r.fill(0xCD);
        const Receipt r_before = r;
        EXPECT_EQ(cvn_gdpr_scrub_and_seal_u8(c.key ? kKey.data() : nullptr, c.src ? src : nullptr,
                                             c.dst ? dst : nullptr, c.w, c.h,
                                             c.rois ? &kCentre : nullptr, c.count,
                                             c.receipt ? r.data() : nullptr),
                  -2)
            << c.what;
        EXPECT_EQ(buf, buf_before) << c.what;
        EXPECT_EQ(r, r_before) << c.what;
        // These cases test only the destination, which verify does not take.
        if (!c.dst || c.same_buffer_shifted) continue;  // verify has no destination
        EXPECT_EQ(cvn_gdpr_verify_receipt_u8(c.key ? kKey.data() : nullptr,
                                             c.src ? src : nullptr, c.w, c.h,
                                             c.rois ? &kCentre : nullptr, c.count,
                                             c.receipt ? r.data() : nullptr),
                  -2)
            << c.what;
    }
}

}  // namespace
