// link_words.cpp: the link libraries' codes in words, once for every front end: why settled
// options were refused, and why batches were lost. Option names come with the front end's
// prefix ("--" for the tool's options, "" for the Python package's arguments).
#include <cstdio>
#include <string>

#include "link_host.h"

namespace tessel::link {

namespace {

std::string n(uint64_t v) { return std::to_string(v); }

// An option's name: the tool's "--tag-len", Python's "tag_len".
std::string opt(std::string_view prefix, std::string_view name) {
    // With an empty prefix, each hyphen becomes an underscore ("tag-len" becomes "tag_len"); with
    // "--" the name is kept. A trailing space in name survives, so opt("--", "wire ") + "compact"
    // gives "--wire compact".
    std::string s(prefix);
    for (const char c : name) s += prefix.empty() && c == '-' ? '_' : c;
    return s;
}

std::string frames_of(uint32_t milli) {
    char b[32];
    // %g drops trailing zeros: 2500 gives "2.5" and 1000 gives "1". The largest uint32, divided by
    // 1000, prints as "4.29497e+06", well inside the buffer.
    std::snprintf(b, sizeof b, "%g", milli / 1000.0);
    return b;
}

std::string batches_text(const qx_link_loss &l, bool compact) {
    std::string s;
    // A known loss is shown as one batch when first and last are equal, otherwise as a range.
    if (l.known) {
        s = l.first_seq == l.last_seq ? "batch " + n(l.first_seq)
                                      : "batches " + n(l.first_seq) + " to " + n(l.last_seq);
        // Only the compact wire adds the group; with pieces the batch numbers stand alone.
        if (compact) s += " (group " + n(l.group) + ")";
    } else if ((l.ends & QX_LINK_LOSS_FIRST) != 0) {
        s = "batches from " + n(l.first_seq) + " on of group " + n(l.group) + " (how many is unknown)";
    } else if ((l.ends & QX_LINK_LOSS_LAST) != 0) {
        s = "batches of group " + n(l.group) + " up to " + n(l.last_seq) + " (how many is unknown)";
    } else {
        s = "the batches of group " + n(l.group);
    }
    return s;
}

}  // namespace

// Turns the refused rule into one sentence. It names the option and, where the settlement gives
// them, its least and most values. An empty string means nothing was refused.
std::string settle_refusal(const qx_link_settled &s, const qx_link_options &o, std::string_view prefix) {
    const bool compact = o.wire == QX_LINK_WIRE_COMPACT;
    // The chosen wire in the option's own spelling, such as "--wire compact", for the limits that
    // depend on it.
    const std::string wire = opt(prefix, "wire ") + (compact ? "compact" : "pieces");
    switch (s.refused) {
    case QX_LINK_LIMIT_NONE: return {};
    case QX_LINK_LIMIT_WIRE: return opt(prefix, "wire") + " must be compact or pieces";
    case QX_LINK_LIMIT_TAG_LEN: return opt(prefix, "tag-len") + " must be 4 or 8";
    case QX_LINK_LIMIT_FIRST_SEQ: return opt(prefix, "first-seq") + " must be 0 to " + n(s.most) + " with " + wire;
    case QX_LINK_LIMIT_FRAME:
        return opt(prefix, "frame") + " must be " + n(s.least) + " to " + n(s.most) + " bytes with " + wire +
               " and " + opt(prefix, "tag-len ") + n(o.tag_len) +
               (compact ? " (a session frame: header, 19 bytes and the tag)"
                        : " (9 header bytes, the tag and at least one payload byte)");
    case QX_LINK_LIMIT_REPAIR:
        return opt(prefix, "repair") + " must be 0 to " + n(s.most) + " and leave room for source frames in a group";
    case QX_LINK_LIMIT_LOSS: return opt(prefix, "loss") + " must be 0 to " + percent_text(s.most);
    case QX_LINK_LIMIT_DELIVERY: return opt(prefix, "delivery") + " must be 0 to " + percent_text(s.most);
    case QX_LINK_LIMIT_BURST:
        // s.least is in milli-frames. Above 1000 (one frame), the burst is too short for the loss
        // share: least 2500 gives "2.5 frames or more". Otherwise the burst itself is outside 1 to
        // 1000.
        if (s.least > 1000)
            return opt(prefix, "loss ") + percent_text(o.channel.loss_ppm) + " with " + opt(prefix, "burst ") +
                   frames_of(o.channel.burst_milli) + ": bursts that short cannot lose that share of frames; use a longer " +
                   opt(prefix, "burst") + " (" + frames_of(s.least) + " frames or more)";
        return opt(prefix, "burst") + " must be a mean burst length from 1 to 1000 frames (1: independent losses)";
    case QX_LINK_LIMIT_BATCH:
        // most equal to QX_LINK_MAX_BATCH means the batch is outside the absolute range.
        if (s.most == QX_LINK_MAX_BATCH) return opt(prefix, "batch") + " must be 1 to " + n(s.most) + " bytes";
        // most 0 with no batch given means that no batch size fits the group at all.
        if (s.most == 0 && o.batch == 0)
            return "no batch fits a repair group of " + n(s.plan.group_frames) + " source frames of " + n(s.payload) +
                   " payload bytes: raise " + opt(prefix, "frame") +
                   " or lower " + opt(prefix, "repair");
        // The given batch is too big. The largest size that fits is quoted only when it is above
        // zero.
        return opt(prefix, "batch ") + n(o.batch) + " does not fit a repair group of " + n(s.plan.group_frames) +
               " source frames of " + n(s.payload) + " payload bytes" + (s.most > 0 ? " (at most " + n(s.most) + " bytes)" : "") + ": lower " +
               opt(prefix, "batch") + " or " + opt(prefix, "repair") + ", or raise " + opt(prefix, "frame");
    case QX_LINK_LIMIT_PIECES:
        // With batch 0, the default pieces batch is the size that was tried, so that size is
        // quoted.
        return "a batch of " + n(o.batch != 0 ? o.batch : QX_LINK_DEFAULT_PIECES_BATCH) + " bytes in " + n(o.frame) +
               "-byte frames may need " + n(s.least) + " pieces; a batch has at most " + n(s.most) + ": lower " +
               opt(prefix, "batch") + " or " + opt(prefix, "repair") + ", or raise " + opt(prefix, "frame");
    case QX_LINK_LIMIT_VERSION:
        // The same code means a bad version on the compact wire, and any version given at all on
        // the pieces wire.
        return compact ? opt(prefix, "frame-version") + " must be 1 or 2"
                       : opt(prefix, "frame-version") + " applies to " + opt(prefix, "wire compact");
    case QX_LINK_LIMIT_PROFILE: return opt(prefix, "profile") + " must be 8k, 16k or full";
    case QX_LINK_LIMIT_RECENT:
        return opt(prefix, "recent") + " must be 0 or a power of two from " + n(s.least) + " to " + n(s.most) +
               " bytes, and 0 with " + opt(prefix, "frame-version") + " 1 or " + opt(prefix, "wire pieces");
    }
    // Reached for any refused code that the switch does not name. The number is shown so the
    // message is never empty.
    return "the link library refused these options (rule " + n(s.refused) + ")";
}

std::string_view primed_lost_why() {
    return "primed on text that was lost (its stream's batches since the last one primed on the sample)";
}

bool authentic_result(int32_t r) {
    // Only these results count in authentic_frames; every other result code is left out of that
    // count.
    return r == QX_LINK_F_ACCEPTED || r == QX_LINK_F_DUPLICATE || r == QX_LINK_F_LATE || r == QX_LINK_F_REPLAYED ||
           r == QX_LINK_F_CONFLICTING || r == QX_LINK_F_VERSION || r == QX_LINK_F_SURPLUS;
}

uint64_t authentic_frames(const qx_link_rx_stats &stats) {
    uint64_t n = 0;
    // Adds stats.frames for every result code from 0 to QX_LINK_F_COUNT - 1 that authentic_result
    // accepts.
    for (int32_t r = 0; r < QX_LINK_F_COUNT; ++r)
        if (authentic_result(r)) n += stats.frames[r];
    return n;
}

// Casts the raw reason to the library enum so the library's own name table supplies the text.
std::string_view loss_reason_name(uint32_t reason) { return qx_link_loss_name(static_cast<qx_link_lost>(reason)); }

std::string loss_why(const qx_link_loss &l, const LossContext &c, std::string_view prefix) {
    // held and needed count frames on the compact wire and pieces otherwise, so the unit follows
    // the wire.
    const std::string unit = c.compact ? "frames" : "pieces";
    switch (qx_link_loss_reason(&l)) {  // no default: a new reason draws -Wswitch
    case QX_LINK_LOST_INCOMPLETE:
        // needed 0 is shown as "?": held 3 with needed 0 gives "3 of ? frames held".
        return "incomplete, " + n(l.held) + " of " + (l.needed ? n(l.needed) : std::string("?")) + " " + unit +
               " held, too few authentic frames arrived before the window (" + opt(prefix, "window ") + n(c.window) +
               ") moved on or the input ended";
    case QX_LINK_LOST_MISSING: return "missing, no frame of them arrived though later ones did";
    case QX_LINK_LOST_SESSION:
        return "the sender restarted (a newer session began) before they were complete (" + n(l.held) + " " + unit +
               " held)";
    case QX_LINK_LOST_STREAM:
        return "the stream was dropped for a more recent one (" + opt(prefix, "max-streams ") + n(c.max_streams) + ")";
    case QX_LINK_LOST_SLOTS: return "no group slot was free for them (" + opt(prefix, "slots") + ")";
    case QX_LINK_LOST_WAIT: {
        char s[32];
        // The wait is kept in milliseconds and shown in seconds: 1500 gives "1.5 s".
        std::snprintf(s, sizeof s, "%g", static_cast<double>(c.max_wait_ms) / 1000.0);
        return "incomplete (" + n(l.held) + " " + unit + " held), given up after waiting " + s + " s (" +
               (c.wait_named ? "the sender's latency bound; " + opt(prefix, "max-wait") + " sets another"
                             : opt(prefix, "max-wait")) +
               ") while later batches were complete";
    }
    case QX_LINK_LOST_STRAY:
        return "stray, far from the stream's position and confirmed by nothing (a replay, or the last batch after a "
               "long outage)";
    }
    // A reason value outside the named cases leaves the switch and is shown as its number.
    return "reason " + n(l.reason);
}

std::string loss_text(const qx_link_loss &l, const LossContext &c) {
    // Always uses the tool's "--" prefix. The session is named only on the compact wire and when
    // it is non-zero, for example "stream 2 session 7 batches 4 to 6 (group 1) lost: missing,
    // ...".
    return "stream " + n(l.stream_id) + (c.compact && l.session != 0 ? " session " + n(l.session) : "") + " " +
           batches_text(l, c.compact) + " lost: " + loss_why(l, c, "--");
}

}  // namespace tessel::link
