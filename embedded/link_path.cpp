// Firmware of the link path, what a sensor node carries: the engine's 8k profile, the link's
// compact frame sender with its group repair, and SipHash, without the gates and without the
// link's receiver. Built for an nRF51 board (BBC micro:bit: Cortex-M0, 256 KiB of flash, 16 KiB
// of RAM) and for the MPS2 board of the Cortex-M4 firmware, and run under qemu-system-arm with
// semihosting.
//
// The RAM holds one 8k model object, used as both primed and work object and primed again before
// every call, the sender's record and one buffer area that the two checks take in turn:
//   1. the engine's stream vectors of the 8k profile: identical streams, messages back;
//   2. telemetry: each file primed on its first 1 KiB, the rest cut into batches of whole lines;
//      each batch compressed, decompressed back and compared, then handed to the sender, which
//      makes compact 32-byte frames (3-byte header, 4-byte tag) and adds every source symbol into
//      the group's running repair rows as it goes out; the frames are taken one by one into a
//      32-byte buffer and printed as "[FRAME]" lines. The device holds the rows, never a group.
//      The receiver does not fit beside the model object (its group slot alone is 256 symbols),
//      so scripts/cortex-m.sh decodes the printed frames on the host at 10 % loss and compares
//      every batch with the "[BATCH]" lines;
//   3. the stack: the deepest call stayed inside the stack region.
// It prints "[PASS]" lines, "[SIZE]", "[STACK]" and "[TICKS]" lines for scripts/footprint.sh,
// and returns 0 only when all three passed.
#include <cstring>

#include "firmware.h"
#include "link_setup.h"
#include "qx_link.h"
#include "qxpk_lite.h"
#include "vectors.h"

