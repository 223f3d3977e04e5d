// Public interface: CRC-32, priming rules, magic checks, repeatability, round trips of
// generated and real telemetry through all three profiles, and decompression of arbitrary bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "lite_test_util.h"

namespace {

using namespace lite_test;

struct CrcCase { std::string_view text; uint32_t expected; };
// "123456789" gives the standard CRC-32 check value, and the empty text from seed 0 stays 0.
constexpr CrcCase kCrcCases[] = {{"", 0x00000000u}, {"a", 0xE8B7BE43u}, {"abc", 0x352441C2u},
                                 {"123456789", 0xCBF43926u}};

TEST(Crc32, KnownAnswers) {
    for (const CrcCase &c : kCrcCases) EXPECT_EQ(qxpk_lite_crc32(0, bytes(c.text), c.text.size()), c.expected) << c.text;
    // With zero length, the preset comes back unchanged, even when the pointer is null.
    EXPECT_EQ(qxpk_lite_crc32(0, nullptr, 0), 0u);
    EXPECT_EQ(qxpk_lite_crc32(0x1234u, bytes("x"), 0), 0x1234u);
    // Feeding the CRC of "1234" back in as the preset for "56789" gives the CRC of the whole text,
    // so the function continues a running value instead of restarting.
    EXPECT_EQ(qxpk_lite_crc32(qxpk_lite_crc32(0, bytes("1234"), 4), bytes("56789"), 5), 0xCBF43926u);
}

// Checks every length from 0 to 300, each with a random preset and a random split point, comparing
// the table engine, the bit-wise engine and the public call.
TEST(Crc32, TableAgreesWithBitwise) {
    // Random buffers of every length up to 300, each from a random preset, and each split at a
    // random point and chained: the byte-wise engine (a table in builds for speed) against the
    // bit-wise definition, and the public function against both.
    std::mt19937 g(20240611u);
    std::vector<uint8_t> buf(300);
    for (std::size_t len = 0; len <= buf.size(); ++len) {
        for (std::size_t i = 0; i < len; ++i) buf[i] = static_cast<uint8_t>(g());
        const auto preset = static_cast<uint32_t>(g());
        const std::span<const uint8_t> s(buf.data(), len);
        const uint32_t want = ql::crc32_update_bitwise(preset, s);
        EXPECT_EQ(ql::crc32_update(preset, s), want) << len;
        // A length of 0 takes cut 0 so that g() % len never divides by zero. Otherwise cut falls
        // in [0, len).
        const std::size_t cut = len == 0 ? 0 : static_cast<std::size_t>(g() % len);
        EXPECT_EQ(ql::crc32_update(ql::crc32_update(preset, s.first(cut)), s.subspan(cut)), want) << len;
        EXPECT_EQ(qxpk_lite_crc32(preset, buf.data(), len), want) << len;
    }
}

// For one profile, checks what prime sets for an empty sample and for a long one. It also checks
// how compress and decompress treat the sample size they are given.
template <class P>
void priming_rules(uint32_t magic) {
    using M = typename P::model;
    auto a = std::make_unique<M>(), b = std::make_unique<M>();
    // Filling a with 0x5A means any field prime failed to reset would differ from the fresh b.
    std::memset(static_cast<void *>(a.get()), 0x5A, sizeof(M));
    // A null sample and a non-null sample of length 0 must prime identically, as an empty sample.
    P::prime(a.get(), nullptr, 0);
    P::prime(b.get(), bytes("x"), 0);
    EXPECT_EQ(std::memcmp(a.get(), b.get(), sizeof(M)), 0) << P::name;
    EXPECT_EQ(a->magic, magic);
    EXPECT_EQ(a->sample_crc, 0u);
    EXPECT_EQ(a->sample_len, 0u);
    EXPECT_EQ(a->hist_len, 0u);
    EXPECT_EQ(a->rbit_p[0], 0x8000);
    EXPECT_EQ(a->tmpl_count, 0);
    // A null model is ignored. Reaching the next line is the test.
    P::prime(nullptr, bytes("x"), 1);  // ignored

    // 100000 bytes: trains on the last 65536, the check seed covers all.
    std::string big;
    for (int k = 0; big.size() < 100000; ++k) big += "$ID," + std::to_string(k) + "," + std::to_string(k % 97) + "\n";
    big.resize(100000);
    P::prime(a.get(), bytes(big), big.size());
    // b sees only the last 65536 bytes of big. Past the first 8 bytes it must match a, while a's
    // sample_crc still covers all 100000 bytes.
    P::prime(b.get(), bytes(big) + (100000 - 65536), 65536);
    EXPECT_EQ(a->sample_len, 65536u);
    EXPECT_EQ(a->hist_len, 65536u);
    EXPECT_EQ(a->sample_crc, qxpk_lite_crc32(0, bytes(big), big.size()));
    // The first 8 bytes are left out of the comparison, and everything after them must match.
    EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t *>(a.get()) + 8, reinterpret_cast<const uint8_t *>(b.get()) + 8,
                          sizeof(M) - 8),
              0);
    // Priming runs the sample through the message coder, so its repeated $ID lines already leave
    // templates.
    EXPECT_GT(a->tmpl_count, 0);
    EXPECT_EQ(a->hist[0], 0x0A);  // the extra line break of the priming run
    EXPECT_EQ(a->mm_len, 0);

    // Later calls pass a sample whose size gives 65536, and the model reads its last 65536 bytes.
    auto w1 = std::make_unique<M>(), w2 = std::make_unique<M>();
    const std::string msg = "$ID,5000,53\n$ID,5001,54\n$ID,5002,55\n";
    std::vector<uint8_t> s1(msg.size() + 64), s2(msg.size() + 64);
    // Two compressions with separate work objects must give identical streams. This shows compress
    // leaves the primed object unchanged.
    const int32_t r1 = P::compress(a.get(), w1.get(), bytes(big), big.size(), 3, bytes(msg), msg.size(), s1.data(), s1.size());
    const int32_t r2 = P::compress(a.get(), w2.get(), bytes(big), big.size(), 3, bytes(msg), msg.size(), s2.data(), s2.size());
    ASSERT_GT(r1, 0);
    EXPECT_EQ(r1, r2);
    EXPECT_EQ(s1, s2);
    EXPECT_LT(r1, static_cast<int32_t>(msg.size()) - 10);  // coded, well below the stored form
    // The last 65536 bytes of a 99999-byte sample are the same bytes, so the result is the same.
    EXPECT_EQ(P::compress(a.get(), w1.get(), bytes(big) + 1, big.size() - 1, 3, bytes(msg), msg.size(), s1.data(),
                          s1.size()),
              r1);  // 99999 bytes still give 65536
    // 65535 bytes cannot supply the 65536 bytes the model was trained on, so compress returns -1.
    EXPECT_EQ(P::compress(a.get(), w1.get(), bytes(big), 65535, 3, bytes(msg), msg.size(), s1.data(), s1.size()), -1);
    std::vector<uint8_t> back(msg.size());
    // Decodes on the primed object with the whole sample, reusing w1 as the work object.
    EXPECT_EQ(P::decompress(a.get(), w1.get(), bytes(big), big.size(), s2.data(), static_cast<uint64_t>(r2), back.data(),
                            back.size()),
              static_cast<int32_t>(msg.size()));
    EXPECT_EQ(str(back), msg);
}

