// FuelEU gate: report text over the 8k engine profile through the gate's own model objects.
#include "cvn_gates.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

const uint8_t *bytes(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// Two CTD batches of the same instrument, 148 bytes each.
constexpr std::string_view kSampleA =
    "$SDCTD,0010.0,11.42,35.120,1492.4*5A\n$SDCTD,0020.0,11.38,35.122,1492.1*5B\n"
    "$SDCTD,0030.0,11.31,35.125,1491.8*5C\n$SDCTD,0040.0,11.20,35.128,1491.4*5D\n";
constexpr std::string_view kSampleB =
    "$SDCTD,0050.0,11.15,35.130,1491.1*5E\n$SDCTD,0060.0,11.08,35.132,1490.9*5F\n"
    "$SDCTD,0070.0,11.01,35.135,1490.6*50\n$SDCTD,0080.0,10.94,35.137,1490.3*51\n";
static_assert(kSampleA.size() == 148 && kSampleB.size() == 148);

int32_t compress(std::string_view sample, std::string_view text, std::vector<uint8_t> &out) {
    return cvn_fueleu_compress_8k(bytes(sample), sample.size(), bytes(text), text.size(),
                                  out.data(), out.size());
}

TEST(FuelEuText, RoundTripIsShorterAndExact) {
    std::vector<uint8_t> stream(kSampleB.size() + 9);
    const int32_t n = compress(kSampleA, kSampleB, stream);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, static_cast<int32_t>(kSampleB.size()));
    std::vector<uint8_t> plain(kSampleB.size(), 0xEE);
    EXPECT_EQ(cvn_fueleu_decompress_8k(bytes(kSampleA), kSampleA.size(), stream.data(),
                                       static_cast<uint64_t>(n), plain.data(), plain.size()),
              static_cast<int32_t>(kSampleB.size()));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(plain.data()), plain.size()),
              kSampleB);
    // The gate primes on every call: the same call again gives the same stream.
    std::vector<uint8_t> again(stream.size());
    EXPECT_EQ(compress(kSampleA, kSampleB, again), n);
    EXPECT_EQ(again, stream);
}

TEST(FuelEuText, EmptySampleNeedsAPointer) {
    std::vector<uint8_t> stream(kSampleB.size() + 9);
    const int32_t n = compress(kSampleA.substr(0, 0), kSampleB, stream);
    ASSERT_GT(n, 0);
    std::vector<uint8_t> plain(kSampleB.size());
    EXPECT_EQ(cvn_fueleu_decompress_8k(bytes(kSampleA), 0, stream.data(),
                                       static_cast<uint64_t>(n), plain.data(), plain.size()),
              static_cast<int32_t>(kSampleB.size()));
    EXPECT_EQ(cvn_fueleu_compress_8k(nullptr, 0, bytes(kSampleB), kSampleB.size(), stream.data(),
                                     stream.size()),
              -2);
    EXPECT_EQ(cvn_fueleu_decompress_8k(nullptr, 0, stream.data(), static_cast<uint64_t>(n),
                                       plain.data(), plain.size()),
              -2);
}

TEST(FuelEuText, Statuses) {
    std::vector<uint8_t> stream(kSampleB.size() + 9, 0x77);
    const std::vector<uint8_t> untouched = stream;
    const uint8_t *s = bytes(kSampleA);
    const uint8_t *t = bytes(kSampleB);
    // Invalid arguments: nothing is written.
    EXPECT_EQ(cvn_fueleu_compress_8k(s, 148, t, 0, stream.data(), stream.size()), -2);
    EXPECT_EQ(cvn_fueleu_compress_8k(nullptr, 148, t, 148, stream.data(), stream.size()), -2);
    EXPECT_EQ(cvn_fueleu_compress_8k(s, 148, nullptr, 148, stream.data(), stream.size()), -2);
    EXPECT_EQ(cvn_fueleu_compress_8k(s, 148, t, 148, nullptr, stream.size()), -2);
    EXPECT_EQ(stream, untouched);
    // Engine failures all become -3: a 3-byte destination, a message above 65535 bytes, a
    // sample length that does not match the text's.
    uint8_t tiny[3] = {};
    EXPECT_EQ(cvn_fueleu_compress_8k(s, 148, t, 148, tiny, sizeof tiny), -3);
    const std::vector<uint8_t> big(65536, 'x');
    std::vector<uint8_t> big_out(big.size() + 64);
    EXPECT_EQ(cvn_fueleu_compress_8k(s, 148, big.data(), big.size(), big_out.data(),
                                     big_out.size()),
              -3);

    const int32_t n = compress(kSampleA, kSampleB, stream);
    ASSERT_GT(n, 0);
    const uint64_t len = static_cast<uint64_t>(n);
    std::vector<uint8_t> plain(kSampleB.size(), 0xEE);
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 148, stream.data(), 0, plain.data(), plain.size()), -2);
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 148, nullptr, len, plain.data(), plain.size()), -2);
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 148, stream.data(), len, nullptr, plain.size()), -2);
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 148, stream.data(), len, plain.data(), 3), -3);
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 147, stream.data(), len, plain.data(), plain.size()),
              -3);
    // Another sample of the same length: the check value differs, the coded text is refused
    // and the destination's first bytes are left zeroed rather than holding a wrong decode.
    EXPECT_EQ(cvn_fueleu_decompress_8k(t, 148, stream.data(), len, plain.data(), plain.size()),
              -3);
    EXPECT_EQ(plain, std::vector<uint8_t>(plain.size(), 0));
    // One flipped bit early in the stream.
    std::vector<uint8_t> bad(stream.begin(), stream.begin() + n);
    bad[2] ^= 0x10;
    EXPECT_EQ(cvn_fueleu_decompress_8k(s, 148, bad.data(), len, plain.data(), plain.size()), -3);
}

TEST(FuelEuText, RealTelemetryBatch) {
    // A chart plotter's sentence log: 16 KiB of it prime both ends, the 600 bytes after them
    // go over the link.
    const std::filesystem::path path =
        std::filesystem::path(TESSEL_SHARED_DIR) / "data/telemetry/bundg_zeus_9.log";
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no shared telemetry at " << path;
    std::ifstream in(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(log.size(), 17000u);
    const std::string_view all(log);
    const std::string_view sample = all.substr(0, 16384);
    std::string_view batch = all.substr(16384, 600);
    batch = batch.substr(batch.find('\n') + 1);  // start at a sentence
    std::vector<uint8_t> stream(batch.size() + 9);
    const int32_t n = compress(sample, batch, stream);
    ASSERT_GT(n, 0);
    EXPECT_LT(n, static_cast<int32_t>(batch.size()) / 2) << "trained on the same instrument";
    std::vector<uint8_t> plain(batch.size());
    ASSERT_EQ(cvn_fueleu_decompress_8k(bytes(sample), sample.size(), stream.data(),
                                       static_cast<uint64_t>(n), plain.data(), plain.size()),
              static_cast<int32_t>(batch.size()));
    EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(plain.data()), plain.size()),
              batch);
}

}  // namespace
