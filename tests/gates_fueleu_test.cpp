// FuelEU meter gate: the extended meter check, the pair check and the gap chain.
#include "cvn_gates.h"
#include "qxpk_lite.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Series = std::vector<int32_t>;

// Builds a series of n readings where reading k is f(k), with k narrowed to int32_t.
Series make(std::size_t n, const std::function<int32_t(int32_t)> &f) {
    Series s(n);
    for (std::size_t k = 0; k < n; ++k) s[k] = f(static_cast<int32_t>(k));
    return s;
}

// Passes the meter's length as the count, so the reference must be at least as long; a tolerance
// of 0 is one the guard accepts (ArgumentLimits).
int32_t check(const Series &meter, const Series &ref, int32_t tol = 0) {
    return cvn_fueleu_meter_guard_ex(meter.data(), ref.data(), meter.size(), tol);
}

// Reference ramp 3990, 4070, ..., 6470 (3990 + 80 × 31) shared by the ramp cases.
const Series kRamp = make(32, [](int32_t k) { return 3990 + 80 * k; });

// Each expected value is the OR of the CVN_FUELEU_* flags the guard should raise; 0 means no
// finding.
TEST(FuelEuMeterEx, Verdicts) {
    // The pattern 100 200 300 150 and a pattern of 16 values for the lag limits.
    const int32_t four[4] = {100, 200, 300, 150};
    // Period-16 pattern 100 + ((k mod 16) × 37 mod 90), e.g. k = 1 gives 137 and k = 3 gives 100 +
    // 111 mod 90 = 121.
    auto sixteen = [](int32_t k) { return 100 + (k % 16) * 37 % 90; };
    // Same formula with period 17, one past the longest lag the guard tries.
    auto seventeen = [](int32_t k) { return 100 + (k % 17) * 37 % 90; };
    struct Case {
        const char *what;
        Series meter, ref;
        int32_t tol;
        int32_t expected;
    };
    // The lag cases fix the loop search's reach: lag 16 is found with 48 readings but not with 47,
    // and lag 17 is not found even with 68.
    const Case cases[] = {
        {"ramp metered 10 high", make(32, [](int32_t k) { return 4000 + 80 * k; }), kRamp, 0, 0},
        {"steady pair metered 10 high", Series(32, 9010), Series(32, 9000), 0, 0},
        {"ramp metered 18 % low", make(32, [](int32_t k) { return 82 * (3990 + 80 * k) / 100; }),
         kRamp, 0, CVN_FUELEU_LOW},
        {"18 % low within a 20 % tolerance",
         make(32, [](int32_t k) { return 82 * (3990 + 80 * k) / 100; }), kRamp, 200, 0},
        {"ramp metered 18 % high", make(32, [](int32_t k) { return 118 * (3990 + 80 * k) / 100; }),
         kRamp, 0, CVN_FUELEU_HIGH},
        {"frozen meter: high early, low later and overall", Series(32, 500),
         make(32, [](int32_t k) { return 400 + 10 * k; }), 0,
         CVN_FUELEU_FROZEN | CVN_FUELEU_LOW | CVN_FUELEU_HIGH},
        {"constant meter, reference within tolerance: not frozen", Series(32, 500),
         make(32, [](int32_t k) { return 500 + k % 2; }), 0, 0},
        {"loop of lag 4 with three values", make(32, [&](int32_t k) { return four[k % 4]; }),
         make(32, [](int32_t k) { return 100 + k; }), 0, CVN_FUELEU_HIGH | CVN_FUELEU_LOOP},
        {"alternation is no loop", make(32, [](int32_t k) { return k % 2 == 0 ? 100 : 200; }),
         make(32, [](int32_t k) { return 100 + k; }), 0, CVN_FUELEU_HIGH},
        {"reference loops too", make(32, [&](int32_t k) { return four[k % 4]; }),
         make(32, [&](int32_t k) { return four[k % 4]; }), 0, 0},
        {"lag 16 is tried at n 48", make(48, sixteen),
         make(48, [](int32_t k) { return 1000 + k; }), 0, CVN_FUELEU_LOW | CVN_FUELEU_LOOP},
        {"lag 16 is not tried at n 47", make(47, sixteen),
         make(47, [](int32_t k) { return 1000 + k; }), 0, CVN_FUELEU_LOW},
        {"lag 17 is never tried", make(68, seventeen),
         make(68, [](int32_t k) { return 1000 + k; }), 0, CVN_FUELEU_LOW},
        {"all zero", Series(32, 0), Series(32, 0), 0, 0},
        {"largest meter against zero", Series(16, INT32_MAX), Series(16, 0), 0, CVN_FUELEU_HIGH},
        {"zero against largest reference", Series(16, 0), Series(16, INT32_MAX), 0,
         CVN_FUELEU_LOW},
    };
    // The case name is streamed so a failing row can be told apart.
    for (const Case &c : cases) EXPECT_EQ(check(c.meter, c.ref, c.tol), c.expected) << c.what;
}

