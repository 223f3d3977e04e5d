// Surprise, sensor, extended sensor and pair guards.
#include "qxpk_lite.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <vector>

namespace {

struct SurpriseCase {
    int32_t plain;
    int32_t coded;
    uint32_t expected;
};
// (coded * 800 + plain / 2) / plain, worked by hand; the last row is 1717986917600 mod 2^32.
constexpr SurpriseCase kSurpriseCases[] = {
    {100, 50, 400}, {3, 1, 267},  {0, 5, 0},   {10, 0, 0},       {-5, 10, 0},
    {10, -1, 0},    {800, 1, 1},  {1600, 1, 1}, {1601, 1, 0}, {1, INT32_MAX, 4294966496u},
};

TEST(Surprise, KnownValues) {
    for (const SurpriseCase &c : kSurpriseCases)
        EXPECT_EQ(qxpk_lite_surprise_bpb_x100(c.plain, c.coded), c.expected)
            << c.plain << " " << c.coded;
}

TEST(Surprise, AnomalyIsStrictlyAboveANonZeroLimit) {
    EXPECT_EQ(qxpk_lite_is_anomaly(100, 50, 400), 0);
    EXPECT_EQ(qxpk_lite_is_anomaly(100, 50, 399), 1);
    EXPECT_EQ(qxpk_lite_is_anomaly(100, 50, 0), 0);  // limit 0 never flags
    EXPECT_EQ(qxpk_lite_is_anomaly(1, INT32_MAX, 0), 0);
    EXPECT_EQ(qxpk_lite_is_anomaly(0, 50, 1), 0);
    EXPECT_EQ(qxpk_lite_is_anomaly(100, 0, 1), 0);
    EXPECT_EQ(qxpk_lite_is_anomaly(100, -50, 1), 0);
}

// Sensor guard with no surprise inputs: flags from the CUSUM and the change count only.
int32_t guard(const std::vector<int32_t> &v, int32_t baseline, int32_t slack, int64_t limit,
              uint64_t min_changes) {
    return qxpk_lite_cni_sensor_guard(v.data(), v.size(), baseline, slack, limit, min_changes,
                                      0, 0, 0);
}

TEST(SensorGuard, DriftIsStrictlyAboveTheLimitOnEitherSide) {
    // Baseline 0, slack 1: the upper sum runs 2, 4; the lower sum mirrors it.
    const std::vector<int32_t> up = {3, 3};
    const std::vector<int32_t> down = {-3, -3};
    EXPECT_EQ(guard(up, 0, 1, 3, 0), QXPK_LITE_FLAG_DRIFT);
    EXPECT_EQ(guard(up, 0, 1, 4, 0), 0);
    EXPECT_EQ(guard(down, 0, 1, 3, 0), QXPK_LITE_FLAG_DRIFT);
    EXPECT_EQ(guard(down, 0, 1, 4, 0), 0);
    // The sums restart from 0, never go below it: a dip first does not cancel a later rise.
    EXPECT_EQ(guard({-100, 3, 3}, 0, 1, 3, 0), QXPK_LITE_FLAG_DRIFT);
    // A flag once set stays set although the sum falls back.
    EXPECT_EQ(guard({3, 3, -10, -10}, 0, 1, 3, 0) & QXPK_LITE_FLAG_DRIFT, QXPK_LITE_FLAG_DRIFT);
}

TEST(SensorGuard, LimitZeroOrNegativeNeverDrifts) {
    const std::vector<int32_t> wild = {INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
    EXPECT_EQ(guard(wild, 0, 0, 0, 0), 0);
    EXPECT_EQ(guard(wild, 0, 0, -1, 0), 0);
}

TEST(SensorGuard, ExtremeSamplesUse64BitSums) {
    // One step of INT32_MAX - INT32_MIN - INT32_MIN = 6442450943: wraps in 32 bits.
    const std::vector<int32_t> top = {INT32_MAX};
    EXPECT_EQ(guard(top, INT32_MIN, INT32_MIN, 6442450942, 0), QXPK_LITE_FLAG_DRIFT);
    EXPECT_EQ(guard(top, INT32_MIN, INT32_MIN, 6442450943, 0), 0);
    const std::vector<int32_t> bottom(1000, INT32_MIN);
    EXPECT_EQ(guard(bottom, INT32_MAX, INT32_MIN, INT64_MAX, 0), 0);
    EXPECT_EQ(guard(bottom, INT32_MAX, INT32_MIN, 6442450943LL * 999, 0), QXPK_LITE_FLAG_DRIFT);
}

TEST(SensorGuard, FlatNeedsMoreThanThreeSamples) {
    EXPECT_EQ(guard({5, 5, 5}, 5, 0, 0, 1000), 0);
    EXPECT_EQ(guard({5, 5, 5, 5}, 5, 0, 0, 1), QXPK_LITE_FLAG_FLAT);
    EXPECT_EQ(guard({5, 5, 5, 5}, 5, 0, 0, 0), 0);
    // 1, 2, 2, 3 has two changes.
    EXPECT_EQ(guard({1, 2, 2, 3}, 0, 0, 0, 2), 0);
    EXPECT_EQ(guard({1, 2, 2, 3}, 0, 0, 0, 3), QXPK_LITE_FLAG_FLAT);
}

TEST(SensorGuard, SurpriseSurvivesMissingSamples) {
    EXPECT_EQ(qxpk_lite_cni_sensor_guard(nullptr, 10, 0, 0, 1, 5, 100, 50, 399),
              QXPK_LITE_FLAG_SURPRISE);
    const int32_t v[4] = {9, 9, 9, 9};
    EXPECT_EQ(qxpk_lite_cni_sensor_guard(v, 0, 0, 0, 1, 5, 100, 50, 399), QXPK_LITE_FLAG_SURPRISE);
    EXPECT_EQ(qxpk_lite_cni_sensor_guard(v, 4, 0, 0, 1, 5, 100, 50, 399),
              QXPK_LITE_FLAG_SURPRISE | QXPK_LITE_FLAG_DRIFT | QXPK_LITE_FLAG_FLAT);
}

int32_t periodic(const std::vector<int32_t> &v) {
    return qxpk_lite_cni_sensor_guard_ex(v.data(), v.size(), 0, 0, 0, 0, 0, 0, 0,
                                         QXPK_LITE_OPT_PERIODIC, 0);
}

TEST(SensorGuardEx, PeriodTest) {
    struct Case {
        const char *what;
        std::vector<int32_t> v;
        int32_t expected;
    };
    const Case cases[] = {
        {"period 2, 8 samples", {1, 2, 1, 2, 1, 2, 1, 2}, QXPK_LITE_FLAG_PERIODIC},
        {"period 2, 7 samples", {1, 2, 1, 2, 1, 2, 1}, 0},
        {"constant", {4, 4, 4, 4, 4, 4, 4, 4}, 0},
        {"period 3, 12 samples", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, QXPK_LITE_FLAG_PERIODIC},
        {"period 3, 11 samples (4 x 3 > 11)", {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2}, 0},
        {"period 8, 32 samples", {}, QXPK_LITE_FLAG_PERIODIC},
        {"period 9 is not tried", {}, 0},
        {"one sample off", {1, 2, 1, 2, 1, 2, 1, 3}, 0},
        {"extremes", {INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN, INT32_MAX,
                      INT32_MIN, INT32_MAX}, QXPK_LITE_FLAG_PERIODIC},
    };
    for (const Case &c : cases) {
        std::vector<int32_t> v = c.v;
        if (v.empty()) {
            const int period = c.expected != 0 ? 8 : 9;
            for (int i = 0; i < 40; ++i) v.push_back(i % period);
            if (period == 8) v.resize(32);
        }
        EXPECT_EQ(periodic(v), c.expected) << c.what;
    }
    // Without the option the test does not run.
    const std::vector<int32_t> alt = {1, 2, 1, 2, 1, 2, 1, 2};
    EXPECT_EQ(qxpk_lite_cni_sensor_guard_ex(alt.data(), alt.size(), 0, 0, 0, 0, 0, 0, 0, 0, 0), 0);
}

TEST(SensorGuardEx, QuietBandClearsDriftAndFlat) {
    // Baseline 0 and limit 50 make the CUSUM drift at once; min changes 100 makes it flat.
    auto run = [](const std::vector<int32_t> &v, int32_t slack, int32_t options) {
        return qxpk_lite_cni_sensor_guard_ex(v.data(), v.size(), 0, slack, 50, 100, 0, 0, 0,
                                             options, 100);
    };
    const int32_t both = QXPK_LITE_FLAG_DRIFT | QXPK_LITE_FLAG_FLAT;
    const std::vector<int32_t> inside = {90, 100, 110, 100, 95, 105};
    std::vector<int32_t> above = inside;
    above[3] = 111;
    std::vector<int32_t> below = inside;
    below[3] = 89;
    EXPECT_EQ(run(inside, 10, 0), both);
    EXPECT_EQ(run(inside, 10, QXPK_LITE_OPT_QUIET_BAND), 0);
    EXPECT_EQ(run(inside, -10, QXPK_LITE_OPT_QUIET_BAND), 0);  // the band is |slack|
    EXPECT_EQ(run(above, 10, QXPK_LITE_OPT_QUIET_BAND), both);
    EXPECT_EQ(run(below, 10, QXPK_LITE_OPT_QUIET_BAND), both);
    // The surprise flag is not the band's business.
    EXPECT_EQ(qxpk_lite_cni_sensor_guard_ex(inside.data(), inside.size(), 0, 10, 50, 100, 100, 50,
                                            399, QXPK_LITE_OPT_QUIET_BAND, 100),
              QXPK_LITE_FLAG_SURPRISE);
    // |INT32_MIN| as the band, in 64 bits: every sample fits around centre 0.
    const std::vector<int32_t> extremes = {INT32_MIN + 1, INT32_MAX, 0, 0};
    EXPECT_EQ(qxpk_lite_cni_sensor_guard_ex(extremes.data(), extremes.size(), 0, INT32_MIN, 1,
                                            100, 0, 0, 0, QXPK_LITE_OPT_QUIET_BAND, 0),
              0);
}

TEST(PairGuard, RefusesBadArgumentsWithNoFinding) {
    std::vector<int32_t> a(513, 7);
    std::vector<int32_t> b(513, 0);
    // These inputs are flat and drift wildly: any run of the checks would flag them.
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 513, 0, 0, 1, 8, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 0, 0, 0, 1, 8, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(nullptr, b.data(), 16, 0, 0, 1, 8, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), nullptr, 16, 0, 0, 1, 8, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 512, 0, 0, 1, 8, 0),
              QXPK_LITE_FLAG_DRIFT | QXPK_LITE_FLAG_FLAT);
}

