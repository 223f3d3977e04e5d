// The link format library (qx_link.h): frame files, the compact sender against a model of the
// format built here from its description, the known-answer frames of docs/formats.md, the
// pieces sender against the erasure code's cut, and the repair planner against a
// floating-point reference.
#include <gtest/gtest.h>

#include <cstring>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "link_wire.h"
#include "qx_fec.h"
#include "qx_link.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace qx_link_detail;

// The sender's key in every test here; tag_matches below checks frames against the same bytes, so
// a sender keyed with anything else fails every tag check.
constexpr std::array<uint8_t, 16> kKey = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Lower-case hex, two digits per byte, high nibble first, so the byte 0xa1 becomes "a1". Records
// and pinned frames are compared as these strings, which is why a frame read from "AB" is expected
// as "ab".
std::string to_hex(const uint8_t *p, std::size_t n) {
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}
// The same digits for a whole vector.
std::string to_hex(const Bytes &b) { return to_hex(b.data(), b.size()); }

// Reads pairs of digits through std::stoul in base 16, one byte per pair: "0a1f" gives {0x0a,
// 0x1f}.
Bytes from_hex(const std::string &h) {
    Bytes v;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoul(h.substr(i, 2), nullptr, 16)));
    return v;
}

// The characters of s as bytes, one for one; the known-answer test sends its text stream through
// this.
Bytes bytes(std::string_view s) { return {s.begin(), s.end()}; }

// ---- Frame files ----

struct Record {
    // The reader's code for the record: QX_LINK_REC_FRAME, or one of the refusals (ODD, NOT_HEX,
    // TOO_LONG, ZERO, TRUNCATED).
    int32_t rec;
    std::string hex;  // the frame, for QX_LINK_REC_FRAME
    // Defaulted equality lets whole record lists be compared with EXPECT_EQ, so a refusal must
    // carry an empty hex string to match.
    bool operator==(const Record &) const = default;
};

// Reads a whole file fed in chunks of `step` bytes, then the end of input.
std::vector<Record> read_file(uint32_t format, uint32_t max, const Bytes &file, std::size_t step) {
    qx_link_reader r;
    // max caps a record's frame length; a longer record comes back as QX_LINK_REC_TOO_LONG instead
    // of a frame.
    EXPECT_EQ(qx_link_reader_init(&r, format, max), 0);
    std::vector<Record> out;
    const uint8_t *frame = nullptr;
    uint32_t len = 0;
    // Feeding the file in chunks of step bytes checks that a record split across calls reads the
    // same as one given whole; step 1 splits every record at each byte.
    for (std::size_t at = 0; at < file.size(); at += step) {
        const std::size_t n = std::min(step, file.size() - at);
        std::size_t used = 0;
        while (used < n) {
            // A code the reader does not use: if take left rec unset, 99 would be recorded and the
            // comparison against the wanted list would fail.
            int32_t rec = 99;
            // take returns how many bytes it consumed and may stop after one record, so the loop
            // calls again with the rest of the chunk.
            const uint64_t took = qx_link_reader_take(&r, file.data() + at + used, n - used, &rec, &frame, &len);
            EXPECT_LE(took, n - used);
            used += static_cast<std::size_t>(took);
            // -1 means the reader has taken input but has no record yet; the partial record is
            // held inside the reader across calls.
            if (rec == -1) {
                EXPECT_EQ(used, n);  // only when the chunk is used up
                break;
            }
            // frame and len are read at once, while this record is current, and only for a frame
            // record.
            out.push_back({rec, rec == QX_LINK_REC_FRAME ? to_hex(frame, len) : ""});
        }
    }
    // reader_end settles what remains after the last chunk, such as a final hex line with no line
    // end; a negative result means nothing was left.
    const int32_t last = qx_link_reader_end(&r, &frame, &len);
    if (last >= 0) out.push_back({last, last == QX_LINK_REC_FRAME ? to_hex(frame, len) : ""});
    return out;
}

// 2 * QX_LINK_MAX_FRAME + 1 holds the largest hex record: two digits per byte plus the line end. A
// negative result leaves the returned vector empty.
Bytes put(uint32_t format, const Bytes &frame) {
    Bytes out(2 * QX_LINK_MAX_FRAME + 1);
    const int32_t n = qx_link_file_put(format, frame.data(), frame.size(), out.data(), out.size());
    EXPECT_GT(n, 0);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

TEST(LinkFile, BothFormatsReadBackWhatWasWritten) {
    const std::vector<Bytes> frames = {{0x00}, {0xa1, 0xff, 0x10}, Bytes(255, 0x5a)};
    // Each format writes the same three frames, including the smallest (1 byte) and the largest
    // (255 bytes).
    for (uint32_t fmt : {QX_LINK_FILE_HEX, QX_LINK_FILE_BIN}) {
        Bytes file;
        std::vector<Record> want;
        for (const Bytes &f : frames) {
            const Bytes rec = put(fmt, f);
            // Hex records are two digits per byte and a newline; binary records are one length
            // byte and then the frame, so the 255-byte frame takes 256.
            EXPECT_EQ(rec.size(), fmt == QX_LINK_FILE_HEX ? 2 * f.size() + 1 : f.size() + 1);
            file.insert(file.end(), rec.begin(), rec.end());
            want.push_back({QX_LINK_REC_FRAME, to_hex(f)});
        }
        if (fmt == QX_LINK_FILE_HEX) {
            // The first 11 bytes are the 1-byte frame's line, the 3-byte frame's line, then the
            // first digit of the 255-byte frame.
            EXPECT_EQ(std::string(file.begin(), file.begin() + 11), "00\na1ff10\n5");
        } else {
            // Length bytes sit at offsets 0, 2 and 6: a 1-byte frame takes 2 bytes and a 3-byte
            // frame 4, so the third record starts at 2 + 4 = 6.
            EXPECT_EQ(file[0], 1);
            EXPECT_EQ(file[2], 3);
            EXPECT_EQ(file[6], 255);
        }
        // Every chunk size from 1 to 7 must give the same records, which puts splits inside a
        // length byte, a hex pair and at a line end.
        for (std::size_t step = 1; step <= 7; ++step)
            EXPECT_EQ(read_file(fmt, QX_LINK_MAX_FRAME, file, step), want) << fmt << " step " << step;
    }
}

TEST(LinkFile, PutRefusesBadArguments) {
    const Bytes f(255, 1);
    Bytes out(600);
    // Three bytes in hex need 3 * 2 + 1 = 7 bytes of room: 6 is refused with ENOSPACE, while 7
    // returns the record's length.
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_HEX, f.data(), 3, out.data(), 6), QX_LINK_ENOSPACE);
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_HEX, f.data(), 3, out.data(), 7), 7);
    // Binary needs the frame plus one length byte: 3 bytes of room for a 3-byte frame are one
    // short, and a 255-byte frame fills exactly 256.
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_BIN, f.data(), 3, out.data(), 3), QX_LINK_ENOSPACE);
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_BIN, f.data(), 255, out.data(), 256), 256);
    // The single length byte cannot name 256, and an empty frame is refused as well, so frames run
    // from 1 to 255 bytes.
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_BIN, f.data(), 256, out.data(), 600), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_BIN, f.data(), 0, out.data(), 600), QX_LINK_EINVAL);
    // Format 2 is neither HEX nor BIN.
    EXPECT_EQ(qx_link_file_put(2, f.data(), 3, out.data(), 600), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_HEX, nullptr, 3, out.data(), 600), QX_LINK_EINVAL);
    // The frame here starts inside the output buffer, and put refuses input that overlaps its
    // output.
    EXPECT_EQ(qx_link_file_put(QX_LINK_FILE_HEX, out.data() + 4, 3, out.data(), 600), QX_LINK_EINVAL);
    qx_link_reader r;
    // A reader's maximum of 0 or of 256 is refused, as is an unknown format.
    EXPECT_EQ(qx_link_reader_init(&r, QX_LINK_FILE_HEX, 0), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_reader_init(&r, QX_LINK_FILE_BIN, 256), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_reader_init(&r, 2, 32), QX_LINK_EINVAL);
}

