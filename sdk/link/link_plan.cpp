// link_plan.cpp: the repair planner. The channel is a two-state chain: the good state loses
// nothing, the bad state loses every frame. With mean loss p and mean burst b frames,
// P(bad -> good) = 1 / b and P(good -> bad) = p / ((1 - p) b), and the first frame's state is
// drawn from the stationary split (bad with probability p). A burst shorter than 1 / (1 - p),
// the mean run of lost frames of independent losses, counts as independent losses: at that
// burst the chain's two rows are equal (both p), so the model is continuous there, and the
// default burst of 1 frame gives independent losses.
//
// The number of frames lost among n is found by dynamic programming over (frames, losses,
// state), with probabilities as fixed-point fractions of 2^62 and every product rounded up: the
// failure chances come out at or slightly above the exact ones, so plans err on the safe side.
// Integer arithmetic only; one pass over 255 frames gives the distribution for every group size.
#include <cstdint>

#include "qx_link.h"

namespace {

constexpr uint32_t kShift = 62;
constexpr uint64_t kOne = uint64_t{1} << kShift;
constexpr uint64_t kPpm = 1000000;
constexpr uint64_t kPpb = 1000000000;
constexpr uint32_t kMaxN = QX_LINK_MAX_GROUP;

// ceil(a * b / 2^62), through the 128-bit product of 32-bit halves. a * b must be below 2^126.
uint64_t mul_up(uint64_t a, uint64_t b) {
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t lo = a0 * b0, m1 = a1 * b0, m2 = a0 * b1, hi = a1 * b1;
    const uint64_t t = (lo >> 32) + (m1 & 0xFFFFFFFFu) + (m2 & 0xFFFFFFFFu);
    const uint64_t low = (t << 32) | (lo & 0xFFFFFFFFu);
    const uint64_t high = hi + (m1 >> 32) + (m2 >> 32) + (t >> 32);
    const uint64_t q = (high << (64 - kShift)) | (low >> kShift);
    return q + ((low & (kOne - 1)) != 0 ? 1u : 0u);
}

// floor(num * 2^62 / den) for num <= den < 2^62, by long division.
uint64_t fraction(uint64_t num, uint64_t den) {
    if (num >= den) return kOne;
    uint64_t q = 0, r = num;
    for (uint32_t i = 0; i < kShift; ++i) {
        r <<= 1;
        q <<= 1;
        if (r >= den) {
            r -= den;
            q |= 1;
        }
    }
    return q;
}

// A fixed-point probability as parts per 10^9, rounded up, at most 10^9.
uint32_t to_ppb(uint64_t prob) {
    const uint64_t v = mul_up(prob, kPpb);
    return static_cast<uint32_t>(v > kPpb ? kPpb : v);
}

bool channel_ok(const qx_link_channel *ch) {
    return ch != nullptr && ch->loss_ppm <= 900000u && ch->burst_milli >= 1000u &&
           ch->burst_milli <= 1000000u && ch->delivery_ppm <= 999999u;
}

// Distribution of the number of frames lost among the first n frames, split by the state of
// the n-th frame: good[l], bad[l] for l losses.
struct LossDist {
    uint64_t good[kMaxN + 2] = {};
    uint64_t bad[kMaxN + 2] = {};
    uint32_t n = 0;
    uint64_t gg = 0, gb = 0, bg = 0, bb = 0;  // transitions

    explicit LossDist(const qx_link_channel &ch) {
        const uint64_t p = ch.loss_ppm;
        const uint64_t b = ch.burst_milli;  // thousandths of a frame
        const uint64_t p_bad = fraction(p, kPpm);
        if (b * (kPpm - p) <= kPpm * 1000u) {  // b <= 1 / (1 - p): independent losses
            gb = bb = p_bad;
        } else {
            bb = kOne - fraction(1000u, b);                 // 1 - 1 / b
            gb = fraction(p * 1000u, (kPpm - p) * b);       // p / ((1 - p) b)
        }
        gg = kOne - gb;
        bg = kOne - bb;
        good[0] = kOne - p_bad;
        bad[1] = p_bad;
        n = 1;
    }

    // One more frame. Losses l are updated from the top down, so each old entry is read before
    // it is overwritten.
    void step() {
        for (uint32_t l = n + 1; l-- > 0;) {
            const uint64_t g = good[l], x = bad[l];
            bad[l + 1] = mul_up(g, gb) + mul_up(x, bb);
            good[l] = mul_up(g, gg) + mul_up(x, bg);
        }
        bad[0] = 0;
        ++n;
    }

    uint64_t mass(uint32_t l) const { return good[l] + bad[l]; }

