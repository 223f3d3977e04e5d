/* qx_sos.h: public interface of the keyed hash and sealed beacon messages. C99 and C++20. */
#ifndef QX_SOS_H
#define QX_SOS_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

#ifdef __cplusplus
}
#endif
#endif /* QX_SOS_H */