TEST(LinkFile, RefusesMalformedRecordsAndKeepsReading) {
    constexpr int32_t F = QX_LINK_REC_FRAME;
    struct Case {
        uint32_t fmt;
        std::string input;
        uint32_t max;
        std::vector<Record> want;
    };
    // Each case pairs a refusal with a later frame where the reader picks up again: the hex reader
    // resumes at the next line, the binary one past the refused record's length. Empty lines give
    // no record, a lone \r inside a line is not hex, and a binary length running past the input
    // ends as TRUNCATED unless it is already too long.
    const Case cases[] = {
        {QX_LINK_FILE_HEX, "0a1\nab\n", 255, {{QX_LINK_REC_ODD, ""}, {F, "ab"}}},
        {QX_LINK_FILE_HEX, "0g\n\nAB\r\n", 255, {{QX_LINK_REC_NOT_HEX, ""}, {F, "ab"}}},
        {QX_LINK_FILE_HEX, "ab cd\nab\rcd\n", 255, {{QX_LINK_REC_NOT_HEX, ""}, {QX_LINK_REC_NOT_HEX, ""}}},
        {QX_LINK_FILE_HEX, "aabbcc\naabb\n", 2, {{QX_LINK_REC_TOO_LONG, ""}, {F, "aabb"}}},
        {QX_LINK_FILE_HEX, std::string("\x00\xff\x01\n", 4) + "01", 255, {{QX_LINK_REC_NOT_HEX, ""}, {F, "01"}}},
        {QX_LINK_FILE_HEX, "abc", 255, {{QX_LINK_REC_ODD, ""}}},  // last line without a line end
        {QX_LINK_FILE_HEX, "\r\n\n01\r", 255, {{F, "01"}}},      // a lone "\r\n" is an empty line
        {QX_LINK_FILE_HEX, "01\r\r\n", 255, {{QX_LINK_REC_NOT_HEX, ""}}},
        {QX_LINK_FILE_BIN, std::string("\x00\x01\x7f", 3), 255, {{QX_LINK_REC_ZERO, ""}, {F, "7f"}}},
        {QX_LINK_FILE_BIN, std::string("\x03\x01\x02\x03\x01\x09", 6), 2, {{QX_LINK_REC_TOO_LONG, ""}, {F, "09"}}},
        {QX_LINK_FILE_BIN, std::string("\x01\x09\x05\x01", 4), 255, {{F, "09"}, {QX_LINK_REC_TRUNCATED, ""}}},
        {QX_LINK_FILE_BIN, std::string("\x05\x01", 2), 2, {{QX_LINK_REC_TOO_LONG, ""}}},  // skipped to the end
    };
    // Steps of 1 byte, 3 bytes and the whole input: the records must not depend on where the input
    // is split.
    for (const Case &c : cases)
        for (std::size_t step : {std::size_t{1}, std::size_t{3}, c.input.size()})
            EXPECT_EQ(read_file(c.fmt, c.max, bytes(c.input), step), c.want) << c.input << " step " << step;
}

// ---- Compact sender: a model of the format ----

// A frame as the format description says it must be.
struct Expected {
    // One of kStart, kContinue, kRepair or kSession from link_wire.h.
    uint8_t kind = 0;
    // The full group number; headers carry only its low bits, which the checks below compare with
    // masks 0x1FF or 0x7.
    uint32_t group = 0;
    // Source position within the group, or 255 - j for repair frame j; session frames keep 0 here.
    uint8_t pos = 0;
    uint8_t n = 0;          // repair: source frames of the group
    Bytes payload;          // source and repair frames
    uint32_t first_batch = 0;  // session frames
    uint8_t flags = 0;         // session frames
};

// Inverse in the field of qx_fec_gf_mul, found by trying every nonzero element; 0 has none and
// returns 0. The model does not reach 0: a source position i stays below 255 - j because
// group_frames + repair stays within 255.
uint8_t gf_inverse(uint8_t a) {
    for (int x = 1; x < 256; ++x)
        if (qx_fec_gf_mul(a, x) == 1) return static_cast<uint8_t>(x);
    return 0;
}

// The frames of these batches, then a closing flush, under the compact rules: a group's source
// data is each batch's 2-byte length and stream cut into payload-sized symbols; a batch that does
// not fit the group's remaining frames closes it (repair frames out) first; a session frame
// starts every group and, in group 0, every batch. Repair frame j carries at position 255 - j
// the sum over source positions i of S_i / (x XOR i).
std::vector<Expected> model(const std::vector<Bytes> &streams, uint32_t payload, uint32_t repair,
                            uint32_t group_frames, uint32_t first_seq) {
    std::vector<Expected> out;
    // seq is uint32_t and wraps like the sender's count, which the test starts at 0xFFFFFFFE.
    uint32_t group = 0, seq = first_seq, first = first_seq;  // first: the group's first batch
    std::vector<Bytes> symbols;
    // A session frame: the session's first group is flagged, the end of the input too.
    auto session = [&](bool end) {
        // Fields in declaration order: kind, group, pos, n, payload, then first_batch; pos and n
        // are 0 for session frames.
        Expected e{kSession, group, 0, 0, {}, first};
        // Flag 1 marks group 0 and flag 2 the end; a session frame for group 0 at the end would
        // carry 1 | 2 = 3.
        e.flags = static_cast<uint8_t>((group == 0 ? 1 : 0) | (end ? 2 : 0));
        out.push_back(e);
    };
    // Closing a group sends its repair frames, then announces the next group.
    auto close = [&](bool end) {
        // Repair frames count down from position 255, which keeps them apart from source positions
        // 0 to group_frames - 1.
        for (uint32_t j = 0; j < repair; ++j) {
            Expected e;
            e.kind = kRepair;
            e.group = group;
            e.pos = static_cast<uint8_t>(255 - j);
            // n is the number of source symbols actually placed, below group_frames when the group
            // closed short.
            e.n = static_cast<uint8_t>(symbols.size());
            e.payload.assign(payload, 0);
            for (std::size_t i = 0; i < symbols.size(); ++i) {
                // Each repair symbol is a field sum: source symbol i times the coefficient 1 /
                // (pos XOR i), added byte by byte with XOR.
                const uint8_t c = gf_inverse(static_cast<uint8_t>(e.pos ^ i));
                for (uint32_t t = 0; t < payload; ++t)
                    e.payload[t] ^= static_cast<uint8_t>(qx_fec_gf_mul(c, symbols[i][t]));
            }
            out.push_back(e);
        }
        // The next group opens with the batch about to be sent as its first, and its session frame
        // follows the repair frames.
        ++group;
        first = seq;
        symbols.clear();
        session(end);
    };
    for (const Bytes &s : streams) {
        // A batch starts with its length, high byte first, so a 12-byte stream begins 0x00 0x0c;
        // two bytes limit a stream to 65535, which the sender enforces too.
        Bytes data = {static_cast<uint8_t>(s.size() >> 8), static_cast<uint8_t>(s.size())};
        data.insert(data.end(), s.begin(), s.end());
        // Frames the batch needs, rounded up: with payload 25 a 98-byte stream is 100 bytes, 4
        // frames, and a 99-byte stream 101 bytes, 5 frames.
        const std::size_t frames = (data.size() + payload - 1) / payload;
        // A batch is not split across groups: if it does not fit the frames left, the group closes
        // first, even short.
        if (symbols.size() + frames > group_frames) close(false);
        // Only group 0 puts a session frame before every batch; later groups get theirs from
        // close().
        if (group == 0) session(false);
        for (std::size_t at = 0; at < data.size(); at += payload) {
            Expected e;
            // The first frame of a batch is a start frame; its other frames are continue frames.
            e.kind = at == 0 ? kStart : kContinue;
            e.group = group;
            e.pos = static_cast<uint8_t>(symbols.size());
            e.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(at + payload, data.size())));
            // The last symbol of a batch is zero-padded to the payload for the repair sums, while
            // the frame sent stays short.
            Bytes sym = e.payload;
            sym.resize(payload, 0);
            symbols.push_back(sym);
            out.push_back(e);
        }
        ++seq;
    }
    // At the end a partly filled group is closed, so the end flag rides on the session frame after
    // its repair; with an empty group only that session frame is sent.
    if (!symbols.empty()) close(true);
    else session(true);
    return out;
}

