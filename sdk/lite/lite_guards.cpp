// lite_guards.cpp: plausibility checks for series of readings (surprise, CUSUM drift, flat
// line, short period, replayed windows). Pure integer code over caller arrays; only the
// repeat check keeps state, in the caller's qxpk_lite_repeat_state. Samples are 32-bit but
// every sum and difference is formed in 64 bits, so no input can overflow a step.
#include "qxpk_lite.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

namespace {

static_assert(sizeof(qxpk_lite_repeat_state) == 1156);  // callers lay this record out too

constexpr uint64_t kMaxPair = 512;     // the pair guard's difference array
constexpr uint64_t kMaxBatch = 512;    // samples of one repeat-check call
constexpr uint32_t kMaxTail = 31;      // window - 1 for the largest window
constexpr uint32_t kMinWindow = 4;
constexpr uint32_t kMaxWindow = kMaxTail + 1;
constexpr std::size_t kRing = 256;
constexpr std::size_t kMaxWindows = kMaxBatch + kMaxTail - kMinWindow + 1;
static_assert(kMaxWindows == 540);
static_assert(sizeof(qxpk_lite_repeat_state::tail) / sizeof(int32_t) == kMaxTail);
static_assert(sizeof(qxpk_lite_repeat_state::ring) / sizeof(uint32_t) == kRing);

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// max(0, sum + step), saturating at INT64_MAX. A step is at most three 32-bit magnitudes,
// so only a series of more than a billion samples could reach the bound.
constexpr int64_t cusum_step(int64_t sum, int64_t step) {
    if (step > 0 && sum > kInt64Max - step) return kInt64Max;
    const int64_t next = sum + step;
    return next > 0 ? next : 0;
}
static_assert(cusum_step(0, -5) == 0 && cusum_step(7, 3) == 10);
static_assert(cusum_step(kInt64Max - 1, 2) == kInt64Max);

// Two-sided CUSUM around baseline with reference value slack (flag 2 when either side rises
// above a positive limit) and the count of value changes (flag 4 when count > 3 and it
// stays below min_changes).
int32_t cusum_and_changes(std::span<const int32_t> v, int64_t baseline, int64_t slack,
                          int64_t limit, uint64_t min_changes) {
    int32_t flags = 0;
    int64_t hi = 0;
    int64_t lo = 0;
    uint64_t changes = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const int64_t x = v[i];
        hi = cusum_step(hi, x - baseline - slack);
        lo = cusum_step(lo, baseline - x - slack);
        if (limit > 0 && (hi > limit || lo > limit)) flags |= QXPK_LITE_FLAG_DRIFT;
        if (i > 0 && v[i] != v[i - 1]) ++changes;
    }
    if (v.size() > 3 && changes < min_changes) flags |= QXPK_LITE_FLAG_FLAT;
    return flags;
}

bool within_band(std::span<const int32_t> v, int64_t centre, int64_t band) {
    for (int32_t x : v) {
        const int64_t d = x - centre;
        if (d < -band || d > band) return false;
    }
    return true;
}

// A non-constant series of at least 8 samples that repeats with period L (2..8, 4L <= n).
bool is_periodic(std::span<const int32_t> v) {
    bool constant = true;
    for (int32_t x : v) constant = constant && x == v[0];
    if (constant || v.size() < 8) return false;
    for (std::size_t period = 2; period <= 8 && 4 * period <= v.size(); ++period) {
        bool match = true;
        for (std::size_t j = period; j < v.size() && match; ++j) match = v[j] == v[j - period];
        if (match) return true;
    }
    return false;
}

int32_t sensor_guard_ex(std::span<const int32_t> v, int32_t flags, int32_t slack,
                        int32_t options, int32_t centre) {
    if ((options & QXPK_LITE_OPT_QUIET_BAND) != 0) {
        const int64_t band = slack < 0 ? -static_cast<int64_t>(slack) : slack;
        if (within_band(v, centre, band)) flags &= ~(QXPK_LITE_FLAG_DRIFT | QXPK_LITE_FLAG_FLAT);
    }
    if ((options & QXPK_LITE_OPT_PERIODIC) != 0 && v.size() != 1 && is_periodic(v))
        flags |= QXPK_LITE_FLAG_PERIODIC;
    return flags;
}

