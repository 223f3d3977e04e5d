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

#ifdef __cplusplus
}
#endif
#endif /* QXPK_LITE_H */