struct TxRun {
    std::vector<Bytes> frames;
    std::vector<int32_t> batch_results;
    // The sender's own counters, read after the run to check them against the frames taken.
    uint64_t frames_out = 0, bytes_out = 0;
};

// Drives the sender as a caller would: each batch, then every frame taken, then qx_link_tx_end and
// a last drain. rows is sized by qx_link_tx_rows_size for this config.
TxRun run_tx(const qx_link_tx_config &cfg, const std::vector<Bytes> &streams, bool flush = true) {
    TxRun run;
    qx_link_tx tx;
    Bytes rows(qx_link_tx_rows_size(&cfg));
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), 0);
    Bytes buf(QX_LINK_MAX_FRAME);
    auto drain = [&] {
        for (;;) {
            const int32_t n = qx_link_tx_next(&tx, buf.data(), buf.size());
            // next returns a frame length, 0 when nothing is queued, or a negative error, which
            // this expectation rejects.
            EXPECT_GE(n, 0);
            if (n <= 0) break;
            run.frames.emplace_back(buf.begin(), buf.begin() + n);
        }
    };
    for (const Bytes &s : streams) {
        run.batch_results.push_back(qx_link_tx_batch(&tx, s.data(), s.size()));
        drain();
    }
    // With flush false the input is not ended, so no end-of-input session frame appears.
    if (flush) {
        EXPECT_EQ(qx_link_tx_end(&tx), 0);
        drain();
    }
    run.frames_out = tx.frames_out;
    run.bytes_out = tx.bytes_out;
    return run;
}

// A deterministic byte pattern; salt shifts it so batches of the same length differ: byte 0 with
// salt 1 is 0 * 31 + 17 + 5 = 22.
Bytes stream_of(std::size_t len, uint32_t salt) {
    Bytes s(len);
    for (std::size_t i = 0; i < len; ++i) s[i] = static_cast<uint8_t>(i * 31 + salt * 17 + 5);
    return s;
}

TEST(LinkCompact, FramesFollowTheFormat) {
    struct Case {
        uint32_t frame, tag;
        uint16_t sid;
        uint32_t repair, group_frames;
        std::vector<std::size_t> batches;  // stream lengths
    };
    // Payload is frame minus header (3 bytes, 5 with a stream id) minus tag: 26 - 3 - 4 = 19, and
    // 255 - 5 - 4 = 246.
    const Case cases[] = {
        {26, 4, 0, 1, 8, {12, 30, 5, 40, 1, 100}},     // smallest frame: payload 19
        {32, 4, 0, 0, 8, {12, 30, 5, 40, 1, 100}},     // no repair
        {32, 8, 0x1234, 4, 8, {12, 30, 5, 40, 1, 100}},
        {33, 4, 7, 1, 3, {22, 22, 50, 1, 1, 1, 1}},    // payload 24: one frame each, then three
        {64, 8, 0, 4, 1, {1, 51, 2}},                  // payload 53: one frame per group
        {255, 4, 0xFFFF, 4, 251, {3000, 500, 61000}},  // payload 246: 13 + 3 frames, then 248
        {40, 4, 0, 1, 254, {8380, 2, 1000}},           // payload 33: 254 frames fill a group
    };
    // Each case runs under both session-frame versions; source and repair frames come from the
    // same model in both.
    for (const Case &c : cases)
    for (const int v : {1, 2}) {
        const auto version = static_cast<uint8_t>(v);
        qx_link_tx_config cfg{};
        cfg.version = version;
        if (version == 2) {  // what the session frames name: 16k, 1 KiB of recent text, 12 s
            cfg.profile = QX_LINK_PROFILE_16K;
            cfg.recent_log2 = 10;
            // Asked for 11 s, the code is for the next bound a session frame can name.
            cfg.latency = static_cast<uint8_t>(qx_link_latency_code(11));
        }
        cfg.wire = QX_LINK_WIRE_COMPACT;
        cfg.frame = c.frame;
        cfg.tag_len = c.tag;
        cfg.stream_id = c.sid;
        cfg.group_frames = c.group_frames;
        cfg.repair = c.repair;
        // The session's low bits appear in every header (4 bits in source and session frames, 2 in
        // repair frames), the whole value in session bodies.
        cfg.session = 0x0123456789ABCDE5ull;
        cfg.first_seq = 0xFFFFFFFEu;  // batch numbers wrap
        std::vector<Bytes> streams;
        for (std::size_t i = 0; i < c.batches.size(); ++i) streams.push_back(stream_of(c.batches[i], static_cast<uint32_t>(i)));
        const std::string what = std::to_string(c.frame) + "/" + std::to_string(c.tag) + "/" + std::to_string(v) + "/" +
                                 std::to_string(c.sid) + "/" + std::to_string(c.repair) + "/" +
                                 std::to_string(c.group_frames);
        // Header length: 3 bytes, or 5 with a stream id, also checked against h.len below.
        const uint32_t hl = c.sid != 0 ? 5 : 3;
        const uint32_t payload = c.frame - hl - c.tag;
        // The library's payload formula must agree with this one before the model relies on it.
        ASSERT_EQ(qx_link_payload(QX_LINK_WIRE_COMPACT, c.frame, c.tag, c.sid != 0), payload);
        const TxRun run = run_tx(cfg, streams);
        const std::vector<Expected> want = model(streams, payload, c.repair, c.group_frames, cfg.first_seq);
        ASSERT_EQ(run.frames.size(), want.size()) << what;
        for (std::size_t i = 0; i < streams.size(); ++i)
            EXPECT_EQ(run.batch_results[i], static_cast<int32_t>((streams[i].size() + 2 + payload - 1) / payload)) << what;
        uint64_t bytes = 0;
        for (std::size_t i = 0; i < want.size(); ++i) {
            const Bytes &f = run.frames[i];
            const Expected &e = want[i];
            const std::string at = what + " frame " + std::to_string(i);
            bytes += f.size();
            Header h;
            ASSERT_TRUE(parse_header(f.data(), f.size(), h)) << at;
            EXPECT_EQ(h.kind, e.kind) << at;
            EXPECT_EQ(h.len, hl) << at;
            EXPECT_EQ(h.stream_id, c.sid) << at;
            const bool end = e.kind == kSession && (e.flags & kFlagEnd) != 0;
            // In version 2 a session frame's position byte is not a position: 0x24, plus 2 for an
            // 8-byte tag, plus 1 on the end frame. In version 1 it is the model's 0.
            const uint8_t low = static_cast<uint8_t>(0x24 | (c.tag == 8 ? 2 : 0) | (end ? 1 : 0));
            EXPECT_EQ(h.pos, e.kind == kSession && version == 2 ? low : e.pos) << at;
            // The tag depends on the full group number: the same frame checked as group + 1 must
            // fail, even though only low bits travel in the header.
            EXPECT_TRUE(tag_matches(kKey.data(), c.sid, cfg.session, e.group, f.data(), f.size(), c.tag)) << at;
            EXPECT_FALSE(tag_matches(kKey.data(), c.sid, cfg.session, e.group + 1, f.data(), f.size(), c.tag)) << at;
            // Repair headers carry 3 group bits, 2 session bits and n; other kinds carry 9 group
            // bits and 4 session bits.
            if (e.kind == kRepair) {
                EXPECT_EQ(h.group_low, e.group & 0x7u) << at;
                EXPECT_EQ(h.session_low, cfg.session & 0x3u) << at;
                EXPECT_EQ(h.n, e.n) << at;
            } else {
                EXPECT_EQ(h.group_low, e.group & 0x1FFu) << at;
                EXPECT_EQ(h.session_low, cfg.session & 0xFu) << at;
            }
            if (e.kind == kSession) {
                // Session frames have a fixed body, so their length is header +
                // QX_LINK_SESSION_BODY + tag whatever the payload.
                ASSERT_EQ(f.size(), hl + QX_LINK_SESSION_BODY + c.tag) << at;
                const SessionBody b = parse_body(f[2], f.data() + hl);
                EXPECT_EQ(b.version, version) << at;
                EXPECT_EQ(b.flags, e.flags) << at;
                EXPECT_EQ(b.epoch, 0) << at;
                EXPECT_EQ(b.profile, version == 2 ? QX_LINK_PROFILE_16K : 0) << at;
                EXPECT_EQ(b.recent_latency, version == 2 ? (2 << 5) | 9 : 0) << at;  // 1 KiB, 12 s (code 9)
                // Version 1 leaves the profile, recent/latency and frame fields of the body zero.
                EXPECT_EQ(b.frame, version == 2 ? c.frame : 0) << at;
                EXPECT_EQ(b.repair, c.repair) << at;
                EXPECT_EQ(b.session, cfg.session) << at;
                EXPECT_EQ(b.group, e.group) << at;
                EXPECT_EQ(b.first_batch, e.first_batch) << at;
            } else {
                // Source frames are as long as their data: the last frame of a batch is short, not
                // padded.
                ASSERT_EQ(f.size(), hl + e.payload.size() + c.tag) << at;
                EXPECT_TRUE(std::equal(e.payload.begin(), e.payload.end(), f.begin() + hl)) << at;
                EXPECT_LE(f.size(), c.frame) << at;
            }
        }
        // The counters cover every frame taken, session frames included, and every byte of them.
        EXPECT_EQ(run.frames_out, want.size()) << what;
        EXPECT_EQ(run.bytes_out, bytes) << what;
    }
}