namespace {

#include "telemetry.inc"  // kNmea, kCtd: the repository's sample texts

using namespace link_setup;

constexpr uint32_t kMaxStream = QXPK_LITE_COMPRESS_BOUND(kBatchBytes);
static_assert(kGroupFrames + kRepair <= kMaxGroup);
static_assert((QX_LINK_BATCH_PREFIX + kMaxStream + kPayload - 1) / kPayload <= kGroupFrames,
              "a batch must fit one group");

// The only model object, and the sender.
qxpk_lite_model_8k g_model;
qx_link_tx g_tx;

struct LinkBuffers {
    uint8_t rows[kRowsBytes];  // the group's running repair rows
    uint8_t stream[kMaxStream];
    uint8_t plain[kBatchBytes];
    uint8_t frame[kFrame];
};
union Arena {
    uint8_t vectors[TESSEL_FW_MAX_MESSAGE + 64];
    LinkBuffers link;
};
Arena g_arena;

// ---- Measured calls: each runs under the stack watermark and the tick counter ----

struct Call {
    const uint8_t *sample;
    uint32_t sample_len;
    const uint8_t *in;
    uint32_t in_len;
    uint8_t *out;
    uint32_t out_cap;
    int32_t tag;
};

int32_t do_prime(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    qxpk_lite_prime_8k(&g_model, c.sample, c.sample_len);
    return 0;
}
int32_t do_compress(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qxpk_lite_compress_8k(&g_model, &g_model, c.sample, c.sample_len, c.tag, c.in, c.in_len,
                                 c.out, c.out_cap);
}
int32_t do_decompress(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qxpk_lite_decompress_8k(&g_model, &g_model, c.sample, c.sample_len, c.in, c.in_len,
                                   c.out, c.out_cap);
}
int32_t do_tx_batch(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qx_link_tx_batch(&g_tx, c.in, c.in_len);
}
int32_t do_tx_next(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qx_link_tx_next(&g_tx, c.out, c.out_cap);
}

enum Measure { kPrime, kCompress, kDecompress, kTxBatch, kTxNext, kMeasures };
constexpr const char *kNames[kMeasures] = {"qxpk_lite_prime_8k", "qxpk_lite_compress_8k",
                                           "qxpk_lite_decompress_8k", "qx_link_tx_batch",
                                           "qx_link_tx_next"};

struct Totals {
    uint32_t stack[kMeasures];
    uint64_t ticks[kMeasures];
    uint64_t bytes[kMeasures];  // sample bytes for prime, plain bytes for the engine's calls, air
                                // bytes for the frames
};
Totals g_totals;

int32_t run(Measure which, Call &c, uint32_t bytes) {
    const fw::Measured m = fw::measure(which == kPrime        ? do_prime
                                       : which == kCompress   ? do_compress
                                       : which == kDecompress ? do_decompress
                                       : which == kTxBatch    ? do_tx_batch
                                                              : do_tx_next,
                                       &c);
    if (m.stack > g_totals.stack[which]) g_totals.stack[which] = m.stack;
    g_totals.ticks[which] += m.ticks;
    g_totals.bytes[which] += bytes;
    return m.result;
}

// ---- Telemetry batches ----

// The end of the whole lines from the start of text that fit in `max` bytes (0 when none does).
uint32_t whole_lines(const uint8_t *text, uint32_t len, uint32_t max) {
    uint32_t end = 0;
    for (uint32_t i = 0; i < len && i < max; ++i)
        if (text[i] == '\n') end = i + 1u;
    return end;
}

struct LinkCounts {
    uint32_t batches;
    uint64_t plain;
    uint64_t stream;
    uint32_t frames[4];  // by kind: continue, start, repair, session
    uint64_t air;        // bytes of all frames
};

bool fail(const char *what, uint32_t seq) {
    fw::put("FAIL: batch ");
    fw::put_u32(seq);
    fw::put(": ");
    fw::put(what);
    fw::put("\n");
    return false;
}

void put_fields(const char *prefix, const uint32_t *values, uint32_t n) {
    fw::put(prefix);
    for (uint32_t i = 0; i < n; ++i) {
        if (i > 0) fw::put(" ");
        fw::put_u32(values[i]);
    }
    fw::put("\n");
}

// Takes every frame the sender has ready, one by one into the frame buffer, and prints each as a
// "[FRAME]" line. Returns the source frames taken, or -1 after a "FAIL" line.
int32_t drain(uint32_t seq, LinkCounts &n) {
    LinkBuffers &b = g_arena.link;
    Call c{};
    c.out = b.frame;
    c.out_cap = kFrame;
    int32_t sources = 0;
    for (;;) {
        const int32_t len = run(kTxNext, c, 0);
        if (len == 0) return sources;
        if (len < 0 || static_cast<uint32_t>(len) > kFrame) {
            fail("the sender refused to give a frame", seq);
            return -1;
        }
        g_totals.bytes[kTxNext] += static_cast<uint32_t>(len);
        const uint32_t kind = b.frame[0] >> 6u;  // header bits 23-22
        ++n.frames[kind];
        if (kind < 2) ++sources;
        n.air += static_cast<uint32_t>(len);
        char line[2 * kFrame + 2];
        constexpr char kHex[] = "0123456789abcdef";
        for (int32_t i = 0; i < len; ++i) {
            line[2 * i] = kHex[b.frame[i] >> 4u];
            line[2 * i + 1] = kHex[b.frame[i] & 15u];
        }
        line[2 * len] = '\n';
        line[2 * len + 1] = '\0';
        fw::put(kFrameLine);
        fw::put(line);
    }
}

// One batch: compressed, decompressed back and compared, then sent. False after a "FAIL" line.
bool send_batch(uint32_t text_id, const uint8_t *text, uint32_t sample_len, uint32_t offset,
                uint32_t batch_len, uint32_t seq, LinkCounts &n) {
    LinkBuffers &b = g_arena.link;
    const uint8_t *batch = text + offset;
    Call c{};
    c.sample = text;
    c.sample_len = sample_len;
    c.tag = static_cast<int32_t>(seq & 15u);
    run(kPrime, c, sample_len);
    c.in = batch;
    c.in_len = batch_len;
    c.out = b.stream;
    c.out_cap = sizeof b.stream;
    const int32_t stream_len = run(kCompress, c, batch_len);
    if (stream_len < 1 || static_cast<uint32_t>(stream_len) > kMaxStream)
        return fail("compress failed", seq);

    run(kPrime, c, sample_len);  // the compress call consumed the object
    c.in = b.stream;
    c.in_len = static_cast<uint32_t>(stream_len);
    c.out = b.plain;
    c.out_cap = sizeof b.plain;
    if (run(kDecompress, c, batch_len) != static_cast<int32_t>(batch_len) ||
        std::memcmp(b.plain, batch, batch_len) != 0)
        return fail("decompressing did not give the batch back", seq);

    const uint32_t fields[] = {seq, text_id, sample_len, offset, batch_len,
                               qxpk_lite_crc32(0, batch, batch_len)};
    put_fields(kBatchLine, fields, 6);
    // Frames of a closing group (its repair frames, the next group's session frame) come first,
    // then the batch's own source frames, as many as the sender announced.
    c.in = b.stream;  // unchanged until the last of its frames is taken
    c.in_len = static_cast<uint32_t>(stream_len);
    const int32_t frames = run(kTxBatch, c, 0);
    if (frames < 1) return fail("the sender refused the stream", seq);
    const int32_t sources = drain(seq, n);
    if (sources < 0) return false;
    if (sources != frames) return fail("the batch took another number of frames", seq);

    ++n.batches;
    n.plain += batch_len;
    n.stream += static_cast<uint32_t>(stream_len);
    return true;
}

bool send_text(uint32_t text_id, const uint8_t *text, uint32_t len, uint32_t &seq, LinkCounts &n) {
    const uint32_t sample_len = whole_lines(text, len, kSampleBytes);
    for (uint32_t at = sample_len; at < len;) {
        const auto batch = static_cast<uint32_t>(
            qx_link_batch_end(text + at, len - at, kBatchBytes, QX_LINK_TEXT_END));
        if (batch == 0) return fail("no batch could be cut", seq);
        if (!send_batch(text_id, text, sample_len, at, batch, seq++, n)) return false;
        at += batch;
    }
    return true;
}

bool send_telemetry(LinkCounts &n) {
    qx_link_tx_config cfg{};
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = kFrame;
    cfg.tag_len = kTagLen;
    cfg.stream_id = kStreamId;
    cfg.group_frames = kGroupFrames;
    cfg.repair = kRepair;
    cfg.session = kSession;
    cfg.session_copies = kSessionCopies;
    if (qx_link_tx_init(&g_tx, kKey, &cfg, g_arena.link.rows, sizeof g_arena.link.rows) != 0)
        return fail("the sender refused its settings", 0);
    const uint32_t plan[] = {kMaxGroup, kGroupFrames, kRepair};
    put_fields(kPlanLine, plan, 3);

    uint32_t seq = 0;
    if (!send_text(0, kNmea, sizeof kNmea, seq, n) || !send_text(1, kCtd, sizeof kCtd, seq, n))
        return false;
    // End of input: the last group's repair frames and the session's closing frame.
    if (qx_link_tx_end(&g_tx) != 0) return fail("the sender refused to end", seq);
    const int32_t sources = drain(seq, n);
    if (sources < 0) return false;
    if (sources != 0) return fail("source frames after the end", seq);
    const uint32_t air[] = {static_cast<uint32_t>(n.plain),
                            n.frames[0] + n.frames[1] + n.frames[2] + n.frames[3],
                            static_cast<uint32_t>(n.air)};
    put_fields(kAirLine, air, 3);
    return true;
}

}  // namespace

