// Writes the generated part of the seed corpora: inputs in each target's own layout, built
// from sample telemetry with the real encoders, so that fuzzing starts from inputs that reach
// the deep paths (valid streams, genuine pieces, sealed beacons) instead of having to find
// them. Run once by hand when a layout changes: fuzz_seeds <fuzz/corpus>. Files are named
// gen-<n> and overwritten; seeds copied from examples/ sit beside them under other names.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cvn_gates.h"
#include "fuzz_lite.h"
#include "qx_fec.h"
#include "qx_sos.h"

namespace {

using bytes = std::vector<uint8_t>;
// Corpus root, set once by main before any generator runs; put writes every file beneath it.
std::filesystem::path g_root;

// Writes b as g_root/target/gen-<n>, creating the directory first and replacing any file of that
// name.
void put(const char *target, int n, const bytes &b) {
    const std::filesystem::path dir = g_root / target;
    std::filesystem::create_directories(dir);
    std::ofstream(dir / ("gen-" + std::to_string(n)), std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

void append(bytes &b, const std::string &s) { b.insert(b.end(), s.begin(), s.end()); }
// Writes the low 16 bits little-endian and drops the rest: 0x1234 becomes 0x34, 0x12.
void append16(bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Little-endian 32 bits as two halves, low half first: 1000 (0x3E8) becomes E8 03 00 00.
void append32(bytes &b, uint32_t v) {
    append16(b, v & 0xFFFF);
    append16(b, v >> 16);
}

// Messages: lines of the kind the sample holds, but other values, and a few odd texts.
const std::vector<std::string> &messages() {
    // Built once and shared. Order matters: piece_seeds takes entry 2 and beacon_seeds entry 1, so
    // reordering changes those corpora too.
    static const std::vector<std::string> m = {
        "$SDDPT,12.5,0.5,*4C\n",
        "$SDDPT,12.6,0.5,*4F\n$SDCTD,0090.0,11.45,35.131,1493.0*7A\n$SDDPT,N/A,0.5,*70\n",
        "2026-11-13T10:00:06Z,7.77,14.0263,41.975,34.8984,NaN\n"
        "2026-11-13T10:00:07Z,8.61,14.0077,41.962,34.8991,0\n"
        "2026-11-13T10:00:08Z,9.40,13.9871,41.950,34.9002,-\n",
        "$HCHDG,275.0,,,3.1,W*30\n$HCHDG,275.4,,,3.1,W*34\n$HCHDG,276.1,,,3.1,W*32\n"
        "$SDDPT,11.9,0.5,*43\n$SDDPT,-0.0,+0.5,*00\n",
        "a,N/A,b\na,007,b\n",
        "x",
        "T=12.5C 5-3 --5 12. 12.a x N/A, 1234567890123456789\n",
    };
    return m;
}

// Each message is compressed twice, first bare and then primed on the sample, and each result
// becomes one stream seed and one roundtrip seed. n is shared by the three instantiations so their
// file names never collide.
template <class M>
void stream_seeds(int &n) {
    using E = fuzz::engine<M>;
    fuzz::models<M> &m = fuzz::objects<M>();
    for (int primed = 0; primed < 2; ++primed) {
        for (const std::string &msg : messages()) {
            // Output room is the message size plus 9; a message whose compression fails (r <= 0)
            // gives no seed from that pass.
            bytes out(msg.size() + 9);
            const uint8_t *sample = primed != 0 ? fuzz::sample_bytes() : nullptr;
            const uint64_t sample_len = primed != 0 ? fuzz::kSample.size() : 0;
            // Bare coding passes a null sample of length 0 with the bare object; primed coding
            // passes the sample with the primed object. m.work is scratch in both.
            const int32_t r = E::compress(primed != 0 ? &m.primed : &m.bare, &m.work, sample, sample_len, 0,
                                          reinterpret_cast<const uint8_t *>(msg.data()), msg.size(),
                                          out.data(), out.size());
            if (r <= 0) continue;
            out.resize(static_cast<std::size_t>(r));
            // stream target: selector (profile, mode 0 or 2), capacity, stream
            bytes s{static_cast<uint8_t>(E::profile + 3 * (primed != 0 ? 0 : 2))};
            // Capacity field: message size plus 16, as 16 bits.
            append16(s, static_cast<uint32_t>(msg.size() + 16));
            s.insert(s.end(), out.begin(), out.end());
            put("stream", n, s);
            // roundtrip target: selector (profile, tag 5, sample bit), pick, message
            bytes t{static_cast<uint8_t>(E::profile | (5 << 2) | (primed != 0 ? 0 : 0x40))};
            // Pick differs per seed, 0x1234 plus the running count.
            append16(t, static_cast<uint32_t>(0x1234 + n));
            append(t, msg);
            put("roundtrip", n, t);
            ++n;
        }
    }
}

// Fixed keys make the keyed pieces and the beacons identical on every run.
constexpr uint8_t kPieceKey[16] = {0x6b, 0x0e, 0xd4, 0x21, 0x9f, 0x38, 0xc5, 0x72,
                                   0x04, 0xaa, 0x5d, 0xe6, 0x13, 0x87, 0x3c, 0xf1};
constexpr uint8_t kBeaconKey[16] = {0x3a, 0x91, 0x0c, 0x5e, 0x77, 0xd2, 0x48, 0xb6,
                                    0x1f, 0xe0, 0x83, 0x29, 0xc4, 0x6d, 0x05, 0x9b};

// For k of 1, 3, 7 and 40, each unkeyed and keyed, writes one raw seed of genuine pieces and one
// made seed the target encodes itself.
void piece_seeds() {
    int n = 0;
    const std::string msg = messages()[2];
    for (uint32_t k : {1u, 3u, 7u, 40u}) {
        for (int keyed = 0; keyed < 2; ++keyed) {
            // raw mode: mode byte, work length, then (ctl, length, piece) per piece
            bytes raw{0};
            // Work length field: the FEC work size for k and the block size the message gives at
            // that k.
            append16(raw, static_cast<uint32_t>(qx_fec_work_size(k, qx_fec_block(msg.size(), k))));
            // Piece indexes k through 2k, so k + 1 pieces; for k = 40 that is 40..80.
            for (uint32_t index = k; index < 2 * k + 1; ++index) {
                bytes piece(9 + 2048 + 8);
                const int32_t len = qx_fec_piece(keyed != 0 ? kPieceKey : nullptr, 0x1234, 7,
                                                 reinterpret_cast<const uint8_t *>(msg.data()), msg.size(),
                                                 k, index % 256, piece.data(), piece.size());
                // A piece that fails is left out and later pieces are still appended.
                if (len <= 0) continue;
                // Control byte: bit 0 marks keyed, higher bits hold len >> 8; the next byte is the
                // low 8 bits. len 300 keyed gives 0x03, then 44.
                raw.push_back(static_cast<uint8_t>((keyed != 0 ? 1 : 0) | ((len >> 8) << 1)));
                raw.push_back(static_cast<uint8_t>(len));
                raw.insert(raw.end(), piece.begin(), piece.begin() + len);
            }
            put("pieces", n++, raw);
            // made mode: mode byte, k - 1, ids, message length, message, (index, damage) pairs
            bytes made{static_cast<uint8_t>(1 | (keyed != 0 ? 8 : 0) | (k == 3 ? 16 : 0))};
            // Stored as k - 1, so k from 1 to 256 fits one byte.
            made.push_back(static_cast<uint8_t>(k - 1));
            append16(made, 0x1234);
            append16(made, 7);
            // Message length minus one, as 16 bits.
            append16(made, static_cast<uint32_t>(msg.size() - 1));
            append(made, msg);
            // k + 3 pairs of (index, damage) with indexes counting down from 255. Only the second
            // pair is damaged, and when keyed it carries three more bytes.
            for (uint32_t i = 0; i < k + 3; ++i) {
                made.push_back(static_cast<uint8_t>(255 - i));
                made.push_back(static_cast<uint8_t>(i == 1 ? 1 : 0));
                if (i == 1 && keyed != 0) {
                    made.push_back(12);
                    made.push_back(0);
                    made.push_back(0x40);
                }
            }
            put("pieces", n++, made);
        }
    }
}

void beacon_seeds() {
    int n = 0;
    qx_sos_ctx ctx;
    // The raw seeds' next_seq of 1000 equals the value passed here.
    qx_sos_init(&ctx, kBeaconKey, 0x5e11a0c3u, 1000);
    const std::string payload = messages()[1];
    for (int fix = 0; fix < 2; ++fix) {
        // Second pass sets a fix; fix is also handed to qx_sos_pack as its flag.
        if (fix != 0) qx_sos_set_fix(&ctx, 593826000, 105576000, -12, 77);
        // Payloads of length 0, 1 and the whole message.
        for (std::size_t p : {std::size_t{0}, std::size_t{1}, payload.size()}) {
            bytes msg(39 + p);
            const int32_t r = qx_sos_pack(&ctx, 1, 0xCAFE, fix, reinterpret_cast<const uint8_t *>(payload.data()),
                                          p, msg.data());
            // A failed pack gives no seed.
            if (r <= 0) continue;
            // raw mode with the replay check: mode, next_seq, message
            bytes raw{4};
            append32(raw, 1000);
            raw.insert(raw.end(), msg.begin(), msg.end());
            put("beacon", n++, raw);
            // sealed mode: mode, next_seq, body without its tag
            bytes sealed{5};
            append32(sealed, 0);
            // The sealed body is the packed buffer without its last 8 bytes.
            sealed.insert(sealed.end(), msg.begin(), msg.end() - 8);
            put("beacon", n++, sealed);
        }
    }
    // pack mode: mode, first seq, fix selector, lat, lon, aux16, aux32, flags, msg_aux, length, payload
    for (uint32_t first : {0u, 0xFFFFFFBFu, 0xFFFFFFC0u}) {
        // Pack seeds use mode 2; the two high first values differ by one and sit on each side of
        // 2^32 - 64.
        bytes pack{2};
        append32(pack, first);
        pack.push_back(3);
        append32(pack, 593826000);
        // Negative longitude as its 32-bit two's complement.
        append32(pack, static_cast<uint32_t>(-105576000));
        // 0xFFF4 is -12 in 16 bits, the same value given to qx_sos_set_fix above.
        append16(pack, 0xFFF4);
        append32(pack, 77);
        pack.push_back(first == 0 ? 1 : 9);
        append32(pack, 0xCAFE);
        append16(pack, static_cast<uint32_t>(payload.size()));
        append(pack, payload);
        append16(pack, 40);
        pack.push_back(0x10);
        put("beacon", n++, pack);
    }
}

// Each line of each message becomes a line-mode seed (mode byte 0). A message ending in a newline
// gives no empty last line, because the loop stops once begin reaches the end.
void token_seeds() {
    int n = 0;
    for (const std::string &msg : messages()) {
        std::size_t begin = 0;
        while (begin < msg.size()) {
            std::size_t end = msg.find('\n', begin);
            if (end == std::string::npos) end = msg.size();
            bytes line{0};
            append(line, msg.substr(begin, end - begin));
            put("tokens", n++, line);
            begin = end + 1;
        }
    }
    // 26 comma-ended numbers, more than the 24 tokens a line may hold, so the tokenizer's refusal
    // path is reached.
    bytes many{0};
    for (int i = 0; i < 26; ++i) append(many, std::to_string(i) + ",");
    put("tokens", n++, many);
    // number mode: mode, value, decimals, zero_width, style, capacity, start
    const int64_t values[] = {-1250, 5, 0, 75, INT64_MIN, INT64_MAX, 123456789012345678};
    for (int64_t v : values) {
        bytes num{1};
        // The value goes in as low half then high half, 8 bytes little-endian.
        append32(num, static_cast<uint32_t>(static_cast<uint64_t>(v)));
        append32(num, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
        // Decimals: 2 for -1250, 1 for 75. Zero width on the next line is 4 and 3, so -1250 must
        // render with at least 6 digits.
        num.push_back(v == -1250 ? 2 : v == 75 ? 1 : 0);
        num.push_back(v == -1250 ? 4 : v == 75 ? 3 : 0);
        // Style 2 sets only neg_zero, used for value 0.
        num.push_back(v == 0 ? 2 : 0);
        // Capacity 40, with 3 bytes already in the sink.
        num.push_back(40);
        num.push_back(3);
        put("tokens", n++, num);
    }
}

void text_seeds() {
    // A 20-character code repeated in every register row.
    const std::string ok = "5493001KJTIIGC8Y1R12";
    const std::vector<std::string> registers = {
        "LEI\tEntityStatus\tRegistrationStatus\n" + ok + "\tACTIVE\tISSUED\tEU\n" + ok + "\tACTIVE\tISSUED",
        ok + "\t\tACTIVE\tISSUED\t\r\n\n\t" + ok + "\tACTIVE\tISSUED\n" + ok + "\tACTIVE\tLAPSED\r\n",
        std::string(1030, 'x') + ok + "\tACTIVE\tISSUED\n" + std::string(63, 'Q') + ok + "\tACTIVE\tISSUED\n",
        ok + std::string("\0\tACTIVE\tISSUED\n", 16) + ok + "\tACTIVE",
    };
    int n = 0;
    for (const std::string &r : registers) put("register", n++, bytes(r.begin(), r.end()));
    // Headers around the edges of the header syntax; 2147483647 and 2147483648 sit on each side of
    // the 32-bit signed maximum.
    const std::vector<std::string> headers = {
        "P5\n4 4\n255\n0123456789abcdef", "P5 1 1 1", "P5\n4 4\n255\r\n0123456789abcdef",
        "P5\n# comment\n4 4\n255\n", "P2\n4 4\n255\n", "P5x 4 4 255\n", "P5 2147483647 1 255\n",
        "P5 2147483648 1 255\n", "P5 -3 +4 255 ", "P5\t3\v2\f255\n......", "P5 4 4 65535\n",
        "P5 0004 04 0255\nabcdefghijklmnop", "P51234567 4 4 255\n",
    };
    n = 0;
    for (const std::string &h : headers) put("pgm", n++, bytes(h.begin(), h.end()));
}

// Frames of the packetizer: made mode (the target encodes) and raw mode (genuine frames from
// the encoder, under the target's key and sample, with one lost and one damaged).
void packet_seeds() {
    static constexpr uint8_t kKey[16] = {0x51, 0x0a, 0xe3, 0x7c, 0x26, 0x9d, 0x44, 0xb8,
                                         0x0f, 0x63, 0xd1, 0x2a, 0x97, 0x5e, 0xc0, 0x18};
    // sizeof kSample - 1 below drops the terminating NUL.
    static constexpr char kSample[] =
        "$SDDPT,12.2,0.5,*4F\n$SDCTD,0030.0,11.42,35.123,1492.9*70\n$SDDPT,N/A,0.5,*70\n"
        "$HCHDG,274.3,,,3.1,W*3B\n$SDDPT,12.0,0.5,*4D\n";
    int n = 0;
    for (const std::string &msg : messages()) {
        // Mode bit 4 marks the seed written when n is 2. n also rises for each raw seed, so which
        // made seed that is depends on whether earlier raw seeds were written.
        bytes made{static_cast<uint8_t>(1 | (n == 2 ? 4 : 0))};
        append16(made, static_cast<uint32_t>(msg.size()));
        made.push_back(4);   // repair
        made.push_back(64);  // slots
        // Ids 0x0C0D, the same value the encoder below is given.
        append16(made, 0x0C0D);
        append(made, msg);
        for (int op : {0, 0, 1, 0, 2, 1, 7, 0}) made.push_back(static_cast<uint8_t>(op));
        put("packets", n++, made);

        // Up to 64 frames of 32 bytes each, with their lengths in lens.
        uint8_t slots[64 * 32] = {};
        uint8_t lens[64] = {};
        uint32_t k = 0, total = 0;
        // If encoding fails, only the made seed of this message is kept.
        if (cvn_seatrac32_encode_batch(kKey, 0x0C0D, 9, reinterpret_cast<const uint8_t *>(kSample),
                                       sizeof kSample - 1, reinterpret_cast<const uint8_t *>(msg.data()),
                                       msg.size(), 3, slots, lens, 64, &k, &total) <= 0)
            continue;
        // Raw layout: mode 0, k, message length as 16 bits, frame count, then a length byte and a
        // 32-byte slot per frame.
        bytes raw{0, static_cast<uint8_t>(k)};
        append16(raw, static_cast<uint32_t>(msg.size()));
        raw.push_back(static_cast<uint8_t>(total));
        for (uint32_t i = 0; i < total; ++i) {
            // The first frame's length byte is written as 40 instead of its own.
            raw.push_back(i == 0 ? 40 : lens[i]);
            // Frame 1's byte 10 has bit 0x20 flipped before the insert below copies that slot.
            if (i == 1) slots[32 + 10] = static_cast<uint8_t>(slots[32 + 10] ^ 0x20);
            raw.insert(raw.end(), slots + 32 * i, slots + 32 * (i + 1));
        }
        put("packets", n++, raw);
    }
}

}  // namespace

int main(int argc, char **argv) {
    // A mistaken flag ("-h", "--out") is refused rather than taken for the corpus folder.
    if (argc != 2 || argv[1][0] == '-') {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argc > 0 ? argv[0] : "fuzz_seeds");
        return 2;
    }
    // Set before any generator runs, since put reads it.
    g_root = argv[1];
    int n = 0;
    // The three profiles share n so their stream and roundtrip files number on without overlap.
    // The other generators number from 0, each in its own directories.
    stream_seeds<qxpk_lite_model>(n);
    stream_seeds<qxpk_lite_model_16k>(n);
    stream_seeds<qxpk_lite_model_8k>(n);
    piece_seeds();
    beacon_seeds();
    token_seeds();
    text_seeds();
    packet_seeds();
    return 0;
}