// Both buffers hold 4097 readings, so a count of 4097 is refused by the count check, not by
// running past the data.
TEST(FuelEuMeterEx, ArgumentLimits) {
    const Series a(4097, 1000);
    const Series b(4097, 1000);
    // Valid counts are 16 through 4096 inclusive; -2 is the argument refusal.
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 15, 0), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 16, 0), 0);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 4096, 0), 0);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 4097, 0), -2);
    // A count of 2^32 is refused like 0, so the count is judged as 64 bits.
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), uint64_t{1} << 32, 0), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 0, 0), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(nullptr, b.data(), 32, 0), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), nullptr, 32, 0), -2);
    // The tolerance must be 0 or lie in 10..500; 9, 501 and every negative value are refused.
    for (int32_t tol : {9, 501, -1, -50, INT32_MIN, INT32_MAX})
        EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 32, tol), -2) << tol;
    for (int32_t tol : {10, 500})
        EXPECT_EQ(cvn_fueleu_meter_guard_ex(a.data(), b.data(), 32, tol), 0) << tol;
    // One negative reading anywhere in either series.
    for (std::size_t at : {std::size_t{0}, std::size_t{31}}) {
        Series m(32, 1000);
        Series r(32, 1000);
        m[at] = -1;
        EXPECT_EQ(check(m, r), -2) << "meter " << at;
        EXPECT_EQ(check(r, m), -2) << "reference " << at;
        m[at] = INT32_MIN;
        EXPECT_EQ(check(m, r), -2) << "meter " << at;
    }
}

// Counts 16, 100 and 512 span the pair guard's whole accepted range.
TEST(FuelEuMeter, PairGuardWithinItsRange) {
    // Reference 1000 / 1001 alternating; a meter 15 above it is sound, a stuck one is flat,
    // one 40 above it drifts (13 per reading beyond offset and slack passes 800).
    auto ref = [](std::size_t n) { return make(n, [](int32_t k) { return 1000 + k % 2; }); };
    auto meter_ok = [](std::size_t n) { return make(n, [](int32_t k) { return 1015 + k % 2; }); };
    auto meter_hi = [](std::size_t n) { return make(n, [](int32_t k) { return 1040 + k % 2; }); };
    // At each size a sound meter gives 0 and a constant meter gives only the FLAT flag.
    for (std::size_t n : {std::size_t{16}, std::size_t{100}, std::size_t{512}}) {
        EXPECT_EQ(cvn_fueleu_meter_guard(meter_ok(n).data(), ref(n).data(), n), 0) << n;
        EXPECT_EQ(cvn_fueleu_meter_guard(Series(n, 1015).data(), ref(n).data(), n),
                  QXPK_LITE_FLAG_FLAT)
            << n;
    }
    // The same 40 offset gives no finding over 16 readings but DRIFT over 512, so the drift
    // verdict depends on how many readings there are.
    EXPECT_EQ(cvn_fueleu_meter_guard(meter_hi(16).data(), ref(16).data(), 16), 0);
    EXPECT_EQ(cvn_fueleu_meter_guard(meter_hi(512).data(), ref(512).data(), 512),
              QXPK_LITE_FLAG_DRIFT);
}

