/* cvn_gates.h: public interface of the application gates. C99 and C++20. */
#ifndef CVN_GATES_H
#define CVN_GATES_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Acoustic 32-byte packetizer ---- */

/* A telemetry batch (1..2048 bytes) compressed with the 8k profile primed on a shared sample,
 * cut into k = ceil(r / 19) blocks of the r-byte stream and sent as k source pieces plus
 * `repair` repair pieces, each one frame of at most 32 bytes (9 header + 19 payload + 4 tag).
 * Slots: piece i at byte 32 * i of the slot array, its length in piece_lens[i]. Results: a
 * length, or -2 (invalid argument), -3 (engine or packing failure), -5 (not rebuilt). */
#define CVN_SEATRAC32_FRAME 32u      /* bytes per slot and largest piece */
#define CVN_SEATRAC32_MAX_BATCH 2048u
#define CVN_SEATRAC32_MAX_PIECES 64u /* slots ever used */

/* Packs batch into pieces under key (16 bytes). Needs key, sample, batch, pieces, piece_lens,
 * k_out and total_out non-null and batch_len 1..2048, else -2. Returns the compressed length r
 * and sets *k_out = k, *total_out = k + repair; -3 when the engine fails or k + repair exceeds
 * min(max_pieces, 64) (nothing written then) or a piece comes out outside 1..32 bytes.
 * Writes slots 0..total-1 and their lengths. Uses the gate's static encode model pair: do not
 * run two encodes at once. */
int32_t cvn_seatrac32_encode_batch(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                                   const uint8_t *sample, uint64_t sample_len,
                                   const uint8_t *batch, uint64_t batch_len, uint32_t repair,
                                   uint8_t *pieces, uint8_t *piece_lens, uint32_t max_pieces,
                                   uint32_t *k_out, uint32_t *total_out);

/* Rebuilds a batch from the n_pieces received slots (in any order, with losses, duplicates and
 * forgeries) under the sender's key and sample; k (1..64) is the sender's k. A slot whose
 * length entry is above 32 is malformed: skipped, not counted. Writes the number of pieces
 * refused as not authentic to *forged_out when it is not null, also on failure. Returns the
 * batch length (written to out); -2 (key, sample, pieces, piece_lens or out null, k 0 or
 * above 64), -3 (decompression failed, out_cap too small included) or -5 (fewer than k
 * authentic distinct pieces). Uses the gate's static decode model pair and about 10.5 KiB of
 * stack: do not run two decodes at once (an encode may run beside it). */
int32_t cvn_seatrac32_decode_pieces(const uint8_t *key, const uint8_t *sample,
                                    uint64_t sample_len, const uint8_t *pieces,
                                    const uint8_t *piece_lens, uint32_t n_pieces, uint32_t k,
                                    uint8_t *out, uint64_t out_cap, uint32_t *forged_out);

/* ---- FuelEU meter gate ---- */

/* Fuel-meter checks for FuelEU Maritime reporting, report text over the 8k engine profile
 * and a BLAKE2b-256 hash chain over data-gap records. Results: a length or flag set, or
 * -2 (invalid argument), -3 (the compression engine failed). */

/* Flags of cvn_fueleu_meter_guard_ex. */
#define CVN_FUELEU_FROZEN 1 /* the meter barely changes while the reference moves */
#define CVN_FUELEU_LOW 2    /* the meter reads low against the reference */
#define CVN_FUELEU_HIGH 4   /* the meter reads high against the reference */
#define CVN_FUELEU_LOOP 8   /* the meter repeats a short recording the reference does not */

/* Compresses text (1..65535 bytes) with the 8k profile primed on sample, tag 0. sample
 * must be non-null even when sample_len is 0, and the receiver must use the same sample.
 * Returns the stream length, -2 (sample, text or dest null, or text_len 0) or -3 (any engine
 * failure, such as a capacity too small; text_len + 9 always suffices). Writes only dest.
 * Uses the gate's own static model pair: not reentrant with itself. */
int32_t cvn_fueleu_compress_8k(const uint8_t *sample, uint64_t sample_len, const uint8_t *text,
                               uint64_t text_len, uint8_t *dest, uint64_t dest_cap);

/* Decompresses a stream of cvn_fueleu_compress_8k made with the same sample. Returns the
 * text length, -2 (sample, stream or dest null, or stream_len 0) or -3 (any engine failure:
 * another sample, a damaged stream, a capacity too small). A damaged coded stream leaves the
 * first bytes of dest zeroed. Uses its own static model pair: not reentrant with itself. */
int32_t cvn_fueleu_decompress_8k(const uint8_t *sample, uint64_t sample_len,
                                 const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                 uint64_t dest_cap);

