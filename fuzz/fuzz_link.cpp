// Fuzz target: the link decode path, frame file bytes in, batches out (the qx_link frame reader
// feeding the qx_link receiver, each rebuilt stream decompressed with the 8k profile).
//
// The first byte picks a mode, frame file format (bit 1), window (bits 2-4: 1 to 8) and reading
// step (bits 5-7); the next byte's low bit the wire (compact or pieces):
// - raw: the rest is a frame file. Checked: every record is counted once, the batches handed on
//   are the ones counted, no empty batch is written, and without an accepted frame nothing is
//   handed on and no batch is given up.
// - made: a text from the input is cut into batches and sent as two streams with frame size,
//   tag length and repair count from the input; then the input drops, repeats, damages and moves
//   frames, mixes in garbage records, and the frame file is read back in pieces of a chosen size.
//   Checked: each written batch equals the batch sent under its stream and number, each
//   stream's batches come out in strictly increasing order and at most once, every damaged
//   frame is refused (pieces: as forged; compact: never accepted), the counts add up, and with
//   nothing dropped, damaged or moved every batch comes back.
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

struct Out {
    uint16_t stream_id;
    uint32_t seq;
    std::vector<uint8_t> data;
};

struct Result {
    std::vector<Out> order;
    std::vector<qx_link_loss> lost;
    qx_link_rx_stats stats{};
};

Result decode(const std::string &file, FrameFormat fmt, Wire wire, uint32_t tag_len, uint32_t window,
              std::size_t step) {
    Result r;
    qx_link_rx_config cfg{};
    cfg.wire = wire_code(wire);
    cfg.tag_len = tag_len;
    cfg.max_frame = QX_LINK_MAX_FRAME;
    cfg.window = window;
    cfg.max_streams = 4;
    cfg.slots = 2 * default_slots(wire, window);
    cfg.streams = QX_LINK_STREAMS_ALL;
    std::vector<uint8_t> plain;
    auto rx = Receiver::make(
        kKey, cfg,
        [&](const qx_link_batch &b) {
            if (codec().decompress(Bytes(b.stream, b.len), plain) > 0) r.order.push_back({b.stream_id, b.seq, plain});
        },
        [&](const qx_link_loss &l) { r.lost.push_back(l); });
    FUZZ_CHECK(rx != nullptr);
    qx_link_reader reader{};
    FUZZ_CHECK(qx_link_reader_init(&reader, fmt == FrameFormat::kHex ? QX_LINK_FILE_HEX : QX_LINK_FILE_BIN,
                                   QX_LINK_MAX_FRAME) == 0);
    uint64_t records = 0;
    auto offer = [&](int32_t rec, const uint8_t *f, uint32_t len) {
        ++records;
        if (rec == QX_LINK_REC_FRAME)
            FUZZ_CHECK(rx->add(Bytes(f, len)) >= 0);
        else
            rx->add_malformed();
    };
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    for (std::size_t i = 0; i < file.size(); i += step) {
        const uint8_t *chunk = p + i;
        uint64_t left = std::min(step, file.size() - i);
        while (left > 0) {
            int32_t rec = -1;
            const uint8_t *f = nullptr;
            uint32_t len = 0;
            const uint64_t used = qx_link_reader_take(&reader, chunk, left, &rec, &f, &len);
            FUZZ_CHECK(used <= left);
            chunk += used;
            left -= used;
            if (rec >= 0) offer(rec, f, len);
            if (used == 0 && rec < 0) break;
        }
    }
    const uint8_t *f = nullptr;
    uint32_t len = 0;
    const int32_t rec = qx_link_reader_end(&reader, &f, &len);
    if (rec >= 0) offer(rec, f, len);
    rx->finish();
    r.stats = rx->stats();
    uint64_t counted = 0;
    for (const uint64_t c : r.stats.frames) counted += c;
    FUZZ_CHECK(counted == records);
    FUZZ_CHECK(r.stats.batches >= r.order.size());
    return r;
}

FrameFormat format_of(uint8_t mode) { return (mode & 2) != 0 ? FrameFormat::kBin : FrameFormat::kHex; }
uint32_t window_of(uint8_t mode) { return ((mode >> 2) & 7u) + 1; }
std::size_t step_of(uint8_t mode) { return std::size_t{1} << ((mode >> 5) & 7u); }

void raw_mode(fuzz::input &in, uint8_t mode) {
    const uint8_t b = in.u8();
    const Wire wire = (b & 1) != 0 ? Wire::kPieces : Wire::kCompact;
    const uint32_t tag_len = (b & 2) != 0 ? 8 : 4;
    std::size_t n = 0;
    const uint8_t *p = in.rest(n);
    const Result r = decode(std::string(reinterpret_cast<const char *>(p), n), format_of(mode), wire, tag_len,
                            window_of(mode), step_of(mode));
    for (const auto &o : r.order) FUZZ_CHECK(!o.data.empty());
    if (r.stats.frames[QX_LINK_F_ACCEPTED] == 0) FUZZ_CHECK(r.stats.batches == 0 && r.lost.empty());
}

