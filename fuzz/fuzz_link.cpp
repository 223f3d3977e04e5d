// Fuzz target: the link decode path, frame file bytes in, rebuilt streams out (the frame file
// reader feeding the receiver), in both wire formats.
//
// The first byte picks a mode, the wire (bit 1), the frame file format (bit 2), the window
// (bits 3-4), the reading step (bits 5-6) and, in the raw mode, signing (bit 7):
// - raw: the rest is a frame file. Checked: every record is counted once under one result, no
//   empty stream is handed on, and without an accepted frame nothing is handed on or given up.
//   Signed (compact): each frame of the file gets the tag the key gives it before the receiver
//   sees it, so that the input reaches everything behind the tag check: a session frame under
//   the session and group of its body, a data frame under the session of the latest session
//   frame of its stream (its low bits replaced by the frame's) and the group with the frame's low
//   bits nearest that frame's group. Checked as raw, and every loop ends.
// - made: streams from the input are sent as two streams with frame size, tag length, group size
//   and repair count from the input; then the input drops, repeats, damages and moves frames and
//   mixes in garbage records, and the frame file is read back in pieces of a chosen size.
//   Checked: every damaged frame is refused; each stream handed on is one sent on its stream,
//   later than the one before it (never invented, repeated or reordered), under its batch number
//   when that is known; and with nothing dropped, damaged or moved every stream comes back and
//   nothing is reported lost.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "link_wire.h"
#include "qx_link.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kKey[16] = {0x2e, 0x71, 0xc4, 0x09, 0x5b, 0xd8, 0x36, 0xa0,
                              0x17, 0xf2, 0x4d, 0x8e, 0x63, 0xb5, 0x0c, 0x99};

struct Settings {
    uint32_t wire, file, window;
    std::size_t step;
    uint32_t tag_len = 4;
    bool sign = false;
};

Settings settings_of(uint8_t mode) {
    Settings s{};
    s.wire = (mode & 2) != 0 ? QX_LINK_WIRE_PIECES : QX_LINK_WIRE_COMPACT;
    s.file = (mode & 4) != 0 ? QX_LINK_FILE_BIN : QX_LINK_FILE_HEX;
    s.window = ((mode >> 3) & 3u) + 1;
    s.step = std::size_t{1} << ((mode >> 5) & 3u);
    return s;
}

struct Out {
    uint16_t stream_id;
    uint32_t seq;
    Bytes data;
};

struct Decoded {
    std::vector<Out> out;
    std::vector<qx_link_loss> lost;
    qx_link_rx_stats stats{};
    uint64_t records = 0;
    std::vector<int32_t> results;  // per frame record, in order
};

// Signed mode: what the target knows of each stream from the session frames it signed.
struct Signer {
    std::map<uint16_t, std::pair<uint64_t, uint32_t>> latest;  // stream -> session, group

    // Writes the tag the key gives the frame (compact, long enough for a header and a tag).
    void sign(uint8_t *f, uint32_t len, uint32_t tag_len) {
        using namespace qx_link_detail;
        Header h;
        if (!parse_header(f, len, h) || len < h.len + tag_len) return;
        const std::size_t body = len - tag_len;
        if (h.kind == kSession) {
            if (len != h.len + QX_LINK_SESSION_BODY + tag_len) return;
            const SessionBody b = parse_body(f[2], f + h.len);
            latest[h.stream_id] = {b.session, b.group};
            write_tag(kKey, h.stream_id, b.session, b.group, f, body, tag_len);
            return;
        }
        const auto [session, group] = latest[h.stream_id];
        const uint64_t mask = h.kind == kRepair ? 0x03u : 0x0Fu;
        const uint32_t bits = h.kind == kRepair ? kRepairGroupBits : kGroupBits;
        write_tag(kKey, h.stream_id, (session & ~mask) | h.session_low, nearest(group, h.group_low, bits), f, body,
                  tag_len);
    }
};

