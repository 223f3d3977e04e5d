/* qx_sos.h: public interface of the keyed hash and sealed beacon messages, and the byte-order,
 * wiping and comparison helpers the whole SDK builds on. C99 and C++20. */
#ifndef QX_SOS_H
#define QX_SOS_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Threads: the module has no global state. qx_sos_siphash24 is reentrant; a sender context
 * serves one thread at a time (pack advances its sequence number), distinct contexts run in
 * parallel, and a receiver may verify on one context from several threads at once when each
 * thread has its own replay counter. */

/* ---- Version ---- */

/* Version of the SDK release this header belongs to. QX_SOS_VERSION is
 * MAJOR * 1000000 + MINOR * 1000 + PATCH, so later releases compare greater. */
#define QX_SOS_VERSION_MAJOR 0
#define QX_SOS_VERSION_MINOR 1
#define QX_SOS_VERSION_PATCH 0
#define QX_SOS_VERSION_STRING "0.1.0"
#define QX_SOS_VERSION \
    (QX_SOS_VERSION_MAJOR * 1000000u + QX_SOS_VERSION_MINOR * 1000u + \
     QX_SOS_VERSION_PATCH)

/* QX_SOS_VERSION of the library linked in; a program built with another release's header sees
 * the difference here. Cannot fail. */
uint32_t qx_sos_version(void);

/* ---- Byte order ---- */

/* Read or write an unsigned integer at p in the named byte order, whatever the host's: le least
 * significant byte first, be most significant first. p needs room for the integer's size and no
 * particular alignment; it must not be null. */
