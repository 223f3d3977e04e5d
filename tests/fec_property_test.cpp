#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "fec_test_util.h"

namespace {

using namespace fec_test;

Bytes random_bytes(std::mt19937 &rng, std::size_t n) {
    Bytes b(n);
    for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
    return b;
}

// Any k distinct pieces, shuffled, with duplicates and altered copies mixed in, rebuild the
// message; the decoder completes at exactly the k-th accepted piece. Returns a failure text or
// an empty string.
std::string round_trip(std::mt19937 &rng, const Bytes &msg, uint32_t k) {
    const uint64_t block = qx_fec_block(msg.size(), k);
    std::vector<uint32_t> numbers(256);
    std::iota(numbers.begin(), numbers.end(), 0u);
    std::shuffle(numbers.begin(), numbers.end(), rng);
    numbers.resize(k);

    struct Offer {
        Bytes p;
        bool genuine;
    };
    std::vector<Offer> offers;
    for (uint32_t n : numbers) {
        const int tag = rng() % 2 == 0 ? 4 : 8;
        Bytes p = piece(msg, k, n, tag);
        if (rng() % 8 == 0) offers.push_back({p, true});  // duplicate: the later copy gives 0
        if (rng() % 8 == 0) {
            Bytes bad = p;
            bad[9 + rng() % block] ^= static_cast<uint8_t>(1u + rng() % 255);
            offers.push_back({bad, false});
        }
        offers.push_back({std::move(p), true});
    }
    std::shuffle(offers.begin(), offers.end(), rng);

    Bytes work(qx_fec_work_size(k, block));
    qx_fec_dec d;
    qx_fec_dec_init(&d, work.data(), work.size());
    uint32_t accepted = 0;
    std::vector<bool> taken(256);
    for (const Offer &o : offers) {
        const int32_t r = qx_fec_dec_add(&d, kKey.data(), o.p.data(), o.p.size());
        const uint8_t index = o.p[8];
        if (!o.genuine && r != 0 && r != QX_FEC_EAUTH) return "bad copy gave " + std::to_string(r);
        if (o.genuine) {
            const int32_t want = taken[index] ? 0 : 1;
            if (r != want) return "genuine piece " + std::to_string(index) + " gave " + std::to_string(r);
        }
        if (r == 1) {
            taken[index] = true;
            ++accepted;
        }
        if (qx_fec_dec_done(&d) != (accepted == k ? 1 : 0)) return "done at " + std::to_string(accepted);
    }
    if (accepted != k) return "accepted " + std::to_string(accepted);
    Bytes out(msg.size());
    if (qx_fec_dec_output(&d, out.data(), out.size()) != static_cast<int32_t>(msg.size()))
        return "output failed";
    if (out != msg) return "output differs";
    return {};
}

TEST(FecProperty, AnyKDistinctPiecesRebuild) {
    std::mt19937 rng(7);
    struct Shape {
        std::size_t len;
        uint32_t k;
    };
    // The extremes of both ranges; the cost grows with length times k squared, so the largest
    // messages go with moderate k to keep the sanitizer build quick.
    std::vector<Shape> shapes = {{1, 1},     {1, 255},   {65535, 1},  {65535, 24}, {3000, 255},
                                 {600, 64},  {1216, 64}, {19, 1},     {255, 255},  {256, 255}};
    for (int i = 0; i < 60; ++i) {
        // Lengths spread over every scale up to 65535, k over 1..255.
        const int bits = 1 + static_cast<int>(rng() % 16);
        const std::size_t len = 1 + rng() % ((std::size_t{1} << bits) - 1);
        const uint32_t k_max = len > 2000 ? 24 : (rng() % 4 == 0 ? 255 : 64);
        shapes.push_back({len, 1 + static_cast<uint32_t>(rng() % k_max)});
    }
    for (const Shape &s : shapes) {
        const Bytes msg = random_bytes(rng, s.len);
        const std::string failure = round_trip(rng, msg, s.k);
        EXPECT_EQ(failure, "") << "length " << s.len << ", k " << s.k;
    }
}

// Every byte string as a piece, any order with duplicates, forgeries and foreign messages,
// work areas too small: only the stated statuses, and the sanitizer build checks that no
// write leaves the exactly sized work area and no read passes a piece's end.
TEST(FecProperty, RandomInputGivesOnlyStatedStatuses) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 150; ++trial) {
        const Bytes msg = random_bytes(rng, 1 + rng() % 300);
        const uint32_t k = 1 + static_cast<uint32_t>(rng() % 40);
        const uint64_t block = qx_fec_block(msg.size(), k);
        const uint64_t need = qx_fec_work_size(k, block);
        const uint64_t size = rng() % 4 == 0 ? rng() % (need + 1) : need;  // sometimes too small
        Bytes work(size);
        qx_fec_dec d;
        qx_fec_dec_init(&d, work.empty() ? nullptr : work.data(), work.size());
        const bool keyed = rng() % 2 == 0;
        const uint8_t *key = keyed ? kKey.data() : nullptr;

        for (int step = 0; step < 150; ++step) {
            Bytes p;
            switch (rng() % 6) {
                case 0: p = random_bytes(rng, rng() % 80); break;
                case 1: {  // well formed header, random content
                    const uint8_t pk = static_cast<uint8_t>(1 + rng() % 20);
                    const uint16_t len = static_cast<uint16_t>(1 + rng() % 200);
                    const std::size_t tag = rng() % 3 * 4;
                    p = random_bytes(rng, 9 + qx_fec_block(len, pk) + tag);
                    p[0] = static_cast<uint8_t>(0xA0 + tag / 4);
                    p[5] = pk;
                    p[6] = static_cast<uint8_t>(len >> 8);
                    p[7] = static_cast<uint8_t>(len);
                    break;
                }
                case 2: {  // this message's header with random payload and number
                    p = piece(msg, k, static_cast<uint32_t>(rng() % 256), keyed ? 4 : 0);
                    for (std::size_t i = 9; i < p.size(); ++i) p[i] = static_cast<uint8_t>(rng());
                    p[8] = static_cast<uint8_t>(rng());
                    break;
                }
                case 3:
                    p = piece(random_bytes(rng, 1 + rng() % 300), static_cast<uint32_t>(1 + rng() % 40),
                              static_cast<uint32_t>(rng() % 256), 4, kKey.data(), 0x9999);  // another message
                    break;
                default:
                    p = piece(msg, k, static_cast<uint32_t>(rng() % 256), keyed ? (rng() % 2 ? 4 : 8) : 0);
                    break;
            }
            const qx_fec_dec before = d;
            const uint8_t none = 0;
            const int32_t r = qx_fec_dec_add(&d, rng() % 10 == 0 ? nullptr : key,
                                             p.empty() ? &none : p.data(), p.size());
            ASSERT_TRUE(r >= QX_FEC_EWORK && r <= 1) << r;
            if (r < 0) {
                ASSERT_EQ(std::memcmp(&before, &d, sizeof d), 0) << r;
            }
            ASSERT_LE(d.row_count, d.k);
            if (r == QX_FEC_EWORK) {
                ASSERT_EQ(d.started, 0);
            }
        }
        Bytes out(msg.size());
        const int32_t o = qx_fec_dec_output(&d, out.data(), out.size());
        if (qx_fec_dec_done(&d) == 1 && d.msg_len == msg.size()) {
            ASSERT_EQ(o, static_cast<int32_t>(msg.size()));
            if (keyed && d.stream_id == 0x1234) {
                EXPECT_EQ(out, msg);  // keyed: only genuine pieces of this message got in
            }
        } else if (qx_fec_dec_done(&d) == 0) {
            ASSERT_EQ(o, QX_FEC_EINVAL);
        }
    }
}

}  // namespace