Decoded decode(const std::string &file, const Settings &s) {
    Decoded d;
    qx_link_rx_config cfg{};
    cfg.wire = s.wire;
    cfg.tag_len = s.tag_len;
    cfg.max_frame = QX_LINK_MAX_FRAME;
    cfg.window = s.window;
    cfg.max_streams = 2;
    cfg.slots = 6;
    cfg.streams = QX_LINK_STREAMS_ALL;
    cfg.held = QX_LINK_DEFAULT_HELD;
    std::vector<uint64_t> arena(static_cast<std::size_t>(qx_link_rx_arena_size(&cfg) / 8 + 1));
    qx_link_rx rx{};
    const qx_link_on_batch on_batch = [](void *u, const qx_link_batch *b) {
        static_cast<Decoded *>(u)->out.push_back({b->stream_id, b->seq, Bytes(b->stream, b->stream + b->len)});
    };
    const qx_link_on_loss on_loss = [](void *u, const qx_link_loss *l) {
        static_cast<Decoded *>(u)->lost.push_back(*l);
    };
    FUZZ_CHECK(qx_link_rx_init(&rx, kKey, &cfg, arena.data(), arena.size() * 8, on_batch, on_loss, &d) == 0);
    Signer signer;
    qx_link_reader reader{};
    FUZZ_CHECK(qx_link_reader_init(&reader, s.file, QX_LINK_MAX_FRAME) == 0);
    const auto *p = reinterpret_cast<const uint8_t *>(file.data());
    const auto record = [&](int32_t rec, const uint8_t *frame, uint32_t len) {
        ++d.records;
        if (rec == QX_LINK_REC_FRAME) {
            FUZZ_CHECK(len >= 1 && len <= QX_LINK_MAX_FRAME);
            if (s.sign && s.wire == QX_LINK_WIRE_COMPACT) {
                uint8_t signed_frame[QX_LINK_MAX_FRAME];
                std::copy(frame, frame + len, signed_frame);
                signer.sign(signed_frame, len, s.tag_len);
                d.results.push_back(qx_link_rx_add(&rx, signed_frame, len));
                return;
            }
            d.results.push_back(qx_link_rx_add(&rx, frame, len));
        } else {
            qx_link_rx_add_malformed(&rx);
            d.results.push_back(QX_LINK_F_MALFORMED);
        }
    };
    for (std::size_t i = 0; i < file.size(); i += s.step) {
        const uint8_t *chunk = p + i;
        uint64_t left = std::min(s.step, file.size() - i);
        while (left > 0) {
            int32_t rec = -1;
            const uint8_t *frame = nullptr;
            uint32_t len = 0;
            const uint64_t used = qx_link_reader_take(&reader, chunk, left, &rec, &frame, &len);
            FUZZ_CHECK(used <= left);
            chunk += used;
            left -= used;
            if (rec >= 0) record(rec, frame, len);
            else FUZZ_CHECK(left == 0);
        }
    }
    {
        const uint8_t *frame = nullptr;
        uint32_t len = 0;
        const int32_t rec = qx_link_reader_end(&reader, &frame, &len);
        if (rec >= 0) record(rec, frame, len);
    }
    qx_link_rx_finish(&rx);
    d.stats = rx.stats;
    uint64_t counted = 0;
    for (uint64_t c : d.stats.frames) counted += c;
    FUZZ_CHECK(counted == d.records);
    FUZZ_CHECK(d.stats.batches == d.out.size());
    for (const Out &o : d.out) FUZZ_CHECK(!o.data.empty());
    return d;
}

void raw_mode(fuzz::input &in, uint8_t mode) {
    std::size_t n = 0;
    const uint8_t *p = in.rest(n);
    Settings s = settings_of(mode);
    s.sign = (mode & 0x80u) != 0;
    const Decoded d = decode(std::string(reinterpret_cast<const char *>(p), n), s);
    if (d.stats.frames[QX_LINK_F_ACCEPTED] == 0) FUZZ_CHECK(d.out.empty() && d.lost.empty());
}

struct Frame {
    Bytes bytes;
};