// Example of docs/formats.md: key 00..0f, session 1, first batch 9, 32-byte frames, repair 1,
// groups of 8; the 12-byte stream of the pieces example, then the 30 bytes "0123...t", then
// flush. tests/vectors/compact_frames.py builds the same frames from the format description
// (its own SipHash-2-4 and field arithmetic) into tests/vectors/compact_frames.txt.
TEST(LinkCompact, KnownFrames) {
    // The same list pins three things: the script's output file, and the sender's frames for this
    // configuration below.
    const std::vector<std::string> pinned = {
        "c200001100010000000000000001000000000000000988f4123a",
        "420000000ce00051d6f3ed69ef26d58085a829021f",
        "c200001100010000000000000001000000000000000988f4123a",
        "420001001e303132333435363738396162636465666768696a6b6c6dae3fa18a",
        "0200026e6f7071727374f54c2b3d",
        "8103ff34de3ca51c2b73def0c5fdea8c200f681694ea5a24a6d8bfc15ab4ffd5",
        "c201001200010000000000000001000000010000000b7107fd34",
    };
    // A missing vector file fails here rather than comparing an empty list.
    std::ifstream file(TESSEL_SOURCE_DIR "/tests/vectors/compact_frames.txt");
    ASSERT_TRUE(file.good());
    std::vector<std::string> script;
    for (std::string line; std::getline(file, line);) script.push_back(line);
    EXPECT_EQ(script, pinned);

    // Version 1 session frames first; the same config is reused with the version-2 fields set
    // further down.
    qx_link_tx_config cfg{};
    cfg.version = 1;
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = 32;
    cfg.tag_len = 4;
    cfg.group_frames = 8;
    cfg.repair = 1;
    cfg.session = 1;
    cfg.first_seq = 9;
    // The first stream is given in hex, the second as text.
    const std::vector<Bytes> streams = {from_hex("e00051d6f3ed69ef26d58085"), bytes("0123456789abcdefghijklmnopqrst")};
    const TxRun run = run_tx(cfg, streams);
    std::vector<std::string> got;
    for (const Bytes &f : run.frames) got.push_back(to_hex(f));
    EXPECT_EQ(got, pinned);

    // Version 2 of the same example: the full profile, 4 KiB of recent text, a 30 s bound, and
    // the session's identity sent 4 times (a copy before the repair frame). The script builds
    // these from the format's description alone.
    const std::vector<std::string> pinned2 = {
        "c20028018d20000000000000000100000000000000096068b0d4",
        "420000000ce00051d6f3ed69ef26d58085a829021f",
        "c20028018d20000000000000000100000000000000096068b0d4",
        "420001001e303132333435363738396162636465666768696a6b6c6dae3fa18a",
        "0200026e6f7071727374f54c2b3d",
        "c20028018d20000000000000000100000000000000096068b0d4",
        "8103ff34de3ca51c2b73def0c5fdea8c200f681694ea5a24a6d8bfc15ab4ffd5",
        "c20129018d200000000000000001000000010000000b333d2a4b",
    };
    std::ifstream file2(TESSEL_SOURCE_DIR "/tests/vectors/compact_frames_v2.txt");
    ASSERT_TRUE(file2.good());
    std::vector<std::string> script2;
    for (std::string line; std::getline(file2, line);) script2.push_back(line);
    EXPECT_EQ(script2, pinned2);
    // Only the version-2 fields and the copies change; the source and repair frames in the second
    // list equal those in the first.
    cfg.version = 2;
    cfg.profile = QX_LINK_PROFILE_FULL;
    cfg.recent_log2 = 12;
    cfg.latency = static_cast<uint8_t>(qx_link_latency_code(30));
    cfg.session_copies = 4;
    const TxRun run2 = run_tx(cfg, streams);
    got.clear();
    for (const Bytes &f : run2.frames) got.push_back(to_hex(f));
    EXPECT_EQ(got, pinned2);
}

