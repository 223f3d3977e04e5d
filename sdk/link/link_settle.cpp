// link_settle.cpp: the one rule that turns a front end's options into a sender's configuration.
// Each option is checked here, once, where it takes effect: the channel only for the compact
// format, whose repair is planned for it; the batch against the group the plan gives (compact)
// or against the 255 pieces of a batch (pieces). A refusal is a code and a range, never a
// sentence: the front ends put it in their own words.
#include <cstring>

#include "qx_link.h"

namespace {

constexpr uint32_t kPpm = 1000000;
constexpr uint32_t kMaxLoss = 900000;
constexpr uint32_t kMaxDelivery = 999999;
constexpr uint32_t kMinBurst = 1000;
constexpr uint32_t kMaxBurst = 1000000;
constexpr uint32_t kMaxRepair = QX_LINK_MAX_GROUP - 1;
constexpr uint32_t kMaxPiecesSeq = 65535;

int32_t refuse(qx_link_settled &out, qx_link_limit why, uint32_t least, uint32_t most) {
    std::memset(&out, 0, sizeof out);
    out.refused = why;
    out.least = least;
    out.most = most;
    return QX_LINK_EINVAL;
}

uint32_t div_up(uint64_t a, uint64_t b) { return static_cast<uint32_t>((a + b - 1) / b); }

// Largest batch whose stream, behind its 2-byte length, fits `room` bytes of a group.
uint32_t batch_fitting(uint64_t room) {
    const uint64_t overhead = QX_LINK_BATCH_PREFIX + QX_LINK_STREAM_SLACK;
    if (room <= overhead) return 0;
    const uint64_t b = room - overhead;
    return b < QX_LINK_MAX_BATCH ? static_cast<uint32_t>(b) : QX_LINK_MAX_BATCH;
}

// The shortest burst (thousandths of a frame) that can lose loss_ppm of the frames: the bad
// state's share p needs a mean burst of at least p / (1 - p) frames. Bursts of 1 frame (1000)
// or less are independent losses and always can.
uint32_t least_burst(uint32_t loss_ppm) {
    const uint64_t b = (uint64_t{loss_ppm} * 1000u + (kPpm - loss_ppm) - 1u) / (kPpm - loss_ppm);
    return b < kMinBurst ? kMinBurst : static_cast<uint32_t>(b);
}

// The latency bounds a session frame can name, in seconds, by code (0: none).
constexpr uint16_t kLatency[32] = {0,  1,   2,   3,   4,   5,   6,   8,   10,  12,   15,   20,   25,   30,   40,   50,
                                   60, 80, 100, 120, 150, 200, 250, 300, 400, 500, 600, 900, 1200, 1800, 2700, 3600};

// A chance of the channel's chain (a fraction of QX_LINK_CHAIN_ONE) in parts per 10^9.
uint64_t ppb_of(uint64_t chance) { return (chance >> 32) * 1000000000u / (QX_LINK_CHAIN_ONE >> 32); }

// Copies of a one-group session's identity: the fewest, up to 4, whose loss (all of them, taken
// as neighbours on the channel, the worst case for bursts) is within half the failure budget.
uint32_t identity_copies(const qx_link_channel &ch) {
    qx_link_chain chain{};
    if (qx_link_chain_of(&ch, &chain) != 0) return 4;
    const uint64_t budget_ppb = uint64_t{kPpm - ch.delivery_ppm} * 500u;
    const uint64_t p_ppb = uint64_t{ch.loss_ppm} * 1000u;
    // The chance that a frame after a lost one is lost too, in ppb.
    const uint64_t stay_ppb = chain.independent != 0 ? p_ppb : 1000000000u - ppb_of(chain.bad_to_good);
    uint64_t all_lost = p_ppb;
    uint32_t c = 1;
    while (c < 4 && all_lost > budget_ppb) {
        all_lost = all_lost * stay_ppb / 1000000000u;
        ++c;
    }
    return c;
}

// The channel as each group of an interleaved pair sees it: the chain taken every other frame.
// Its loss is the same; a lost frame is followed, two frames on, by a lost one with chance
// bb^2 + bg gb (bb: lost after lost, bg and gb the chances of leaving and entering the bad
// state), so its mean burst is 1 / (1 - that).
qx_link_channel every_other(const qx_link_channel &ch) {
    qx_link_chain c{};
    qx_link_channel out = ch;
    if (qx_link_chain_of(&ch, &c) != 0 || c.independent != 0) return out;
    constexpr uint64_t kOne = 1000000000u;  // chances in parts per 10^9
    const uint64_t bg = ppb_of(c.bad_to_good);
    const uint64_t gb = ppb_of(c.good_to_bad);
    const uint64_t bb = kOne - bg;
    const uint64_t stay = (bb * bb + bg * gb) / kOne;
    const uint64_t burst = stay < kOne ? uint64_t{1000} * kOne / (kOne - stay) : kMaxBurst;
    const uint64_t least = least_burst(ch.loss_ppm);  // rounding never takes it below a valid burst
    const uint64_t b = burst < least ? least : (burst < kMaxBurst ? burst : kMaxBurst);
    out.burst_milli = static_cast<uint32_t>(b);
    return out;
}

int32_t settle_pieces(const qx_link_options &o, qx_link_settled &out) {
    const uint32_t batch = o.batch != 0 ? o.batch : QX_LINK_DEFAULT_PIECES_BATCH;
    const uint32_t repair = o.repair >= 0 ? static_cast<uint32_t>(o.repair) : QX_LINK_DEFAULT_PIECES_REPAIR;
    const uint32_t need = div_up(uint64_t{batch} + QX_LINK_STREAM_SLACK, out.payload) + repair;
    if (need > QX_LINK_MAX_GROUP) return refuse(out, QX_LINK_LIMIT_PIECES, need, QX_LINK_MAX_GROUP);
    out.batch = batch;
    out.tx.repair = repair;
    return 0;
}

int32_t settle_compact(const qx_link_options &o, qx_link_settled &out) {
    const qx_link_channel &given = o.channel;
    if (given.loss_ppm > kMaxLoss) return refuse(out, QX_LINK_LIMIT_LOSS, 0, kMaxLoss);
    if (given.burst_milli < kMinBurst || given.burst_milli > kMaxBurst)
        return refuse(out, QX_LINK_LIMIT_BURST, kMinBurst, kMaxBurst);
    if (given.burst_milli > kMinBurst && given.burst_milli < least_burst(given.loss_ppm))
        return refuse(out, QX_LINK_LIMIT_BURST, least_burst(given.loss_ppm), kMaxBurst);
    if (given.delivery_ppm > kMaxDelivery) return refuse(out, QX_LINK_LIMIT_DELIVERY, 0, kMaxDelivery);
    if (o.interleave > 2) return refuse(out, QX_LINK_LIMIT_INTERLEAVE, 0, 2);
    // The plan is for the channel as it is: the first group of an interleaved pair may run on
    // alone; the second group's repair follows the channel it sees (the caller's table).
    const qx_link_channel &ch = given;

    const bool fixed = o.repair >= 0;
    qx_link_plan plan{};
    if (qx_link_plan_for(&ch, QX_LINK_MAX_GROUP, o.repair, &plan) != 0 || plan.group_frames == 0)
        return refuse(out, QX_LINK_LIMIT_REPAIR, 0, kMaxRepair);
    uint32_t flags = fixed ? 0u : QX_LINK_SETTLED_PLANNED;
    // A repair count given that cannot meet the goal makes the planner keep groups small to
    // fail least, and a batch given may not fit the group it chose: a group must still hold a
    // whole batch, so it grows to fit one. A planned repair never grows its group.
    const uint64_t goal_ppb = uint64_t{kPpm - ch.delivery_ppm} * 1000u;
    const uint64_t overhead = QX_LINK_BATCH_PREFIX + QX_LINK_STREAM_SLACK;
    const bool batch_too_big = o.batch != 0 && o.batch + overhead > uint64_t{plan.group_frames} * out.payload;
    if (fixed && (plan.fail_ppb > goal_ppb || batch_too_big)) {
        const uint64_t want = (o.batch != 0 ? o.batch : QX_LINK_DEFAULT_BATCH) + overhead;
        uint32_t frames = div_up(want, out.payload);
        if (frames > QX_LINK_MAX_GROUP - plan.repair) frames = QX_LINK_MAX_GROUP - plan.repair;
        if (frames > plan.group_frames) {
            plan.group_frames = frames;
            uint32_t fail = plan.fail_ppb;
            if (qx_link_fail_ppb(&ch, plan.group_frames + plan.repair, plan.repair, &fail) == 0)
                plan.fail_ppb = fail;
            flags |= QX_LINK_SETTLED_GROUP_GROWN;
        }
    }
    if (plan.fail_ppb > goal_ppb) flags |= QX_LINK_SETTLED_GOAL_MISSED;
    const uint32_t limit = batch_fitting(uint64_t{plan.group_frames} * out.payload);
    if (o.batch > limit || limit == 0) {  // the group the batch must fit goes with the refusal
        const uint32_t payload = out.payload;
        refuse(out, QX_LINK_LIMIT_BATCH, 1, limit);
        out.payload = payload;
        out.plan = plan;
        return QX_LINK_EINVAL;
    }
    if (o.batch != 0) {
        out.batch = o.batch;
    } else {
        out.batch = limit < QX_LINK_DEFAULT_BATCH ? limit : QX_LINK_DEFAULT_BATCH;
        if (out.batch < QX_LINK_DEFAULT_BATCH) flags |= QX_LINK_SETTLED_BATCH_LOWERED;
    }
    out.plan = plan;
    out.flags = flags;
    out.tx.group_frames = plan.group_frames;
    out.tx.repair = plan.repair;
    out.tx.session_copies = identity_copies(given);
    // Interleaving helps only against bursts, and only a planned repair follows the channel.
    const bool interleaved = o.interleave == 2 && !fixed && given.burst_milli > kMinBurst && given.loss_ppm > 0;
    if (interleaved) out.flags |= QX_LINK_SETTLED_INTERLEAVED;
    out.channel = interleaved ? every_other(given) : given;
    return 0;
}

uint32_t log2_of(uint32_t v) {
    uint32_t n = 0;
    while (v > 1) {
        v >>= 1;
        ++n;
    }
    return n;
}

// Version 2's choices: the profile, recent text and latency bound that session frames name.
// Version 1 and the pieces format name none: the 8k profile, the sample alone, no bound.
int32_t settle_version(const qx_link_options &o, bool compact, qx_link_settled &out) {
    const uint32_t version = o.version != 0 ? o.version : QX_LINK_FORMAT_VERSION;
    const bool named = compact && version == QX_LINK_FORMAT_VERSION;
    if (compact ? (version != QX_LINK_FORMAT_VERSION && version != QX_LINK_FORMAT_VERSION_1) : o.version != 0)
        return refuse(out, QX_LINK_LIMIT_VERSION, compact ? QX_LINK_FORMAT_VERSION_1 : 0,
                      compact ? QX_LINK_FORMAT_VERSION : 0);
    if (o.profile > (named ? QX_LINK_PROFILE_FULL : QX_LINK_PROFILE_8K))
        return refuse(out, QX_LINK_LIMIT_PROFILE, 0, named ? QX_LINK_PROFILE_FULL : QX_LINK_PROFILE_8K);
    if (o.recent != 0 && (!named || o.recent < QX_LINK_RECENT_MIN || o.recent > QX_LINK_RECENT_MAX ||
                          (o.recent & (o.recent - 1)) != 0))
        return refuse(out, QX_LINK_LIMIT_RECENT, named ? QX_LINK_RECENT_MIN : 0, named ? QX_LINK_RECENT_MAX : 0);
    if (o.latency > (compact ? QX_LINK_LATENCY_MAX : 0))
        return refuse(out, QX_LINK_LIMIT_LATENCY, 0, compact ? QX_LINK_LATENCY_MAX : 0);
    if (!compact && o.interleave > 1) return refuse(out, QX_LINK_LIMIT_INTERLEAVE, 0, 1);
    if (compact) {
        out.tx.version = static_cast<uint8_t>(version);
        out.tx.profile = static_cast<uint8_t>(o.profile);
        out.tx.recent_log2 = static_cast<uint8_t>(o.recent != 0 ? log2_of(o.recent) : 0);
        out.tx.latency = static_cast<uint8_t>(named ? qx_link_latency_code(o.latency) : 0);
    }
    return 0;
}

}  // namespace

