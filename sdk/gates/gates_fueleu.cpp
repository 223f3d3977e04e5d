// gates_fueleu.cpp: the FuelEU meter gate. A ship's fuel meter is checked against a reference
// series (a second meter or a computed consumption) for drift, bias, a frozen meter and a
// replayed recording; data-gap records are chained with unkeyed BLAKE2b-256 so that a later
// edit of any record changes the final chain value; report text crosses the link through the
// 8k engine profile. Meter readings are non-negative 32-bit integers; every sum and product
// is formed in 64 bits.
#include "cvn_gates.h"
#include "gates_context.h"
#include "gates_crypto.h"
#include "qxpk_lite.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace {

constexpr int32_t kBadArgument = CVN_EINVAL;
constexpr int32_t kEngineFailed = CVN_EFAILED;

// ---- Report text over the 8k profile ----

bool ready(const cvn_fueleu_ctx *ctx) {
    return ctx != nullptr && ctx->magic == CVN_FUELEU_MAGIC;
}

// The output may not land on the input, the sample or the context: all are read while it is
// written. Nor may the input lie in the context, whose work object the engine writes while it
// reads the input.
bool buffers_apart(const cvn_fueleu_ctx &ctx, const uint8_t *input, uint64_t input_len,
                   const uint8_t *dest, uint64_t cap) {
    using cvn::context::Range;
    const Range out{dest, cap}, in{input, input_len}, whole_ctx = cvn::context::whole(&ctx);
    return !cvn::context::any_overlap({out, in}) &&
           !cvn::context::any_overlap({out, Range{ctx.sample, ctx.sample_len}, whole_ctx}) &&
           !cvn::context::any_overlap({in, whole_ctx});
}

// The engine's own statuses do not cross the gate: every failure is -3.
constexpr int32_t gate_result(int32_t r) { return r > 0 ? r : kEngineFailed; }

// ---- Pair check ----

// Settings of the pair guard for fuel meters: the meter may read up to 15 above the reference
// with 12 of slack per reading before the CUSUM grows; 800 is the decision interval. The
// guard's difference array holds at most 512 readings.
constexpr uint64_t kPairMin = 16;
constexpr uint64_t kPairMax = 512;
constexpr int32_t kPairOffset = 15;
constexpr int32_t kPairSlack = 12;
constexpr int64_t kPairLimit = 800;
constexpr uint64_t kPairMinChanges = 8;

// ---- Extended check ----

constexpr uint64_t kExMin = 16;
constexpr uint64_t kExMax = 4096;
constexpr int64_t kTolDefault = 50;  // per mille: 5.0 %
constexpr int64_t kTolMin = 10;
constexpr int64_t kTolMax = 500;
constexpr int64_t kDevClamp = 100000;  // |relative shortfall| in per mille
constexpr std::size_t kLagFirst = 3;
constexpr std::size_t kLagLast = 16;

constexpr int64_t clamp(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }
constexpr int64_t at_least_one(int64_t v) { return v > 1 ? v : 1; }

// Relative shortfall of the meter against the reference in per mille, truncated toward
// zero, clamped to +-100 times the reading.
constexpr int64_t deviation(int64_t meter, int64_t ref) {
    return clamp((ref - meter) * 1000 / at_least_one(ref), -kDevClamp, kDevClamp);
}
static_assert(deviation(0, 0) == 0);
static_assert(deviation(82, 100) == 180);
static_assert(deviation(INT32_MAX, 0) == -kDevClamp);
static_assert(deviation(0, INT32_MAX) == 1000);

// Readings equal to the one `lag` steps earlier.
std::size_t lag_matches(std::span<const int32_t> v, std::size_t lag) {
    std::size_t m = 0;
    for (std::size_t j = lag; j < v.size(); ++j) m += v[j - lag] == v[j] ? 1u : 0u;
    return m;
}