/* Pair guard (qxpk_lite_cni_pair_guard) of meter against reference with offset 15, slack 12,
 * limit 800, min changes 8: QXPK_LITE_FLAG_DRIFT (2) and QXPK_LITE_FLAG_FLAT (4), 0 for no
 * finding. Returns -2 when either array is null or n is not in 16..512: a series the guard
 * cannot check is never reported as clean. Reads n readings of each; writes nothing. */
int32_t cvn_fueleu_meter_guard(const int32_t *meter, const int32_t *reference, uint64_t n);

/* Extended meter check of n readings (16..4096, all >= 0) of meter against reference.
 * tolerance is in per mille: 0 means 50 (5.0 %), otherwise 10..500. Returns the
 * CVN_FUELEU_ flags (0..15), or -2 for a null array, n or tolerance out of range, or a
 * negative reading. Writes nothing. */
int32_t cvn_fueleu_meter_guard_ex(const int32_t *meter, const int32_t *reference, uint64_t n,
                                  int32_t tolerance);

/* Extends a gap chain: chain = BLAKE2b-256(chain || text), unkeyed, over the 32 chain bytes
 * and the bytes of the NUL-terminated text (an empty text still changes the chain). Start a
 * chain with 32 zero bytes. Returns 0, or -2 when chain or text is null (chain unchanged). */
int32_t cvn_fueleu_chain_gap_record(uint8_t chain[32], const char *text);

/* ---- DORA vendor gate ---- */

/* Outcomes of cvn_dora_route_vendor. */
#define CVN_DORA_APPROVE 0 /* valid identifier, active, issued, no veto */
#define CVN_DORA_DENY 1    /* valid identifier, but inactive, not issued or vetoed */
#define CVN_DORA_ABSTAIN 2 /* the identifier fails the ISO 17442 check */

/* 1 when lei is a NUL-terminated text of exactly 20 characters, each 0-9 or A-Z, whose
 * ISO 7064 MOD 97-10 remainder (letters as 10..35) is 1; 0 otherwise, also for null.
 * Reads at most 21 bytes of lei. */
int32_t cvn_dora_verify_lei_iso17442(const char *lei);

/* Routes one vendor: CVN_DORA_ABSTAIN when lei fails cvn_dora_verify_lei_iso17442, else
 * CVN_DORA_APPROVE when active and issued are non-zero and both vetoes are 0, else
 * CVN_DORA_DENY. The flags count as true when non-zero. */
int32_t cvn_dora_route_vendor(const char *lei, int32_t active, int32_t issued, int32_t veto1,
                              int32_t veto2);

/* ---- GDPR scene scrub and seal ---- */

/* A rectangle of a grey frame, half-open: x0 <= x < x1 and y0 <= y < y1. Empty when
 * x1 <= x0 or y1 <= y0; parts beyond the frame are clipped. */
typedef struct cvn_roi {
    uint16_t x0;
    uint16_t y0;
    uint16_t x1;
    uint16_t y1;
} cvn_roi;

/* Status of cvn_gdpr_verify_receipt_u8 when the receipt does not match. */
#define CVN_GDPR_MISMATCH (-4)

/* Frames are 8-bit grey, width * height bytes, rows top to bottom, stride = width.
 * The receipt is keyed BLAKE2b-256 over: width, height (u32 little-endian), the low 16 bits
 * of roi_count (u16 LE), a 2-byte scene tag, each rectangle (x0, y0, x1, y1 as u16 LE), then
 * the frame with every pixel inside any rectangle taken as 0. */

/* Scrub and seal: copies src to dst (unless they are the same buffer), pixelates each
 * rectangle of dst in array order into 16 x 16 tiles (anchored at the clipped rectangle's
 * top-left corner) filled with their truncated mean, wipes src when it is a separate
 * buffer, and writes the 32-byte receipt of dst. src and dst must be the same buffer or not
 * overlap. rois is read only when roi_count > 0. Returns 0, or -2 with nothing touched when
 * key, src, dst or receipt is null, width or height is 0, rois is null with roi_count > 0,
 * or src and dst overlap without being the same buffer. */
int32_t cvn_gdpr_scrub_and_seal_u8(const uint8_t key[32], uint8_t *src, uint8_t *dst,
                                   uint32_t width, uint32_t height, const cvn_roi *rois,
                                   uint64_t roi_count, uint8_t receipt[32]);

/* Verifies a receipt of cvn_gdpr_scrub_and_seal_u8 against frame, size and rectangles, in
 * constant time. Returns 0 when it matches, CVN_GDPR_MISMATCH (-4) when not, -2 when key,
 * frame or receipt is null, width or height is 0, or rois is null with roi_count > 0.
 * Writes nothing. */
int32_t cvn_gdpr_verify_receipt_u8(const uint8_t key[32], const uint8_t *frame, uint32_t width,
                                   uint32_t height, const cvn_roi *rois, uint64_t roi_count,
                                   const uint8_t receipt[32]);

#ifdef __cplusplus
}
#endif
#endif /* CVN_GATES_H */
