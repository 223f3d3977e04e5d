/* qxpk_lite.h: public interface of the compression engine. C99 and C++20. */
#ifndef QXPK_LITE_H
#define QXPK_LITE_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Version ---- */

/* Version of the SDK release this header belongs to. QXPK_LITE_VERSION is
 * MAJOR * 1000000 + MINOR * 1000 + PATCH, so later releases compare greater. */
#define QXPK_LITE_VERSION_MAJOR 0
#define QXPK_LITE_VERSION_MINOR 1
#define QXPK_LITE_VERSION_PATCH 0
#define QXPK_LITE_VERSION_STRING "0.1.0"
#define QXPK_LITE_VERSION \
    (QXPK_LITE_VERSION_MAJOR * 1000000u + QXPK_LITE_VERSION_MINOR * 1000u + \
     QXPK_LITE_VERSION_PATCH)

/* QXPK_LITE_VERSION of the library linked in; a program built with another release's header sees
 * the difference here. Cannot fail. */
uint32_t qxpk_lite_version(void);

/* ---- Compression engine ---- */

/* CRC-32 (reflected polynomial 0xEDB88320, preset 0xFFFFFFFF, final complement).
 * Start with crc = 0 and pass each result back in to continue; len = 0 returns crc
 * unchanged. data may be null only when len is 0. "123456789" gives 0xCBF43926. */
uint32_t qxpk_lite_crc32(uint32_t crc, const uint8_t *data, uint64_t len);

/* Statuses of the engine (negative results; a call that returns a length keeps its int32_t
 * result and gives one of these when it fails). One name per meaning; where compress and
 * decompress give the same number a different meaning, each meaning has its own name. */
typedef enum qxpk_lite_status {
    QXPK_LITE_OK = 0,
    QXPK_LITE_EINVAL = -1,     /* invalid argument: null or wrong-magic object, bad length or
                                  tag, sample rule broken, output overlapping an input */
    QXPK_LITE_ENOSPACE = -2,   /* compress: the destination is too small */
    QXPK_LITE_EFOREIGN = -2,   /* decompress: not a stream for this object (kind byte,
                                  profile marker or profile bit) */
    QXPK_LITE_ETOOLONG = -3,   /* compress: the message is longer than 65535 bytes */
    QXPK_LITE_EBADLENGTH = -3, /* decompress: bad length field, or the message is longer
                                  than the destination */
    QXPK_LITE_ECORRUPT = -4    /* decompress: corrupt stream (check value, payload) */
} qxpk_lite_status;

/* ---- Sizes, usable for static arrays ---- */

/* Longest message of one stream, in bytes. */
#define QXPK_LITE_MAX_MESSAGE 65535u

/* Destination capacity with which compressing an n-byte message (1..65535) never returns
 * QXPK_LITE_ENOSPACE, in any profile: n plus the largest header (6 to 9 bytes), plus one byte
 * for a 1-byte message, whose coded attempt needs one byte of payload room. At most n + 8. */
#define QXPK_LITE_COMPRESS_BOUND(n)                                                           \
    ((n) + 6u + ((n) > 63u ? 1u : 0u) + ((n) > 8191u ? 1u : 0u) + ((n) < 2u ? 1u : 0u))

/* Largest stream of each profile: the stored or coded stream of a 65535-byte message. A
 * receiver whose buffer holds this many bytes takes any stream of that profile. */
#define QXPK_LITE_MAX_STREAM 65543u
#define QXPK_LITE_MAX_STREAM_16K 65543u
#define QXPK_LITE_MAX_STREAM_8K 65543u

/* Sizes in bytes of the three profile objects, for callers that cannot see the record types
 * (foreign-function interfaces). Allocate them aligned to 8 bytes. Equal to sizeof of
 * qxpk_lite_model, qxpk_lite_model_16k and qxpk_lite_model_8k. */