// Distinct values among the first `lag` readings, counting no further than 3.
std::size_t distinct_up_to_3(std::span<const int32_t> v) {
    std::array<int32_t, 2> seen{};
    std::size_t count = 0;
    for (int32_t x : v) {
        bool known = false;
        for (std::size_t i = 0; i < count; ++i) known = known || seen[i] == x;
        if (known) continue;
        if (count == 2) return 3;
        seen[count++] = x;
    }
    return count;
}

int32_t meter_guard_ex(std::span<const int32_t> a, std::span<const int32_t> b, int64_t tol) {
    const std::size_t n = a.size();
    int32_t flags = 0;
    int64_t hi = 0;
    int64_t lo = 0;
    int64_t sum_a = 0;
    int64_t sum_b = 0;
    int64_t min_b = b[0];
    int64_t max_b = b[0];
    std::size_t changes = 0;
    // Two-sided CUSUM on the per-mille shortfall: reference value tol, decision interval
    // 6 tol, each step limited to +-2 tol so that one wild reading cannot decide alone.
    for (std::size_t k = 0; k < n; ++k) {
        const int64_t d = clamp(deviation(a[k], b[k]), -2 * tol, 2 * tol);
        if (k > 0 && a[k] != a[k - 1]) ++changes;
        hi = hi + d - tol > 0 ? hi + d - tol : 0;
        if (hi > 6 * tol) flags |= CVN_FUELEU_LOW;
        lo = lo - d - tol > 0 ? lo - d - tol : 0;
        if (lo > 6 * tol) flags |= CVN_FUELEU_HIGH;
        sum_a += a[k];
        sum_b += b[k];
        min_b = b[k] < min_b ? b[k] : min_b;
        max_b = b[k] > max_b ? b[k] : max_b;
    }
    // Whole-series bias. Sums stay below 4096 * 2^31 = 2^43, so the products fit easily.
    const int64_t bias = (sum_b - sum_a) * 1000;
    if (bias > tol * sum_b) flags |= CVN_FUELEU_LOW;
    if (-bias > tol * sum_b) flags |= CVN_FUELEU_HIGH;

    const bool still = changes * 16 < n;
    if (still && (max_b - min_b) * 1000 > tol * at_least_one(max_b))
        return flags | CVN_FUELEU_FROZEN;

    // A loop: 90 % of the meter's readings equal the one `lag` earlier while the reference's
    // do not, and the repeated stretch holds at least three values (not a plain alternation).
    for (std::size_t lag = kLagFirst;; ++lag) {
        const std::size_t span = n - lag;
        const std::size_t ma = lag_matches(a, lag);
        const std::size_t mb = lag_matches(b, lag);
        if (10 * ma >= 9 * span && 10 * mb < 9 * span && distinct_up_to_3(a.first(lag)) == 3)
            return flags | CVN_FUELEU_LOOP;
        if (lag == kLagLast || 3 * (lag + 1) > n) break;
    }
    return flags;
}

}  // namespace

extern "C" uint64_t cvn_fueleu_ctx_size(void) { return sizeof(cvn_fueleu_ctx); }

extern "C" int32_t cvn_fueleu_ctx_init(cvn_fueleu_ctx *ctx, const uint8_t *sample,
                                       uint64_t sample_len) {
    // The sample pointer is required even for an empty sample.
    if (!cvn::context::can_prime(ctx, sample, sample_len)) return kBadArgument;
    cvn::context::prime(*ctx, CVN_FUELEU_MAGIC, sample, sample_len);
    return 0;
}

extern "C" void cvn_fueleu_ctx_clear(cvn_fueleu_ctx *ctx) {
    if (ctx != nullptr) cvn::crypto::wipe(ctx, sizeof *ctx);
}