extern "C" int32_t qx_link_settle(const qx_link_options *opt, qx_link_settled *out) {
    if (opt == nullptr || out == nullptr) return QX_LINK_EINVAL;
    const qx_link_options o = *opt;
    std::memset(out, 0, sizeof *out);
    const bool compact = o.wire == QX_LINK_WIRE_COMPACT;
    if (!compact && o.wire != QX_LINK_WIRE_PIECES) return refuse(*out, QX_LINK_LIMIT_WIRE, 0, 1);
    if (o.tag_len != 4 && o.tag_len != 8) return refuse(*out, QX_LINK_LIMIT_TAG_LEN, 4, 8);
    if (!compact && o.first_seq > kMaxPiecesSeq) return refuse(*out, QX_LINK_LIMIT_FIRST_SEQ, 0, kMaxPiecesSeq);
    // The shortest frame: a compact session frame (header, body and tag); a piece's header, its
    // tag and one payload byte.
    const uint32_t head = compact ? (o.stream_id != 0 ? QX_LINK_HEADER_SID : QX_LINK_HEADER) : QX_LINK_PIECE_HEADER;
    const uint32_t least = compact ? head + QX_LINK_SESSION_BODY + o.tag_len : head + o.tag_len + 1;
    if (o.frame < least || o.frame > QX_LINK_MAX_FRAME)
        return refuse(*out, QX_LINK_LIMIT_FRAME, least, QX_LINK_MAX_FRAME);
    if (o.batch > QX_LINK_MAX_BATCH) return refuse(*out, QX_LINK_LIMIT_BATCH, 1, QX_LINK_MAX_BATCH);
    if (o.repair > static_cast<int32_t>(kMaxRepair) || o.repair < -1)
        return refuse(*out, QX_LINK_LIMIT_REPAIR, 0, kMaxRepair);
    if (settle_version(o, compact, *out) != 0) return QX_LINK_EINVAL;
    out->payload = qx_link_payload(o.wire, o.frame, o.tag_len, o.stream_id != 0 ? 1u : 0u);
    const int32_t st = compact ? settle_compact(o, *out) : settle_pieces(o, *out);
    if (st != 0) return st;
    out->tx.wire = o.wire;
    out->tx.frame = o.frame;
    out->tx.tag_len = o.tag_len;
    out->tx.stream_id = o.stream_id;
    out->tx.first_seq = o.first_seq;
    return 0;
}

extern "C" uint32_t qx_link_latency_code(uint32_t seconds) {
    if (seconds == 0 || seconds > QX_LINK_LATENCY_MAX) return 0;
    uint32_t c = 1;
    while (kLatency[c] < seconds) ++c;
    return c;
}

extern "C" uint32_t qx_link_latency_named(uint32_t seconds) { return kLatency[qx_link_latency_code(seconds)]; }

extern "C" uint32_t qx_link_latency_of_code(uint32_t code) { return code < 32 ? kLatency[code] : 0; }