uint64_t qxpk_lite_model_size(void);
uint64_t qxpk_lite_model_16k_size(void);
uint64_t qxpk_lite_model_8k_size(void);

/* State of one field of a line template. Engine-internal: callers never read it; it is
 * declared here only so that the profile objects below have a size and a layout. */
typedef struct qxpk_lite_slot {
    int64_t last;        /* latest value, as an integer with `scale` decimals */
    int64_t prev;        /* the value before `last` */
    uint32_t mark_hist;  /* marker history, newest decision in bit 0 */
    uint32_t err_last;   /* decaying error of predicting with `last` */
    uint32_t err_lin;    /* decaying error of predicting with 2 * last - prev */
    uint16_t fix_off;    /* offset of the fixed text before the field in `text` */
    uint16_t fix_len;    /* its length */
    uint8_t spaces;      /* spaces before the field in the learned line */
    uint8_t width;       /* spaces plus field length in the learned line */
    uint8_t decimals;    /* decimals of the latest number */
    uint8_t zero_width;  /* minimum integer digits, 0 = none */
    uint8_t scale;       /* decimals at which last and prev are held */
    uint8_t flags;       /* 1 format, 2 sign style, 4 last, 8 prev known; 16 write "+" */
} qxpk_lite_slot;

/* One line template: fixed texts of the layout and per-field state. Engine-internal. */
typedef struct qxpk_lite_tmpl {
    uint32_t crc;        /* CRC-32 of the layout (fixed texts separated by 0xFF, then the tail) */
    uint16_t ntok;       /* fields, 1..24 */
    uint16_t tail_off;   /* offset of the tail text in `text` */
    uint16_t tail_len;   /* length of the tail text */
    uint16_t text_used;  /* bytes of `text` in use, at most 160 */
    uint8_t text[164];   /* fixed texts in field order, then the tail */
    qxpk_lite_slot slot[24];
} qxpk_lite_tmpl;

/* The three profile objects share one field order; only the table counts differ. Written once
 * as this macro: (type name, decision contexts, byte-model hash entries, match index entries,
 * history ring bytes, templates). The caller allocates an object; prime writes it completely;
 * compress and decompress only read it. Every field is engine-internal except `magic`, which
 * prime sets to the profile's magic ("QXL1", "QXL2", "QXL3" read as big-endian numbers). */
#define QXPK_LITE_MODEL_RECORD(NAME, RBIT, HASH, MMTAB, HIST, TMPL)                          \
    typedef struct NAME {                                                                  \
        uint32_t magic;           /* profile magic, written by prime */                    \
        uint32_t sample_crc;      /* CRC-32 of the whole priming sample, 0 if none */      \
        uint16_t rbit_p[RBIT];    /* decision contexts */                                  \
        uint8_t rbit_n[RBIT];     /* decision context use counts */                        \
        uint16_t o0_p[256];       /* order-0 byte model */                                 \
        uint16_t o1_p[HASH];      /* order-1 byte model */                                 \
        uint16_t o2_p[HASH];      /* order-2 byte model */                                 \
        int32_t mix_w[16][6];     /* mixer weights, 16.16 fixed point */                   \
        uint32_t mm_tab[MMTAB];   /* match index */                                        \
        uint16_t mm_p[128];       /* match-model probabilities */                          \
        uint32_t sample_len;      /* min(sample size, 65536), 0 if none */                 \
        uint32_t hist_len;        /* virtual history length */                             \
        uint32_t h4;              /* last four bytes */                                    \
        uint32_t mm_ptr;          /* match position */                                     \
        uint16_t mm_len;          /* match length */                                       \
        uint8_t hist[HIST];       /* history ring */                                       \
        void *reserved;           /* always null; never used */                            \
        qxpk_lite_tmpl tmpl[TMPL]; /* line templates */                                    \
        uint8_t tmpl_mru[TMPL];   /* template recency order */                             \
        uint8_t tmpl_count;       /* templates in use */                                   \
        uint8_t line_hit;         /* previous line's literal decision */                   \
        uint8_t c1;               /* last byte */                                          \
        uint8_t c2;               /* byte before the last */                               \
    } NAME