constexpr int64_t kDiffMax = 2147483647;  // differences are clamped symmetrically

constexpr int32_t clamped_diff(int32_t a, int32_t b, int32_t offset) {
    const int64_t d = static_cast<int64_t>(a) - b - offset;
    if (d > kDiffMax) return static_cast<int32_t>(kDiffMax);
    if (d < -kDiffMax) return static_cast<int32_t>(-kDiffMax);
    return static_cast<int32_t>(d);
}
static_assert(clamped_diff(INT32_MIN, INT32_MAX, 0) == -2147483647);
static_assert(clamped_diff(INT32_MAX, INT32_MIN, INT32_MIN) == 2147483647);
static_assert(clamped_diff(5, 3, 1) == 1);

// ---- Repeat check ----

constexpr uint32_t kFnvBasis = 0x811C9DC5u;
constexpr uint32_t kFnvPrime = 0x01000193u;

// FNV-1a over the samples, each least significant byte first; bit 0 set so that a stored
// hash never looks like an empty slot.
constexpr uint32_t window_hash(std::span<const int32_t> w) {
    uint32_t h = kFnvBasis;
    for (int32_t x : w) {
        const uint32_t u = static_cast<uint32_t>(x);
        for (int k = 0; k < 32; k += 8) {
            h ^= (u >> k) & 0xFFu;
            h *= kFnvPrime;
        }
    }
    return h | 1u;
}
// The sample 0x626F6F66 is the bytes "foob"; FNV-1a of "foob" is 0x3F5076EF in the
// published FNV test suite.
constexpr int32_t kFoob[] = {0x626F6F66};
static_assert(window_hash(kFoob) == (0x3F5076EFu | 1u));

int32_t repeat_check(qxpk_lite_repeat_state &st, std::span<const int32_t> values,
                     uint32_t window, uint32_t percent) {
    uint32_t t = st.tail_len;
    if (t >= window) {
        const uint32_t keep = window - 1;
        memmove(st.tail, st.tail + (t - keep), keep * sizeof(int32_t));
        t = keep;
        st.tail_len = keep;
    }
    std::array<int32_t, kMaxTail + kMaxBatch> x{};
    memcpy(x.data(), st.tail, t * sizeof(int32_t));
    memcpy(x.data() + t, values.data(), values.size_bytes());
    const std::size_t total_len = t + values.size();
    const std::span<const int32_t> seq(x.data(), total_len);

    std::size_t windows = 0;
    uint64_t hits = 0;
    if (total_len >= window) {
        windows = total_len - window + 1;
        const uint32_t p = st.total;
        const std::size_t searched = p < kRing ? p : kRing;
        std::array<uint32_t, kMaxWindows> hashes{};
        for (std::size_t s = 0; s < windows; ++s) {
            hashes[s] = window_hash(seq.subspan(s, window));
            for (std::size_t r = 0; r < searched; ++r) {
                if (st.ring[r] == hashes[s]) {
                    ++hits;
                    break;
                }
            }
        }
        for (std::size_t s = 0; s < windows; ++s)
            st.ring[(p + s) % kRing] = hashes[s];
        st.total = p + static_cast<uint32_t>(windows);
    }
    const std::size_t keep = total_len < window - 1 ? total_len : window - 1;
    memmove(st.tail, seq.data() + (total_len - keep), keep * sizeof(int32_t));
    st.tail_len = static_cast<uint32_t>(keep);

    if (windows == 0) return 0;
    return hits * 100 >= uint64_t{percent} * windows ? QXPK_LITE_FLAG_REPEAT : 0;
}

}  // namespace

extern "C" uint32_t qxpk_lite_surprise_bpb_x100(int32_t plain_len, int32_t coded_len) {
    if (plain_len <= 0 || coded_len <= 0) return 0;
    const uint64_t plain = static_cast<uint64_t>(plain_len);
    const uint64_t coded = static_cast<uint64_t>(coded_len);
    return static_cast<uint32_t>((coded * 800 + plain / 2) / plain);
}