TEST(LinkCompact, BusyTooBigAndFlush) {
    qx_link_tx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = 32;  // payload 25
    cfg.tag_len = 4;
    cfg.group_frames = 4;
    cfg.repair = 2;
    cfg.session = 3;
    cfg.first_seq = 100;
    qx_link_tx tx;
    Bytes rows(qx_link_tx_rows_size(&cfg)), buf(64);
    // 50 = repair 2 * payload 25; with 8-frame groups and the same repair the other test also gets
    // 50, so the group size does not enter.
    ASSERT_EQ(rows.size(), 50u);
    ASSERT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), 0);
    const Bytes s = stream_of(98, 1), big = stream_of(99, 2);  // 100 bytes: 4 frames; 101: 5
    EXPECT_EQ(qx_link_tx_seq(&tx), 100u);
    // 99 bytes plus the prefix needs 5 frames, more than a whole group of 4: ETOOBIG rather than
    // closing the group.
    EXPECT_EQ(qx_link_tx_batch(&tx, big.data(), big.size()), QX_LINK_ETOOBIG);
    // Lengths of 0 and of 65536 are refused.
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 0), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 65536), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);  // nothing yet
    EXPECT_EQ(qx_link_tx_flush(&tx), 0);                         // empty group: nothing
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);
    // 10 bytes plus the prefix fit one frame. While its frames are queued, a second batch or a
    // flush gets EBUSY, so frames must be taken before more input.
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 10), 1);
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 10), QX_LINK_EBUSY);
    EXPECT_EQ(qx_link_tx_flush(&tx), QX_LINK_EBUSY);
    // The refused call leaves the frame queued: the next call with 26 bytes gets the session
    // frame.
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), 25), QX_LINK_ENOSPACE);  // session frame: 26
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), 26), 26);
    // The source frame: 3 header bytes, 12 data bytes (the 2-byte prefix and 10) and a 4-byte tag.
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 3 + 12 + 4);
    // The accepted batch moved seq from 100 to 101.
    EXPECT_EQ(qx_link_tx_seq(&tx), 101u);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);
    // 4 frames do not fit the 3 left: the group's 2 repair frames, then a session frame.
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), s.size()), 4);
    Header h;
    // Repair positions count down from 255; n is 1, the single source frame of group 0.
    for (const int pos : {255, 254}) {
        ASSERT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 32);
        ASSERT_TRUE(parse_header(buf.data(), 32, h));
        EXPECT_EQ(h.kind, kRepair);
        EXPECT_EQ(h.pos, pos);
        EXPECT_EQ(h.n, 1);
    }
    ASSERT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 26);
    const SessionBody b = parse_body(buf[2], buf.data() + 3);
    // The new group names batch 101, the one that did not fit, as its first.
    EXPECT_EQ(b.group, 1u);
    EXPECT_EQ(b.first_batch, 101u);
    // Group 1 is neither the first group nor the end: flags 0. Its four source frames follow with
    // no session frame before the batch.
    EXPECT_EQ(b.flags, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 32);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);
    // Two frames for the first batch (session and source), two repair frames, one session frame
    // and four source frames.
    EXPECT_EQ(tx.frames_out, 2u + 2 + 1 + 4);
    // flush closes the full group of 4 and queues its repair; a second flush is EBUSY until those
    // are taken.
    EXPECT_EQ(qx_link_tx_flush(&tx), 0);
    EXPECT_EQ(qx_link_tx_flush(&tx), QX_LINK_EBUSY);  // its repair frames are still to take
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 32);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 32);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 26);  // group 2 announced at once
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);
    // Bytes in the order taken: session, short source, two repairs, session, four full sources,
    // two repairs, session.
    EXPECT_EQ(tx.bytes_out, 26u + 19 + 32 * 2 + 26 + 32 * 4 + 32 * 2 + 26);
    // The frame may not land on the stream it is cut from.
    EXPECT_EQ(qx_link_tx_batch(&tx, buf.data(), 10), 1);
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), QX_LINK_EINVAL);
}

TEST(LinkTx, InitLimits) {
    struct Case {
        const char *what;
        uint32_t wire, frame, tag;
        uint16_t sid;
        uint32_t group_frames, repair;
        int32_t want;
    };
    // A compact frame must hold a session frame: header, a 19-byte body and tag. 26 = 3 + 19 + 4
    // is the smallest with a 4-byte tag; with a stream id, 27 is short of 5 + 19 + 4 = 28, and 32
    // = 5 + 19 + 8 fits. A group plus its repair may total 255 frames, not 256.
    const Case cases[] = {
        {"compact 26: a session frame fits", 0, 26, 4, 0, 8, 1, 0},
        {"compact 25", 0, 25, 4, 0, 8, 1, QX_LINK_EINVAL},
        {"compact 20", 0, 20, 4, 0, 8, 1, QX_LINK_EINVAL},
        {"compact 27 with a stream id", 0, 27, 4, 1, 8, 1, QX_LINK_EINVAL},
        {"compact 32 with a stream id and tag 8", 0, 32, 8, 1, 8, 1, 0},
        {"compact 256", 0, 256, 4, 0, 8, 1, QX_LINK_EINVAL},
        {"tag 5", 0, 32, 5, 0, 8, 1, QX_LINK_EINVAL},
        {"group 0", 0, 32, 4, 0, 0, 1, QX_LINK_EINVAL},
        {"group 251 + repair 4", 0, 32, 4, 0, 251, 4, 0},
        {"group 252 + repair 4", 0, 32, 4, 0, 252, 4, QX_LINK_EINVAL},
        {"repair 255", 0, 32, 4, 0, 1, 255, QX_LINK_EINVAL},
        {"pieces 14", 1, 14, 4, 0, 0, 4, 0},
        {"pieces 13", 1, 13, 4, 0, 0, 4, QX_LINK_EINVAL},
        {"pieces repair 255", 1, 32, 4, 0, 0, 255, QX_LINK_EINVAL},
        {"wire 2", 2, 32, 4, 0, 8, 1, QX_LINK_EINVAL},
    };
    // One buffer large enough for every case, so only the config decides each result.
    Bytes rows(255 * 255);
    for (const Case &c : cases) {
        qx_link_tx_config cfg{};
        cfg.wire = c.wire;
        cfg.frame = c.frame;
        cfg.tag_len = c.tag;
        cfg.stream_id = c.sid;
        cfg.group_frames = c.group_frames;
        cfg.repair = c.repair;
        qx_link_tx tx;
        EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), rows.size()), c.want) << c.what;
    }
    qx_link_tx_config cfg{};
    cfg.frame = 32;
    cfg.tag_len = 4;
    cfg.group_frames = 8;
    cfg.repair = 2;
    qx_link_tx tx;
    EXPECT_EQ(qx_link_tx_rows_size(&cfg), 50u);
    // 49 bytes are one short of the 50 needed. Null rows give ENOSPACE as well, while a null key
    // or config gives EINVAL.
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, rows.data(), 49), QX_LINK_ENOSPACE);
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, nullptr, 0), QX_LINK_ENOSPACE);
    EXPECT_EQ(qx_link_tx_init(&tx, nullptr, &cfg, rows.data(), 50), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), nullptr, rows.data(), 50), QX_LINK_EINVAL);
    // With no repair no rows are kept, so a null buffer of 0 bytes is accepted.
    cfg.repair = 0;
    EXPECT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, nullptr, 0), 0);
    // Pieces: 32 - 4 - 19 = 9 header bytes, so frame 13 leaves payload 0, matching the refusal of
    // pieces 13 above. Compact 32 with an 8-byte tag and a stream id: 32 - 5 - 8 = 19.
    EXPECT_EQ(qx_link_payload(QX_LINK_WIRE_PIECES, 32, 4, 0), 19u);
    EXPECT_EQ(qx_link_payload(QX_LINK_WIRE_PIECES, 13, 4, 0), 0u);
    EXPECT_EQ(qx_link_payload(QX_LINK_WIRE_COMPACT, 32, 8, 1), 19u);
    EXPECT_EQ(qx_link_payload(QX_LINK_WIRE_COMPACT, 7, 4, 0), 0u);
}