// The pair guard accepts 16..512 readings; counts outside that, and null series, come back -2.
TEST(FuelEuMeter, RefusesWhatThePairGuardCannotCheck) {
    // Above 512 readings the pair guard does not run: that must not read as "no finding".
    const Series stuck(600, 1000);
    const Series ref = make(600, [](int32_t k) { return 1000 + k % 2; });
    // 2^31 and 2^32 are refused as well, not narrowed into the accepted range.
    for (uint64_t n : {uint64_t{513}, uint64_t{600}, uint64_t{1} << 31, uint64_t{1} << 32})
        EXPECT_EQ(cvn_fueleu_meter_guard(stuck.data(), ref.data(), n), -2) << n;
    EXPECT_EQ(cvn_fueleu_meter_guard(stuck.data(), ref.data(), 15), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard(stuck.data(), ref.data(), 0), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard(nullptr, ref.data(), 32), -2);
    EXPECT_EQ(cvn_fueleu_meter_guard(stuck.data(), nullptr, 32), -2);
}

// ---- Gap chain ----

using Chain = std::array<uint8_t, 32>;

// Lower-case hex, high nibble first, so the result compares directly with Python's hexdigest().
std::string hex(const Chain &c) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : c) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// The two gap records differ only in the duration digits, so distinct digests show that those
// bytes are hashed.
constexpr const char *kGap180 = "GAP_START=2026-11-13T10:00:00Z|DUR_S=180|SURROGATE=SFOC_MAX";
constexpr const char *kGap060 = "GAP_START=2026-11-13T10:00:00Z|DUR_S=060|SURROGATE=SFOC_MAX";

// Every case starts from a fresh all-zero chain, matching bytes(32) in the Python recipe.
TEST(FuelEuGapChain, KnownValues) {
    // Computed with Python's hashlib, independently of the library used here:
    //   hashlib.blake2b(chain + text.encode(), digest_size=32).hexdigest()
    // starting from chain = bytes(32); the last row chains the 060 record after the 180 one.
    struct Case {
        std::vector<const char *> texts;
        const char *expected;
    };
    const Case cases[] = {
        {{kGap180}, "1469fac617e8d5cd9b4b456e2ac76abe698ddc0d3984daa9800da23ca7487c4f"},
        {{kGap060}, "de5ef5144fbb8e58d507895dc9b7daf321adf12b704ffd6738899ec4c0176e68"},
        {{""}, "89eb0d6a8a691dae2cd15ed0369931ce0a949ecafa5c3f93f8121833646e15c3"},
        {{kGap180, kGap060}, "f6369e4951055068a15963989c2aa59c03f44830eb092727b1f8dce184fac705"},
    };
    for (const Case &c : cases) {
        Chain chain{};
        // ASSERT stops the case at the first failing link so the digest check below sees only
        // fully chained input.
        for (const char *t : c.texts) ASSERT_EQ(cvn_fueleu_chain_gap_record(chain.data(), t), 0);
        EXPECT_EQ(hex(chain), c.expected) << c.texts.size() << " " << c.texts[0];
    }
}

// The chain is order-dependent and edit-sensitive: one changed field or a swapped order gives a
// different 32-byte state.
TEST(FuelEuGapChain, AnEditOrReorderShows) {
    Chain a{};
    Chain b{};
    cvn_fueleu_chain_gap_record(a.data(), kGap180);
    cvn_fueleu_chain_gap_record(b.data(), kGap060);
    EXPECT_NE(a, b);
    // Same records in the other order.
    Chain ab{};
    Chain ba{};
    cvn_fueleu_chain_gap_record(ab.data(), kGap180);
    cvn_fueleu_chain_gap_record(ab.data(), kGap060);
    cvn_fueleu_chain_gap_record(ba.data(), kGap060);
    cvn_fueleu_chain_gap_record(ba.data(), kGap180);
    EXPECT_NE(ab, ba);
    // The empty text still moves the chain.
    Chain e = ab;
    EXPECT_EQ(cvn_fueleu_chain_gap_record(e.data(), ""), 0);
    EXPECT_NE(e, ab);
}

// The chain is filled with 0x5A so that any write, zeroing included, shows against the copy.
TEST(FuelEuGapChain, NullLeavesTheChainAlone) {
    Chain c{};
    c.fill(0x5A);
    const Chain before = c;
    EXPECT_EQ(cvn_fueleu_chain_gap_record(c.data(), nullptr), -2);
    EXPECT_EQ(c, before);
    EXPECT_EQ(cvn_fueleu_chain_gap_record(nullptr, kGap180), -2);
}

}  // namespace