/* Full profile, about 55 KiB. Magic 0x51584C31 ("QXL1"). */
QXPK_LITE_MODEL_RECORD(qxpk_lite_model, 4096, 4096, 4096, 1024, 8);
/* 16k profile, under 16 KiB. Magic 0x51584C32 ("QXL2"). */
QXPK_LITE_MODEL_RECORD(qxpk_lite_model_16k, 1024, 1024, 1024, 256, 3);
/* 8k profile, under 8 KiB. Magic 0x51584C33 ("QXL3"). */
QXPK_LITE_MODEL_RECORD(qxpk_lite_model_8k, 256, 512, 256, 256, 2);

/* The sample's life. Both ends of a link prime a model on the same sample of earlier traffic.
 * - Prime once. The primed object is read-only from then on: compress and decompress copy it
 *   into the work object and code with the copy, so batches are independent (no state passes
 *   from one message to the next, and a lost stream costs only its own message).
 * - The sample buffer stays allocated and unchanged for as long as the primed object is used:
 *   every call passes it again, because the model reads from it while coding.
 * - Both ends identify the sample by its CRC-32 (qxpk_lite_crc32 over the whole sample). Every
 *   stream's check value is seeded with it, so a stream coded against another sample fails with
 *   QXPK_LITE_ECORRUPT instead of decoding wrongly. qxpk_lite_sample_matches tells at start-up
 *   whether a sample buffer is the one a model was primed with.
 *
 * Threads. The engine has no global state. A primed object may be read by any number of
 * threads at once, each with its own work object; a work object, and an object being primed,
 * serve one call at a time. The guards below are reentrant on distinct records. */

/* Prime: trains a model on a sample that both ends of a link share. A null model does nothing.
 * A null sample or a size of 0 gives an unprimed model. Of a sample above 65536 bytes the model
 * trains on the last 65536, while the check value seed covers all of it. Writes the whole
 * object; cannot fail. */
void qxpk_lite_prime(qxpk_lite_model *model, const uint8_t *sample, uint64_t sample_len);
void qxpk_lite_prime_16k(qxpk_lite_model_16k *model, const uint8_t *sample, uint64_t sample_len);
void qxpk_lite_prime_8k(qxpk_lite_model_8k *model, const uint8_t *sample, uint64_t sample_len);

/* Prime on a sample's tail: for a sample too large to keep in memory, the caller keeps its last
 * 65536 bytes (tail, tail_len of at most 65536 bytes; fewer when the sample is shorter) and
 * its identity, sample_crc (qxpk_lite_crc32 over the whole sample). The model comes out as
 * qxpk_lite_prime on the whole sample makes it; compress and decompress are then given the tail
 * as the sample. Returns 0, or QXPK_LITE_EINVAL (null model, null tail with tail_len above 0,
 * tail_len above 65536) with the model untouched. */
int32_t qxpk_lite_prime_tail(qxpk_lite_model *model, const uint8_t *tail, uint64_t tail_len,
                             uint32_t sample_crc);
int32_t qxpk_lite_prime_tail_16k(qxpk_lite_model_16k *model, const uint8_t *tail,
                                 uint64_t tail_len, uint32_t sample_crc);
int32_t qxpk_lite_prime_tail_8k(qxpk_lite_model_8k *model, const uint8_t *tail, uint64_t tail_len,
                                uint32_t sample_crc);

/* 1 when sample (sample_len bytes) is the sample the model was primed with: its CRC-32 and its
 * trained length min(sample_len, 65536) equal the model's; null and 0 match a model primed
 * without a sample. 0 when they differ; QXPK_LITE_EINVAL for a null model, a model that does
 * not carry this profile's magic, or a null sample with sample_len above 0. Reads the whole
 * sample once; writes nothing. */