static inline uint16_t qx_sos_load_le16(const uint8_t *p) {
    return (uint16_t)((uint32_t)p[0] | (uint32_t)p[1] << 8);
}
static inline uint32_t qx_sos_load_le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static inline uint64_t qx_sos_load_le64(const uint8_t *p) {
    return (uint64_t)qx_sos_load_le32(p) | (uint64_t)qx_sos_load_le32(p + 4) << 32;
}
static inline uint16_t qx_sos_load_be16(const uint8_t *p) {
    return (uint16_t)((uint32_t)p[0] << 8 | (uint32_t)p[1]);
}
static inline uint32_t qx_sos_load_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
static inline void qx_sos_store_le16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
static inline void qx_sos_store_le32(uint8_t *p, uint32_t v) {
    qx_sos_store_le16(p, (uint16_t)v);
    qx_sos_store_le16(p + 2, (uint16_t)(v >> 16));
}
static inline void qx_sos_store_le64(uint8_t *p, uint64_t v) {
    qx_sos_store_le32(p, (uint32_t)v);
    qx_sos_store_le32(p + 4, (uint32_t)(v >> 32));
}
static inline void qx_sos_store_be16(uint8_t *p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
static inline void qx_sos_store_be32(uint8_t *p, uint32_t v) {
    qx_sos_store_be16(p, (uint16_t)(v >> 16));
    qx_sos_store_be16(p + 2, (uint16_t)v);
}

/* ---- Wiping and comparison ---- */

/* Overwrites n bytes at p with zeros in a way the optimiser keeps, also right before the memory
 * is released or goes out of scope. A null p or n = 0 does nothing. */
void qx_sos_wipe(void *p, uint64_t n);

/* Compares n bytes of a and b in time that depends on n only: every byte difference is
 * combined and the result decided once. Returns 0 when they are equal (and for n = 0), -1 when
 * they differ or a or b is null with n above 0. Writes nothing. */
int32_t qx_sos_verify(const uint8_t *a, const uint8_t *b, uint64_t n);

/* 1 when the byte ranges [a, a + a_len) and [b, b + b_len) share a byte, else 0; a null or empty
 * range shares nothing. Compares addresses without forming a pointer past either range. Calls
 * use it to refuse an output that would land on one of their inputs. */
static inline int32_t qx_sos_overlap(const void *a, uint64_t a_len, const void *b,
                                     uint64_t b_len) {
    uintptr_t x, y;
    if (a == NULL || b == NULL || a_len == 0 || b_len == 0) return 0;
    x = (uintptr_t)a;
    y = (uintptr_t)b;
    return x <= y ? (uint64_t)(y - x) < a_len : (uint64_t)(x - y) < b_len;
}

/* ---- SipHash-2-4 ---- */

/* SipHash-2-4 exactly as published: key bytes 0-7 and 8-15 are the two key words, each read
 * least significant byte first. Returns the 64-bit hash and writes it to out (8 bytes) least
 * significant byte first; a null out only skips that write. data may be null only when len is
 * 0. A null key, or a null data with len above 0, returns 0 and writes nothing. */
uint64_t qx_sos_siphash24(const uint8_t *key, const uint8_t *data, uint64_t len, uint8_t *out);

/* ---- Sealed beacon messages ---- */

/* Statuses (negative results of qx_sos_pack and qx_sos_verify_and_unpack, which keep their
 * int32_t results: a length on success). */
typedef enum qx_sos_status {
    QX_SOS_OK = 0,
    QX_SOS_EINVAL = -1,     /* null argument, context without a key, flags bits 3-7 in pack */
    QX_SOS_ETOOLONG = -2,   /* pack: payload above 301 bytes */
    QX_SOS_EWINDOW = -3,    /* pack: window used up; qx_sos_reserve opens the next one */
    QX_SOS_EEXHAUST = -4,   /* pack: sequence space used up for good */
    QX_SOS_EMALFORMED = -5, /* verify: malformed or out of range */
    QX_SOS_ETAG = -6,       /* verify: tag mismatch */
    QX_SOS_EREPLAY = -7     /* verify: sequence number below next_seq */
} qx_sos_status;

#define QX_SOS_HEADER_LEN 31u    /* fixed header before the payload */
#define QX_SOS_TAG_LEN 8u        /* SipHash-2-4 tag after the payload */
#define QX_SOS_MAX_PAYLOAD 301u  /* so a message is 39 to 340 bytes */

/* Sender context, also the receiver's holder of the shared key. The caller owns it; set it up
 * with qx_sos_init. Coordinates are in 1e-7 degree: lat within +-900000000, lon within
 * +-1800000000, (0, 0) never a fix. fix_aux32 and fix_aux16 travel with the fix unread. */
typedef struct qx_sos_ctx {
    uint8_t key[16];     /* SipHash-2-4 key; all zero means no key */
    uint32_t sender_id;  /* copied into every message */
    uint32_t seq;        /* sequence number of the next message */
    uint32_t seq_limit;  /* messages can be sealed while seq < seq_limit */
    int32_t lat;         /* latitude of the stored fix */
    int32_t lon;         /* longitude of the stored fix */
    uint32_t fix_aux32;  /* 32-bit value stored with the fix */
    int16_t fix_aux16;   /* 16-bit value stored with the fix */
    uint8_t fix_valid;   /* 1 once a fix has been stored */
    uint8_t ready;       /* 1 once a non-zero key has been installed */
} qx_sos_ctx;

/* A verified message, filled by qx_sos_verify_and_unpack. payload points into the caller's
 * message buffer (null when the payload is empty) and is valid as long as that buffer is. */
typedef struct qx_sos_msg {
    uint8_t flags;           /* bit 0 the sender's, bit 1 has a fix, bit 2 fix not current */
    uint32_t sender_id;
    uint32_t seq;
    uint32_t msg_aux32;      /* per-message value given to qx_sos_pack */
    uint32_t fix_aux32;      /* 0 without a fix */
    int32_t lat;             /* 0 without a fix */
    int32_t lon;             /* 0 without a fix */
    int16_t fix_aux16;       /* 0 without a fix */
    const uint8_t *payload;  /* offset 31 of the message, or null */
    uint64_t payload_len;    /* 0 to 301 */
} qx_sos_msg;

/* Zeroes the whole context, then installs key (16 bytes), sender_id and first_seq and opens
 * the first window of 64 sequence numbers. Returns the new seq_limit (first_seq + 64), or 0
 * when no window can be opened (first_seq above 2^32 - 65). A null key or an all-zero key
 * leaves the context zeroed and not ready and returns 0. A null ctx returns 0. */
uint32_t qx_sos_init(qx_sos_ctx *ctx, const uint8_t *key, uint32_t sender_id, uint32_t first_seq);

/* Opens the next window of 64 numbers from the current seq (unused numbers of the old window
 * are dropped). Returns the new seq_limit, or 0 when ctx is null, not ready, or seq is above
 * 2^32 - 65 (then seq_limit = seq and pack gives QX_SOS_EEXHAUST). */
uint32_t qx_sos_reserve(qx_sos_ctx *ctx);

/* Stores a position fix that every later message carries until the next qx_sos_init.
 * Returns 1 when stored; 0 for a null ctx, a coordinate out of range or (0, 0), in which case
 * any earlier fix stays. Needs no key. */
int32_t qx_sos_set_fix(qx_sos_ctx *ctx, int32_t lat, int32_t lon, int16_t fix_aux16,
                       uint32_t fix_aux32);

/* Seals one message into out, which needs room for 39 + payload_len bytes. flags bit 0 passes
 * through, bits 1 and 2 are ignored (the context's fix decides them), any of bits 3-7 set is
 * refused. fix_current = 0 marks a stored fix as not current. Returns 39 + payload_len and
 * advances seq by one; or QX_SOS_EINVAL (null ctx or out, ctx not ready, null payload with
 * payload_len above 0, flags above 7), QX_SOS_ETOOLONG, QX_SOS_EWINDOW or QX_SOS_EEXHAUST,
 * writing nothing and leaving seq as it was. */
int32_t qx_sos_pack(qx_sos_ctx *ctx, uint8_t flags, uint32_t msg_aux32, int32_t fix_current,
                    const uint8_t *payload, uint64_t payload_len, uint8_t *out);

/* Verifies a message of len bytes under ctx's key and fills *out. next_seq is the caller's
 * replay counter for this sender (the lowest number still accepted); it moves to seq + 1 on
 * success; null skips the replay check. Returns len (39 to 340); QX_SOS_EINVAL for a null ctx,
 * msg or out or an all-zero key (nothing touched); else *out is zeroed and stays so on failure,
 * next_seq is unchanged, and the result is QX_SOS_EMALFORMED (structure, flags, coordinates,
 * fix rule, or seq 0xFFFFFFFF, which no sender seals), QX_SOS_ETAG or QX_SOS_EREPLAY. */
int32_t qx_sos_verify_and_unpack(const qx_sos_ctx *ctx, const uint8_t *msg, uint64_t len,
                                 qx_sos_msg *out, uint32_t *next_seq);

#ifdef __cplusplus
}
#endif
#endif /* QX_SOS_H */
