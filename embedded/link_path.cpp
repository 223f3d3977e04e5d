// Firmware of the link path, what a sensor node carries: the engine's 8k profile, the erasure
// code and SipHash, without the gates. Built for an nRF51 board (BBC micro:bit: Cortex-M0,
// 256 KiB of flash, 16 KiB of RAM) and for the MPS2 board of the Cortex-M4 firmware, and run under
// qemu-system-arm with semihosting.
//
// The RAM holds one 8k model object, used as both primed and work object and primed again before
// every call, the piece decoder's record and one buffer area that the two checks take in turn:
//   1. the engine's stream vectors of the 8k profile: identical streams, messages back;
//   2. telemetry batches: each primed, compressed, cut into tagged 32-byte pieces of which some
//      are dropped, one forged and one repeated, rebuilt by the piece decoder from the rest and
//      decompressed, every byte compared with the batch;
//   3. the stack: the deepest call stayed inside the stack region.
// It prints "[PASS]" lines, "[STACK]" and "[TICKS]" lines for scripts/footprint.sh, and returns 0
// only when all three passed.
#include <cstring>

#include "firmware.h"
#include "qx_fec.h"
#include "qxpk_lite.h"
#include "vectors.h"

namespace {

#include "telemetry.inc"  // kNmea, kCtd: the repository's sample texts

constexpr uint32_t kFrame = 32;
constexpr uint32_t kTagLen = 4;
constexpr uint32_t kBlock = kFrame - QX_FEC_HEADER_LEN - kTagLen;  // 19 bytes of stream per piece
constexpr uint32_t kSampleBytes = 1024;  // priming sample: the first whole lines of a text
constexpr uint32_t kBatchBytes = 512;    // a batch: the next whole lines up to this size
constexpr uint32_t kBatchesPerText = 6;
constexpr uint32_t kRepair = 4;  // repair pieces per batch, and so the most pieces dropped
constexpr uint32_t kMaxStream = kBatchBytes + 9;  // a stored stream: the batch and its header
constexpr uint32_t kMaxK = (kMaxStream + kBlock - 1) / kBlock;
constexpr uint32_t kWorkBytes = kMaxK * (kMaxK + kBlock);
static_assert(kMaxK + kRepair <= QX_FEC_MAX_K);

constexpr uint8_t kKey[16] = {0x3c, 0x91, 0x0e, 0x57, 0xa2, 0x6b, 0xd4, 0x18,
                              0x7f, 0xc3, 0x25, 0xe9, 0x40, 0x8d, 0xb6, 0x12};

// The only model object.
qxpk_lite_model_8k g_model;
qx_fec_dec g_dec;

struct LinkBuffers {
    uint8_t stream[kMaxStream];
    uint8_t rebuilt[kMaxStream];
    uint8_t plain[kBatchBytes];
    uint8_t work[kWorkBytes];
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
    uint32_t k;
    uint32_t index;
    const uint8_t *piece;
    uint32_t piece_len;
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
int32_t do_piece(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qx_fec_piece(kKey, 7, static_cast<uint16_t>(c.tag), c.in, c.in_len, c.k, c.index, c.out,
                        c.out_cap);
}
int32_t do_add(void *p) {
    const Call &c = *static_cast<const Call *>(p);
    return qx_fec_dec_add(&g_dec, kKey, c.piece, c.piece_len);
}

enum Measure { kPrime, kCompress, kDecompress, kPiece, kAdd, kMeasures };
constexpr const char *kNames[kMeasures] = {"qxpk_lite_prime_8k", "qxpk_lite_compress_8k",
                                           "qxpk_lite_decompress_8k", "qx_fec_piece",
                                           "qx_fec_dec_add"};

struct Totals {
    uint32_t stack[kMeasures];
    uint64_t ticks[kMeasures];
    uint64_t bytes[kMeasures];  // sample bytes for prime, plain bytes for the engine's calls
};
Totals g_totals;

int32_t run(Measure which, Call &c, uint32_t bytes) {
    const fw::Measured m = fw::measure(which == kPrime        ? do_prime
                                       : which == kCompress   ? do_compress
                                       : which == kDecompress ? do_decompress
                                       : which == kPiece      ? do_piece
                                                              : do_add,
                                       &c);
    if (m.stack > g_totals.stack[which]) g_totals.stack[which] = m.stack;
    g_totals.ticks[which] += m.ticks;
    g_totals.bytes[which] += bytes;
    return m.result;
}

// ---- Telemetry batches ----

// The end of the whole lines from `from` that fit in `max` bytes (from itself when none does).
uint32_t whole_lines(const uint8_t *text, uint32_t len, uint32_t from, uint32_t max) {
    uint32_t end = from;
    for (uint32_t i = from; i < len && i - from < max; ++i)
        if (text[i] == '\n') end = i + 1u;
    return end;
}

// Small xorshift: which pieces the link loses.
uint32_t next_random(uint32_t &s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

struct LinkCounts {
    uint32_t batches;
    uint64_t plain;
    uint64_t stream;
    uint32_t sent;
    uint32_t dropped;
    uint32_t forged;
    uint32_t repeated;
};

bool fail(const char *what, uint32_t seq) {
    fw::put("FAIL: batch ");
    fw::put_u32(seq);
    fw::put(": ");
    fw::put(what);
    fw::put("\n");
    return false;
}

// One batch across the link; false after a "FAIL" line.
bool send_batch(const uint8_t *sample, uint32_t sample_len, const uint8_t *batch,
                uint32_t batch_len, uint32_t seq, LinkCounts &n) {
    LinkBuffers &b = g_arena.link;
    Call c{};
    c.sample = sample;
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

    uint32_t k = 0;  // blocks of kBlock bytes, counted without a division helper
    for (uint32_t covered = 0; covered < static_cast<uint32_t>(stream_len); covered += kBlock) ++k;
    const uint32_t total = k + kRepair;
    qx_fec_dec_init(&g_dec, b.work, qx_fec_work_size(k, kBlock));
    uint32_t rng = 0x9E3779B9u ^ (seq * 0x85EBCA6Bu);
    uint32_t dropped = 0;
    bool forged = false;
    bool repeated = false;
    for (uint32_t i = 0; i < total; ++i) {
        c.in = b.stream;
        c.in_len = static_cast<uint32_t>(stream_len);
        c.k = k;
        c.index = i;
        c.out = b.frame;
        c.out_cap = kFrame;
        const int32_t piece_len = run(kPiece, c, 0);
        if (piece_len < 1 || piece_len > static_cast<int32_t>(kFrame))
            return fail("a piece does not fit a 32-byte frame", seq);
        c.piece = b.frame;
        c.piece_len = static_cast<uint32_t>(piece_len);
        // The link loses the first piece and then pieces at random, as many as were added.
        if (dropped < kRepair && (i == 0 || (next_random(rng) & 3u) == 0 || total - i <= kRepair - dropped)) {
            ++dropped;
            continue;
        }
        if (!forged) {  // a copy with one block byte altered arrives first and is refused
            b.frame[QX_FEC_HEADER_LEN + (seq & 1u)] ^= 0x20u;
            if (run(kAdd, c, 0) != QX_FEC_EAUTH) return fail("a forged piece was not refused", seq);
            b.frame[QX_FEC_HEADER_LEN + (seq & 1u)] ^= 0x20u;
            forged = true;
        }
        if (run(kAdd, c, 0) != 1) return fail("an authentic piece added no row", seq);
        if (!repeated) {  // the same piece again adds nothing
            if (run(kAdd, c, 0) != 0) return fail("a repeated piece was taken", seq);
            repeated = true;
        }
        ++n.sent;
    }
    if (qx_fec_dec_done(&g_dec) != 1) return fail("the pieces did not rebuild the stream", seq);
    if (qx_fec_dec_output(&g_dec, b.rebuilt, sizeof b.rebuilt) != stream_len ||
        std::memcmp(b.rebuilt, b.stream, static_cast<uint32_t>(stream_len)) != 0)
        return fail("the rebuilt stream differs", seq);

    run(kPrime, c, sample_len);  // the compress call consumed the object
    c.in = b.rebuilt;
    c.in_len = static_cast<uint32_t>(stream_len);
    c.out = b.plain;
    c.out_cap = sizeof b.plain;
    if (run(kDecompress, c, batch_len) != static_cast<int32_t>(batch_len) ||
        std::memcmp(b.plain, batch, batch_len) != 0)
        return fail("decompressing did not give the batch back", seq);

    ++n.batches;
    n.plain += batch_len;
    n.stream += static_cast<uint32_t>(stream_len);
    n.dropped += dropped;
    n.forged += forged ? 1u : 0u;
    n.repeated += repeated ? 1u : 0u;
    return true;
}

bool send_text(const uint8_t *text, uint32_t len, uint32_t &seq, LinkCounts &n) {
    const uint32_t sample_len = whole_lines(text, len, 0, kSampleBytes);
    uint32_t at = sample_len;
    for (uint32_t i = 0; i < kBatchesPerText && at < len; ++i) {
        const uint32_t end = whole_lines(text, len, at, kBatchBytes);
        if (end == at) break;
        if (!send_batch(text, sample_len, text + at, end - at, seq++, n)) return false;
        at = end;
    }
    return true;
}

}  // namespace

extern "C" uint32_t _sstack, _estack;

extern "C" int main() {
    fw::start_ticks();
    fw::calibrate_ticks(2000000);
    fw::report_size("qxpk_lite_model_8k", sizeof g_model);
    fw::report_size("qx_fec_dec", sizeof g_dec);

    const int32_t rows = conformance_vectors_8k(g_model, g_arena.vectors, sizeof g_arena.vectors);
    if (rows < 1) return 1;
    fw::put("[PASS] 1/3 stream vectors: ");
    fw::put_u32(static_cast<uint32_t>(rows));
    fw::put(" rows of the 8k profile identical to the host's and decompressed back, one object\n");

    LinkCounts n{};
    uint32_t seq = 0;
    if (!send_text(kNmea, sizeof kNmea, seq, n) || !send_text(kCtd, sizeof kCtd, seq, n)) return 2;
    fw::put("[PASS] 2/3 link: ");
    fw::put_u32(n.batches);
    fw::put(" batches, ");
    fw::put_u32(static_cast<uint32_t>(n.plain));
    fw::put(" B -> ");
    fw::put_u32(static_cast<uint32_t>(n.stream));
    fw::put(" B in ");
    fw::put_u32(n.sent + n.dropped);
    fw::put(" tagged pieces of at most 32 B, ");
    fw::put_u32(n.dropped);
    fw::put(" lost, ");
    fw::put_u32(n.forged);
    fw::put(" forged and ");
    fw::put_u32(n.repeated);
    fw::put(" repeated refused, every byte back\n");

    uint32_t deepest = 0;
    for (uint32_t i = 0; i < kMeasures; ++i) {
        fw::report_stack(kNames[i], g_totals.stack[i]);
        if (g_totals.stack[i] > deepest) deepest = g_totals.stack[i];
    }
    for (uint32_t i = 0; i <= kDecompress; ++i)
        fw::report_ticks(kNames[i], g_totals.ticks[i], g_totals.bytes[i]);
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