int32_t qxpk_lite_sample_matches(const qxpk_lite_model *model, const uint8_t *sample,
                                 uint64_t sample_len);
int32_t qxpk_lite_sample_matches_16k(const qxpk_lite_model_16k *model, const uint8_t *sample,
                                     uint64_t sample_len);
int32_t qxpk_lite_sample_matches_8k(const qxpk_lite_model_8k *model, const uint8_t *sample,
                                    uint64_t sample_len);

/* One object as both primed and work (the same pointer passed twice), for a device without room
 * for two: compress and decompress then code with the object in place, without the copy, and
 * give the results two objects primed alike would give. The call consumes the primed state: it
 * clears the object's magic, so a further call is refused (QXPK_LITE_EINVAL) until it is primed
 * again. */

/* Compress: one message of 1 to 65535 bytes into one stream (6 to 9 header bytes, then the
 * coded payload, or the plain bytes when coding does not make the message shorter). primed is
 * read only; work is a second object of the same profile, overwritten completely (scratch).
 * sample and sample_len must be the priming sample again (null and 0 if primed without one):
 * min(sample_len, 65536) must equal the primed length. tag (0..15) goes into the stream's
 * first byte. Returns the stream length, or:
 * - QXPK_LITE_EINVAL: null primed, work, source or destination, wrong magic, source_len 0, tag
 *   above 15, sample rule broken, or the destination (dest_cap bytes) overlapping the source,
 *   the sample or either object; nothing is written then;
 * - QXPK_LITE_ENOSPACE: destination too small (QXPK_LITE_COMPRESS_BOUND(source_len) always
 *   suffices);
 * - QXPK_LITE_ETOOLONG: source_len above 65535. */
int32_t qxpk_lite_compress(const qxpk_lite_model *primed, qxpk_lite_model *work,
                           const uint8_t *sample, uint64_t sample_len, int32_t tag,
                           const uint8_t *source, uint64_t source_len, uint8_t *dest,
                           uint64_t dest_cap);
int32_t qxpk_lite_compress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work,
                               const uint8_t *sample, uint64_t sample_len, int32_t tag,
                               const uint8_t *source, uint64_t source_len, uint8_t *dest,
                               uint64_t dest_cap);
int32_t qxpk_lite_compress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work,
                              const uint8_t *sample, uint64_t sample_len, int32_t tag,
                              const uint8_t *source, uint64_t source_len, uint8_t *dest,
                              uint64_t dest_cap);

/* Decompress: one stream back into its message, with the same profile and sample as the
 * compressor. Returns the message length, or:
 * - QXPK_LITE_EINVAL: null primed, work, stream or destination, wrong magic, stream_len 5 or
 *   less, dest_cap 0, sample rule broken for a coded stream, or the destination (dest_cap
 *   bytes) overlapping the stream, the sample or either object;
 * - QXPK_LITE_EFOREIGN: not a stream for this object (kind, profile marker or profile bit);
 * - QXPK_LITE_EBADLENGTH: bad length field, or the message is longer than dest_cap;
 * - QXPK_LITE_ECORRUPT: corrupt stream.
 * Nothing is written to dest except on success and on a corrupt coded stream, which leaves the
 * first L bytes of dest zeroed. Never reads past stream_len bytes, never writes past dest_cap
 * bytes. */
int32_t qxpk_lite_decompress(const qxpk_lite_model *primed, qxpk_lite_model *work,
                             const uint8_t *sample, uint64_t sample_len, const uint8_t *stream,
                             uint64_t stream_len, uint8_t *dest, uint64_t dest_cap);
int32_t qxpk_lite_decompress_16k(const qxpk_lite_model_16k *primed, qxpk_lite_model_16k *work,
                                 const uint8_t *sample, uint64_t sample_len,
                                 const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                 uint64_t dest_cap);