// Each profile has its own magic, so an object primed for one profile is refused by the functions
// of another.
TEST(Prime, Rules) {
    priming_rules<Full>(0x51584C31u);
    priming_rules<P16k>(0x51584C32u);
    priming_rules<P8k>(0x51584C33u);
}

TEST(Prime, MagicChecks) {
    auto full = std::make_unique<qxpk_lite_model>();
    qxpk_lite_prime(full.get(), nullptr, 0);
    auto w8 = std::make_unique<qxpk_lite_model_8k>();
    auto zero8 = std::make_unique<qxpk_lite_model_8k>();
    // A zeroed object was never primed, and all its calls below must return -1.
    std::memset(static_cast<void *>(zero8.get()), 0, sizeof *zero8);
    uint8_t dst[64];
    // A full-profile object handed to the 8k functions: its magic differs.
    const auto *as8 = reinterpret_cast<const qxpk_lite_model_8k *>(full.get());
    EXPECT_EQ(qxpk_lite_compress_8k(as8, w8.get(), nullptr, 0, 0, bytes("abcabc"), 6, dst, sizeof dst), -1);
    EXPECT_EQ(qxpk_lite_compress_8k(zero8.get(), w8.get(), nullptr, 0, 0, bytes("abcabc"), 6, dst, sizeof dst), -1);
    // A stored stream, which needs no model to decode, is still refused when the object's magic is
    // wrong. The check comes before the stream is read.
    const std::vector<uint8_t> s = unhex("d003ae470957616263");
    EXPECT_EQ(qxpk_lite_decompress_8k(zero8.get(), w8.get(), nullptr, 0, s.data(), s.size(), dst, sizeof dst), -1);
    EXPECT_EQ(qxpk_lite_decompress_8k(as8, w8.get(), nullptr, 0, s.data(), s.size(), dst, sizeof dst), -1);
    // A null work object is also refused with -1.
    EXPECT_EQ(qxpk_lite_decompress_8k(as8, nullptr, nullptr, 0, s.data(), s.size(), dst, sizeof dst), -1);
}

