// What a caller learns without the whole sample or a model: priming on a sample's tail with the
// whole sample's identity, and a stream's header read on its own.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lite_profile_api.h"
#include "lite_test_util.h"

namespace {

using namespace lite_test;

// A sample longer than the 65536 bytes the engine trains on.
std::vector<uint8_t> long_sample() {
    // The loop stops only once the text holds at least 70000 bytes, so prime trains on the last
    // 65536 and leaves the rest for the CRC. Each line mixes k modulo 37, 10 and 89, so lines vary
    // but stay alike enough to share structure.
    std::string s;
    for (int k = 0; s.size() < 70000; ++k)
        s += "$SDDPT," + std::to_string(10 + k % 37) + "." + std::to_string(k % 10) + ",0.5*" + std::to_string(k % 89) +
             "\n";
    return vec(s);
}

// For one profile, checks that prime_tail, given the last 65536 bytes plus the whole sample's CRC,
// builds the same object byte for byte as prime on the whole sample. It then checks that the
// result decodes streams, that a wrong identity is caught, and that bad arguments are refused.
template <class M>
void tail_primes_as_the_whole() {
    using P = lite_api<M>;
    const std::vector<uint8_t> whole = long_sample();
    // These are exactly the bytes prime trains on when the sample runs past 65536.
    const std::vector<uint8_t> tail(whole.end() - 65536, whole.end());
    auto a = std::make_unique<M>(), b = std::make_unique<M>(), work = std::make_unique<M>();
    P::prime(a.get(), whole.data(), whole.size());
    // The identity is CRC-32 from seed 0 over the whole sample, the value prime itself records as
    // sample_crc. prime_tail returns 0 on success.
    ASSERT_EQ(P::prime_tail(b.get(), tail.data(), tail.size(), qxpk_lite_crc32(0, whole.data(), whole.size())), 0);
    // The comparison covers the whole object, so both the trained state and the stored check value
    // must agree.
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(M)), 0) << P::name;
    // Streams of one decode with the other, given the tail as the sample.
    const auto text = vec("$SDDPT,12.3,0.5*7\n$SDDPT,12.4,0.5*8\n");
    // Both texts together are 36 bytes, and a stream is at most 9 bytes longer than its message,
    // so 64 bytes leaves room.
    std::vector<uint8_t> stream(64), back(64);
    // Encodes with the whole sample on a and decodes with only the 65536-byte tail on b. This
    // works because each call reads just the sample's last 65536 bytes.
    const int32_t n = P::compress(a.get(), work.get(), whole.data(), whole.size(), 0, text.data(), text.size(),
                                  stream.data(), stream.size());
    ASSERT_GT(n, 0);
    EXPECT_EQ(P::decompress(b.get(), work.get(), tail.data(), tail.size(), stream.data(), static_cast<uint64_t>(n),
                            back.data(), back.size()),
              static_cast<int32_t>(text.size()))
        << P::name;
    // Another identity: the check fails.
    ASSERT_EQ(P::prime_tail(b.get(), tail.data(), tail.size(), 1), 0);
    // The stream carries the whole sample's CRC, and b now holds identity 1, so decoding must
    // report QXPK_LITE_ECORRUPT instead of producing text.
    EXPECT_EQ(P::decompress(b.get(), work.get(), tail.data(), tail.size(), stream.data(), static_cast<uint64_t>(n),
                            back.data(), back.size()),
              QXPK_LITE_ECORRUPT)
        << P::name;
    // Refused, the model untouched: null model, null tail with a length, a tail longer than trained.
    const auto before = std::make_unique<M>(*b);
    // Each of the next three calls must return QXPK_LITE_EINVAL. Passing the whole sample as the
    // tail fails because it is longer than the 65536 bytes a model trains on.
    EXPECT_EQ(P::prime_tail(nullptr, tail.data(), tail.size(), 0), QXPK_LITE_EINVAL);
    EXPECT_EQ(P::prime_tail(b.get(), nullptr, 1, 0), QXPK_LITE_EINVAL);
    EXPECT_EQ(P::prime_tail(b.get(), whole.data(), whole.size(), 0), QXPK_LITE_EINVAL);
    // The copy taken before the refused calls shows that none of them wrote to b.
    EXPECT_EQ(std::memcmp(before.get(), b.get(), sizeof(M)), 0) << P::name;
}

// Runs the same checks on the full, 16k and 8k object types.
TEST(PrimeTail, PrimesAsTheWholeSampleWithItsIdentity) {
    tail_primes_as_the_whole<qxpk_lite_model>();
    tail_primes_as_the_whole<qxpk_lite_model_16k>();
    tail_primes_as_the_whole<qxpk_lite_model_8k>();
}

