// The host's end of the link-path firmware's link: reads what the firmware printed (its plan,
// its batches, its frames in order), loses about 10 % of the frames at random with a fixed seed,
// slips in a forged copy and a repeated frame now and then, and decodes the rest with the link's
// receiver. Every batch handed on is decompressed with the 8k profile, primed on the same sample
// as on the device, and compared byte for byte with the telemetry file the device sent it from.
// Exits 0 only when the plan is the planner's, the totals add up, the forged and repeated frames
// were refused, and every batch the device sent came out once, in order, equal to its text.
//
//   link_decode LOG TEXT0 TEXT1 [SEED]
//
// Run by scripts/cortex-m.sh on the output of each link-path image.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "link_setup.h"
#include "qx_link.h"
#include "qxpk_lite.h"

namespace {

using namespace link_setup;

// In parts per million: a frame is dropped when the next splitmix value modulo 1000000 falls below
// this, so each frame has the same chance whatever happened to the one before.
constexpr uint32_t kLossPpm = 100000;  // the link loses 10 % of the frames, independently
constexpr uint32_t kForgeEvery = 37;   // every 37th source frame kept arrives after a forged copy
constexpr uint32_t kRepeatEvery = 41;  // every 41st source frame kept arrives twice

// One "[BATCH] seq text sample_len offset len crc" line from the log; delivered is set by on_batch
// the first time the receiver hands that seq on.
struct Batch {
    uint32_t seq, text, sample_len, offset, len, crc;
    bool delivered;
};

// Shared with the receiver's callbacks through their user pointer; next_seq starts at 0, the
// receiver's first_seq, and errors and losses must both end at 0 for the run to pass.
struct State {
    std::vector<std::string> texts;
    std::vector<Batch> batches;
    qxpk_lite_model_8k *model;
    uint32_t next_seq;
    uint32_t errors;
    uint32_t losses;
};

// Returns false so that run can end with a single "return fail(...)".
bool fail(const char *what) {
    std::fprintf(stderr, "link_decode: %s\n", what);
    return false;
}

// Reads the whole file as bytes, without newline translation, so offsets and lengths match the
// device's text.
bool read_file(const char *path, std::string &out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Only lowercase digits are accepted, as the firmware prints them; an uppercase digit gives -1 and
// the line is refused.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// An empty line, an odd number of digits or more than kFrame bytes is refused; for example "0a1f"
// gives the two bytes 0x0a and 0x1f.
bool parse_frame(const std::string &hex, std::vector<uint8_t> &frame) {
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > kFrame) return false;
    frame.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]), lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        frame.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return true;
}