// Each profile's object fits the memory its name suggests: under 8 KiB, under 16 KiB, and between
// 50 and 60 KiB for the full profile.
TEST(Prime, ObjectSizes) {
    EXPECT_LT(sizeof(qxpk_lite_model_8k), 8192u);
    EXPECT_LT(sizeof(qxpk_lite_model_16k), 16384u);
    EXPECT_GT(sizeof(qxpk_lite_model), 50u * 1024u);
    EXPECT_LT(sizeof(qxpk_lite_model), 60u * 1024u);
}

// ---- Round trips ----

std::string generated_telemetry(Rng &rng, std::size_t size) {
    std::string s;
    // A random starting counter varies the numbers between calls, and t increases once per line.
    int t = static_cast<int>(rng() % 100000);
    while (s.size() < size) {
        ++t;
        switch (rng() % 5) {
            case 0:
                s += "$GPGGA," + std::to_string(t) + ".00,4807." + std::to_string(100 + rng() % 900) + ",N,01131." +
                     std::to_string(rng() % 1000) + ",E,1,08,0.9,545." + std::to_string(rng() % 10) + ",M,46.9,M,,*47\n";
                break;
            case 1:
                s += std::to_string(t) + ", " + std::to_string(static_cast<int>(rng() % 3000) - 1500) + "." +
                     std::to_string(rng() % 100) + ",  " + std::to_string(rng() % 40) + ".1234, N/A\n";
                break;
            case 2: s += "T=+" + std::to_string(rng() % 30) + ".0C P=1013.2 -0.0 007\n"; break;
            case 3: s += "status ok\n"; break;
            default: s += std::to_string(rng()) + "\t" + std::to_string(rng() % 7) + "\n"; break;
        }
    }
    // Cutting to the exact size can end the text mid-line with no final line break.
    s.resize(size);
    return s;
}

// Compresses msg with tag 5 on an object primed with sample, or with no sample when with_sample is
// false. It then checks the stream size and decodes into exactly msg.size() bytes.
template <class P>
void round_trip(const std::vector<uint8_t> &sample, bool with_sample, const std::vector<uint8_t> &msg) {
    Primed<P> m(with_sample ? &sample : nullptr);
    std::vector<uint8_t> s, back;
    const int32_t r = m.compress(msg, s, 5);
    ASSERT_GT(r, 0) << P::name;
    // A stream never exceeds its message by more than 9 bytes.
    ASSERT_LE(static_cast<std::size_t>(r), msg.size() + 9);
    ASSERT_EQ(m.decompress(s, back, msg.size()), static_cast<int32_t>(msg.size())) << P::name;
    ASSERT_EQ(back, msg) << P::name;
}

