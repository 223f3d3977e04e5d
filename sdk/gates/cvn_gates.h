/* cvn_gates.h: public interface of the application gates. C99 and C++20. */
#ifndef CVN_GATES_H
#define CVN_GATES_H
#include <stddef.h>
#include <stdint.h>

#include "qx_fec.h"
#include "qxpk_lite.h"
#ifdef __cplusplus
extern "C" {
#endif

/* Statuses of the gates (negative results; a call that returns a length, a count or flags
 * keeps its int32_t result and gives one of these when it fails), one name per meaning. The
 * engine's and the erasure code's own statuses never cross a gate. */
typedef enum cvn_status {
    CVN_OK = 0,
    CVN_EINVAL = -2,        /* invalid argument: a null pointer or a value out of range, a
                               context not initialised for this gate, or an output overlapping
                               an input it may not share */
    CVN_EFAILED = -3,       /* the engine or the packing failed; each function says when */
    CVN_GDPR_MISMATCH = -4, /* cvn_gdpr_verify_receipt_u8: the receipt does not match */
    CVN_ENOTREBUILT = -5    /* packetizer decode: too few authentic distinct pieces of the
                               batch, or the rebuilt stream could not be read out */
} cvn_status;

/* Threads. The DORA and GDPR gates, the meter checks and the gap chain are reentrant. The
 * packetizer and the FuelEU text gate come in two forms:
 * - with a caller-owned context (cvn_seatrac32_ctx, cvn_fueleu_ctx): no static state; one
 *   context serves one call at a time, and distinct contexts may run in parallel (one per
 *   thread). A context is primed once, by its init, and read-only for the model from then on;
 * - without one (cvn_seatrac32_encode_batch and the others that take the sample on every
 *   call): each function re-primes a static context of its own on every call, so it must not
 *   run twice at once; an encode may overlap a decode. Those static contexts exist only in a
 *   program that calls these functions. */

/* ---- Version ---- */

/* Version of the SDK release this header belongs to. CVN_GATES_VERSION is
 * MAJOR * 1000000 + MINOR * 1000 + PATCH, so later releases compare greater. */
#define CVN_GATES_VERSION_MAJOR 0
#define CVN_GATES_VERSION_MINOR 1
#define CVN_GATES_VERSION_PATCH 0
#define CVN_GATES_VERSION_STRING "0.1.0"
#define CVN_GATES_VERSION \
    (CVN_GATES_VERSION_MAJOR * 1000000u + CVN_GATES_VERSION_MINOR * 1000u + \
     CVN_GATES_VERSION_PATCH)

/* CVN_GATES_VERSION of the library linked in; a program built with another release's header sees
 * the difference here. Cannot fail. */
uint32_t cvn_gates_version(void);

/* ---- Acoustic 32-byte packetizer ---- */

/* A telemetry batch (1..2048 bytes) compressed with the 8k profile primed on a shared sample,
 * cut into k = ceil(r / 19) blocks of the r-byte stream and sent as k source pieces plus
 * `repair` repair pieces, each one frame of at most 32 bytes (9 header + 19 payload + 4 tag).
 * Slots: piece i at byte 32 * i of the slot array, its length in piece_lens[i]. Results: a
 * length, or CVN_EINVAL, CVN_EFAILED or CVN_ENOTREBUILT. */
#define CVN_SEATRAC32_FRAME 32u      /* bytes per slot and largest piece */
#define CVN_SEATRAC32_MAX_BATCH 2048u
#define CVN_SEATRAC32_MAX_PIECES 64u /* slots ever used */
#define CVN_SEATRAC32_BLOCK 19u      /* largest block: a frame less the header and the tag */
/* Longest compressed batch that fits the pieces: 64 blocks of 19 bytes (1216). */
#define CVN_SEATRAC32_MAX_STREAM (CVN_SEATRAC32_MAX_PIECES * CVN_SEATRAC32_BLOCK)
/* Bytes of a slot array of n slots, and of the decoder's work area for the largest batch. */
#define CVN_SEATRAC32_SLOTS_SIZE(n) ((n) * CVN_SEATRAC32_FRAME)
#define CVN_SEATRAC32_WORK_SIZE QX_FEC_WORK_SIZE(CVN_SEATRAC32_MAX_PIECES, CVN_SEATRAC32_BLOCK)
#define CVN_SEATRAC32_MAGIC 0x43533332u /* "CS32": cvn_seatrac32_ctx_init has run */

/* Packetizer context: the link's key and shared sample, and the 8k model primed on the sample
 * once. Caller-owned; set up with cvn_seatrac32_ctx_init, which primes `primed`; every call then
 * codes with a copy in `work`, so batches are independent. The sample buffer must stay
 * allocated and unchanged while the context is in use (the model reads it while coding).
 * About 15 KiB; cvn_seatrac32_ctx_size gives the exact size. */
typedef struct cvn_seatrac32_ctx {
    uint32_t magic;             /* CVN_SEATRAC32_MAGIC once initialised */
    uint8_t key[16];            /* SipHash-2-4 key of the piece tags */
    const uint8_t *sample;      /* the shared sample (the caller's buffer) */
    uint64_t sample_len;
    qxpk_lite_model_8k primed;  /* primed once by cvn_seatrac32_ctx_init, then read-only */
    union {                     /* scratch of one call */
        qxpk_lite_model_8k model;                      /* the engine's work object */
        uint8_t pieces[CVN_SEATRAC32_WORK_SIZE];       /* the piece decoder's work area */
    } work;
} cvn_seatrac32_ctx;

/* The batch a decode expects: its stream id and batch number as the sender wrote them. */
typedef struct cvn_seatrac32_batch {
    uint16_t stream_id;
    uint16_t batch_seq;
} cvn_seatrac32_batch;

/* What a context decode found among the slots. The batch decoded is the one rebuilt, or the
 * expected one when none was. Batch numbers compare as 16-bit serial numbers: a number is
 * earlier when it lies 1 to 32767 steps behind. */
typedef struct cvn_seatrac32_tally {
    uint16_t stream_id;  /* the batch rebuilt; 0 with batch_seq and k when none was */
    uint16_t batch_seq;
    uint32_t k;          /* its number of source pieces, read from the pieces */
    uint32_t forged;     /* pieces refused as not authentic (tag missing or wrong) */
    uint32_t replayed;   /* authentic pieces of the same stream with an earlier batch number, or
                            with the rebuilt batch's number but another length (a reused number) */
    uint32_t foreign;    /* authentic pieces of other streams or of later batches */
} cvn_seatrac32_tally;

/* Size in bytes of cvn_seatrac32_ctx, for callers that cannot see the record (align to 8). */
uint64_t cvn_seatrac32_ctx_size(void);

/* Sets up ctx for a link: copies key (16 bytes), keeps the sample pointer and length, and
 * primes the 8k model on the sample once. Returns 0, or CVN_EINVAL (ctx, key or sample null;
 * ctx left as it was). sample_len follows the engine's rules (of a sample above 65536 bytes the
 * model trains on the last 65536). */
int32_t cvn_seatrac32_ctx_init(cvn_seatrac32_ctx *ctx, const uint8_t key[16],
                               const uint8_t *sample, uint64_t sample_len);

/* Wipes the whole context, key included; it must be initialised again before use. A null ctx
 * does nothing. */
void cvn_seatrac32_ctx_clear(cvn_seatrac32_ctx *ctx);

/* Packs batch (1..2048 bytes) into pieces as cvn_seatrac32_encode_batch does, with the
 * context's key, sample and primed model. Returns the compressed length r and sets *k_out and
 * *total_out; CVN_EINVAL, with nothing written, when ctx is not initialised, a required pointer
 * (batch, pieces, piece_lens, k_out, total_out) is null, batch_len is 0 or above 2048, any two
 * of the slots, their lengths (min(max_pieces, 64) of each), *k_out and *total_out overlap, one
 * of them overlaps the sample or the context, or the batch overlaps the context; CVN_EFAILED
 * when the engine fails, the batch needs more than min(max_pieces, 64) pieces (nothing written
 * then) or a piece comes out outside 1..32 bytes. The slots may overlap the batch, which is
 * compressed before the first slot is written. */
int32_t cvn_seatrac32_ctx_encode(cvn_seatrac32_ctx *ctx, uint16_t stream_id, uint16_t batch_seq,
                                 const uint8_t *batch, uint64_t batch_len, uint32_t repair,
                                 uint8_t *pieces, uint8_t *piece_lens, uint32_t max_pieces,
                                 uint32_t *k_out, uint32_t *total_out);

/* Rebuilds one batch from n_pieces received slots (any order, with losses, duplicates,
 * forgeries and pieces of other batches mixed in). k is read from the pieces. With expect
 * non-null only pieces of that stream id and batch number are used; with expect null the
 * batches are tried in the order of their first authentic piece and the first one complete is
 * rebuilt, and the tally says which. Pieces of other batches never block or replace the batch:
 * each batch is decoded from its own pieces alone, and forgeries change neither which batch is
 * rebuilt nor how. A slot whose length entry is above 32 is skipped. Fills *tally (may be
 * null), also on failure: forgeries, replays of earlier batches and pieces of other batches are
 * counted apart over every slot. Time: a pass over the slots for the tally, and one from its
 * first authentic piece on for each batch tried; forgeries add no batch to try. Returns the
 * batch length (written to out); CVN_EINVAL, with nothing written, when ctx is not initialised,
 * pieces, piece_lens or out is null, any two of out (out_cap bytes), *tally and the sample
 * overlap, out or *tally overlaps the context, or the slots or their lengths overlap the
 * context; CVN_EFAILED (decompression failed, out_cap too small included) or CVN_ENOTREBUILT
 * (no batch complete). out may overlap the slots: they are read in full before out is
 * written. */
int32_t cvn_seatrac32_ctx_decode(cvn_seatrac32_ctx *ctx, const uint8_t *pieces,
                                 const uint8_t *piece_lens, uint32_t n_pieces,
                                 const cvn_seatrac32_batch *expect, uint8_t *out,
                                 uint64_t out_cap, cvn_seatrac32_tally *tally);

/* Packs batch into pieces under key (16 bytes), priming on sample in every call. Needs key,
 * sample, batch, pieces, piece_lens, k_out and total_out non-null and batch_len 1..2048, else
 * CVN_EINVAL (also for overlaps, as cvn_seatrac32_ctx_encode). Returns the compressed length r
 * and sets *k_out = k, *total_out = k + repair; CVN_EFAILED when the engine fails or k + repair
 * exceeds min(max_pieces, 64) (nothing written then) or a piece comes out outside 1..32 bytes.
 * Writes slots 0..total-1 and their lengths. Uses the gate's static encode context: do not
 * run two encodes at once. */
int32_t cvn_seatrac32_encode_batch(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                                   const uint8_t *sample, uint64_t sample_len,
                                   const uint8_t *batch, uint64_t batch_len, uint32_t repair,
                                   uint8_t *pieces, uint8_t *piece_lens, uint32_t max_pieces,
                                   uint32_t *k_out, uint32_t *total_out);

/* Rebuilds a batch from the n_pieces received slots (in any order, with losses, duplicates and
 * forgeries) under the sender's key and sample, priming on sample in every call; k (1..64) is
 * the sender's k and sizes the decoder's work area. The decoder takes the batch of the first
 * piece it accepts. A slot whose length entry is above 32 is malformed: skipped, not counted.
 * Writes the number of pieces refused as not authentic to *forged_out when it is not null,
 * also on failure. Returns the batch length (written to out); CVN_EINVAL (key, sample, pieces,
 * piece_lens or out null, k 0 or above 64, any two of out, *forged_out and the sample
 * overlapping; nothing written), CVN_EFAILED
 * (decompression failed, out_cap too small included) or CVN_ENOTREBUILT (fewer than k
 * authentic distinct pieces). Uses the gate's static decode context: do not run two decodes
 * at once (an encode may run beside it). cvn_seatrac32_ctx_decode tells batches apart. */
int32_t cvn_seatrac32_decode_pieces(const uint8_t *key, const uint8_t *sample,
                                    uint64_t sample_len, const uint8_t *pieces,
                                    const uint8_t *piece_lens, uint32_t n_pieces, uint32_t k,
                                    uint8_t *out, uint64_t out_cap, uint32_t *forged_out);

/* ---- FuelEU meter gate ---- */

/* Fuel-meter checks for FuelEU Maritime reporting, report text over the 8k engine profile
 * and a BLAKE2b-256 hash chain over data-gap records. Results: a length or flag set, or
 * CVN_EINVAL (-2), CVN_EFAILED (-3: the compression engine failed). */

#define CVN_FUELEU_MAGIC 0x43464555u /* "CFEU": cvn_fueleu_ctx_init has run */

/* FuelEU text context: the shared sample and the 8k model primed on it once. Caller-owned; set
 * up with cvn_fueleu_ctx_init. The sample buffer must stay allocated and unchanged while the
 * context is in use. About 15 KiB; cvn_fueleu_ctx_size gives the exact size. */
typedef struct cvn_fueleu_ctx {
    uint32_t magic;             /* CVN_FUELEU_MAGIC once initialised */
    const uint8_t *sample;      /* the shared sample (the caller's buffer) */
    uint64_t sample_len;
    qxpk_lite_model_8k primed;  /* primed once, then read-only */
    qxpk_lite_model_8k work;    /* scratch of one call */
} cvn_fueleu_ctx;

/* Size in bytes of cvn_fueleu_ctx, for callers that cannot see the record (align to 8). */
uint64_t cvn_fueleu_ctx_size(void);

/* Keeps the sample pointer and length and primes the model on the sample once. The sample
 * pointer is required even when sample_len is 0. Returns 0, or CVN_EINVAL (ctx or sample null;
 * ctx left as it was). */
int32_t cvn_fueleu_ctx_init(cvn_fueleu_ctx *ctx, const uint8_t *sample, uint64_t sample_len);

/* Wipes the whole context; it must be initialised again before use. A null ctx does nothing. */
void cvn_fueleu_ctx_clear(cvn_fueleu_ctx *ctx);

/* Compresses text (1..65535 bytes) with the context's model, tag 0. Returns the stream length;
 * CVN_EINVAL (ctx not initialised, text or dest null, text_len 0, dest overlapping the text,
 * the sample or the context, or the text overlapping the context; nothing written) or CVN_EFAILED (any engine failure, such
 * as a capacity too small; QXPK_LITE_COMPRESS_BOUND(text_len) always suffices). */
int32_t cvn_fueleu_ctx_compress(cvn_fueleu_ctx *ctx, const uint8_t *text, uint64_t text_len,
                                uint8_t *dest, uint64_t dest_cap);

/* Decompresses a stream made with the same sample. Returns the text length; CVN_EINVAL (ctx
 * not initialised, stream or dest null, stream_len 0, dest overlapping the stream, the sample
 * or the context, or the stream overlapping the context; nothing written) or CVN_EFAILED (another sample, a damaged stream, a
 * capacity too small). A damaged coded stream leaves the first bytes of dest zeroed. */
int32_t cvn_fueleu_ctx_decompress(cvn_fueleu_ctx *ctx, const uint8_t *stream,
                                  uint64_t stream_len, uint8_t *dest, uint64_t dest_cap);

/* Flags of cvn_fueleu_meter_guard_ex. */
#define CVN_FUELEU_FROZEN 1 /* the meter barely changes while the reference moves */
#define CVN_FUELEU_LOW 2    /* the meter reads low against the reference */
#define CVN_FUELEU_HIGH 4   /* the meter reads high against the reference */
#define CVN_FUELEU_LOOP 8   /* the meter repeats a short recording the reference does not */

/* Compresses text (1..65535 bytes) with the 8k profile primed on sample in every call, tag 0.
 * sample must be non-null even when sample_len is 0, and the receiver must use the same
 * sample. Returns the stream length, CVN_EINVAL (sample, text or dest null, text_len 0, or dest
 * overlapping text or sample) or CVN_EFAILED (any engine failure, such as a capacity too
 * small; QXPK_LITE_COMPRESS_BOUND(text_len) always suffices). Writes only dest. Uses the
 * gate's own static context: not reentrant with itself. */
int32_t cvn_fueleu_compress_8k(const uint8_t *sample, uint64_t sample_len, const uint8_t *text,
                               uint64_t text_len, uint8_t *dest, uint64_t dest_cap);

/* Decompresses a stream of cvn_fueleu_compress_8k made with the same sample. Returns the
 * text length, CVN_EINVAL (sample, stream or dest null, stream_len 0, or dest overlapping
 * stream or sample) or CVN_EFAILED (any engine failure: another sample, a damaged stream, a
 * capacity too small). A damaged coded stream leaves the first bytes of dest zeroed. Uses its
 * own static context: not reentrant with itself. */
int32_t cvn_fueleu_decompress_8k(const uint8_t *sample, uint64_t sample_len,
                                 const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                 uint64_t dest_cap);

/* Pair guard (qxpk_lite_cni_pair_guard) of meter against reference with offset 15, slack 12,
 * limit 800, min changes 8: QXPK_LITE_FLAG_DRIFT (2) and QXPK_LITE_FLAG_FLAT (4), 0 for no
 * finding. Returns CVN_EINVAL when either array is null or n is not in 16..512: a series the guard
 * cannot check is never reported as clean. Reads n readings of each; writes nothing. */
int32_t cvn_fueleu_meter_guard(const int32_t *meter, const int32_t *reference, uint64_t n);

/* Extended meter check of n readings (16..4096, all >= 0) of meter against reference.
 * tolerance is in per mille: 0 means 50 (5.0 %), otherwise 10..500. Returns the
 * CVN_FUELEU_ flags (0..15), or CVN_EINVAL for a null array, n or tolerance out of range, or a
 * negative reading. Writes nothing. */
int32_t cvn_fueleu_meter_guard_ex(const int32_t *meter, const int32_t *reference, uint64_t n,
                                  int32_t tolerance);

/* Extends a gap chain: chain = BLAKE2b-256(chain || text), unkeyed, over the 32 chain bytes
 * and the bytes of the NUL-terminated text (an empty text still changes the chain). Start a
 * chain with 32 zero bytes. Returns 0, or CVN_EINVAL when chain or text is null (chain
 * unchanged). */
int32_t cvn_fueleu_chain_gap_record(uint8_t chain[32], const char *text);

/* ---- DORA vendor gate ---- */

/* Outcomes of cvn_dora_route_vendor and of the register lines below. */
typedef enum cvn_dora_outcome {
    CVN_DORA_APPROVE = 0,   /* valid identifier, active, issued, no veto */
    CVN_DORA_DENY = 1,      /* valid identifier, but inactive, not issued or vetoed */
    CVN_DORA_ABSTAIN = 2,   /* the identifier fails the ISO 17442 check */
    CVN_DORA_NOT_VENDOR = 3 /* a register line of fewer than three fields */
} cvn_dora_outcome;

/* 1 when lei is a NUL-terminated text of exactly 20 characters, each 0-9 or A-Z, whose
 * ISO 7064 MOD 97-10 remainder (letters as 10..35) is 1; 0 otherwise, also for null.
 * Reads at most 21 bytes of lei. */
int32_t cvn_dora_verify_lei_iso17442(const char *lei);

/* Routes one vendor: CVN_DORA_ABSTAIN when lei fails cvn_dora_verify_lei_iso17442, else
 * CVN_DORA_APPROVE when active and issued are non-zero and both vetoes are 0, else
 * CVN_DORA_DENY. The flags count as true when non-zero. */
int32_t cvn_dora_route_vendor(const char *lei, int32_t active, int32_t issued, int32_t veto1,
                              int32_t veto2);

/* ---- DORA register lines ---- */

/* A register of information, read as dora-check reads it: tab-separated text, one vendor per
 * line (identifier, entity status, registration status; further columns ignored). A line ends
 * at "\n" (removed, with one "\r" just before it) or at the end of the input; only its first
 * CVN_DORA_LINE_MAX characters are kept and the rest up to its "\n" is dropped, so a long line
 * is one vendor at most. A line is scanned as C's sscanf scans it with the format
 * "%63[^\t]\t%63[^\t]\t%63[^\t]": three runs of 1..63 characters other than tab, each after
 * the first following any run of white space (" \t\n\v\f\r", none needed after a field cut at
 * 63 characters), stopping at the first NUL. A line that gives fewer than three fields is not
 * a vendor. The entity is active when its field is exactly "ACTIVE", the registration issued
 * when exactly "ISSUED". No function here allocates or keeps state outside its arguments. */
#define CVN_DORA_LINE_MAX 1023u
#define CVN_DORA_FIELD_MAX 63u

/* Gathers one line at a time from bytes pushed one by one (a file read byte by byte, or a
 * buffer). Caller-owned; set up with cvn_dora_reader_init. After a call that completes a line,
 * `line` holds it NUL-terminated without its line end (it may hold NUL bytes of its own; a
 * scan stops at the first) until the next push. */
typedef struct cvn_dora_reader {
    char line[CVN_DORA_LINE_MAX + 1];
    uint32_t len;      /* bytes kept of the current line */
    uint8_t cut;       /* bytes were dropped from the current line */
    uint8_t pending;   /* bytes of an unfinished line have arrived */
    uint8_t delivered; /* the last call completed a line: the next push starts another */
    uint8_t reserved;
} cvn_dora_reader;

/* The three fields of a line, each NUL-terminated; fields not filled are empty. */
typedef struct cvn_dora_fields {
    char lei[CVN_DORA_FIELD_MAX + 1];
    char entity[CVN_DORA_FIELD_MAX + 1];
    char registration[CVN_DORA_FIELD_MAX + 1];
} cvn_dora_fields;

/* Vendors counted, and their verdicts; total = approve + deny + abstain. */
typedef struct cvn_dora_tally {
    uint32_t total;
    uint32_t approve;
    uint32_t deny;
    uint32_t abstain;
} cvn_dora_tally;

/* Starts a reader with no input. Returns 0, or CVN_EINVAL for a null reader. */
int32_t cvn_dora_reader_init(cvn_dora_reader *reader);

/* Takes one byte. Returns 1 when it completed a line (reader->line holds it), 0 when not, or
 * CVN_EINVAL for a null reader. */
int32_t cvn_dora_reader_push(cvn_dora_reader *reader, char c);

/* Ends the input. Returns 1 when an unterminated last line was pending (reader->line holds
 * it), 0 when none was (a second call always gives 0), or CVN_EINVAL for a null reader. */
int32_t cvn_dora_reader_finish(cvn_dora_reader *reader);

/* Clears *fields and scans a NUL-terminated line (line end removed) into it. Returns the
 * number of fields filled, 0 to 3, or CVN_EINVAL when line or fields is null. Reads line up to
 * its first NUL; writes only *fields. */
int32_t cvn_dora_scan_line(const char *line, cvn_dora_fields *fields);

/* Scans a line and routes its vendor through cvn_dora_route_vendor (no vetoes): returns
 * CVN_DORA_APPROVE, CVN_DORA_DENY or CVN_DORA_ABSTAIN, CVN_DORA_NOT_VENDOR for a line of fewer
 * than three fields, or CVN_EINVAL for a null line. */
int32_t cvn_dora_route_line(const char *line);

/* Routes a line as cvn_dora_route_line does and counts its vendor in *tally. Returns the same
 * outcome, or CVN_EINVAL (tally unchanged) when line or tally is null. */
int32_t cvn_dora_tally_line(const char *line, cvn_dora_tally *tally);

/* Counts a whole register held in data (len bytes) into *tally (added to what it holds), as a
 * reader fed every byte and then ended would give it. Returns 0, or CVN_EINVAL (tally
 * unchanged) when tally is null or data is null with len above 0. Uses about 1 KiB of stack. */
int32_t cvn_dora_tally_buffer(const uint8_t *data, uint64_t len, cvn_dora_tally *tally);

/* ---- GDPR scene scrub and seal ---- */

/* A rectangle of a grey frame, half-open: x0 <= x < x1 and y0 <= y < y1. Empty when
 * x1 <= x0 or y1 <= y0; parts beyond the frame are clipped. */
typedef struct cvn_roi {
    uint16_t x0;
    uint16_t y0;
    uint16_t x1;
    uint16_t y1;
} cvn_roi;

/* cvn_gdpr_verify_receipt_u8 gives CVN_GDPR_MISMATCH (among the statuses above) when the
 * receipt does not match. */

/* Frames are 8-bit grey, width * height bytes, rows top to bottom, stride = width.
 * The receipt is keyed BLAKE2b-256 over: width, height (u32 little-endian), the low 16 bits
 * of roi_count (u16 LE), a 2-byte scene tag, each rectangle (x0, y0, x1, y1 as u16 LE), then
 * the frame with every pixel inside any rectangle taken as 0. */

/* Scrub and seal: copies src to dst (unless they are the same buffer), pixelates each
 * rectangle of dst in array order into 16 x 16 tiles (anchored at the clipped rectangle's
 * top-left corner) filled with their truncated mean, wipes src when it is a separate
 * buffer, and writes the 32-byte receipt of dst. src and dst must be the same buffer or not
 * overlap. rois is read only when roi_count > 0. Returns 0, or CVN_EINVAL with nothing
 * touched when key, src, dst or receipt is null, width or height is 0, rois is null with
 * roi_count > 0, or src and dst overlap without being the same buffer. */
int32_t cvn_gdpr_scrub_and_seal_u8(const uint8_t key[32], uint8_t *src, uint8_t *dst,
                                   uint32_t width, uint32_t height, const cvn_roi *rois,
                                   uint64_t roi_count, uint8_t receipt[32]);

/* Verifies a receipt of cvn_gdpr_scrub_and_seal_u8 against frame, size and rectangles, in
 * constant time. Returns 0 when it matches, CVN_GDPR_MISMATCH (-4) when not, CVN_EINVAL when
 * key, frame or receipt is null, width or height is 0, or rois is null with roi_count > 0.
 * Writes nothing. */
int32_t cvn_gdpr_verify_receipt_u8(const uint8_t key[32], const uint8_t *frame, uint32_t width,
                                   uint32_t height, const cvn_roi *rois, uint64_t roi_count,
                                   const uint8_t receipt[32]);

#ifdef __cplusplus
}
#endif
#endif /* CVN_GATES_H */
