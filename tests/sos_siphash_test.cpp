#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qx_sos.h"

namespace {

constexpr std::array<uint8_t, 16> kCountingKey = {0, 1, 2,  3,  4,  5,  6,  7,
                                                  8, 9, 10, 11, 12, 13, 14, 15};

std::vector<uint8_t> from_hex(const std::string &hex) {
    std::vector<uint8_t> v;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return v;
}

// The 64 vectors published with SipHash-2-4 (key 00..0f, message 00 01 .. of length 0 to 63),
// kept in tests/vectors/siphash24.tsv; see the file's header for their source.
TEST(SipHash24, PublishedVectors) {
    std::ifstream f(TESSEL_SOURCE_DIR "/tests/vectors/siphash24.tsv");
    ASSERT_TRUE(f.is_open());
    std::array<uint8_t, 64> msg{};
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    std::string line;
    int rows = 0;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        unsigned len = 0;
        std::string hex;
        in >> len >> hex;
        ASSERT_LT(len, 64u) << line;
        const std::vector<uint8_t> want = from_hex(hex);
        ASSERT_EQ(want.size(), 8u) << line;
        std::array<uint8_t, 8> out{};
        const uint64_t h = qx_sos_siphash24(kCountingKey.data(), msg.data(), len, out.data());
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), want) << "length " << len;
        uint64_t from_bytes = 0;
        for (int i = 7; i >= 0; --i) from_bytes = from_bytes << 8 | want[static_cast<std::size_t>(i)];
        EXPECT_EQ(h, from_bytes) << "length " << len;  // the return value is the same hash
        ++rows;
    }
    EXPECT_EQ(rows, 64);
}

TEST(SipHash24, NullArguments) {
    std::array<uint8_t, 8> out{};
    out.fill(0xAA);
    // No key, or data missing for a non-zero length: 0 and nothing written.
    EXPECT_EQ(qx_sos_siphash24(nullptr, kCountingKey.data(), 4, out.data()), 0u);
    EXPECT_EQ(qx_sos_siphash24(kCountingKey.data(), nullptr, 4, out.data()), 0u);
    for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
    // Null data with length 0 is the empty message; a null out only skips the write.
    EXPECT_EQ(qx_sos_siphash24(kCountingKey.data(), nullptr, 0, nullptr), 0x726fdb47dd0e0e31ull);
}

}  // namespace