template <class P>
void round_trip_all(const std::vector<uint8_t> &sample, const std::vector<uint8_t> &msg) {
    round_trip<P>(sample, true, msg);
    round_trip<P>(sample, false, msg);
}

TEST(RoundTrip, GeneratedTelemetry) {
    Rng rng(2024);
    for (int n = 0; n < 12; ++n) {
        // Samples of 1 to 3000 bytes and messages of 1 to 2500 bytes, both from the same
        // generator.
        const std::vector<uint8_t> sample = vec(generated_telemetry(rng, 1 + rng() % 3000));
        const std::vector<uint8_t> msg = vec(generated_telemetry(rng, 1 + rng() % 2500));
        round_trip_all<Full>(sample, msg);
        round_trip_all<P16k>(sample, msg);
        round_trip_all<P8k>(sample, msg);
    }
    // Binary noise is stored; mixed text and noise still round-trips.
    std::vector<uint8_t> noise(3000);
    // Noise serves as both sample and message on the 8k profile, then as a message after a text
    // sample on the full profile.
    for (auto &b : noise) b = static_cast<uint8_t>(rng());
    round_trip_all<P8k>(noise, noise);
    round_trip_all<Full>(vec(generated_telemetry(rng, 500)), noise);
}

TEST(RoundTrip, RealTelemetry) {
    const std::filesystem::path dir = std::filesystem::path(TESSEL_SHARED_DIR) / "data" / "telemetry";
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    // The error_code overload makes a missing directory leave the list empty instead of throwing.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) files.push_back(e.path());
    const std::vector<uint8_t> example = read_file(std::string(TESSEL_SOURCE_DIR) + "/examples/ctd_sample.txt");
    if (files.empty() && example.empty()) GTEST_SKIP() << "no telemetry files";
    std::sort(files.begin(), files.end());
    std::vector<std::vector<uint8_t>> texts;
    for (const auto &f : files) texts.push_back(read_file(f.string()));
    if (!example.empty()) texts.push_back(example);
    for (const auto &t : texts) {
        // Texts under 200 bytes are too short to split into a useful sample and message.
        if (t.size() < 200) continue;
        for (std::size_t batch : {148u, 600u, 2048u}) {
            // The sample is the first half of the text, at most 2048 bytes, and the message
            // follows it. For example, a 3000-byte text gives a 1500-byte sample, and batch 2048
            // is cut to the 1500 bytes left.
            const std::size_t pre = std::min<std::size_t>(2048, t.size() / 2);
            const std::size_t len = std::min(batch, t.size() - pre);
            const std::vector<uint8_t> sample(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(pre));
            const std::vector<uint8_t> msg(t.begin() + static_cast<std::ptrdiff_t>(pre),
                                           t.begin() + static_cast<std::ptrdiff_t>(pre + len));
            round_trip_all<Full>(sample, msg);
            round_trip_all<P16k>(sample, msg);
            round_trip_all<P8k>(sample, msg);
        }
    }
}

// ---- Arbitrary bytes ----