// SplitMix64: each call advances the state, so the same seed always drops the same frames.
uint64_t splitmix(uint64_t &s) {
    uint64_t z = (s += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Called by the receiver for each batch it rebuilds; any complaint counts as an error rather than
// ending the run, so later batches are still checked.
void on_batch(void *user, const qx_link_batch *b) {
    State &st = *static_cast<State *>(user);
    const auto complain = [&](const char *what) {
        std::fprintf(stderr, "link_decode: batch %" PRIu32 ": %s\n", b->seq, what);
        ++st.errors;
    };
    if (b->stream_id != kStreamId || b->session != kSession) return complain("wrong stream or session");
    if (b->seq != st.next_seq) return complain("out of order");
    // Moves on from the batch just seen before the remaining checks, so one bad batch does not
    // also make every later one "out of order".
    st.next_seq = b->seq + 1;
    if (b->seq >= st.batches.size()) return complain("the device sent no such batch");
    Batch &want = st.batches[b->seq];
    if (want.delivered) return complain("handed on twice");
    want.delivered = true;
    const std::string &text = st.texts[want.text];
    const auto *sample = reinterpret_cast<const uint8_t *>(text.data());
    // The model serves as both primed and work object, as on the device, and the call consumes it,
    // so it is primed again for every batch.
    qxpk_lite_prime_8k(st.model, sample, want.sample_len);
    // The parser refused any len above kBatchBytes, so every batch fits this buffer.
    std::vector<uint8_t> plain(kBatchBytes);
    const int32_t n = qxpk_lite_decompress_8k(st.model, st.model, sample, want.sample_len, b->stream,
                                              b->len, plain.data(), plain.size());
    if (n != static_cast<int32_t>(want.len)) return complain("does not decompress to its length");
    if (std::memcmp(plain.data(), sample + want.offset, want.len) != 0)
        return complain("differs from the device's text");
    if (qxpk_lite_crc32(0, plain.data(), want.len) != want.crc)
        return complain("differs from the CRC-32 the device printed");
}

// Any group reported lost fails the run at the end, since the plan is meant to rebuild every group
// at this loss.
void on_loss(void *user, const qx_link_loss *l) {
    State &st = *static_cast<State *>(user);
    std::fprintf(stderr, "link_decode: group %" PRIu32 " lost (reason %u, %" PRIu32 " of %" PRIu32
                         " frames held)\n",
                 l->group, static_cast<unsigned>(l->reason), l->held, l->needed);
    ++st.losses;
}

bool run(int argc, char **argv) {
    if (argc < 4 || argc > 5) return fail("usage: link_decode LOG TEXT0 TEXT1 [SEED]");
    // Base 0 accepts a decimal seed or a hex seed written with 0x.
    uint64_t seed = argc == 5 ? std::strtoull(argv[4], nullptr, 0) : 0x7E55E1u;
    std::string log;
    State st{};
    st.texts.resize(2);
    if (!read_file(argv[1], log)) return fail("cannot read the log");
    if (!read_file(argv[2], st.texts[0]) || !read_file(argv[3], st.texts[1]))
        return fail("cannot read the telemetry files");

    // ---- What the device printed ----
    std::vector<std::vector<uint8_t>> frames;
    uint32_t plan[3] = {}, air[3] = {};
    bool has_plan = false, has_air = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // rfind with position 0 only tests whether the line starts with the prefix.
        if (line.rfind(kFrameLine, 0) == 0) {
            frames.emplace_back();
            if (!parse_frame(line.substr(std::strlen(kFrameLine)), frames.back()))
                return fail("a [FRAME] line is no frame of at most 32 bytes");
        } else if (line.rfind(kBatchLine, 0) == 0) {
            Batch b{};
            // seq must equal the number of batches already read, so the log lists them as 0, 1, 2
            // and so on, which lets on_batch index them by seq; offset + len is summed in 64 bits
            // so a huge offset cannot wrap past the size check.
            if (std::sscanf(line.c_str() + std::strlen(kBatchLine),
                            "%" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32 " %" SCNu32,
                            &b.seq, &b.text, &b.sample_len, &b.offset, &b.len, &b.crc) != 6 ||
                b.seq != st.batches.size() || b.text > 1 || b.len == 0 || b.len > kBatchBytes ||
                b.sample_len > st.texts[b.text].size() ||
                b.offset + uint64_t{b.len} > st.texts[b.text].size())
                return fail("a [BATCH] line does not name a batch of the telemetry files");
            st.batches.push_back(b);
        } else if (line.rfind(kPlanLine, 0) == 0) {
            // A later [PLAN] line replaces an earlier one, and a malformed one clears has_plan.
            has_plan = std::sscanf(line.c_str() + std::strlen(kPlanLine), "%" SCNu32 " %" SCNu32 " %" SCNu32,
                                   &plan[0], &plan[1], &plan[2]) == 3;
        } else if (line.rfind(kAirLine, 0) == 0) {
            has_air = std::sscanf(line.c_str() + std::strlen(kAirLine), "%" SCNu32 " %" SCNu32 " %" SCNu32,
                                  &air[0], &air[1], &air[2]) == 3;
        }
    }
    if (!has_plan || !has_air || frames.empty() || st.batches.empty())
        return fail("the log lacks the plan, the totals, frames or batches");

    // The firmware's configuration must be what the library's rule settles its options to (the
    // device carries the result; the planner's stack does not fit it).
    qx_link_options opt{};
    opt.wire = QX_LINK_WIRE_COMPACT;
    opt.frame = kFrame;
    opt.tag_len = kTagLen;
    opt.stream_id = kStreamId;
    opt.batch = kBatchBytes;
    opt.repair = -1;
    opt.channel = kChannel;
    qx_link_settled want{};
    // plan[1] and plan[2] must equal the group size and repair count the library settles, and the
    // settled batch and session copies must match the shared constants.
    if (plan[0] != kMaxGroup || qx_link_settle(&opt, &want) != 0 || want.tx.group_frames != plan[1] ||
        want.tx.repair != plan[2] || want.batch != kBatchBytes || want.tx.session_copies != kSessionCopies)
        return fail("the firmware's plan is not the one the library settles for 10 % independent loss");
    uint64_t plain_bytes = 0, air_bytes = 0;
    for (const Batch &b : st.batches) plain_bytes += b.len;
    for (const auto &f : frames) air_bytes += f.size();
    // air[0] is the sum of the batch lengths, air[1] the number of frames and air[2] the sum of
    // their sizes.
    if (air[0] != plain_bytes || air[1] != frames.size() || air[2] != air_bytes)
        return fail("the [AIR] totals differ from the batches and frames printed");

    // ---- The receiver ----
    qx_link_rx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.tag_len = kTagLen;
    cfg.max_frame = kFrame;
    cfg.window = QX_LINK_DEFAULT_COMPACT_WINDOW;
    cfg.max_streams = 1;
    // One slot more than the window.
    cfg.slots = QX_LINK_DEFAULT_COMPACT_WINDOW + 1;
    cfg.streams = kStreamId;
    cfg.has_first_seq = 1;
    cfg.first_seq = 0;
    // 0 means the configuration was refused, which the init check below treats as a failure.
    const uint64_t arena_len = qx_link_rx_arena_size(&cfg);
    // Rounded up to whole 64-bit words so the area is 8-byte aligned; 1001 bytes, for example,
    // give 126 words, or 1008 bytes.
    std::vector<uint64_t> arena((arena_len + 7) / 8);
    auto rx = std::make_unique<qx_link_rx>();
    auto model = std::make_unique<qxpk_lite_model_8k>();
    st.model = model.get();
    if (arena_len == 0 || qx_link_rx_init(rx.get(), kKey, &cfg, arena.data(), arena_len, on_batch,
                                          on_loss, &st) != 0)
        return fail("the receiver refused its settings");

    uint32_t dropped = 0, forged = 0, repeated = 0, kept_sources = 0;
    for (const auto &f : frames) {
        if (splitmix(seed) % 1000000u < kLossPpm) {
            ++dropped;
            continue;
        }
        // A frame whose two top header bits are 0 or 1 (continue or start) and that carries
        // payload beyond header and tag.
        const bool source = (f[0] >> 6) < 2 && f.size() > QX_LINK_HEADER + kTagLen;
        if (source) ++kept_sources;
        // The forged copy goes in before the authentic frame, so the receiver must refuse the
        // forgery and still take the genuine frame that follows.
        if (source && kept_sources % kForgeEvery == 0) {
            std::vector<uint8_t> copy = f;
            // Flips bit 4 of the first payload byte, so the tag no longer matches.
            copy[QX_LINK_HEADER] ^= 0x10u;  // one payload bit
            if (qx_link_rx_add(rx.get(), copy.data(), copy.size()) != QX_LINK_F_FORGED)
                return fail("a forged copy of a frame was not refused as forged");
            ++forged;
        }
        // Only a negative result is a refusal; other status codes, such as a frame of a lost
        // group, are accepted.
        if (qx_link_rx_add(rx.get(), f.data(), f.size()) < 0) return fail("the receiver refused a call");
        // The repeat comes after the authentic frame; when kept_sources is a multiple of both 37
        // and 41 (1517), one frame gets both a forgery and a repeat.
        if (source && kept_sources % kRepeatEvery == 0) {
            if (qx_link_rx_add(rx.get(), f.data(), f.size()) != QX_LINK_F_DUPLICATE)
                return fail("a repeated frame was not refused as a duplicate");
            ++repeated;
        }
    }
    // Lets the receiver deal with the groups still open after the last frame.
    qx_link_rx_finish(rx.get());

    const qx_link_rx_stats &s = rx->stats;
    uint32_t delivered = 0;
    for (const Batch &b : st.batches) delivered += b.delivered ? 1u : 0u;
    // Tenths of a percent: 103 of 1000 frames dropped give 103, printed as "10.3 %"; frames is not
    // empty, as checked above.
    const auto per_mille = static_cast<uint32_t>(uint64_t{dropped} * 1000u / frames.size());
    std::printf("link decode: %zu frames (%" PRIu64 " B), %" PRIu32 " lost at random (%" PRIu32 ".%" PRIu32
                " %%), %" PRIu32 " forged copies and %" PRIu32 " repeated frames refused, %" PRIu64
                " groups rebuilt from repair frames, %" PRIu32 " of %zu batches handed on\n",
                frames.size(), air_bytes, dropped, per_mille / 10, per_mille % 10, forged, repeated,
                s.repaired_groups, delivered, st.batches.size());
    if (st.errors != 0 || st.losses != 0 || s.batches_lost != 0) return fail("batches were lost or wrong");
    if (delivered != st.batches.size()) return fail("not every batch was handed on");
    if (s.frames[QX_LINK_F_FORGED] != forged || s.frames[QX_LINK_F_MALFORMED] != 0)
        return fail("authentic frames were refused as forged or malformed");
    // A run where nothing was lost, forged, repeated or repaired passes no test of the receiver,
    // so it counts as a failure.
    if (dropped == 0 || forged == 0 || repeated == 0 || s.repaired_groups == 0)
        return fail("the run lost, forged or repeated nothing, or repaired no group: it proves nothing");
    std::printf("link decode: every batch decompressed on the host equals the device's text\n");
    return true;
}

}  // namespace

// Exit status 0 only when run returned true.
int main(int argc, char **argv) { return run(argc, argv) ? 0 : 1; }