TEST(PairGuard, DifferenceIsClampedSymmetrically) {
    // One reading, slack 0: the CUSUM equals |clamped difference|, at most 2147483647.
    const int32_t lo_a[1] = {INT32_MIN};
    const int32_t lo_b[1] = {INT32_MAX};
    EXPECT_EQ(qxpk_lite_cni_pair_guard(lo_a, lo_b, 1, 0, 0, 2147483647, 0, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(lo_a, lo_b, 1, 0, 0, 2147483646, 0, 0),
              QXPK_LITE_FLAG_DRIFT);
    const int32_t hi_a[1] = {INT32_MAX};
    const int32_t hi_b[1] = {INT32_MIN};
    EXPECT_EQ(qxpk_lite_cni_pair_guard(hi_a, hi_b, 1, INT32_MIN, 0, 2147483647, 0, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(hi_a, hi_b, 1, INT32_MIN, 0, 2147483646, 0, 0),
              QXPK_LITE_FLAG_DRIFT);
}

TEST(PairGuard, OffsetAndSlackShapeTheDrift) {
    // The meter reads 15 high; with offset 15 the difference is 0, without it 15 per reading.
    std::vector<int32_t> a(32);
    std::vector<int32_t> b(32);
    for (int i = 0; i < 32; ++i) {
        b[static_cast<std::size_t>(i)] = 1000 + 7 * i;
        a[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)] + 15;
    }
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 32, 15, 0, 1, 8, 0), 0);
    // 15 - slack 12 = 3 per reading: 32 readings reach 96.
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 32, 0, 12, 95, 8, 0),
              QXPK_LITE_FLAG_DRIFT);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(a.data(), b.data(), 32, 0, 12, 96, 8, 0), 0);
}