// Decompresses `stream` (its own heap block, so a read past the end is caught by the sanitizer)
// into a destination with guard bytes; checks status, guards and the zeroing rule.
template <class P>
void decompress_any(Primed<P> &m, const std::vector<uint8_t> &stream, std::size_t cap) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[stream.size()]);
    if (!stream.empty()) std::memcpy(in.get(), stream.data(), stream.size());
    // 16 guard bytes of 0xC5 follow the capacity, so any write past cap shows up.
    std::vector<uint8_t> dst(cap + 16, 0xC5);
    const int32_t r = P::decompress(m.primed.get(), m.work.get(), m.sp(), m.sn(), stream.empty() ? nullptr : in.get(),
                                    stream.size(), dst.data(), cap);
    // The only results allowed are a decoded length or a status from -1 to -4.
    ASSERT_TRUE(r > 0 || (r >= -4 && r <= -1)) << r;
    if (r > 0) {
        ASSERT_LE(static_cast<std::size_t>(r), cap);
    }
    for (std::size_t i = cap; i < dst.size(); ++i) ASSERT_EQ(dst[i], 0xC5) << "write past capacity";
    // Only a stream longer than 5 bytes whose first byte has high nibble 0xE0, the coded kind,
    // gets the zeroing check.
    if (r == -4 && stream.size() > 5 && (stream[0] & 0xF0) == 0xE0) {
        // A coded stream refused as corrupt leaves its first L bytes zeroed.
        const std::size_t h = 1 + (m.primed->magic != 0x51584C31u ? 1u : 0u);
        uint32_t v = 0;
        // Reads up to three 7-bit groups, least significant first, and stops at a byte without
        // 0x80. For example, 0x85 0x01 gives 5 + (1 << 7) = 133.
        for (std::size_t k = 0; k < 3; ++k) {
            v |= static_cast<uint32_t>(stream[h + k] & 0x7F) << (7 * k);
            if ((stream[h + k] & 0x80) == 0) break;
        }
        // For the marked profiles the length is the value shifted right by one, so 133 gives 66.
        const std::size_t L = m.primed->magic != 0x51584C31u ? v >> 1 : v;
        for (std::size_t i = 0; i < L; ++i) ASSERT_EQ(dst[i], 0) << i;
        for (std::size_t i = L; i < cap; ++i) ASSERT_EQ(dst[i], 0xC5) << i;
    } else if (r < 0) {
        // Every other failure must leave the destination untouched.
        for (std::size_t i = 0; i < cap; ++i) ASSERT_EQ(dst[i], 0xC5) << "touched on status " << r;
    }
}