// ---- Pieces sender ----

TEST(LinkPieces, EqualTheErasureCodesCut) {
    struct Case {
        uint32_t frame, tag, repair;
        std::size_t len;
    };
    // 32 / 4: the packetizer gate's frames (the gate cuts its pieces with qx_fec_cut).
    const Case cases[] = {{32, 4, 0, 12}, {32, 4, 4, 600}, {32, 8, 1, 100}, {255, 4, 9, 5000}, {14, 4, 0, 255}};
    // Each case sends two batches through the sender and cuts the same streams with qx_fec_cut;
    // every piece must match in length and bytes, in order.
    for (const Case &c : cases) {
        qx_link_tx_config cfg{};
        cfg.wire = QX_LINK_WIRE_PIECES;
        cfg.frame = c.frame;
        cfg.tag_len = c.tag;
        cfg.stream_id = 0x0102;
        cfg.repair = c.repair;
        // The first batch is numbered 65535; the 16-bit number of the second wraps to 0.
        cfg.first_seq = 65535;
        const std::vector<Bytes> streams = {stream_of(c.len, 1), stream_of(c.len / 2 + 1, 2)};
        qx_link_tx tx;
        ASSERT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, nullptr, 0), 0);
        for (std::size_t b = 0; b < streams.size(); ++b) {
            const Bytes &s = streams[b];
            const auto seq = static_cast<uint16_t>(65535 + b);  // wraps to 0
            // qx_fec_cut writes piece i at offset i * 255, with its length in lens[i].
            Bytes slots(255 * 255), lens(255);
            uint32_t k = 0;
            const int32_t total = qx_fec_cut(kKey.data(), c.tag, 0x0102, seq, s.data(), s.size(), c.frame,
                                             c.repair, slots.data(), 255, lens.data(), 255, &k);
            ASSERT_GT(total, 0);
            // batch returns the total number of pieces, source and repair.
            EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), s.size()), total);
            Bytes buf(255);
            for (int32_t i = 0; i < total; ++i) {
                ASSERT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), lens[static_cast<std::size_t>(i)]);
                EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + lens[static_cast<std::size_t>(i)],
                                       slots.begin() + i * 255))
                    << c.frame << " piece " << i;
                // While pieces of the batch remain queued, another batch is EBUSY; after the last
                // piece has been taken the next batch is accepted.
                if (i + 1 < total) {
                    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), s.size()), QX_LINK_EBUSY);
                }
            }
            EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), buf.size()), 0);
        }
        // seq reports 65537 even though the batch number on the wire wrapped.
        EXPECT_EQ(qx_link_tx_seq(&tx), 65537u);
    }
    // k + repair above 255 pieces.
    qx_link_tx_config cfg{};
    cfg.wire = QX_LINK_WIRE_PIECES;
    cfg.frame = 32;
    cfg.tag_len = 4;
    cfg.repair = 1;
    qx_link_tx tx;
    ASSERT_EQ(qx_link_tx_init(&tx, kKey.data(), &cfg, nullptr, 0), 0);
    // 254 * 19 bytes cut into exactly 254 pieces of payload 19 (no length prefix in this format);
    // one repair piece makes 255, the most a batch may have.
    const Bytes s = stream_of(255 * 19, 3);
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 254 * 19), 255);
    Bytes buf(32);
    // A 32-byte piece does not fit 31 bytes.
    EXPECT_EQ(qx_link_tx_next(&tx, buf.data(), 31), QX_LINK_ENOSPACE);
    while (qx_link_tx_next(&tx, buf.data(), buf.size()) > 0) {
    }
    EXPECT_EQ(tx.frames_out, 255u);
    EXPECT_EQ(tx.bytes_out, 255u * 32);
    // One byte more needs 255 source pieces, 256 with the repair: refused as too big.
    EXPECT_EQ(qx_link_tx_batch(&tx, s.data(), 254 * 19 + 1), QX_LINK_ETOOBIG);
}

// ---- Repair planner ----

// P(more than r of n frames lost) on the two-state channel, in double precision: the same chain
// stepped forward over (losses, state).
double reference_fail(double p, double b, uint32_t n, uint32_t r) {
    // gb is the chance of moving from good to bad, bb of staying bad. When the mean burst b is at
    // most 1 / (1 - p), losses are independent and both are p; otherwise bb = 1 - 1/b gives a mean
    // burst of b and gb keeps the long-run loss at p.
    double gb, bb;
    if (b * (1 - p) <= 1) {
        gb = bb = p;
    } else {
        bb = 1 - 1 / b;
        gb = p / ((1 - p) * b);
    }
    // g[l] and x[l]: the chance that l frames are lost so far and the last frame got through (g)
    // or was lost (x). The first frame is lost with chance p.
    std::vector<double> g(n + 2, 0), x(n + 2, 0);
    g[0] = 1 - p;
    x[1] = p;
    // Each step adds one frame: from either state it gets through (stays at l in g) or is lost
    // (moves to l + 1 in x). For n = 1 and r = 0 the result is p.
    for (uint32_t k = 1; k < n; ++k) {
        std::vector<double> g2(n + 2, 0), x2(n + 2, 0);
        for (uint32_t l = 0; l <= k; ++l) {
            g2[l] += g[l] * (1 - gb) + x[l] * (1 - bb);
            x2[l + 1] += g[l] * gb + x[l] * bb;
        }
        g.swap(g2);
        x.swap(x2);
    }
    double t = 0;
    for (uint32_t l = r + 1; l <= n; ++l) t += g[l] + x[l];
    return t;
}

// C(n, l) p^l (1 - p)^(n - l) summed for l above r, worked in logarithms so n up to 255 does not
// overflow the coefficient; p 0.1, n 1, r 0 gives 0.1.
double binomial_tail(double p, uint32_t n, uint32_t r) {
    double t = 0;
    for (uint32_t l = r + 1; l <= n; ++l)
        t += std::exp(std::lgamma(n + 1.0) - std::lgamma(l + 1.0) - std::lgamma(n - l + 1.0) +
                      l * std::log(p) + (n - l) * std::log1p(-p));
    return t;
}

