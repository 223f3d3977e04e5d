/* cvn_gates.h: public interface of the application gates. C99 and C++20. */
#ifndef CVN_GATES_H
#define CVN_GATES_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* ---- Acoustic 32-byte packetizer ---- */

/* ---- FuelEU meter gate ---- */

/* ---- DORA vendor gate ---- */

/* ---- GDPR scene scrub and seal ---- */

#ifdef __cplusplus
}
#endif
#endif /* CVN_GATES_H */