int32_t qxpk_lite_decompress_8k(const qxpk_lite_model_8k *primed, qxpk_lite_model_8k *work,
                                const uint8_t *sample, uint64_t sample_len,
                                const uint8_t *stream, uint64_t stream_len, uint8_t *dest,
                                uint64_t dest_cap);

/* What a stream's header says (docs/formats.md), read without a model. */
typedef struct qxpk_lite_stream_info {
    uint32_t stored;      /* 1: the plain bytes follow the header; 0: a coded payload */
    uint32_t tag;         /* the caller's tag, 0 to 15 */
    int32_t profile;      /* coded: the profile that made it, 0 full, 1 16k, 2 8k; stored: -1 */
    uint32_t length;      /* the message's length, 1 to 65535 */
    uint32_t header_len;  /* bytes before the payload, 6 to 9 */
    uint32_t check;       /* the check value */
} qxpk_lite_stream_info;

/* Reads the header of a stream (stream_len bytes). Returns the header's length (6 to 9) with
 * *info set; 0 when the stream ends inside its header (cut short); QXPK_LITE_EINVAL (null info,
 * null stream with stream_len above 0); QXPK_LITE_EFOREIGN (a kind nibble neither coded nor
 * stored); QXPK_LITE_EBADLENGTH (a length field of more than 3 bytes, a length of 0 or above
 * 65535, or a 16k or 8k length whose low bit names no profile). Checks nothing of the payload:
 * a stored payload shorter or longer than the length, or a coded one not shorter, is the
 * caller's finding. Writes *info only on success. */
int32_t qxpk_lite_stream_header(const uint8_t *stream, uint64_t stream_len,
                                qxpk_lite_stream_info *info);

/* ---- Anomaly and sensor guards ---- */

/* Plausibility checks for series of signed 32-bit readings. They do not use a model.
 * Every check returns a set of flag bits (0 = nothing found) from one shared space,
 * so results of different checks may be OR-ed. Sums and differences of samples are
 * formed in signed 64-bit arithmetic. All checks are reentrant on distinct records. */
#define QXPK_LITE_FLAG_SURPRISE 1  /* coded bits per plain byte above the caller's limit */
#define QXPK_LITE_FLAG_DRIFT 2     /* two-sided CUSUM left its decision interval */
#define QXPK_LITE_FLAG_FLAT 4      /* fewer value changes than required (stuck sensor) */
#define QXPK_LITE_FLAG_PERIODIC 8  /* the series repeats a period of 2 to 8 exactly */
#define QXPK_LITE_FLAG_REPEAT 16   /* enough windows were seen in earlier batches */

/* Options of qxpk_lite_cni_sensor_guard_ex and qxpk_lite_cni_pair_guard. */
#define QXPK_LITE_OPT_PERIODIC 1   /* run the period test */
#define QXPK_LITE_OPT_QUIET_BAND 2 /* extended guard only: no drift or flat finding for a
                                      series within |slack| of the centre */

/* Memory of the repeat check. Caller-owned; all zero is the empty state. */
typedef struct qxpk_lite_repeat_state {
    uint32_t ring[256];  /* hashes of earlier windows, 0 = empty slot (stored hashes are odd) */
    uint32_t total;      /* hashes ever stored, modulo 2^32; the next goes to ring[total % 256] */
    int32_t tail[31];    /* last samples of earlier batches, oldest first */
    uint32_t tail_len;   /* valid entries in tail, at most window - 1 of the last call */
} qxpk_lite_repeat_state;

/* Coded size in bits per plain byte, times 100, rounded half up:
 * (coded * 800 + plain / 2) / plain in unsigned 64-bit arithmetic, returned modulo 2^32.
 * Returns 0 when plain <= 0 or coded <= 0. (100, 50) gives 400; (3, 1) gives 267. */
uint32_t qxpk_lite_surprise_bpb_x100(int32_t plain_len, int32_t coded_len);

