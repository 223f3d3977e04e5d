// What a caller relies on beyond coding: the size bounds for static buffers, the object sizes
// for foreign callers, the check that a sample buffer is the priming sample, and the refusal
// of outputs that overlap an input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace lite_test;

std::vector<uint8_t> noise(std::size_t n, uint32_t seed) {
    Rng rng(seed);
    std::vector<uint8_t> v(n);
    for (uint8_t &b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::vector<uint8_t> telemetry(std::size_t n) {
    std::string s;
    for (int i = 0; s.size() < n; ++i) s += "$WIMDA," + std::to_string(30000 + i % 17) + ",I,1.0" + std::to_string(i % 9) + ",B\n";
    s.resize(n);
    return vec(s);
}

// Around every length where a header field grows, with text that codes and noise that is
// stored: a destination of the bound always suffices and the stream never exceeds the largest.
template <class P>
void bound_suffices() {
    const std::vector<uint8_t> smp = telemetry(3000);
    Primed<P> m(&smp);
    for (std::size_t n : {1u, 2u, 3u, 62u, 63u, 64u, 65u, 127u, 128u, 8191u, 8192u, 16383u, 16384u, 65535u}) {
        for (const std::vector<uint8_t> &msg : {telemetry(n), noise(n, static_cast<uint32_t>(n))}) {
            const std::size_t bound = QXPK_LITE_COMPRESS_BOUND(n);
            std::vector<uint8_t> out(bound);
            const int32_t r = P::compress(m.primed.get(), m.work.get(), m.sp(), m.sn(), 0, msg.data(), n,
                                          out.data(), bound);
            ASSERT_GT(r, 0) << P::name << " n=" << n;
            EXPECT_LE(static_cast<uint64_t>(r), QXPK_LITE_MAX_STREAM) << P::name;
        }
    }
}

TEST(CompressBound, SufficesInEveryProfile) {
    bound_suffices<Full>();
    bound_suffices<P16k>();
    bound_suffices<P8k>();
}

// The bound is no larger than needed where the worst case is reached: a 1-byte message in the
// 8k profile needs room for a coded header and one payload byte, and noise of 2 to 63 bytes is
// stored in exactly the bound.
TEST(CompressBound, IsTightWhereTheWorstCaseIsReached) {
    Primed<P8k> m;
    for (std::size_t n : {1u, 2u, 40u, 63u}) {
        const std::vector<uint8_t> msg = noise(n, 7);
        const std::size_t bound = QXPK_LITE_COMPRESS_BOUND(n);
        std::vector<uint8_t> out(bound);
        EXPECT_GT(P8k::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, msg.data(), n, out.data(), bound), 0);
        EXPECT_EQ(P8k::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, msg.data(), n, out.data(), bound - 1),
                  QXPK_LITE_ENOSPACE)
            << n;
    }
    static_assert(QXPK_LITE_COMPRESS_BOUND(65535u) == 65543u && QXPK_LITE_MAX_STREAM_8K == 65543u);
}

TEST(ModelSize, FunctionsGiveTheRecordSizes) {
    EXPECT_EQ(qxpk_lite_model_size(), sizeof(qxpk_lite_model));
    EXPECT_EQ(qxpk_lite_model_16k_size(), sizeof(qxpk_lite_model_16k));
    EXPECT_EQ(qxpk_lite_model_8k_size(), sizeof(qxpk_lite_model_8k));
}

template <class P, class F>
void sample_matches_rules(F matches) {
    using M = typename P::model;
    const std::vector<uint8_t> smp = telemetry(2000);
    Primed<P> m(&smp);
    std::vector<uint8_t> edited = smp;
    edited[1000] ^= 1;
    const std::vector<uint8_t> shorter(smp.begin(), smp.end() - 1);
    EXPECT_EQ(matches(m.primed.get(), smp.data(), smp.size()), 1) << P::name;
    EXPECT_EQ(matches(m.primed.get(), edited.data(), edited.size()), 0);
    EXPECT_EQ(matches(m.primed.get(), shorter.data(), shorter.size()), 0);
    EXPECT_EQ(matches(m.primed.get(), nullptr, 0), 0);

    Primed<P> bare;
    EXPECT_EQ(matches(bare.primed.get(), nullptr, 0), 1);
    EXPECT_EQ(matches(bare.primed.get(), smp.data(), 0), 1);
    EXPECT_EQ(matches(bare.primed.get(), smp.data(), smp.size()), 0);

    // Above 65536 bytes the model trains on the tail, but the whole sample identifies it.
    const std::vector<uint8_t> big = telemetry(70000);
    std::vector<uint8_t> other_head = big;
    other_head[0] ^= 1;
    Primed<P> large(&big);
    EXPECT_EQ(matches(large.primed.get(), big.data(), big.size()), 1);
    EXPECT_EQ(matches(large.primed.get(), other_head.data(), other_head.size()), 0);

    auto zero = std::make_unique<M>();
    std::memset(static_cast<void *>(zero.get()), 0, sizeof(M));
    EXPECT_EQ(matches(zero.get(), nullptr, 0), QXPK_LITE_EINVAL);  // never primed
    EXPECT_EQ(matches(nullptr, smp.data(), smp.size()), QXPK_LITE_EINVAL);
    EXPECT_EQ(matches(m.primed.get(), nullptr, 5), QXPK_LITE_EINVAL);
}