// For one profile, decodes random, truncated, bit-flipped and random-payload streams at assorted
// capacities. Every result must pass decompress_any's checks.
template <class P>
void arbitrary_bytes(uint32_t seed, int rounds) {
    Rng rng(seed);
    const std::vector<uint8_t> sample = vec(generated_telemetry(rng, 1500));
    Primed<P> m(&sample);
    const std::vector<uint8_t> msg = vec(generated_telemetry(rng, 700));
    std::vector<uint8_t> good;
    ASSERT_GT(m.compress(msg, good), 0);
    for (int n = 0; n < rounds; ++n) {
        std::vector<uint8_t> s;
        switch (rng() % 4) {
            case 0: {  // random bytes, a plausible first byte now and then
                // 60 times in 64 the buffer is under 200 bytes. Otherwise it may be up to 70000.
                s.resize(rng() % 64 < 60 ? rng() % 200 : rng() % 70001);
                for (auto &b : s) b = static_cast<uint8_t>(rng());
                // Half the time the first byte is made the coded kind and the second byte set to
                // 0, so the decoder gets past its first checks.
                if (!s.empty() && rng() % 2 != 0) s[0] = static_cast<uint8_t>(0xE0 | (rng() & 15));
                if (s.size() > 1 && rng() % 2 != 0) s[1] = 0;
                break;
            }
            case 1:  // truncated
                // Any prefix of the valid stream, from empty to whole.
                s.assign(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(rng() % (good.size() + 1)));
                break;
            case 2: {  // bit flips
                s = good;
                const uint32_t flips = 1 + rng() % 3;
                // One to three single-bit flips at random positions of the valid stream.
                for (uint32_t k = 0; k < flips; ++k) s[rng() % s.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
                break;
            }
            default: {  // the valid header with a random payload
                s = good;
                // Keeps the first 8 bytes of the valid stream and randomizes the rest.
                for (std::size_t i = 8; i < s.size(); ++i) s[i] = static_cast<uint8_t>(rng());
                break;
            }
        }
        // Capacities cover none, one byte, one short of the message, exact, roomy and random.
        const std::size_t caps[] = {0, 1, msg.size() - 1, msg.size(), msg.size() + 100, rng() % 70000};
        decompress_any<P>(m, s, caps[rng() % 6]);
    }
    // Every length from 0 to a few hundred of one random buffer, and the longest ones.
    std::vector<uint8_t> rnd(70000);
    for (auto &b : rnd) b = static_cast<uint8_t>(rng());
    // Every prefix below starts with a coded-kind byte, so the zeroing rule gets checked.
    rnd[0] = 0xE3;
    for (std::size_t len = 0; len < 300; ++len) {
        decompress_any<P>(m, std::vector<uint8_t>(rnd.begin(), rnd.begin() + static_cast<std::ptrdiff_t>(len)), 700);
    }
    // The whole 70000-byte buffer against a 65535-byte capacity.
    decompress_any<P>(m, rnd, 65535);
}

TEST(Decompress, ArbitraryBytesGiveAStatedStatus) {
    arbitrary_bytes<Full>(1, 1500);
    arbitrary_bytes<P16k>(2, 1500);
    arbitrary_bytes<P8k>(3, 1500);
}

// ---- One object as both primed and work ----

// The same pointer as primed and work gives the streams and messages of two objects primed alike,
// and each call, even a failing one past the magic check, leaves the object to be primed again.
template <class P>
void one_object(const std::vector<uint8_t> &sample, const std::vector<uint8_t> &msg) {
    // Separate primed and work objects give the reference stream.
    Primed<P> two(&sample);
    std::vector<uint8_t> want;
    ASSERT_GT(two.compress(msg, want, 3), 0) << P::name;
    // Only a coded stream uses the model, which is what the in-place call has to get right.
    ASSERT_EQ(want[0] & 0xF0, 0xE0) << P::name;  // coded, so the model is really used

    auto obj = std::make_unique<typename P::model>();
    auto *o = obj.get();
    const uint8_t *sp = sample.data();
    std::vector<uint8_t> out(msg.size() + 64);
    P::prime(o, sp, sample.size());
    // Passing the same pointer as both primed and work must still give the reference stream.
    const int32_t n = P::compress(o, o, sp, sample.size(), 3, msg.data(), msg.size(), out.data(), out.size());
    ASSERT_EQ(n, static_cast<int32_t>(want.size())) << P::name;
    out.resize(want.size());
    EXPECT_EQ(out, want) << P::name;

    // In-place coding leaves magic at 0, so the next compress and decompress return -1 until the
    // object is primed again.
    EXPECT_EQ(o->magic, 0u) << P::name;
    EXPECT_EQ(P::compress(o, o, sp, sample.size(), 3, msg.data(), msg.size(), out.data(), out.size()), -1);
    std::vector<uint8_t> back(msg.size());
    EXPECT_EQ(P::decompress(o, o, sp, sample.size(), want.data(), want.size(), back.data(), back.size()), -1);

    // After priming again, in-place decoding recovers the message and once more clears magic.
    P::prime(o, sp, sample.size());
    EXPECT_EQ(P::decompress(o, o, sp, sample.size(), want.data(), want.size(), back.data(), back.size()),
              static_cast<int32_t>(msg.size()))
        << P::name;
    EXPECT_EQ(back, msg) << P::name;
    EXPECT_EQ(o->magic, 0u) << P::name;

    P::prime(o, sp, sample.size());
    // With tag 16, compress fails after the magic check, yet the object is still left needing
    // priming.
    EXPECT_EQ(P::compress(o, o, sp, sample.size(), 16, msg.data(), msg.size(), out.data(), out.size()), -1);
    EXPECT_EQ(o->magic, 0u) << P::name;
}

// Runs the in-place checks on the full, 16k and 8k profiles with one shared sample and message.
TEST(OneObject, CodesInPlaceAndMustBePrimedAgain) {
    Rng rng(7);
    const std::vector<uint8_t> sample = vec(generated_telemetry(rng, 1500));
    const std::vector<uint8_t> msg = vec(generated_telemetry(rng, 700));
    one_object<Full>(sample, msg);
    one_object<P16k>(sample, msg);
    one_object<P8k>(sample, msg);
}

}  // namespace