// For one profile, compresses three texts with tag 5 and checks that qxpk_lite_stream_header reads
// back each field without decoding. It also checks that every prefix shorter than the header
// reports too few bytes.
template <class M>
void header_of_streams() {
    using P = lite_api<M>;
    auto m = std::make_unique<M>(), work = std::make_unique<M>();
    const auto sample = vec("t=12.5,p=1013\nt=12.6,p=1013\nt=12.7,p=1013\n");
    P::prime(m.get(), sample.data(), sample.size());
    // stored says whether the test expects the compressor to keep the text as it is. The one-byte
    // text is expected stored, and the repetitive telemetry and 300 'q' bytes coded.
    struct Case { std::string text; bool stored; };
    const Case cases[] = {{"t=12.8,p=1013\nt=12.9,p=1013\nt=13.0,p=1013\n", false}, {"x", true},
                          {std::string(300, 'q'), false}};
    for (const Case &c : cases) {
        // QXPK_LITE_COMPRESS_BOUND gives the destination size, so a compress failure here would
        // not come from lack of room.
        std::vector<uint8_t> stream(QXPK_LITE_COMPRESS_BOUND(c.text.size()));
        const int32_t n = P::compress(m.get(), work.get(), sample.data(), sample.size(), 5, bytes(c.text),
                                      c.text.size(), stream.data(), stream.size());
        ASSERT_GT(n, 0);
        qxpk_lite_stream_info info{};
        const int32_t h = qxpk_lite_stream_header(stream.data(), static_cast<uint64_t>(n), &info);
        ASSERT_GT(h, 0) << P::name << " " << c.text.size();
        EXPECT_EQ(info.stored, c.stored ? 1u : 0u) << P::name << " " << c.text.size();
        // Stored streams report profile -1. Coded streams report the number lite_api gives the
        // profile: 0, 1 or 2.
        EXPECT_EQ(info.profile, c.stored ? -1 : static_cast<int32_t>(P::profile)) << P::name;
        EXPECT_EQ(info.length, c.text.size());
        EXPECT_EQ(info.tag, 5u);
        EXPECT_EQ(static_cast<uint32_t>(h), info.header_len);
        // For example, closing header bytes 01 02 03 04 give check 0x04030201.
        const uint8_t *check = stream.data() + h - 4;  // little-endian, last in the header
        EXPECT_EQ(info.check, check[0] | (static_cast<uint32_t>(check[1]) << 8) |
                                  (static_cast<uint32_t>(check[2]) << 16) | (static_cast<uint32_t>(check[3]) << 24));
        // A prefix too short to hold the header returns 0, which is separate from the negative
        // refusals. That includes a cut of 0 bytes.
        for (int32_t cut = 0; cut < h; ++cut)  // every cut inside the header: cut short
            EXPECT_EQ(qxpk_lite_stream_header(stream.data(), static_cast<uint64_t>(cut), &info), 0) << cut;
    }
}

TEST(StreamHeaderCall, ReadsWhatEachProfileWrote) {
    header_of_streams<qxpk_lite_model>();
    header_of_streams<qxpk_lite_model_16k>();
    header_of_streams<qxpk_lite_model_8k>();
}

// Hand-written headers with the status each must give. A valid header gives its own length, here
// 6.
TEST(StreamHeaderCall, RefusesHeadersNoStreamHas) {
    struct Case { const char *hex; int32_t status; };
    const Case cases[] = {
        {"a00300000000616263", QXPK_LITE_EFOREIGN},     // kind A
        {"d0808080010000000000", QXPK_LITE_EBADLENGTH},  // a 4-byte length
        {"d00000000000", QXPK_LITE_EBADLENGTH},          // length 0
        {"d0808004000000000000", QXPK_LITE_EBADLENGTH},  // 65536
        {"e000818008000000000000", QXPK_LITE_EBADLENGTH}, // 8k: 65536 after the marker
        {"d003ae470957616263", 6},                       // "abc" stored (docs/formats.md)
    };
    for (const Case &c : cases) {
        // unhex turns the hex text into the bytes under test.
        const auto s = unhex(c.hex);
        qxpk_lite_stream_info info{};
        EXPECT_EQ(qxpk_lite_stream_header(s.data(), s.size(), &info), c.status) << c.hex;
    }
    qxpk_lite_stream_info info{};
    // A null buffer with length 0 is just too short and returns 0. A null buffer with a nonzero
    // length, or a null info, returns QXPK_LITE_EINVAL.
    EXPECT_EQ(qxpk_lite_stream_header(nullptr, 0, &info), 0);
    EXPECT_EQ(qxpk_lite_stream_header(nullptr, 3, &info), QXPK_LITE_EINVAL);
    EXPECT_EQ(qxpk_lite_stream_header(bytes("d0"), 1, nullptr), QXPK_LITE_EINVAL);
}

}  // namespace