TEST(LinkPlan, FailureChanceMatchesADoubleReference) {
    struct Case {
        uint32_t loss_ppm, burst_milli, n, r;
    };
    const Case cases[] = {
        {100000, 1000, 255, 40},  {100000, 1000, 255, 50}, {100000, 1000, 32, 3},
        {100000, 5000, 255, 60},  {100000, 5000, 64, 20},  {300000, 2000, 100, 45},
        {10000, 20000, 200, 10},  {900000, 1000, 10, 9},   {1, 1000000, 255, 0},
        {50000, 1500, 255, 30},   {100000, 1100, 100, 20},  // burst below 1 / (1 - p): independent
    };
    for (const Case &c : cases) {
        const qx_link_channel ch = {c.loss_ppm, c.burst_milli, 999000};
        uint32_t got = 0;
        ASSERT_EQ(qx_link_fail_ppb(&ch, c.n, c.r, &got), 0);
        const double p = c.loss_ppm / 1e6, b = c.burst_milli / 1e3;
        const double want = reference_fail(p, b, c.n, c.r) * 1e9;
        const std::string what = std::to_string(c.loss_ppm) + "/" + std::to_string(c.burst_milli) + "/" +
                                 std::to_string(c.n) + "/" + std::to_string(c.r);
        // Rounded up, never below the exact chance, and within a few ppb of it.
        EXPECT_GE(got + 1e-6 * want + 1e-3, want) << what;
        EXPECT_LE(got, want * (1 + 1e-9) + 2) << what;
        // Where the chain is independent it must also agree with the binomial tail.
        if (c.burst_milli == 1000 || b * (1 - p) <= 1) {
            EXPECT_NEAR(got, binomial_tail(p, c.n, c.r) * 1e9, want * 1e-9 + 2) << what;
        }
    }
    const qx_link_channel ch = {100000, 1000, 999000};
    uint32_t out = 0;
    // With r = n, more than n losses cannot happen, so the chance is 0.
    EXPECT_EQ(qx_link_fail_ppb(&ch, 10, 10, &out), 0);
    EXPECT_EQ(out, 0u);
    // n must be from 1 to 255.
    EXPECT_EQ(qx_link_fail_ppb(&ch, 0, 0, &out), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_fail_ppb(&ch, 256, 0, &out), QX_LINK_EINVAL);
    // Refused: loss above 900000 ppm, a burst below 1000 or above 1000000 milli, delivery of
    // 1000000 ppm.
    for (const qx_link_channel bad : {qx_link_channel{900001, 1000, 0}, qx_link_channel{0, 999, 0},
                                      qx_link_channel{0, 1000001, 0}, qx_link_channel{0, 1000, 1000000}})
        EXPECT_EQ(qx_link_fail_ppb(&bad, 10, 0, &out), QX_LINK_EINVAL);
}

TEST(LinkPlan, MostSourceFramesThatMeetTheGoal) {
    struct Case {
        qx_link_channel ch;
        uint32_t max_frames;
        int32_t fixed;
    };
    const Case cases[] = {
        {{100000, 1000, 999000}, 255, -1}, {{100000, 5000, 999000}, 255, -1},
        {{100000, 1000, 999900}, 64, -1},  {{20000, 3000, 990000}, 128, -1},
        {{100000, 1000, 999000}, 255, 4},  {{100000, 1000, 999000}, 255, 30},
        {{300000, 1000, 999000}, 40, -1},  {{1000, 1000, 999000}, 255, -1},
    };
    for (const Case &c : cases) {
        qx_link_plan plan{};
        ASSERT_EQ(qx_link_plan_for(&c.ch, c.max_frames, c.fixed, &plan), 0);
        // The goal in parts per billion: delivery 999000 ppm allows 1000 ppm of failure, times
        // 1000 = 1000000 ppb.
        const uint32_t target = (1000000 - c.ch.delivery_ppm) * 1000;
        const uint32_t total = plan.group_frames + plan.repair;
        const std::string what = std::to_string(c.ch.loss_ppm) + "/" + std::to_string(c.ch.burst_milli) +
                                 "/" + std::to_string(c.max_frames) + "/" + std::to_string(c.fixed);
        ASSERT_GE(plan.group_frames, 1u) << what;
        ASSERT_LE(total, c.max_frames) << what;
        if (c.fixed >= 0) {
            EXPECT_EQ(plan.repair, static_cast<uint32_t>(c.fixed)) << what;
        }
        uint32_t fail = 0;
        ASSERT_EQ(qx_link_fail_ppb(&c.ch, total, plan.repair, &fail), 0);
        // The plan's failure chance is recomputed for its total and repair; it must match exactly
        // and meet the goal.
        EXPECT_EQ(plan.fail_ppb, fail) << what;
        EXPECT_LE(plan.fail_ppb, target) << what;
        // No plan in range with a larger share of source frames meets the goal, by the reference.
        const double p = c.ch.loss_ppm / 1e6, b = c.ch.burst_milli / 1e3;
        // For each n, the most repair that still gives a larger share: it fails least of those.
        for (uint32_t n = 1; n <= c.max_frames; ++n) {
            for (uint32_t r = n; r-- > 0;) {
                if (c.fixed >= 0 && r != static_cast<uint32_t>(c.fixed)) continue;
                // Shares compared by cross-multiplying, with no rounding: (n - r) / n beats group
                // / total when (n - r) * total > group * n; for a plan of 200 of 240, a split of
                // 100 of 110 gives 24000 > 22000 and is larger.
                if (static_cast<uint64_t>(n - r) * total <= static_cast<uint64_t>(plan.group_frames) * n) continue;
                // A margin of 2 ppb for the planner's rounding up.
                EXPECT_GT(reference_fail(p, b, n, r) * 1e9, target - 2.0) << what << " beaten by " << n << "/" << r;
                // Only the largest qualifying r for each n is checked; a smaller r loses more
                // often.
                break;
            }
        }
    }
    // Nothing lost: no repair, the largest group.
    qx_link_plan plan{};
    const qx_link_channel clean = {0, 1000, 999999};
    // With no loss every frame of the 200 is a source frame.
    ASSERT_EQ(qx_link_plan_for(&clean, 200, -1, &plan), 0);
    EXPECT_EQ(plan.group_frames, 200u);
    EXPECT_EQ(plan.repair, 0u);
    EXPECT_EQ(plan.fail_ppb, 0u);
    // A fixed repair is kept even with no loss, taken out of the 200 frames.
    ASSERT_EQ(qx_link_plan_for(&clean, 200, 3, &plan), 0);
    EXPECT_EQ(plan.group_frames, 197u);
    EXPECT_EQ(plan.repair, 3u);
    // Out of range.
    const qx_link_channel ch = {100000, 1000, 999000};
    EXPECT_EQ(qx_link_plan_for(&ch, 0, -1, &plan), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_plan_for(&ch, 256, -1, &plan), QX_LINK_EINVAL);
    // A fixed repair of 10 in 10 frames leaves no source frame.
    EXPECT_EQ(qx_link_plan_for(&ch, 10, 10, &plan), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_plan_for(nullptr, 10, -1, &plan), QX_LINK_EINVAL);
}