extern "C" uint32_t _sstack, _estack;

extern "C" int main() {
    fw::start_ticks();
    fw::calibrate_ticks(2000000);
    fw::report_size("qxpk_lite_model_8k", sizeof g_model);
    fw::report_size("qx_link_tx", sizeof g_tx);
    fw::report_size("repair_rows", sizeof g_arena.link.rows);
    fw::report_size("link_buffers", sizeof g_arena.link - sizeof g_arena.link.rows);

    const int32_t rows = conformance_vectors_8k(g_model, g_arena.vectors, sizeof g_arena.vectors);
    if (rows < 1) return 1;
    fw::put("[PASS] 1/3 stream vectors: ");
    fw::put_u32(static_cast<uint32_t>(rows));
    fw::put(" rows of the 8k profile identical to the host's and decompressed back, one object\n");

    LinkCounts n{};
    if (!send_telemetry(n)) return 2;
    fw::put("[PASS] 2/3 link: ");
    fw::put_u32(n.batches);
    fw::put(" batches, ");
    fw::put_u32(static_cast<uint32_t>(n.plain));
    fw::put(" B -> ");
    fw::put_u32(static_cast<uint32_t>(n.stream));
    fw::put(" B, each decompressed back, sent as ");
    fw::put_u32(n.frames[0] + n.frames[1]);
    fw::put(" source, ");
    fw::put_u32(n.frames[2]);
    fw::put(" repair and ");
    fw::put_u32(n.frames[3]);
    fw::put(" session frames of at most 32 B, ");
    fw::put_u32(static_cast<uint32_t>(n.air));
    fw::put(" B on air, groups of ");
    fw::put_u32(kGroupFrames);
    fw::put(" + ");
    fw::put_u32(kRepair);
    fw::put(" frames\n");

    uint32_t deepest = 0;
    for (uint32_t i = 0; i < kMeasures; ++i) {
        fw::report_stack(kNames[i], g_totals.stack[i]);
        if (g_totals.stack[i] > deepest) deepest = g_totals.stack[i];
    }
    for (uint32_t i = 0; i < kMeasures; ++i)
        if (i != kTxBatch) fw::report_ticks(kNames[i], g_totals.ticks[i], g_totals.bytes[i]);
    const auto region = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&_estack) -
                                              reinterpret_cast<uintptr_t>(&_sstack));
    if (!fw::stack_intact() || deepest >= region) {
        fw::put("FAIL: a call ran out of the stack region\n");
        return 3;
    }
    fw::put("[PASS] 3/3 stack: the deepest call took ");
    fw::put_u32(deepest);
    fw::put(" B of the ");
    fw::put_u32(region);
    fw::put(" B region\n");
    fw::put("ALL LINK-PATH CHECKS PASSED.\n");
    return 0;
}