void made_mode(fuzz::input &in, uint8_t mode) {
    Settings s = settings_of(mode);
    s.tag_len = (in.u8() & 1) != 0 ? 8 : 4;
    qx_link_tx_config cfg{};
    cfg.wire = s.wire;
    cfg.tag_len = s.tag_len;
    cfg.frame = (s.wire == QX_LINK_WIRE_COMPACT ? 28u : 12u) + s.tag_len + in.u8() % 64;
    cfg.repair = in.u8() % 6;
    cfg.group_frames = 1 + in.u8() % 60;
    const std::size_t count = 1 + in.u8() % 12;

    // Streams of the two senders; stream 2 of the pieces format starts near the wrap.
    std::map<uint16_t, std::vector<std::pair<uint32_t, Bytes>>> sent;
    std::vector<Frame> frames;
    for (uint16_t sid : {uint16_t{1}, uint16_t{2}}) {
        cfg.stream_id = sid;
        cfg.session = 100 + sid;
        cfg.first_seq = sid == 1 ? 0 : 65533;
        Bytes rows(static_cast<std::size_t>(qx_link_tx_rows_size(&cfg)) + 1);
        qx_link_tx tx{};
        FUZZ_CHECK(qx_link_tx_init(&tx, kKey, &cfg, rows.data(), rows.size()) == 0);
        uint8_t buf[QX_LINK_MAX_FRAME];
        const auto drain = [&] {
            for (int32_t n; (n = qx_link_tx_next(&tx, buf, sizeof buf)) > 0;) frames.push_back({Bytes(buf, buf + n)});
        };
        for (std::size_t b = 0; b < count; ++b) {
            std::size_t got = 0;
            const uint8_t *data = in.take(1 + in.u8() % 90, got);
            if (got == 0) break;
            const uint32_t seq = qx_link_tx_seq(&tx);
            if (qx_link_tx_batch(&tx, data, got) <= 0) break;  // a batch too big for the group
            sent[sid].push_back({s.wire == QX_LINK_WIRE_PIECES ? seq & 0xFFFFu : seq, Bytes(data, data + got)});
            drain();
        }
        FUZZ_CHECK(qx_link_tx_end(&tx) == 0);
        drain();
    }

    // Channel: per frame one control byte while the input lasts.
    bool clean = true;
    std::string file;
    std::vector<bool> damaged;  // per record written
    uint8_t rec[2 * QX_LINK_MAX_FRAME + 2];
    const auto put = [&](const Bytes &f, bool bad) {
        const int32_t n = qx_link_file_put(s.file, f.data(), f.size(), rec, sizeof rec);
        FUZZ_CHECK(n > 0);
        file.append(reinterpret_cast<const char *>(rec), static_cast<std::size_t>(n));
        damaged.push_back(bad);
    };
    std::vector<Frame> held;  // moved frames, sent later
    const std::size_t header = s.wire == QX_LINK_WIRE_PIECES ? 9 : 5;
    for (const Frame &fr : frames) {
        const uint8_t c = in.left() > 0 ? in.u8() : 0;
        switch (c & 7) {
        case 1:
            clean = false;
            continue;
        case 2:
            put(fr.bytes, false);
            break;
        case 3:
            if (fr.bytes.size() > header) {
                Bytes f = fr.bytes;
                f[header + in.u8() % (f.size() - header)] ^= static_cast<uint8_t>(1u << (c >> 5));
                put(f, true);
            }
            break;
        case 4:
            held.push_back(fr);
            clean = false;
            continue;
        case 5:
            if (s.file == QX_LINK_FILE_HEX) file += "zz\n";
            else file += std::string(1, '\0');
            damaged.push_back(false);
            break;
        default:
            break;
        }
        put(fr.bytes, false);
        if (held.size() > 2) {
            for (const Frame &h : held) put(h.bytes, false);
            held.clear();
        }
    }
    for (const Frame &h : held) put(h.bytes, false);

    const Decoded d = decode(file, s);
    FUZZ_CHECK(d.results.size() == damaged.size());
    for (std::size_t i = 0; i < damaged.size(); ++i)
        if (damaged[i]) FUZZ_CHECK(d.results[i] != QX_LINK_F_ACCEPTED);
    std::map<uint16_t, std::size_t> next;  // per stream: index in sent of the earliest still allowed
    for (const Out &o : d.out) {
        const auto &list = sent[o.stream_id];
        // The first batch at or after the earliest allowed one with this content (and this
        // number, when the receiver gives one: batches may repeat their content).
        std::size_t at = next[o.stream_id];
        while (at < list.size() &&
               (list[at].second != o.data || (o.seq != UINT32_MAX && o.seq != list[at].first)))
            ++at;
        FUZZ_CHECK(at < list.size());
        next[o.stream_id] = at + 1;
    }
    if (clean) {
        std::size_t total = 0;
        for (const auto &[sid, list] : sent) total += list.size();
        FUZZ_CHECK(d.out.size() == total);
        FUZZ_CHECK(d.lost.empty());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    return fuzz::two_modes(data, size, raw_mode, made_mode);
}