TEST(PairGuard, FlatOrPeriodicFromEitherSensor) {
    std::vector<int32_t> moving(16);
    std::vector<int32_t> stuck(16, 42);
    std::vector<int32_t> looped(16);
    for (int i = 0; i < 16; ++i) {
        moving[static_cast<std::size_t>(i)] = 40 + i;
        looped[static_cast<std::size_t>(i)] = 40 + i % 2;
    }
    const int64_t off = 1000000;  // no drift finding in these cases
    EXPECT_EQ(qxpk_lite_cni_pair_guard(moving.data(), stuck.data(), 16, 0, 0, off, 8, 0),
              QXPK_LITE_FLAG_FLAT);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(stuck.data(), moving.data(), 16, 0, 0, off, 8, 0),
              QXPK_LITE_FLAG_FLAT);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(moving.data(), moving.data(), 16, 0, 0, off, 8, 0), 0);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(moving.data(), looped.data(), 16, 0, 0, off, 8,
                                       QXPK_LITE_OPT_PERIODIC),
              QXPK_LITE_FLAG_PERIODIC);
    EXPECT_EQ(qxpk_lite_cni_pair_guard(moving.data(), looped.data(), 16, 0, 0, off, 8, 0), 0);
    // The quiet band is not an option of the pair guard: it would clear the flat finding.
    EXPECT_EQ(qxpk_lite_cni_pair_guard(moving.data(), stuck.data(), 16, 0, 0, off, 8,
                                       QXPK_LITE_OPT_QUIET_BAND),
              QXPK_LITE_FLAG_FLAT);
}

}  // namespace