TEST(SampleMatches, TellsThePrimingSampleInEveryProfile) {
    sample_matches_rules<Full>(qxpk_lite_sample_matches);
    sample_matches_rules<P16k>(qxpk_lite_sample_matches_16k);
    sample_matches_rules<P8k>(qxpk_lite_sample_matches_8k);
    // An object of another profile carries another magic.
    Primed<Full> full;
    EXPECT_EQ(qxpk_lite_sample_matches_8k(reinterpret_cast<const qxpk_lite_model_8k *>(full.primed.get()), nullptr, 0),
              QXPK_LITE_EINVAL);
}

// An output over an input is refused before anything is written; one byte clear of every
// input is accepted.
TEST(Overlap, OutputOverAnInputIsRefused) {
    const std::vector<uint8_t> text = telemetry(300);
    // One arena holds the sample, the message and the output, so the cases can place them.
    std::vector<uint8_t> arena(4000);
    std::copy(text.begin(), text.end(), arena.begin());         // sample at 0..299
    std::copy(text.begin(), text.end(), arena.begin() + 1000);  // message at 1000..1299
    uint8_t *const a = arena.data();
    qxpk_lite_model_8k primed, work;
    qxpk_lite_prime_8k(&primed, a, 300);
    const uint64_t cap = QXPK_LITE_COMPRESS_BOUND(300u);

    struct Case {
        const char *what;
        uint8_t *dest;
        uint64_t cap;
        int32_t want;
    };
    const std::vector<uint8_t> before = arena;
    const Case compress_cases[] = {
        {"onto the message", a + 1000, cap, QXPK_LITE_EINVAL},
        {"ending on the message's first byte", a + 1000 - cap + 1, cap, QXPK_LITE_EINVAL},
        {"starting on the message's last byte", a + 1299, cap, QXPK_LITE_EINVAL},
        {"over the sample", a + 299, cap, QXPK_LITE_EINVAL},
        {"over the primed object", reinterpret_cast<uint8_t *>(&primed) + 8, 16, QXPK_LITE_EINVAL},
        {"over the work object", reinterpret_cast<uint8_t *>(&work), 16, QXPK_LITE_EINVAL},
    };
    for (const Case &c : compress_cases) {
        EXPECT_EQ(qxpk_lite_compress_8k(&primed, &work, a, 300, 0, a + 1000, 300, c.dest, c.cap), c.want) << c.what;
        EXPECT_EQ(arena, before) << c.what;
    }
    EXPECT_EQ(qxpk_lite_sample_matches_8k(&primed, a, 300), 1);  // the primed object is intact
    const int32_t n = qxpk_lite_compress_8k(&primed, &work, a, 300, 0, a + 1000, 300, a + 1300, cap);
    ASSERT_GT(n, 0);  // right behind the message

    // A stream decompressed onto itself or onto the sample; then next to it.
    const std::vector<uint8_t> with_stream = arena;
    uint8_t *const stream = a + 1300;
    EXPECT_EQ(qxpk_lite_decompress_8k(&primed, &work, a, 300, stream, static_cast<uint64_t>(n), stream, 300),
              QXPK_LITE_EINVAL);
    EXPECT_EQ(qxpk_lite_decompress_8k(&primed, &work, a, 300, stream, static_cast<uint64_t>(n), a + 100, 300),
              QXPK_LITE_EINVAL);
    EXPECT_EQ(arena, with_stream);
    ASSERT_EQ(qxpk_lite_decompress_8k(&primed, &work, a, 300, stream, static_cast<uint64_t>(n), a + 1300 + n, 300), 300);
    EXPECT_EQ(std::memcmp(a + 1300 + n, text.data(), 300), 0);
}

}  // namespace
