// seatrac32-demo: the acoustic packetizer on a real text sample, without a modem. The file's
// first half primes both ends, up to 600 bytes of the rest are the batch; the first four of
// the frames are dropped as if lost, and the rest must rebuild the batch byte for byte. All
// buffers are fixed-size locals.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cli_settings.h"
#include "commands.h"
#include "cvn_gates.h"

namespace {

constexpr std::size_t kSampleCap = 4096;
constexpr std::size_t kMinSample = 256;
constexpr std::size_t kMaxBatch = 600;
constexpr uint32_t kSlots = CVN_SEATRAC32_MAX_PIECES;
constexpr std::size_t kFrame = CVN_SEATRAC32_FRAME;
constexpr uint32_t kRepair = 4;
constexpr uint32_t kDropped = 4;  // the first frames, all source pieces
constexpr uint16_t kStreamId = 62107;
constexpr uint16_t kBatchSeq = 1;
constexpr std::size_t kOutCap = 1024;

}  // namespace

int cmd_seatrac32_demo(const char *path) {
    std::FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        std::fprintf(stderr, "Cannot open %s\n", path);
        return 2;
    }
    uint8_t sample[kSampleCap];
    const std::size_t n = std::fread(sample, 1, sizeof sample, f);
    // A path that opens but does not read (a folder) is not a short sample.
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "Cannot read %s\n", path);
        return 2;
    }
    if (n < kMinSample) {
        std::fprintf(stderr, "Need >= 256 B sample file\n");
        return 2;
    }
    const std::size_t prime_len = n / 2;
    const uint8_t *batch = sample + prime_len;
    const std::size_t m = std::min(n - prime_len, kMaxBatch);

    uint8_t frames[kSlots * kFrame];
    uint8_t frame_lens[kSlots] = {};
    uint32_t k = 0;
    uint32_t total = 0;
    const int32_t r = cvn_seatrac32_encode_batch(
        cli_settings::demo_packet_key, kStreamId, kBatchSeq, sample, prime_len, batch, m, kRepair,
        frames, frame_lens, kSlots, &k, &total);
    if (r <= 0) {
        std::fprintf(stderr, "Encode failed (%d)\n", r);
        return 3;
    }

    uint8_t out[kOutCap];
    uint32_t forged = 0;
    const int32_t d = cvn_seatrac32_decode_pieces(
        cli_settings::demo_packet_key, sample, prime_len, frames + kDropped * kFrame,
        frame_lens + kDropped, total - kDropped, k, out, sizeof out, &forged);
    const bool exact = d == static_cast<int32_t>(m) && std::memcmp(out, batch, m) == 0;

    std::printf("32-byte packetizer demo, no modem tested (%s): raw=%zu B -> compressed=%d B "
                "(%.2fx) -> %u+%u frames (<=%u B each), 4 dropped -> exact=%s\n",
                path, m, r, static_cast<double>(m) / r, k, total - k,
                static_cast<unsigned>(frame_lens[0]), exact ? "YES" : "NO");
    return exact ? 0 : 4;
}
