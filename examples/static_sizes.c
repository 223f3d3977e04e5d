/* static_sizes: every buffer of a link sized at compile time from the SDK's macros, as firmware
 * without a heap does it.
 *
 * Both ends share a sample of earlier traffic. The program reads a text file (default
 * ctd_sample.txt in the working directory), takes its first 2048 bytes as the sample and the
 * next 600 as the batch, and sends the batch twice: once through the engine and the erasure code
 * by hand (8 blocks, 2 repair pieces with 8-byte tags, the first two pieces lost), once through
 * the packetizer's contexts in 32-byte frames. At start the receiver checks that its sample is
 * the one its model was primed with.
 *
 *   example_static_sizes [file]
 */
#include <stdio.h>
#include <string.h>

#include "cvn_gates.h"
#include "qx_fec.h"
#include "qxpk_lite.h"

#define SAMPLE_LEN 2048u
#define BATCH_LEN 600u
#define K 8u
#define REPAIR 2u

/* The stream of a 600-byte batch, the block of that stream in 8 pieces, and from these the
 * piece and the decoder's work area. */
#define STREAM_CAP QXPK_LITE_COMPRESS_BOUND(BATCH_LEN)
#define BLOCK_CAP QX_FEC_BLOCK(STREAM_CAP, K)
#define PIECE_CAP QX_FEC_PIECE_LEN(BLOCK_CAP, QX_FEC_TAG8_LEN)

static const uint8_t key[16] = {0x2f, 0x81, 0x5c, 0x0d, 0x9a, 0x36, 0xe4, 0x72,
                                0x1b, 0xc8, 0x63, 0xf0, 0x47, 0xad, 0x15, 0x9e};

static uint8_t text[SAMPLE_LEN + BATCH_LEN];
static qxpk_lite_model_8k primed, work;
static uint8_t stream[STREAM_CAP];
static uint8_t pieces[K + REPAIR][PIECE_CAP];
static uint8_t fec_work[QX_FEC_WORK_SIZE(K, BLOCK_CAP)];
static uint8_t rebuilt[STREAM_CAP];
static uint8_t back[BATCH_LEN];

static cvn_seatrac32_ctx tx, rx;
static uint8_t slots[CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES)];
static uint8_t slot_lens[CVN_SEATRAC32_MAX_PIECES];

static int by_hand(const uint8_t *sample, const uint8_t *batch) {
    qx_fec_dec dec;
    int32_t n, m, i, len = 0;
    n = qxpk_lite_compress_8k(&primed, &work, sample, SAMPLE_LEN, 0, batch, BATCH_LEN, stream,
                              sizeof stream);
    if (n <= 0) return 1;
    for (i = 0; i < (int32_t)(K + REPAIR); ++i) {
        len = qx_fec_piece_tag8(key, 1, 1, stream, (uint64_t)n, K, (uint32_t)i, pieces[i],
                                sizeof pieces[i]);
        if (len <= 0) return 1;
    }
    qx_fec_dec_init(&dec, fec_work, sizeof fec_work);
    for (i = 2; i < (int32_t)(K + REPAIR); ++i) /* pieces 0 and 1 lost */
        if (qx_fec_dec_add(&dec, key, pieces[i], (uint64_t)len) < 0) return 1;
    m = qx_fec_dec_output(&dec, rebuilt, sizeof rebuilt);
    if (m != n) return 1;
    if (qxpk_lite_decompress_8k(&primed, &work, sample, SAMPLE_LEN, rebuilt, (uint64_t)m, back,
                                sizeof back) != (int32_t)BATCH_LEN ||
        memcmp(back, batch, BATCH_LEN) != 0)
        return 1;
    printf("by hand: %u -> %d bytes, %u pieces of %d bytes (room for %u), work area %u bytes\n",
           BATCH_LEN, (int)n, K + REPAIR, (int)len, (unsigned)PIECE_CAP, (unsigned)sizeof fec_work);
    return 0;
}

static int through_contexts(const uint8_t *sample, const uint8_t *batch) {
    const cvn_seatrac32_batch want = {1, 2};
    cvn_seatrac32_tally tally;
    uint32_t k = 0, total = 0;
    int32_t r;
    if (cvn_seatrac32_ctx_init(&tx, key, sample, SAMPLE_LEN) != 0 ||
        cvn_seatrac32_ctx_init(&rx, key, sample, SAMPLE_LEN) != 0)
        return 1;
    r = cvn_seatrac32_ctx_encode(&tx, 1, 2, batch, BATCH_LEN, REPAIR, slots, slot_lens,
                                 CVN_SEATRAC32_MAX_PIECES, &k, &total);
    if (r <= 0) return 1;
    /* the first two frames are lost */
    if (cvn_seatrac32_ctx_decode(&rx, slots + 2 * CVN_SEATRAC32_FRAME, slot_lens + 2, total - 2,
                                 &want, back, sizeof back, &tally) != (int32_t)BATCH_LEN ||
        memcmp(back, batch, BATCH_LEN) != 0 || tally.forged != 0 ||
        tally.replayed != 0 || tally.foreign != 0)
        return 1;
    printf("contexts: %u -> %d bytes, %u + %u frames, batch %u of stream %u rebuilt, "
           "context %u bytes\n",
           BATCH_LEN, (int)r, (unsigned)k, (unsigned)(total - k), (unsigned)tally.batch_seq,
           (unsigned)tally.stream_id, (unsigned)sizeof rx);
    cvn_seatrac32_ctx_clear(&tx);
    cvn_seatrac32_ctx_clear(&rx);
    return 0;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "ctd_sample.txt";
    FILE *f = fopen(path, "rb");
    size_t got;
    if (f == NULL) {
        fprintf(stderr, "Cannot open %s\n", path);
        return 2;
    }
    got = fread(text, 1, sizeof text, f);
    fclose(f);
    if (got < sizeof text) {
        fprintf(stderr, "%s is shorter than %u bytes\n", path, (unsigned)sizeof text);
        return 2;
    }
    /* Prime once; at start, check the sample against the model. */
    qxpk_lite_prime_8k(&primed, text, SAMPLE_LEN);
    if (qxpk_lite_sample_matches_8k(&primed, text, SAMPLE_LEN) != 1) {
        fprintf(stderr, "the sample is not the one the model was primed with\n");
        return 1;
    }
    if (by_hand(text, text + SAMPLE_LEN) != 0) {
        fprintf(stderr, "by hand: the batch did not come back\n");
        return 1;
    }
    if (through_contexts(text, text + SAMPLE_LEN) != 0) {
        fprintf(stderr, "contexts: the batch did not come back\n");
        return 1;
    }
    printf("stream buffer %u bytes for a %u-byte batch; largest 8k stream %u bytes\n",
           (unsigned)sizeof stream, BATCH_LEN, (unsigned)QXPK_LITE_MAX_STREAM_8K);
    return 0;
}
