// Fuzz target: the link decode path, frame file bytes in, batches out (FrameReader feeding a
// Reassembler over the 8k profile).
//
// The first byte picks a mode, frame file format (bit 1), window (bits 2-4: 1 to 8) and reading
// step (bits 5-7):
// - raw: the rest is a frame file. Checked: every record is counted once (read = authentic +
//   forged + malformed), no empty batch is written, and without an authentic frame nothing is
//   written and no batch is given up.
// - made: a text from the input is cut into batches and encoded for two streams with frame size,
//   tag length and repair count from the input; then the input drops, repeats, damages and moves
//   frames, mixes in garbage records, and the frame file is read back in pieces of a chosen size.
//   Checked: each written batch equals the batch sent under its stream and sequence number,
//   each stream's batches come out in strictly increasing order and at most once, every damaged
//   frame is refused, the counts add up, and with nothing dropped, damaged or moved every batch
//   comes back.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "link_core.h"

namespace {

using namespace tessel::link;

constexpr Key kKey = {0x2e, 0x71, 0xc4, 0x09, 0x5b, 0xd8, 0x36, 0xa0,
                      0x17, 0xf2, 0x4d, 0x8e, 0x63, 0xb5, 0x0c, 0x99};
constexpr char kSample[] =
    "$SDDPT,12.2,0.5,*4F\n$SDCTD,0030.0,11.42,35.123,1492.9*70\n$SDDPT,N/A,0.5,*70\n"
    "$HCHDG,274.3,,,3.1,W*3B\n$SDDPT,12.0,0.5,*4D\n";

Codec &codec() {
    static Codec c(Profile::k8k, std::vector<uint8_t>(kSample, kSample + sizeof kSample - 1));
    return c;
}

struct Result {
    std::vector<BatchOut> order;
    std::vector<std::vector<uint8_t>> data;
    std::vector<LostBatches> lost;
    DecodeStats stats;
};

Result decode(const std::string &file, FrameFormat fmt, uint32_t window, std::size_t step) {
    Result r;
    DecodeOptions opt;
    opt.window = window;
    Reassembler re(codec(), kKey, opt,
                   [&](const BatchOut &b) {
                       r.order.push_back(b);
                       r.data.emplace_back(b.data.begin(), b.data.end());
                   },
                   [&](const LostBatches &l) { r.lost.push_back(l); });
    FrameReader reader(fmt, kMaxFrame, [&](Bytes f) { re.add_frame(f); }, [&](Malformed) { re.add_malformed(); });
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    for (std::size_t i = 0; i < file.size(); i += step) reader.push(Bytes(p + i, std::min(step, file.size() - i)));
    reader.finish();
    re.finish();
    r.stats = re.stats();
    const DecodeStats &s = r.stats;
    FUZZ_CHECK(s.frames_read == s.authentic + s.forged + s.malformed);
    FUZZ_CHECK(s.batches_rebuilt == r.order.size());
    FUZZ_CHECK(s.duplicate + s.late + s.conflicting <= s.authentic);
    return r;
}

FrameFormat format_of(uint8_t mode) { return (mode & 2) != 0 ? FrameFormat::kBin : FrameFormat::kHex; }
uint32_t window_of(uint8_t mode) { return ((mode >> 2) & 7u) + 1; }
std::size_t step_of(uint8_t mode) { return std::size_t{1} << ((mode >> 5) & 7u); }

void raw_mode(fuzz::input &in, uint8_t mode) {
    std::size_t n = 0;
    const uint8_t *p = in.rest(n);
    const Result r = decode(std::string(reinterpret_cast<const char *>(p), n), format_of(mode),
                            window_of(mode), step_of(mode));
    for (const auto &d : r.data) FUZZ_CHECK(!d.empty());
    if (r.stats.authentic == 0) FUZZ_CHECK(r.order.empty() && r.lost.empty());
}

struct Sent {
    uint16_t stream, seq;
    std::vector<uint8_t> frame;
};

void made_mode(fuzz::input &in, uint8_t mode) {
    const FrameFormat fmt = format_of(mode);
    EncodeOptions o;
    o.tag_len = (in.u8() & 1) != 0 ? 8 : 4;
    o.frame = static_cast<uint32_t>(9 + o.tag_len + 1 + in.u8() % 64);
    o.repair = in.u8() % 5;
    const std::size_t batch = 16 + in.u8() % 200;
    if (!check_encode_options(o, batch).empty()) return;
    const std::size_t text_len = in.u8() % 160 + 1;
    std::size_t got = 0;
    const uint8_t *text = in.take(text_len * 4, got);
    if (got == 0) return;

    // Two streams carry the text, cut at different places; stream 2 starts near the wrap.
    std::map<std::pair<uint16_t, uint16_t>, std::vector<uint8_t>> sent_batches;
    std::vector<Sent> frames;
    for (uint16_t sid : {uint16_t{1}, uint16_t{2}}) {
        o.stream_id = sid;
        BatchEncoder enc(codec(), kKey, o);
        BatchCutter cut(sid == 1 ? batch : batch / 2 + 8);
        uint16_t seq = sid == 1 ? 0 : 65533;
        auto emit = [&](Bytes b) {
            sent_batches[{sid, seq}] = {b.begin(), b.end()};
            FUZZ_CHECK(enc.encode(b, seq, [&](Bytes f) { frames.push_back({sid, seq, {f.begin(), f.end()}}); }) > 0);
            ++seq;
        };
        cut.push(Bytes(text, got), emit);
        cut.finish(emit);
    }
    // Stream 2 interleaved into stream 1.
    std::stable_sort(frames.begin(), frames.end(), [](const Sent &a, const Sent &b) {
        return static_cast<uint16_t>(a.seq + 3) < static_cast<uint16_t>(b.seq + 3);
    });

    // Channel: per frame one control byte while the input lasts.
    bool clean = true;
    uint64_t damaged = 0;
    std::string file;
    std::vector<Sent> held;  // moved frames, sent later
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const uint8_t c = in.left() > 0 ? in.u8() : 0;
        std::vector<uint8_t> f = frames[i].frame;
        switch (c & 7) {
        case 1:  // lost
            clean = false;
            continue;
        case 2:  // repeated
            append_frame(fmt, f, file);
            break;
        case 3: {  // damaged past the header: a tag failure
            const std::size_t at = 9 + in.u8() % (f.size() - 9);
            f[at] ^= static_cast<uint8_t>(1u << (c >> 5));
            ++damaged;
            append_frame(fmt, f, file);
            f = frames[i].frame;  // the genuine one follows
            break;
        }
        case 4:  // moved a few frames on
            held.push_back(frames[i]);
            clean = false;
            continue;
        case 5:  // a garbage record before it
            if (fmt == FrameFormat::kHex)
                file += "zz" + std::to_string(c) + "\n";
            else
                file += std::string(1, '\0');
            break;
        default:
            break;
        }
        append_frame(fmt, f, file);
        if (held.size() > 2) {
            for (const Sent &h : held) append_frame(fmt, h.frame, file);
            held.clear();
        }
    }
    for (const Sent &h : held) append_frame(fmt, h.frame, file);

    const Result r = decode(file, fmt, window_of(mode), step_of(mode));
    FUZZ_CHECK(r.stats.forged == damaged);
    std::map<uint16_t, int32_t> last;
    for (std::size_t i = 0; i < r.order.size(); ++i) {
        const BatchOut &b = r.order[i];
        const auto it = sent_batches.find({b.stream_id, b.seq});
        FUZZ_CHECK(it != sent_batches.end() && it->second == r.data[i]);
        // Strictly increasing per stream (stream 2 runs 65533, 65534, 65535, 0, ...).
        const int32_t rank = b.stream_id == 2 ? static_cast<uint16_t>(b.seq + 3) : b.seq;
        FUZZ_CHECK(last.find(b.stream_id) == last.end() || rank > last[b.stream_id]);
        last[b.stream_id] = rank;
    }
    if (clean) {
        FUZZ_CHECK(r.order.size() == sent_batches.size());
        FUZZ_CHECK(r.lost.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::two_modes(data, size, raw_mode, made_mode);
}
