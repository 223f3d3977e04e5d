/* qx_fec.h: public interface of the erasure code. C99 and C++20. */
#ifndef QX_FEC_H
#define QX_FEC_H
#include <stddef.h>
#include <stdint.h>
#ifdef __cplusplus
extern "C" {
#endif

/* Threads: the module has no global state. The encoder and qx_fec_peek are reentrant; a
 * decoder record and its work area serve one thread at a time, distinct decoders may run in
 * parallel. */

/* ---- Version ---- */

/* Version of the SDK release this header belongs to. QX_FEC_VERSION is
 * MAJOR * 1000000 + MINOR * 1000 + PATCH, so later releases compare greater. */
#define QX_FEC_VERSION_MAJOR 0
#define QX_FEC_VERSION_MINOR 1
#define QX_FEC_VERSION_PATCH 0
#define QX_FEC_VERSION_STRING "0.1.0"
#define QX_FEC_VERSION \
    (QX_FEC_VERSION_MAJOR * 1000000u + QX_FEC_VERSION_MINOR * 1000u + \
     QX_FEC_VERSION_PATCH)

/* QX_FEC_VERSION of the library linked in; a program built with another release's header sees
 * the difference here. Cannot fail. */
uint32_t qx_fec_version(void);

/* ---- Field arithmetic and piece encoder ---- */

/* A piece: 9-byte big-endian header (type 0xA0 untagged / 0xA1 4-byte tag / 0xA2 8-byte tag,
 * stream_id, batch_seq, k, msg_len, index), block = ceil(msg_len / k) payload bytes, then the
 * tag. Pieces below k carry message blocks; pieces k to 255 carry Cauchy combinations of all
 * blocks, so any k pieces with distinct numbers rebuild the message. */
#define QX_FEC_HEADER_LEN 9u
#define QX_FEC_MAX_MESSAGE 65535u
#define QX_FEC_MAX_K 255u
#define QX_FEC_TAG4_LEN 4u /* tag of qx_fec_piece under a key (type 0xA1) */
#define QX_FEC_TAG8_LEN 8u /* tag of qx_fec_piece_tag8 under a key (type 0xA2) */

/* Sizes, usable for static arrays. Arguments are unsigned; k is at least 1. */
/* Block of a message of msg_len bytes cut into k blocks: ceil(msg_len / k), as qx_fec_block. */
#define QX_FEC_BLOCK(msg_len, k) (((msg_len) + (k) - 1u) / (k))
/* Length of a piece with a block of `block` bytes and a tag of tag_len bytes (0, 4 or 8). */
#define QX_FEC_PIECE_LEN(block, tag_len) (QX_FEC_HEADER_LEN + (block) + (tag_len))
/* Longest piece: a one-block message of 65535 bytes with an 8-byte tag. */
#define QX_FEC_MAX_PIECE_LEN QX_FEC_PIECE_LEN(QX_FEC_MAX_MESSAGE, QX_FEC_TAG8_LEN)
/* Decoder work area for k blocks of `block` bytes: k * (block + k), as qx_fec_work_size. */
#define QX_FEC_WORK_SIZE(k, block) ((k) * ((block) + (k)))

/* Statuses (negative results; a call that returns a length or a count keeps its int32_t
 * result and gives one of these when it fails). */
typedef enum qx_fec_status {
    QX_FEC_OK = 0,
    QX_FEC_EINVAL = -1,     /* bad argument: null record or piece, value out of range, or
                               an output overlapping an input */
    QX_FEC_EMALFORMED = -2, /* dec_add: the piece is not well formed */
    QX_FEC_EAUTH = -3,      /* dec_add: refused as not authentic */
    QX_FEC_EFOREIGN = -4,   /* dec_add: piece of another message */
    QX_FEC_EWORK = -5       /* dec_add: no work area, or too small for the message */
} qx_fec_status;

/* Product of the low bytes of a and b in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 (0x11D).
 * Returns 0 to 255. Cannot fail. */
int32_t qx_fec_gf_mul(int32_t a, int32_t b);

/* Block size of a message cut into k blocks: ceil(msg_len / k); 0 when k is 0. */
uint64_t qx_fec_block(uint64_t msg_len, uint32_t k);

/* Writes piece number index (0 to 255) of the message msg (1 to 65535 bytes) cut into k blocks
 * (1 to 255). key (16 bytes) gives a piece with a 4-byte tag (type 0xA1); a null key an
 * untagged one (0xA0). Returns the piece length, QX_FEC_PIECE_LEN(block, 0 or 4); or
 * QX_FEC_EINVAL, with out untouched, for a null msg or out, msg_len, k or index out of range,
 * out_cap below the piece length, or out (out_cap bytes) overlapping msg or key. */
int32_t qx_fec_piece(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                     const uint8_t *msg, uint64_t msg_len, uint32_t k, uint32_t index,
                     uint8_t *out, uint64_t out_cap);

/* As qx_fec_piece, with an 8-byte tag (type 0xA2) when key is given. */
int32_t qx_fec_piece_tag8(const uint8_t *key, uint16_t stream_id, uint16_t batch_seq,
                          const uint8_t *msg, uint64_t msg_len, uint32_t k, uint32_t index,
                          uint8_t *out, uint64_t out_cap);

/* ---- Building blocks of codes over several messages ---- */

/* Cauchy coefficient 1 / (x XOR i) of source position i in the repair row at position x (low
 * bytes only; 0 when x equals i). A repair row at x combines source symbols S_i as the sum of
 * qx_fec_cauchy(x, i) * S_i, which is what repair piece x of qx_fec_piece carries. */
int32_t qx_fec_cauchy(uint32_t x, uint32_t i);

/* Inverse in GF(2^8) (0 for 0). */
int32_t qx_fec_gf_inv(int32_t a);

/* dst[j] ^= m * src[j] for j below len (low byte of m). Null pointers with len 0 do nothing. */
void qx_fec_add_scaled(uint8_t *dst, const uint8_t *src, uint64_t len, uint32_t m);

/* row[j] = m * row[j] for j below len. */
void qx_fec_scale(uint8_t *row, uint64_t len, uint32_t m);

/* Checks a piece's tag under key (16 bytes). Returns 1 when the piece is well formed and tagged
 * and its tag checks; 0 when its tag is missing or wrong; QX_FEC_EMALFORMED when qx_fec_peek
 * refuses it; QX_FEC_EINVAL for a null key or piece. */
int32_t qx_fec_piece_verify(const uint8_t *key, const uint8_t *piece, uint64_t len);

/* Cuts a message (1 to 65535 bytes) into the pieces of frames of at most `frame` bytes with
 * tag_len-byte tags (4 or 8, under key): k = ceil(msg_len / (frame - 9 - tag_len)) source
 * pieces, then `repair` repair pieces, piece i written to slots + i * slot_size with its length
 * in lens[i] (every piece has the same length). Returns k + repair and sets *k_out; or
 * QX_FEC_EINVAL (null argument, tag_len, frame or slot_size out of range, k + repair above 255
 * or above max_slots), with nothing written to lens or *k_out. */
int32_t qx_fec_cut(const uint8_t *key, uint32_t tag_len, uint16_t stream_id, uint16_t batch_seq,
                   const uint8_t *msg, uint64_t msg_len, uint32_t frame, uint32_t repair,
                   uint8_t *slots, uint64_t slot_size, uint8_t *lens, uint32_t max_slots,
                   uint32_t *k_out);

/* ---- Piece decoder ---- */

/* Decoder of one message. Caller-owned; set up with qx_fec_dec_init. The work area holds k rows
 * of k coefficient bytes and block data bytes, kept in reduced row-echelon form. */
typedef struct qx_fec_dec {
    uint8_t *work_buf;   /* the caller's work area */
    uint64_t work_len;   /* its capacity in bytes; 0 when init got no work area */
    uint16_t stream_id;  /* latched from the first accepted piece, as are the next four */
    uint16_t batch_seq;
    uint16_t msg_len;
    uint16_t block;
    uint8_t k;
    uint8_t keyed;       /* 1 when the first accepted piece came with a key */
    uint8_t started;     /* 1 once the fields above are latched */
    uint8_t done;        /* 1 once row_count has reached k */
    uint16_t row_count;  /* rows held */
    uint8_t pivot[255];  /* pivot column of each held row */
    uint8_t seen[32];    /* piece numbers taken: bit (index % 8) of byte (index / 8) */
} qx_fec_dec;

/* Work area a message needs: k * (block + k) bytes (saturates at UINT64_MAX, never wraps). */
uint64_t qx_fec_work_size(uint32_t k, uint64_t block);

/* Zeroes the record and stores the work area (work_len counts only when work_buf is not
 * null). The work area itself is not touched. A null dec does nothing. */
void qx_fec_dec_init(qx_fec_dec *dec, uint8_t *work_buf, uint64_t work_len);

/* Returns 1 when piece (len bytes) is well formed: a known type, k and msg_len non-zero, and
 * len exactly 9 + ceil(msg_len / k) + tag length; else 0. On 1 only, writes each out-pointer
 * that is not null. The piece number and the tag are not examined. */
int32_t qx_fec_peek(const uint8_t *piece, uint64_t len, uint16_t *stream_id, uint16_t *batch_seq,
                    uint32_t *k, uint64_t *msg_len, uint64_t *block);

/* Offers one piece. key (16 bytes, or null) must be the sender's key; once a decoder has
 * accepted a piece with a key, calls without one are refused. Returns 1 when the piece added a
 * row; 0 when ignored (number already taken, message complete, nothing new); QX_FEC_EINVAL
 * (null dec or piece, or a piece lying in the decoder's work area), QX_FEC_EMALFORMED,
 * QX_FEC_EAUTH (tag missing, unexpected or wrong), QX_FEC_EFOREIGN (another message) or
 * QX_FEC_EWORK (work area missing or too small), each of which changes nothing. Writes only
 * inside the work area of the latched message. */
int32_t qx_fec_dec_add(qx_fec_dec *dec, const uint8_t *key, const uint8_t *piece, uint64_t len);

/* Returns 1 when the message is complete, else 0 (also for a null dec). */
int32_t qx_fec_dec_done(const qx_fec_dec *dec);

/* Copies the rebuilt message (msg_len bytes) to out and returns msg_len; QX_FEC_EINVAL, with out
 * untouched, when dec or out is null, the message is not complete, out_cap is below msg_len, or
 * out (out_cap bytes) overlaps the decoder's work area. Does not change the decoder. */
int32_t qx_fec_dec_output(const qx_fec_dec *dec, uint8_t *out, uint64_t out_cap);

#ifdef __cplusplus
}
#endif
#endif /* QX_FEC_H */