extern "C" int32_t cvn_fueleu_ctx_compress(cvn_fueleu_ctx *ctx, const uint8_t *text,
                                           uint64_t text_len, uint8_t *dest, uint64_t dest_cap) {
    if (!ready(ctx) || text == nullptr || dest == nullptr || text_len == 0 ||
        !buffers_apart(*ctx, text, text_len, dest, dest_cap))
        return kBadArgument;
    return gate_result(qxpk_lite_compress_8k(&ctx->primed, &ctx->work, ctx->sample,
                                             ctx->sample_len, 0, text, text_len, dest, dest_cap));
}

extern "C" int32_t cvn_fueleu_ctx_decompress(cvn_fueleu_ctx *ctx, const uint8_t *stream,
                                             uint64_t stream_len, uint8_t *dest,
                                             uint64_t dest_cap) {
    if (!ready(ctx) || stream == nullptr || dest == nullptr || stream_len == 0 ||
        !buffers_apart(*ctx, stream, stream_len, dest, dest_cap))
        return kBadArgument;
    return gate_result(qxpk_lite_decompress_8k(&ctx->primed, &ctx->work, ctx->sample,
                                               ctx->sample_len, stream, stream_len, dest,
                                               dest_cap));
}

// The functions that take the sample on every call: each re-primes a static context of its own
// (so a compress and a decompress may overlap), which exists only when the function is linked.
extern "C" int32_t cvn_fueleu_compress_8k(const uint8_t *sample, uint64_t sample_len,
                                          const uint8_t *text, uint64_t text_len, uint8_t *dest,
                                          uint64_t dest_cap) {
    static cvn_fueleu_ctx ctx;
    if (cvn_fueleu_ctx_init(&ctx, sample, sample_len) != 0) return kBadArgument;
    return cvn_fueleu_ctx_compress(&ctx, text, text_len, dest, dest_cap);
}

extern "C" int32_t cvn_fueleu_decompress_8k(const uint8_t *sample, uint64_t sample_len,
                                            const uint8_t *stream, uint64_t stream_len,
                                            uint8_t *dest, uint64_t dest_cap) {
    static cvn_fueleu_ctx ctx;
    if (cvn_fueleu_ctx_init(&ctx, sample, sample_len) != 0) return kBadArgument;
    return cvn_fueleu_ctx_decompress(&ctx, stream, stream_len, dest, dest_cap);
}

extern "C" int32_t cvn_fueleu_meter_guard(const int32_t *meter, const int32_t *reference,
                                          uint64_t n) {
    // Above 512 readings the pair guard cannot run; a check that did not run must not read
    // as a clean meter.
    if (meter == nullptr || reference == nullptr || n < kPairMin || n > kPairMax)
        return kBadArgument;
    return qxpk_lite_cni_pair_guard(meter, reference, n, kPairOffset, kPairSlack, kPairLimit,
                                    kPairMinChanges, 0);
}

extern "C" int32_t cvn_fueleu_meter_guard_ex(const int32_t *meter, const int32_t *reference,
                                             uint64_t n, int32_t tolerance) {
    if (meter == nullptr || reference == nullptr || n < kExMin || n > kExMax) return kBadArgument;
    const int64_t tol = tolerance == 0 ? kTolDefault : tolerance;
    if (tol < kTolMin || tol > kTolMax) return kBadArgument;
    const std::span<const int32_t> a(meter, static_cast<std::size_t>(n));
    const std::span<const int32_t> b(reference, static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] < 0 || b[i] < 0) return kBadArgument;
    return meter_guard_ex(a, b, tol);
}

extern "C" int32_t cvn_fueleu_chain_gap_record(uint8_t chain[32], const char *text) {
    if (chain == nullptr || text == nullptr) return kBadArgument;
    const std::span<uint8_t, cvn::crypto::kDigest> value(chain, cvn::crypto::kDigest);
    cvn::crypto::blake2b_ctx ctx;
    cvn::crypto::blake2b_init(ctx);
    cvn::crypto::blake2b_update(ctx, value);
    cvn::crypto::blake2b_update(ctx, {reinterpret_cast<const uint8_t *>(text), strlen(text)});
    cvn::crypto::blake2b_final(ctx, value);
    return 0;
}