extern "C" int32_t qxpk_lite_is_anomaly(int32_t plain_len, int32_t coded_len, uint32_t limit) {
    if (coded_len <= 0 || plain_len <= 0 || limit == 0) return 0;
    return qxpk_lite_surprise_bpb_x100(plain_len, coded_len) > limit ? 1 : 0;
}

extern "C" int32_t qxpk_lite_cni_sensor_guard(const int32_t *values, uint64_t count,
                                              int32_t baseline, int32_t slack, int64_t limit,
                                              uint64_t min_changes, int32_t plain_len,
                                              int32_t coded_len, uint32_t surprise_limit) {
    int32_t flags = qxpk_lite_is_anomaly(plain_len, coded_len, surprise_limit) != 0
                        ? QXPK_LITE_FLAG_SURPRISE
                        : 0;
    if (values == nullptr || count == 0) return flags;
    const std::span<const int32_t> v(values, static_cast<std::size_t>(count));
    return flags | cusum_and_changes(v, baseline, slack, limit, min_changes);
}

extern "C" int32_t qxpk_lite_cni_sensor_guard_ex(const int32_t *values, uint64_t count,
                                                 int32_t baseline, int32_t slack, int64_t limit,
                                                 uint64_t min_changes, int32_t plain_len,
                                                 int32_t coded_len, uint32_t surprise_limit,
                                                 int32_t options, int32_t centre) {
    const int32_t flags = qxpk_lite_cni_sensor_guard(values, count, baseline, slack, limit,
                                                     min_changes, plain_len, coded_len,
                                                     surprise_limit);
    if (values == nullptr || count == 0) return flags;
    const std::span<const int32_t> v(values, static_cast<std::size_t>(count));
    return sensor_guard_ex(v, flags, slack, options, centre);
}

extern "C" int32_t qxpk_lite_cni_pair_guard(const int32_t *a, const int32_t *b, uint64_t count,
                                            int32_t offset, int32_t slack, int64_t limit,
                                            uint64_t min_changes, int32_t options) {
    if (a == nullptr || b == nullptr || count == 0 || count > kMaxPair) return 0;
    std::array<int32_t, kMaxPair> d{};
    for (std::size_t i = 0; i < count; ++i) d[i] = clamped_diff(a[i], b[i], offset);
    const std::span<const int32_t> diff(d.data(), static_cast<std::size_t>(count));
    const int32_t f = cusum_and_changes(diff, 0, slack, limit, 0);
    // With limit 0 the single-sensor checks give only the flat and periodic flags.
    const int32_t period = options & QXPK_LITE_OPT_PERIODIC;
    const int32_t g =
        qxpk_lite_cni_sensor_guard_ex(a, count, a[0], 0, 0, min_changes, 0, 0, 0, period, 0) |
        qxpk_lite_cni_sensor_guard_ex(b, count, b[0], 0, 0, min_changes, 0, 0, 0, period, 0);
    return (f & QXPK_LITE_FLAG_DRIFT) | (g & (QXPK_LITE_FLAG_FLAT | QXPK_LITE_FLAG_PERIODIC));
}

extern "C" void qxpk_lite_repeat_init(qxpk_lite_repeat_state *state) {
    if (state != nullptr) memset(state, 0, sizeof *state);
}

extern "C" int32_t qxpk_lite_repeat_check(qxpk_lite_repeat_state *state, const int32_t *values,
                                          uint64_t count, uint32_t window, uint32_t percent) {
    if (state == nullptr || values == nullptr || count == 0 || count > kMaxBatch) return 0;
    if (window < kMinWindow || window > kMaxWindow || percent == 0 || percent > 100) return 0;
    // A corrupt tail length would point past the tail array: refuse the record untouched.
    if (state->tail_len > kMaxTail) return 0;
    return repeat_check(*state, {values, static_cast<std::size_t>(count)}, window, percent);
}
