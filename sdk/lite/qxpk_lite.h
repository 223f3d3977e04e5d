/* qxpk_lite.h: public interface of the compression engine. C99 and C++20. */
#ifndef QXPK_LITE_H
#define QXPK_LITE_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Compression engine ---- */

/* CRC-32 (reflected polynomial 0xEDB88320, preset 0xFFFFFFFF, final complement).
 * Start with crc = 0 and pass each result back in to continue; len = 0 returns crc
 * unchanged. data may be null only when len is 0. "123456789" gives 0xCBF43926. */
uint32_t qxpk_lite_crc32(uint32_t crc, const uint8_t *data, uint64_t len);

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
