/* qx_fec.h: public interface of the erasure code. C99 and C++20. */
#ifndef QX_FEC_H
#define QX_FEC_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif /* QX_FEC_H */