// Every short group's repair from one pass is what qx_link_repair_for gives for that size alone,
// on independent and bursty channels, with a repair cap that binds and one that does not.
TEST(LinkPlan, ShortRepairTableAgreesWithRepairFor) {
    struct Case {
        qx_link_channel ch;
        uint32_t group_frames, max_repair;
    };
    const Case cases[] = {{{100000, 1000, 999000}, 214, 41}, {{100000, 5000, 999000}, 176, 79},
                          {{300000, 2000, 990000}, 100, 20},  {{0, 1000, 999000}, 255, 0},
                          {{50000, 1040, 999000}, 200, 55}};
    for (const Case &c : cases) {
        uint8_t table[QX_LINK_MAX_GROUP + 1];
        // Filled with 0xEE so any entry the call leaves unwritten fails its comparison.
        std::memset(table, 0xEE, sizeof table);
        // The table has group_frames + 1 entries: entry s gives the repair for s source frames,
        // from 0 to the full group.
        ASSERT_EQ(qx_link_short_repair(&c.ch, c.group_frames, c.max_repair, table, c.group_frames + 1), 0);
        // No source frames, no repair.
        EXPECT_EQ(table[0], 0);
        for (uint32_t s = 1; s <= c.group_frames; ++s) {
            uint32_t want = 0;
            ASSERT_EQ(qx_link_repair_for(&c.ch, s, c.max_repair, &want), 0);
            ASSERT_EQ(table[s], want) << c.ch.loss_ppm << "/" << c.ch.burst_milli << ", " << s << " sources";
        }
    }
    const qx_link_channel ch = {100000, 1000, 999000};
    uint8_t table[256];
    // 214 + 42 = 256 frames is more than a group may have, while 214 + 41 = 255 is allowed; a
    // table of 214 entries is one short.
    EXPECT_EQ(qx_link_short_repair(&ch, 214, 42, table, sizeof table), QX_LINK_EINVAL);  // 256 frames
    EXPECT_EQ(qx_link_short_repair(&ch, 214, 41, table, 214), QX_LINK_EINVAL);          // table short
    EXPECT_EQ(qx_link_short_repair(&ch, 0, 41, table, sizeof table), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_short_repair(nullptr, 214, 41, table, sizeof table), QX_LINK_EINVAL);
}

// The chain the planner and the simulator share: bursts up to 1 / (1 - p) frames are independent
// losses (both rows p), longer ones leave the bad state with chance 1 / b and keep the mean loss.
TEST(LinkPlan, ChannelModelIsContinuousAtTheIndependentBurst) {
    // Chain probabilities are fixed-point, with QX_LINK_CHAIN_ONE standing for 1.
    const double one = static_cast<double>(QX_LINK_CHAIN_ONE);
    struct Case {
        uint32_t loss_ppm, burst_milli;
        bool independent;
    };
    // The threshold is 1 / (1 - p): at 10 % loss 1.111..., so 1100 is independent and 1112 is not;
    // at 50 % it is exactly 2, so 2000 is independent and 2001 is not.
    const Case cases[] = {{100000, 1000, true},  {100000, 1100, true},  {100000, 1112, false},
                          {100000, 5000, false}, {500000, 2000, true},  {500000, 2001, false},
                          {0, 1000, true},       {1000000, 7000, true}, {900000, 1000000, false}};
    for (const Case &c : cases) {
        qx_link_chain m{};
        // Delivery plays no part in the chain; 0 is accepted here.
        const qx_link_channel ch = {c.loss_ppm, c.burst_milli, 0};
        ASSERT_EQ(qx_link_chain_of(&ch, &m), 0);
        const double p = c.loss_ppm / 1e6, b = c.burst_milli / 1e3;
        const std::string what = std::to_string(c.loss_ppm) + "/" + std::to_string(c.burst_milli);
        EXPECT_EQ(m.independent != 0, c.independent) << what;
        // The first frame is lost with the long-run loss p in both models.
        EXPECT_NEAR(static_cast<double>(m.first_bad) / one, p, 1e-15) << what;
        const double gb = static_cast<double>(m.good_to_bad) / one, bg = static_cast<double>(m.bad_to_good) / one;
        if (c.independent) {
            EXPECT_NEAR(gb, p, 1e-15) << what;
            EXPECT_NEAR(bg, 1 - p, 1e-15) << what;
        } else {
            EXPECT_NEAR(bg, 1 / b, 1e-15) << what;
            EXPECT_NEAR(gb, p / ((1 - p) * b), 1e-15) << what;
            EXPECT_NEAR(gb / (gb + bg), p, 1e-12) << what;  // the long-run loss is p
        }
    }
    qx_link_chain m{};
    // Loss above 1000000 ppm or a burst outside 1000 to 1000000 milli is refused; full loss itself
    // is accepted by the chain, unlike fail_ppb's 900000 limit.
    for (const qx_link_channel bad : {qx_link_channel{1000001, 1000, 0}, qx_link_channel{0, 999, 0},
                                      qx_link_channel{0, 1000001, 0}})
        EXPECT_EQ(qx_link_chain_of(&bad, &m), QX_LINK_EINVAL);
    EXPECT_EQ(qx_link_chain_of(nullptr, &m), QX_LINK_EINVAL);
}

// The independent channel at 10 % loss and a 99.9 % goal: the plan by exhaustive search over the
// binomial tail in double precision.
TEST(LinkPlan, IndependentLossAgreesWithABinomialSearch) {
    const qx_link_channel ch = {100000, 1000, 999000};
    qx_link_plan plan{};
    ASSERT_EQ(qx_link_plan_for(&ch, 255, -1, &plan), 0);
    uint32_t best_n = 0, best_r = 0;
    // For each total n the smallest r meeting the goal is the only one considered; a larger source
    // share replaces the best, and on a tie the smaller n found first stays.
    for (uint32_t n = 1; n <= 255; ++n) {
        for (uint32_t r = 0; r < n; ++r) {
            // 1e6 ppb is the 1000 ppm of failure that a 99.9 % goal allows.
            if (binomial_tail(0.1, n, r) * 1e9 > 1e6) continue;
            if (best_n == 0 || static_cast<uint64_t>(n - r) * best_n > static_cast<uint64_t>(best_n - best_r) * n) {
                best_n = n;
                best_r = r;
            }
            break;
        }
    }
    EXPECT_EQ(plan.group_frames + plan.repair, best_n);
    EXPECT_EQ(plan.repair, best_r);
}

}  // namespace

TEST(LinkKey, KeyFilesRead) {
    struct Case {
        std::string text;
        int32_t want;
    };
    // Mixed case: the reader accepts upper- and lower-case hex digits.
    const std::string hex = "000102030405060708090a0B0c0D0e0F";
    // Exactly 32 digits, followed by at most one line end, \n or \r\n. A lone \r, a second
    // newline, 31 or 33 digits, or no digits are length errors; a character that is not a hex
    // digit is a hex error.
    const Case cases[] = {
        {hex, 0},
        {"000102030405060708090a0B0c0D0e0F\n", 0},
        {"000102030405060708090a0B0c0D0e0F\r\n", 0},
        {"000102030405060708090a0B0c0D0e0F\n\n", QX_LINK_EKEYLEN},
        {"00102030405060708090a0B0c0D0e0F", QX_LINK_EKEYLEN},
        {"000102030405060708090a0B0c0D0e0F0", QX_LINK_EKEYLEN},
        {"", QX_LINK_EKEYLEN},
        {"g00102030405060708090a0B0c0D0e0F", QX_LINK_EKEYHEX},
        {"000102030405060708090a0B0c0D0e0 ", QX_LINK_EKEYHEX},
        {"000102030405060708090a0B0c0D0e0F\r", QX_LINK_EKEYLEN},
    };
    for (const Case &c : cases) {
        uint8_t key[16];
        // The 0xEE fill shows whether a refused call wrote into the key.
        std::memset(key, 0xEE, sizeof key);
        EXPECT_EQ(qx_link_key_from_hex(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size(), key), c.want)
            << c.text;
        if (c.want == 0) {
            // The decoded key holds 0 to 15, each byte equal to its index.
            for (int i = 0; i < 16; ++i) EXPECT_EQ(key[i], i) << c.text;
        } else {
            EXPECT_EQ(key[0], 0xEE) << "key written on a refusal: " << c.text;
        }
    }
}