/* 1 when coded_len > 0, plain_len > 0, limit != 0 and the surprise value above is greater
 * than limit; else 0. A limit of 0 never flags. */
int32_t qxpk_lite_is_anomaly(int32_t plain_len, int32_t coded_len, uint32_t limit);

/* Sensor guard. Returns QXPK_LITE_FLAG_SURPRISE when qxpk_lite_is_anomaly(plain_len,
 * coded_len, surprise_limit) is 1; then, when values is non-null and count > 0:
 * QXPK_LITE_FLAG_DRIFT when limit > 0 and a two-sided CUSUM of the samples around
 * baseline with reference value slack rises above limit, and QXPK_LITE_FLAG_FLAT when
 * count > 3 and fewer than min_changes samples differ from their predecessor.
 * The CUSUM sums saturate at INT64_MAX. Reads count samples; writes nothing. */
int32_t qxpk_lite_cni_sensor_guard(const int32_t *values, uint64_t count, int32_t baseline,
                                   int32_t slack, int64_t limit, uint64_t min_changes,
                                   int32_t plain_len, int32_t coded_len, uint32_t surprise_limit);

/* Extended sensor guard: the flags of qxpk_lite_cni_sensor_guard for the first nine
 * arguments, then, when values is non-null and count > 0:
 * - QXPK_LITE_OPT_QUIET_BAND: when every sample lies within |slack| of centre, the drift
 *   and flat flags are cleared;
 * - QXPK_LITE_OPT_PERIODIC: for a series of at least 8 samples that is not constant,
 *   QXPK_LITE_FLAG_PERIODIC when it repeats exactly with some period L, 2 <= L <= 8 and
 *   4 * L <= count. Reads count samples; writes nothing. */
int32_t qxpk_lite_cni_sensor_guard_ex(const int32_t *values, uint64_t count, int32_t baseline,
                                      int32_t slack, int64_t limit, uint64_t min_changes,
                                      int32_t plain_len, int32_t coded_len,
                                      uint32_t surprise_limit, int32_t options, int32_t centre);

/* Pair guard for two sensors that should agree: QXPK_LITE_FLAG_DRIFT when the CUSUM of
 * a[i] - b[i] - offset (clamped to -2147483647 .. 2147483647) around 0 with slack and
 * limit rises above limit; QXPK_LITE_FLAG_FLAT when a or b (count > 3) changes fewer than
 * min_changes times; QXPK_LITE_FLAG_PERIODIC (option QXPK_LITE_OPT_PERIODIC) when a or b
 * repeats a short period. Returns 0 when a or b is null or count is not in 1..512.
 * Writes nothing. */
int32_t qxpk_lite_cni_pair_guard(const int32_t *a, const int32_t *b, uint64_t count,
                                 int32_t offset, int32_t slack, int64_t limit,
                                 uint64_t min_changes, int32_t options);

/* Zeroes the whole state (the empty state). A null state is ignored. */
void qxpk_lite_repeat_init(qxpk_lite_repeat_state *state);

/* Repeat check over a stream of batches. Hashes every window of `window` consecutive
 * samples (windows may span the end of the previous batch), counts the windows whose
 * hash was stored by earlier calls, then stores the new hashes and keeps the last
 * window - 1 samples for the next call. Returns QXPK_LITE_FLAG_REPEAT when
 * hits * 100 >= percent * windows, else 0 (also when the batch completes no window).
 * Returns 0 and leaves the state unchanged when state or values is null, count is not
 * in 1..512, window is not in 4..32, percent is not in 1..100, or state->tail_len is
 * above 31 (a corrupt record). */
int32_t qxpk_lite_repeat_check(qxpk_lite_repeat_state *state, const int32_t *values,
                               uint64_t count, uint32_t window, uint32_t percent);

#ifdef __cplusplus
}
#endif
#endif /* QXPK_LITE_H */