void made_mode(fuzz::input &in, uint8_t mode) {
    const FrameFormat fmt = format_of(mode);
    const uint8_t b = in.u8();
    const Wire wire = (b & 1) != 0 ? Wire::kPieces : Wire::kCompact;
    const bool compact = wire == Wire::kCompact;
    qx_link_tx_config cfg{};
    cfg.wire = wire_code(wire);
    cfg.tag_len = (in.u8() & 1) != 0 ? 8 : 4;
    const uint32_t head = compact ? QX_LINK_HEADER_SID + QX_LINK_SESSION_BODY : 10;
    cfg.frame = head + cfg.tag_len + in.u8() % 64;
    cfg.repair = in.u8() % 5;
    cfg.group_frames = 1 + in.u8() % 40;
    cfg.session = 1 + in.u8();
    const uint32_t payload = qx_link_payload(cfg.wire, cfg.frame, cfg.tag_len, 1);
    uint32_t batch = 16 + in.u8() % 200;
    if (compact) batch = static_cast<uint32_t>(std::min<uint64_t>(batch, compact_batch_limit(cfg.group_frames, payload)));
    else if ((batch + kStreamSlack + payload - 1) / payload + cfg.repair > QX_LINK_MAX_GROUP) return;
    if (batch == 0) return;
    const std::size_t text_len = in.u8() % 160 + 1;
    std::size_t got = 0;
    const uint8_t *text = in.take(text_len * 4, got);
    if (got == 0) return;

    // Two streams carry the text, cut at different places; stream 2 starts near the 16-bit wrap.
    std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>> sent_batches;
    std::vector<std::vector<uint8_t>> per_stream[2];
    for (uint16_t sid : {uint16_t{1}, uint16_t{2}}) {
        cfg.stream_id = sid;
        cfg.first_seq = sid == 1 ? 0 : 65533;
        int32_t why = 0;
        auto tx = Sender::make(kKey, cfg, &why);
        FUZZ_CHECK(tx != nullptr);
        auto &out = per_stream[sid - 1];
        auto on_frame = [&](Bytes f) { out.emplace_back(f.begin(), f.end()); };
        const uint32_t max = sid == 1 ? batch : batch / 2 + 8;
        std::vector<uint8_t> stream;
        for (std::size_t at = 0; at < got;) {
            const uint64_t len = qx_link_batch_end(text + at, got - at, max, QX_LINK_TEXT_END);
            FUZZ_CHECK(len > 0);
            const uint32_t seq = tx->next_seq();
            sent_batches[{sid, compact ? seq : seq & 0xFFFFu}] = {text + at, text + at + len};
            FUZZ_CHECK(codec().compress(Bytes(text + at, len), stream) > 0);
            FUZZ_CHECK(tx->batch(stream, on_frame) > 0);
            at += len;
        }
        FUZZ_CHECK(tx->flush(on_frame) == 0);
    }
    // The two streams interleaved, frame for frame.
    std::vector<std::vector<uint8_t>> frames;
    for (std::size_t i = 0; i < std::max(per_stream[0].size(), per_stream[1].size()); ++i)
        for (const auto &s : per_stream)
            if (i < s.size()) frames.push_back(s[i]);

    // Channel: per frame one control byte while the input lasts.
    bool clean = true;
    uint64_t damaged = 0;
    const std::size_t header = compact ? QX_LINK_HEADER_SID : 9;
    std::string file;
    std::vector<std::vector<uint8_t>> held;  // moved frames, sent later
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const uint8_t c = in.left() > 0 ? in.u8() : 0;
        std::vector<uint8_t> f = frames[i];
        switch (c & 7) {
        case 1:  // lost
            clean = false;
            continue;
        case 2:  // repeated
            put_frame(fmt, f, file);
            break;
        case 3: {  // damaged past the header: a tag failure
            const std::size_t at = header + in.u8() % (f.size() - header);
            f[at] ^= static_cast<uint8_t>(1u << (c >> 5));
            ++damaged;
            put_frame(fmt, f, file);
            f = frames[i];  // the genuine one follows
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
        put_frame(fmt, f, file);
        if (held.size() > 2) {
            for (const auto &h : held) put_frame(fmt, h, file);
            held.clear();
        }
    }
    for (const auto &h : held) put_frame(fmt, h, file);

    const Result r = decode(file, fmt, wire, cfg.tag_len, window_of(mode), step_of(mode));
    if (compact)
        FUZZ_CHECK(r.stats.frames[QX_LINK_F_FORGED] <= damaged);
    else
        FUZZ_CHECK(r.stats.frames[QX_LINK_F_FORGED] == damaged);
    std::map<uint16_t, uint32_t> last;
    for (const Out &o : r.order) {
        const auto it = sent_batches.find({o.stream_id, o.seq});
        FUZZ_CHECK(it != sent_batches.end() && it->second == o.data);
        // Strictly increasing per stream (stream 2 of pieces runs 65533, 65534, 65535, 0, ...).
        const uint32_t rank = o.stream_id == 2 ? (compact ? o.seq - 65533 : static_cast<uint16_t>(o.seq + 3)) : o.seq;
        FUZZ_CHECK(last.find(o.stream_id) == last.end() || rank > last[o.stream_id]);
        last[o.stream_id] = rank;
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