    // Chance that more than r frames are lost.
    uint64_t tail(uint32_t r) const {
        uint64_t t = 0;
        for (uint32_t l = r + 1; l <= n; ++l) t += mass(l);
        return t;
    }
};

struct Choice {
    uint32_t total = 0, repair = 0, fail = 0;
    bool found = false;
};

// True when (total, repair) sends more source frames per frame than the best so far; equal
// shares go to the smaller group, except without repair, where the larger group needs fewer
// session frames.
bool better(const Choice &best, uint32_t total, uint32_t repair) {
    if (!best.found) return true;
    const uint64_t mine = static_cast<uint64_t>(total - repair) * best.total;
    const uint64_t theirs = static_cast<uint64_t>(best.total - best.repair) * total;
    if (mine != theirs) return mine > theirs;
    return repair == 0 && total > best.total;
}

}  // namespace

extern "C" int32_t qx_link_fail_ppb(const qx_link_channel *ch, uint32_t n, uint32_t repair,
                                    uint32_t *out) {
    if (!channel_ok(ch) || out == nullptr || n == 0 || n > kMaxN) return QX_LINK_EINVAL;
    LossDist d(*ch);
    while (d.n < n) d.step();
    *out = repair >= n ? 0u : to_ppb(d.tail(repair));
    return 0;
}

extern "C" int32_t qx_link_plan_for(const qx_link_channel *ch, uint32_t max_frames,
                                    int32_t fixed_repair, qx_link_plan *out) {
    if (!channel_ok(ch) || out == nullptr || max_frames == 0 || max_frames > kMaxN ||
        (fixed_repair >= 0 && static_cast<uint32_t>(fixed_repair) >= max_frames))
        return QX_LINK_EINVAL;
    const bool fixed = fixed_repair >= 0;
    const uint32_t want_r = fixed ? static_cast<uint32_t>(fixed_repair) : 0u;
    if (ch->loss_ppm == 0) {
        *out = {max_frames - want_r, want_r, 0};
        return 0;
    }
    const auto target = static_cast<uint32_t>((kPpm - ch->delivery_ppm) * 1000u);

    Choice best;      // the best plan that meets the goal
    Choice fallback;  // the plan with the lowest failure chance, should none meet it
    LossDist d(*ch);
    for (uint32_t total = 1; total <= max_frames; ++total) {
        if (total > 1) d.step();
        if (fixed) {
            if (want_r >= total) continue;
            const uint32_t fail = to_ppb(d.tail(want_r));
            if (fail <= target && better(best, total, want_r)) best = {total, want_r, fail, true};
            if (!fallback.found || fail < fallback.fail) fallback = {total, want_r, fail, true};
            continue;
        }
        // The fewest repair frames that meet the goal: the tail grows as r falls.
        uint64_t tail = 0;
        bool ok = false;
        uint32_t r_ok = 0, fail_ok = 0;
        for (uint32_t r = total; r-- > 0;) {
            tail += d.mass(r + 1);
            const uint32_t fail = to_ppb(tail);
            if (r == total - 1 && (!fallback.found || fail < fallback.fail))
                fallback = {total, r, fail, true};
            if (fail > target) break;
            ok = true;
            r_ok = r;
            fail_ok = fail;
        }
        if (ok && better(best, total, r_ok)) best = {total, r_ok, fail_ok, true};
    }
    const Choice &c = best.found ? best : fallback;
    *out = {c.total - c.repair, c.repair, c.fail};
    return 0;
}

extern "C" int32_t qx_link_repair_for(const qx_link_channel *ch, uint32_t sources, uint32_t max_repair,
                                      uint32_t *out) {
    if (!channel_ok(ch) || out == nullptr || sources == 0 || sources > kMaxN ||
        max_repair > kMaxN - sources)
        return QX_LINK_EINVAL;
    if (ch->loss_ppm == 0) {
        *out = 0;
        return 0;
    }
    const auto target = static_cast<uint32_t>((kPpm - ch->delivery_ppm) * 1000u);
    // One pass of the loss distribution serves every repair count: the group grows by one
    // frame per repair frame tried.
    LossDist d(*ch);
    while (d.n < sources) d.step();
    for (uint32_t r = 0; r < max_repair; ++r) {
        if (to_ppb(d.tail(r)) <= target) {
            *out = r;
            return 0;
        }
        d.step();
    }
    *out = max_repair;
    return 0;
}

// The sender reaches the planner through this pointer only, so a sender never given a channel
// (a firmware that carries its plan) links without the planner.
extern "C" int32_t qx_link_tx_plan(qx_link_tx *tx, const qx_link_channel *ch) {
    if (tx == nullptr || !channel_ok(ch) || tx->payload == 0 || tx->cfg.wire != QX_LINK_WIRE_COMPACT)
        return QX_LINK_EINVAL;
    tx->channel = *ch;
    tx->short_repair = &qx_link_repair_for;
    return 0;
}
