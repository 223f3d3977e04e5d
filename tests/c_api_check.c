/* Compiled as C11: every public header must parse as C, and a C program must link
 * against the static libraries. Each SDK function is called once. The build passes the
 * project's version (TESSEL_PROJECT_VERSION, _NUMBER) and TESSEL_WITH_GATES when the gates are
 * built. */
#ifdef TESSEL_WITH_GATES
#include "cvn_gates.h"
#endif
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"
#include "qxpk_lite.h"

#include <stddef.h>
#include <stdio.h>
#include <string.h>

/* The CRC-32 check string; also a small message for the erasure code and the beacons. */
static const uint8_t digits[] = "123456789";

/* Each header's macros give the project's version, and each library was built with them. */
static int version_failures(const char *name, const char *macro_string, uint32_t macro_number,
                            uint32_t library_number) {
    /* Passes only when three things agree: the header's version string equals the project's, the
       header's number equals the project's, and the number the linked library reports at run time
       equals the header's. The third test catches a library built from other headers even when the
       headers themselves are current. */
    if (strcmp(macro_string, TESSEL_PROJECT_VERSION) == 0 &&
        macro_number == TESSEL_PROJECT_VERSION_NUMBER && library_number == macro_number)
        return 0;
    /* All four values go on one line, so the output shows which of header, library or project
       disagrees. The numbers are cast because uint32_t need not be unsigned int, and %u expects
       unsigned int. */
    printf("c_api_check: %s: header %s (%u), library %u, project %s\n", name, macro_string,
           (unsigned)macro_number, (unsigned)library_number, TESSEL_PROJECT_VERSION);
    /* Counts one failure per library, however many of its three values differ. */
    return 1;
}

/* Status numbers are part of the interface: callers and stored results rely on them. */
_Static_assert(QXPK_LITE_EINVAL == -1 && QXPK_LITE_ENOSPACE == -2 &&
                   QXPK_LITE_EFOREIGN == -2 && QXPK_LITE_ETOOLONG == -3 &&
                   QXPK_LITE_EBADLENGTH == -3 && QXPK_LITE_ECORRUPT == -4,
               "engine statuses");
/* The engine assertion above pins two pairs of aliases at -2 and -3. The erasure-code statuses
   here run from -1 to -5, each value used once. */
_Static_assert(QX_FEC_EINVAL == -1 && QX_FEC_EMALFORMED == -2 && QX_FEC_EAUTH == -3 &&
                   QX_FEC_EFOREIGN == -4 && QX_FEC_EWORK == -5,
               "erasure-code statuses");
/* Seven beacon statuses from -1 to -7, one value each; QX_SOS_EREPLAY is the last of them. */
_Static_assert(QX_SOS_EINVAL == -1 && QX_SOS_ETOOLONG == -2 && QX_SOS_EWINDOW == -3 &&
                   QX_SOS_EEXHAUST == -4 && QX_SOS_EMALFORMED == -5 && QX_SOS_ETAG == -6 &&
                   QX_SOS_EREPLAY == -7,
               "beacon statuses");
/* Link statuses run from -1 to -6; -5 and -6 are the key-length and key-hex refusals. */
_Static_assert(QX_LINK_EINVAL == -1 && QX_LINK_ENOSPACE == -2 && QX_LINK_ETOOBIG == -3 &&
                   QX_LINK_EBUSY == -4 && QX_LINK_EKEYLEN == -5 && QX_LINK_EKEYHEX == -6,
               "link statuses");
/* Frame results index the receiver's counters; record refusals and loss reasons are stored. */
_Static_assert(QX_LINK_F_ACCEPTED == 0 && QX_LINK_F_MALFORMED == 1 && QX_LINK_F_FORGED == 2 &&
                   QX_LINK_F_DUPLICATE == 3 && QX_LINK_F_LATE == 4 && QX_LINK_F_REPLAYED == 5 &&
                   QX_LINK_F_OTHER_STREAM == 6 && QX_LINK_F_CONFLICTING == 7 &&
                   QX_LINK_F_VERSION == 8 && QX_LINK_F_NO_SESSION == 9 && QX_LINK_F_HELD == 10 &&
                   QX_LINK_F_SURPLUS == 11 && QX_LINK_F_COUNT == 12,
               "link frame results");
/* A reader that hands back a whole frame reports QX_LINK_REC_FRAME, which is 0. check_link expects
   that value from qx_link_reader_end. */
_Static_assert(QX_LINK_REC_FRAME == 0 && QX_LINK_REC_ODD == 1 && QX_LINK_REC_NOT_HEX == 2 &&
                   QX_LINK_REC_TOO_LONG == 3 && QX_LINK_REC_ZERO == 4 &&
                   QX_LINK_REC_TRUNCATED == 5,
               "link record refusals");
/* check_link stores QX_LINK_LOST_STRAY in a loss record and expects its name to read back as
   "stray". */
_Static_assert(QX_LINK_LOST_INCOMPLETE == 0 && QX_LINK_LOST_MISSING == 1 &&
                   QX_LINK_LOST_SESSION == 2 && QX_LINK_LOST_STREAM == 3 &&
                   QX_LINK_LOST_SLOTS == 4 && QX_LINK_LOST_WAIT == 5 && QX_LINK_LOST_STRAY == 6,
               "link loss reasons");
/* The loss record keeps its layout: the reason is a 16-bit field whatever an enum's size. */
_Static_assert(sizeof(qx_link_loss) == 40 && offsetof(qx_link_loss, reason) == 2 &&
                   offsetof(qx_link_loss, known) == 4,
               "link loss record");
#ifdef TESSEL_WITH_GATES
/* The gate statuses asserted here start at -2; no gate status of -1 is pinned. */
_Static_assert(CVN_EINVAL == -2 && CVN_EFAILED == -3 && CVN_GDPR_MISMATCH == -4 &&
                   CVN_ENOTREBUILT == -5,
               "gate statuses");
/* check_register relies on these outcomes. dora tallies count APPROVE, DENY and ABSTAIN, and a
   line that is not a vendor line routes to CVN_DORA_NOT_VENDOR. */
_Static_assert(CVN_DORA_APPROVE == 0 && CVN_DORA_DENY == 1 && CVN_DORA_ABSTAIN == 2 &&
                   CVN_DORA_NOT_VENDOR == 3,
               "vendor outcomes");
#endif

/* The size macros are constant expressions: they size static arrays. */
static uint8_t bound_check[QXPK_LITE_COMPRESS_BOUND(100u)];
/* Piece length for the block that QX_FEC_BLOCK gives for 100 bytes split 7 ways, with the
   QX_FEC_TAG8_LEN tag; check_size_macros expects 32 bytes. */
static uint8_t piece_check[QX_FEC_PIECE_LEN(QX_FEC_BLOCK(100u, 7u), QX_FEC_TAG8_LEN)];
/* Work area for 7 pieces of that same block; expected to be 154 bytes. */
static uint8_t work_check[QX_FEC_WORK_SIZE(7u, QX_FEC_BLOCK(100u, 7u))];
#ifdef TESSEL_WITH_GATES
/* One array tests that all three stream maxima are constant expressions. Only their combined
   value, 1216, is checked, so a change in one term can be hidden by another. */
static uint8_t stream_check[QXPK_LITE_MAX_STREAM_8K - QXPK_LITE_MAX_STREAM_16K +
                            CVN_SEATRAC32_MAX_STREAM];
#endif

/* Each function below checks one part of the interface and returns its number of failures. */

/* Each header's version macros and each library's version function. */
static int check_versions(void) {
    int failures = 0;
    /* Each call adds at most one failure, so the total counts mismatched libraries. */
    failures += version_failures("qxpk_lite", QXPK_LITE_VERSION_STRING, QXPK_LITE_VERSION,
                                 qxpk_lite_version());
    failures += version_failures("qx_fec", QX_FEC_VERSION_STRING, QX_FEC_VERSION, qx_fec_version());
    failures += version_failures("qx_link", QX_LINK_VERSION_STRING, QX_LINK_VERSION,
                                 qx_link_version());
    failures += version_failures("qx_sos", QX_SOS_VERSION_STRING, QX_SOS_VERSION, qx_sos_version());
#ifdef TESSEL_WITH_GATES
    /* The gate library is checked only when the build defines TESSEL_WITH_GATES. */
    failures += version_failures("cvn_gates", CVN_GATES_VERSION_STRING, CVN_GATES_VERSION,
                                 cvn_gates_version());
#endif
    return failures;
}

/* The size macros give the sizes the documentation states. */
static int check_size_macros(void) {
    int failures = 0;
    /* A single failure covers all three sizes. For 100 input bytes the compression bound is 107,
       which is 7 bytes above the input. */
    if (sizeof bound_check != 107 || sizeof piece_check != 32 || sizeof work_check != 154)
        ++failures;
#ifdef TESSEL_WITH_GATES
    /* Expected value of the combined stream maxima, QXPK_LITE_MAX_STREAM_8K minus
       QXPK_LITE_MAX_STREAM_16K plus CVN_SEATRAC32_MAX_STREAM. */
    if (sizeof stream_check != 1216) ++failures;
#endif
    return failures;
}

/* Compression engine: prime, compress and decompress in each profile. */
static int check_engine(void) {
    int failures = 0;
    /* The sample primes each model, and the text is what gets compressed. Both are two 14-byte
       lines of the same shape. */
    static const uint8_t sample[] = "t=12.5,p=1013\nt=12.6,p=1013\n";
    static const uint8_t text[] = "t=12.7,p=1014\nt=12.8,p=1014\n";
    /* Static storage keeps the models and buffers off the stack and starts them zeroed. Each
       profile has its own primed model and its own work model. */
    static qxpk_lite_model full, full_work;
    static qxpk_lite_model_16k m16, w16;
    static qxpk_lite_model_8k m8, w8;
    static uint8_t stream[64], back[32];
    /* Subtracting 1 drops each literal's terminating NUL, so sn and tn are both 28, and back[27]
       is the text's final newline. */
    const uint64_t sn = sizeof sample - 1, tn = sizeof text - 1;
    int32_t n;
    /* All three profiles are primed from the same sample before any compression. Compress and
       decompress are also handed the same sample again. */
    qxpk_lite_prime(&full, sample, sn);
    qxpk_lite_prime_16k(&m16, sample, sn);
    qxpk_lite_prime_8k(&m8, sample, sn);
    /* The fifth argument differs per profile (1, 2, 3). The stream-header check below reads 3 back
       as info.tag for the 8k profile. A positive n is the stream length, and decompressing it must
       return exactly tn bytes. */
    n = qxpk_lite_compress(&full, &full_work, sample, sn, 1, text, tn, stream, sizeof stream);
    if (n <= 0 || qxpk_lite_decompress(&full, &full_work, sample, sn, stream, (uint64_t)n, back,
                                       sizeof back) != (int32_t)tn)
        ++failures;
    n = qxpk_lite_compress_16k(&m16, &w16, sample, sn, 2, text, tn, stream, sizeof stream);
    if (n <= 0 || qxpk_lite_decompress_16k(&m16, &w16, sample, sn, stream, (uint64_t)n, back,
                                           sizeof back) != (int32_t)tn)
        ++failures;
    n = qxpk_lite_compress_8k(&m8, &w8, sample, sn, 3, text, tn, stream, sizeof stream);
    /* Only the 8k profile must also make the stream shorter than the 28-byte input and restore the
       last byte as a newline. */
    if (n <= 0 || n >= (int32_t)tn ||
        qxpk_lite_decompress_8k(&m8, &w8, sample, sn, stream, (uint64_t)n, back, sizeof back) !=
            (int32_t)tn ||
        back[27] != '\n')
        ++failures;
    /* A NULL sample of length 0 is refused with QXPK_LITE_EINVAL before anything is compressed. */
    if (qxpk_lite_compress_8k(&m8, &w8, NULL, 0, 0, text, tn, stream, sizeof stream) !=
        QXPK_LITE_EINVAL)
        ++failures;
    /* A model matches the sample it was primed with (1). The 8k model primed with the sample does
       not match the text (0). */
    if (qxpk_lite_sample_matches(&full, sample, sn) != 1 ||
        qxpk_lite_sample_matches_16k(&m16, sample, sn) != 1 ||
        qxpk_lite_sample_matches_8k(&m8, text, tn) != 0)
        ++failures;
    /* Each size function must equal the header's sizeof, so header and library agree on every
       model's layout. */
    if (qxpk_lite_model_size() != sizeof full || qxpk_lite_model_16k_size() != sizeof m16 ||
        qxpk_lite_model_8k_size() != sizeof m8)
        ++failures;
    /* Starting from 0 over the nine digits, the result must be the standard CRC-32 check value
       0xCBF43926. */
    if (qxpk_lite_crc32(0, digits, 9) != 0xCBF43926u) ++failures;
    {
        /* A tail with the whole sample's identity; a stream's header read without a model. */
        static qxpk_lite_model_8k tail8;
        /* Filled by qxpk_lite_stream_header from the stream bytes alone, with no model involved. */
        qxpk_lite_stream_info info;
        int32_t h;
        /* An 8k tail primed with an explicit identity stores it unchanged in sample_crc. The full
           tail takes the primed model's own sample_crc. A 16k tail with a NULL sample of length 1
           must be refused. */
        if (qxpk_lite_prime_tail_8k(&tail8, sample, sn, 0x12345678u) != 0 || tail8.sample_crc != 0x12345678u ||
            qxpk_lite_prime_tail(&full_work, sample, sn, full.sample_crc) != 0 ||
            qxpk_lite_prime_tail_16k(&w16, NULL, 1, 0) != QXPK_LITE_EINVAL)
            ++failures;
        /* Compressed again in the 8k profile with tag 3, so the header fields below have known
           values. */
        n = qxpk_lite_compress_8k(&m8, &w8, sample, sn, 3, text, tn, stream, sizeof stream);
        /* When compression fails, h becomes -1, and the next test counts a failure without reading
           the stream. */
        h = n > 0 ? qxpk_lite_stream_header(stream, (uint64_t)n, &info) : -1;
        /* The header length returned must equal info.header_len. The 8k profile reports profile 2,
           and the length is the 28 original bytes. A 3-byte prefix yields 0 rather than a header
           length. */
        if (h <= 0 || (uint32_t)h != info.header_len || info.profile != 2 || info.length != tn ||
            info.tag != 3 || info.stored != 0 || qxpk_lite_stream_header(stream, 3, &info) != 0)
            ++failures;
    }
    return failures;
}

/* Erasure code and sealed beacons: a tagged piece round trip, a beacon round trip. */
static int check_erasure_code_and_beacons(void) {
    int failures = 0;
    /* The same 16-byte key serves both the erasure code and the beacon context. */
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    /* The buffers give room for the 22-byte piece plus 10 more bytes, the decoder work area, the
       9-byte output and the 48-byte beacon. */
    static uint8_t piece[32], work[64], out[16], beacon[48];
    static qx_fec_dec dec;
    static qx_sos_ctx ctx;
    static qx_sos_msg msg;
    /* qx_fec_peek writes the piece's sid here. next_seq starts at 0 for verification. */
    uint16_t sid = 0;
    uint32_t next_seq = 0;
    /* The resulting length is checked below: the piece for the 9-byte message must be 22 bytes
       long. */
    int32_t n = qx_fec_piece(key, 0xF29B, 1, digits, 9, 1, 0, piece, sizeof piece);
    /* Doubling 0x80 overflows eight bits, so this checks the field's reduction step. A 9-byte
       message in one piece gives a 9-byte block. */
    if (qx_fec_gf_mul(2, 0x80) != 0x1D || qx_fec_block(9, 1) != 9) ++failures;
    /* With a NULL key this must return -1, even though 10 bytes of room follow the piece. */
    if (qx_fec_piece_tag8(NULL, 0, 0, digits, 9, 1, 1, piece + 22, 10) != -1) ++failures;
    /* peek accepts NULL for the outputs it is not asked for, and returns 1 for a well-formed
       piece. */
    if (n != 22 || qx_fec_peek(piece, 22, &sid, NULL, NULL, NULL, NULL) != 1) ++failures;
    /* The work area for 1 piece of 9 bytes must fit the 64-byte buffer. The init result is not
       checked. */
    qx_fec_dec_init(&dec, work, qx_fec_work_size(1, 9));
    /* With one piece the decode is complete after one add: add returns 1, then done returns 1. */
    if (qx_fec_dec_add(&dec, key, piece, 22) != 1 || qx_fec_dec_done(&dec) != 1) ++failures;
    /* The decoded output is the 9 digits, ending in '9'. */
    if (qx_fec_dec_output(&dec, out, sizeof out) != 9 || out[8] != '9') ++failures;
    /* init and reserve must both return 64 for this context. */
    if (qx_sos_init(&ctx, key, 7, 0) != 64 || qx_sos_reserve(&ctx) != 64) ++failures;
    if (qx_sos_set_fix(&ctx, 1, 2, 0, 0) != 1) ++failures;
    /* The packed beacon fills the full 48-byte buffer. */
    if (qx_sos_pack(&ctx, 0, 0, 1, digits, 9, beacon) != 48) ++failures;
    /* Verifying the freshly packed beacon returns its full 48 bytes and fills msg. */
    if (qx_sos_verify_and_unpack(&ctx, beacon, 48, &msg, &next_seq) != 48) ++failures;
    /* A zero hash counts as a failure, and the unpacked payload must be the 9 digits. */
    if (qx_sos_siphash24(key, digits, 9, NULL) == 0 || msg.payload_len != 9) ++failures;
    return failures;
}

/* Byte order, wipe and constant-time comparison. */
static int check_byte_order(void) {
    int failures = 0;
    uint8_t b[8];
    /* Worked example: 0x0102 stored little-endian puts 0x02 at b[0], and big-endian puts 0x01
       there. Each store is read back by the matching load. */
    qx_sos_store_le16(b, 0x0102);
    if (b[0] != 2 || qx_sos_load_le16(b) != 0x0102) ++failures;
    qx_sos_store_be16(b, 0x0102);
    if (b[0] != 1 || qx_sos_load_be16(b) != 0x0102) ++failures;
    qx_sos_store_le32(b, 0x01020304u);
    if (b[0] != 4 || qx_sos_load_le32(b) != 0x01020304u) ++failures;
    qx_sos_store_be32(b, 0x01020304u);
    if (b[0] != 1 || qx_sos_load_be32(b) != 0x01020304u) ++failures;
    /* After this store, b holds 08 07 06 05 04 03 02 01. The wipe and comparisons below rely on
       that content. */
    qx_sos_store_le64(b, 0x0102030405060708ull);
    if (b[0] != 8 || qx_sos_load_le64(b) != 0x0102030405060708ull) ++failures;
    /* A buffer compared with itself gives 0. */
    if (qx_sos_verify(b, b, 8) != 0) ++failures;
    /* Only b[0..3] are zeroed: b[3] becomes 0 while b[4] keeps 4. This shows the wipe stops at its
       length. */
    qx_sos_wipe(b, 4);
    /* Zeros against 04 03 02 01 differ, so the comparison gives -1. */
    if (b[3] != 0 || b[4] != 4 || qx_sos_verify(b, b + 4, 4) != -1) ++failures;
    /* [b, b+4) and [b+3, b+5) share b[3], giving 1. [b+4, b+8) only touches the end, giving 0, so
       range ends count as exclusive. */
    if (qx_sos_overlap(b, 4, b + 3, 2) != 1 || qx_sos_overlap(b, 4, b + 4, 4) != 0) ++failures;
    return failures;
}

/* Guards: a flat, periodic pair and a replayed batch. */
static int check_guards(void) {
    int failures = 0;
    /* a alternates with period 2, while b is constant. */
    static const int32_t a[8] = {1, 2, 1, 2, 1, 2, 1, 2};
    static const int32_t b[8] = {5, 5, 5, 5, 5, 5, 5, 5};
    static qxpk_lite_repeat_state rs;
    /* The same first two arguments reappear below: with 399 as the third, is_anomaly must return
       1. */
    if (qxpk_lite_surprise_bpb_x100(100, 50) != 400u) ++failures;
    if (qxpk_lite_is_anomaly(100, 50, 399) != 1) ++failures;
    /* The constant series must give exactly QXPK_LITE_FLAG_FLAT, with no other flag bits set. */
    if (qxpk_lite_cni_sensor_guard(b, 8, 5, 0, 1, 1, 0, 0, 0) != QXPK_LITE_FLAG_FLAT)
        ++failures;
    /* The period-2 series is flagged periodic here, where QXPK_LITE_OPT_PERIODIC is passed. */
    if (qxpk_lite_cni_sensor_guard_ex(a, 8, 0, 0, 0, 0, 0, 0, 0, QXPK_LITE_OPT_PERIODIC, 0) !=
        QXPK_LITE_FLAG_PERIODIC)
        ++failures;
    /* The pair of a and b must give exactly QXPK_LITE_FLAG_FLAT. */
    if (qxpk_lite_cni_pair_guard(a, b, 8, 0, 0, 0, 1, 0) != QXPK_LITE_FLAG_FLAT) ++failures;
    /* The repeat state must be initialised before checking. It then carries over from one call to
       the next, so the order of the two checks matters. */
    qxpk_lite_repeat_init(&rs);
    /* The first batch is new (0). The identical second batch is reported as QXPK_LITE_FLAG_REPEAT. */
    if (qxpk_lite_repeat_check(&rs, a, 8, 4, 50) != 0) ++failures;
    if (qxpk_lite_repeat_check(&rs, a, 8, 4, 50) != QXPK_LITE_FLAG_REPEAT) ++failures;
    return failures;
}

/* Link: a compact sender's frames through a hex frame file and into a receiver; a repair plan. */
static void on_link_batch(void *user, const qx_link_batch *batch) {
    *(uint64_t *)user += batch->len;
}

/* The session frame is 3 header bytes, QX_LINK_SESSION_BODY and a 4-byte tag. The batch frame is 3
   + 11 + 4 = 18 bytes. The repair frame carries the full 25-byte payload, 3 + 25 + 4 = 32, exactly
   the receiver's max_frame. */
static int check_link(void) {
    int failures = 0;
    static const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    static qx_link_rx rx;
    static qx_link_rx_config rcfg;
    /* 1 << 15 uint64_t values make a 262144-byte arena, aligned to 8 bytes by its element type. */
    static uint64_t arena[1 << 15];
    /* Passed as the user pointer to qx_link_rx_init. on_link_batch adds each delivered batch's
       length here during qx_link_rx_add. */
    uint64_t got_bytes = 0;
    static qx_link_tx tx;
    static qx_link_tx_config cfg;
    static qx_link_reader reader;
    /* file has room for two hex characters per frame byte plus one more character.
       qx_link_file_put returns 2n + 1. */
    static uint8_t rows[64], frame[QX_LINK_MAX_FRAME], file[2 * QX_LINK_MAX_FRAME + 1];
    static const qx_link_channel ch = {QX_LINK_DEFAULT_LOSS_PPM, QX_LINK_DEFAULT_BURST_MILLI,
                                       QX_LINK_DEFAULT_DELIVERY_PPM};
    const uint8_t *got = NULL;
    uint32_t got_len = 0, fail = 0;
    int32_t rec = 0, n;
    qx_link_plan plan;
    qx_link_loss loss;
    rcfg.wire = QX_LINK_WIRE_COMPACT;
    rcfg.tag_len = 4;
    rcfg.max_frame = 32;
    rcfg.window = 2;
    rcfg.max_streams = 1;
    rcfg.slots = 2;
    rcfg.streams = QX_LINK_STREAMS_ALL;
    /* The arena must be at least qx_link_rx_arena_size before init. The callback and &got_bytes go
       in together, so deliveries land in got_bytes. */
    if (qx_link_rx_arena_size(&rcfg) > sizeof arena ||
        qx_link_rx_init(&rx, key, &rcfg, arena, sizeof arena, on_link_batch, NULL, &got_bytes) != 0)
        ++failures;
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.frame = QX_LINK_DEFAULT_FRAME;
    cfg.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    cfg.group_frames = 8;
    cfg.repair = 2;
    cfg.session = 7;
    /* A 32-byte compact frame with a 4-byte tag leaves 25 payload bytes, that is 32 - 3 - 4. The
       50 rows bytes fit the 64-byte rows buffer given to qx_link_tx_init. */
    if (qx_link_payload(QX_LINK_WIRE_COMPACT, 32, 4, 0) != 25 ||
        qx_link_tx_rows_size(&cfg) != 50)
        ++failures;
    /* Queuing the 9 digits takes one batch and leaves the sequence at 1. */
    if (qx_link_tx_init(&tx, key, &cfg, rows, sizeof rows) != 0 ||
        qx_link_tx_batch(&tx, digits, 9) != 1 || qx_link_tx_seq(&tx) != 1)
        ++failures;
    /* The session frame goes into the receiver first, so it is known when the batch frame arrives. */
    n = qx_link_tx_next(&tx, frame, sizeof frame); /* the session frame */
    if (n != 3 + QX_LINK_SESSION_BODY + 4 || qx_link_rx_add(&rx, frame, (uint64_t)n) != QX_LINK_F_ACCEPTED)
        ++failures;
    /* 11 body bytes are 2 bytes plus the 9 digits. */
    n = qx_link_tx_next(&tx, frame, sizeof frame); /* the batch: 2 + 9 bytes */
    if (n != 3 + 11 + 4 || qx_link_tx_flush(&tx) != 0) ++failures;
    /* got_bytes reaches 9 inside this call, because acceptance runs on_link_batch. */
    if (qx_link_rx_add(&rx, frame, (uint64_t)n) != QX_LINK_F_ACCEPTED || got_bytes != 9) ++failures;
    /* The length is never cast from a negative n. Taking 2n characters, which stops short of the
       last one, ends no record, so rec stays -1. reader_end then returns the buffered frame, which
       must match the sent bytes exactly. */
    if (qx_link_file_put(QX_LINK_FILE_HEX, frame, (uint64_t)(n > 0 ? n : 1), file,
                         sizeof file) != 2 * n + 1 ||
        qx_link_reader_init(&reader, QX_LINK_FILE_HEX, QX_LINK_MAX_FRAME) != 0 ||
        qx_link_reader_take(&reader, file, (uint64_t)(2 * n), &rec, &got, &got_len) !=
            (uint64_t)(2 * n) ||
        rec != -1 || qx_link_reader_end(&reader, &got, &got_len) != QX_LINK_REC_FRAME ||
        got_len != (uint32_t)n || memcmp(got, frame, got_len) != 0)
        ++failures;
    /* The third frame is the first repair frame, at the full 32 bytes. */
    if (qx_link_tx_next(&tx, frame, sizeof frame) != 3 + 25 + 4) ++failures; /* repair */
    /* Zeroing the record first leaves every field other than reason at 0. */
    memset(&loss, 0, sizeof loss);
    loss.reason = QX_LINK_LOST_STRAY;
    if (qx_link_loss_reason(&loss) != QX_LINK_LOST_STRAY ||
        strcmp(qx_link_loss_name(qx_link_loss_reason(&loss)), "stray") != 0)
        ++failures;
    /* One lost frame out of one, with 0 repair, must report 100000000 ppb. */
    if (qx_link_fail_ppb(&ch, 1, 0, &fail) != 0 || fail != 100000000u) ++failures;
    /* The plan for this channel must include repair and keep fail_ppb at or below 1000000. The -1
       here matches opt.repair below. */
    if (qx_link_plan_for(&ch, 255, -1, &plan) != 0 || plan.repair == 0 ||
        plan.fail_ppb > 1000000u)
        ++failures;
    {
        /* The options settled by the library's rule; the sender given the channel. */
        static qx_link_options opt;
        static qx_link_settled settled;
        opt.wire = QX_LINK_WIRE_COMPACT;
        opt.frame = QX_LINK_DEFAULT_FRAME;
        opt.tag_len = QX_LINK_DEFAULT_TAG_LEN;
        /* A repair of -1 lets qx_link_settle plan from the channel. The settled group_frames must
           equal what qx_link_plan_for gave, with QX_LINK_SETTLED_PLANNED set. */
        opt.repair = -1;
        opt.channel = ch;
        if (qx_link_settle(&opt, &settled) != 0 || settled.refused != (uint32_t)QX_LINK_LIMIT_NONE ||
            settled.tx.group_frames != plan.group_frames || (settled.flags & QX_LINK_SETTLED_PLANNED) == 0)
            ++failures;
        /* A 20-byte frame is refused with QX_LINK_LIMIT_FRAME and reports 26 as the least frame it
           accepts. */
        opt.frame = 20;
        if (qx_link_settle(&opt, &settled) != QX_LINK_EINVAL ||
            settled.refused != (uint32_t)QX_LINK_LIMIT_FRAME || settled.least != 26)
            ++failures;
        /* The group of one source frame is still sending its repair. */
        if (qx_link_tx_group_used(&tx) != 1) ++failures;
    }
    return failures;
}

#ifdef TESSEL_WITH_GATES
/* Gates: DORA routing, FuelEU meter checks and gap chain, GDPR scrub and verify. */
static int check_gates(void) {
    int failures = 0;
    /* Only the first key byte is 1; the other 31 are zero. */
    static const uint8_t gkey[32] = {1};
    static int32_t meter[16], ref[16];
    static uint8_t chain[32], raw[32 * 32], clean[32 * 32], receipt[32];
    static const cvn_roi roi = {0, 0, 16, 16};
    int i;
    /* Every meter reading is exactly 15 above its reference, and both guards below must return 0
       for that. */
    for (i = 0; i < 16; ++i) {
        meter[i] = 1015 + i * 10;
        ref[i] = 1000 + i * 10;
    }
    if (cvn_dora_verify_lei_iso17442("HWUPKR0MPOU8FGXBT394") != 1) ++failures;
    if (cvn_dora_route_vendor("HWUPKR0MPOU8FGXBT394", 1, 1, 0, 0) != CVN_DORA_APPROVE)
        ++failures;
    if (cvn_fueleu_meter_guard(meter, ref, 16) != 0) ++failures;
    if (cvn_fueleu_meter_guard_ex(meter, ref, 16, 0) != 0) ++failures;
    /* The gap record must write something non-zero at chain[0]. */
    if (cvn_fueleu_chain_gap_record(chain, "GAP") != 0 || chain[0] == 0) ++failures;
    {
        static const uint8_t text[] = "FUEL,HFO,12.5\nFUEL,HFO,12.6\n";
        static uint8_t stream[64], back[64];
        /* The first 14 bytes, one line, serve as the sample, and all 28 bytes are compressed. If
           compression fails, 0 is passed on as the stream length. */
        const int32_t c = cvn_fueleu_compress_8k(text, 14, text, 28, stream, sizeof stream);
        if (c <= 0) ++failures;
        if (cvn_fueleu_decompress_8k(text, 14, stream, (uint64_t)(c > 0 ? c : 0), back,
                                     sizeof back) != 28 || back[27] != '\n')
            ++failures;
    }
    /* raw[i] is i modulo 256, so raw[100] starts as 100. */
    for (i = 0; i < 32 * 32; ++i) raw[i] = (uint8_t)i;
    /* scrub writes the cleaned image and a receipt. The receipt is then verified against the
       cleaned image with the same key and region. */
    if (cvn_gdpr_scrub_and_seal_u8(gkey, raw, clean, 32, 32, &roi, 1, receipt) != 0) ++failures;
    if (cvn_gdpr_verify_receipt_u8(gkey, clean, 32, 32, &roi, 1, receipt) != 0) ++failures;
    /* Index 100 is row 3, column 4 of the 32-wide image, inside the 0..16 region. So the scrub
       must also zero that byte in raw. */
    if (raw[100] != 0) ++failures;
    return failures;
}

/* Acoustic packetizer: a batch into 32-byte frames and back without the first frame. */
static int check_packetizer(void) {
    int failures = 0;
    static const uint8_t pkey[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    /* Both texts are two 20-byte lines, 40 bytes in all; back[39] is the final newline. */
    static const uint8_t smp[] = "$SDDPT,38.5,0.5,*40\n$SDDPT,38.7,0.5,*42\n";
    static const uint8_t batch[] = "$SDDPT,38.4,0.5,*41\n$SDDPT,38.6,0.5,*43\n";
    static uint8_t slots[64 * 32], lens[64], back[64];
    /* forged starts at 9, so the decode must overwrite it with 0. */
    uint32_t k = 0, total = 0, forged = 9;
    const int32_t r = cvn_seatrac32_encode_batch(pkey, 1, 2, smp, sizeof smp - 1, batch,
                                                 sizeof batch - 1, 1, slots, lens, 64, &k,
                                                 &total);
    /* Encoding yields one piece more than k. Decoding from slots + 32 and lens + 1 leaves out the
       first 32-byte frame, so exactly k pieces must rebuild all 40 bytes. */
    if (r <= 0 || total != k + 1) ++failures;
    else if (cvn_seatrac32_decode_pieces(pkey, smp, sizeof smp - 1, slots + 32, lens + 1,
                                         total - 1, k, back, sizeof back, &forged)
             != (int32_t)(sizeof batch - 1) || forged != 0 || back[39] != '\n')
        ++failures;
    return failures;
}

/* Caller-owned contexts of the packetizer and the FuelEU text gate. */
static int check_contexts(void) {
    int failures = 0;
    static const uint8_t pkey[16] = {3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3};
    static const uint8_t smp[] = "$SDDPT,38.5,0.5,*40\n$SDDPT,38.7,0.5,*42\n";
    static const uint8_t batch[] = "$SDDPT,38.4,0.5,*41\n$SDDPT,38.6,0.5,*43\n";
    static cvn_seatrac32_ctx pctx;
    static cvn_fueleu_ctx fuel;
    static uint8_t slots[CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES)];
    static uint8_t lens[CVN_SEATRAC32_MAX_PIECES], back[64];
    /* The engine's compression bound for the 40-byte batch sizes the FuelEU context's output
       stream. */
    static uint8_t stream[QXPK_LITE_COMPRESS_BOUND(sizeof batch - 1)];
    /* Matches the 5 and 6 given to ctx_encode. The decode tally must report 6 as batch_seq. */
    const cvn_seatrac32_batch want = {5, 6};
    cvn_seatrac32_tally tally;
    uint32_t k = 0, total = 0;
    int32_t n;
    if (cvn_seatrac32_ctx_size() != sizeof pctx || cvn_fueleu_ctx_size() != sizeof fuel)
        ++failures;
    /* The context holds the key and sample, so encode and decode take neither. */
    if (cvn_seatrac32_ctx_init(&pctx, pkey, smp, sizeof smp - 1) != 0) ++failures;
    if (cvn_seatrac32_ctx_encode(&pctx, 5, 6, batch, sizeof batch - 1, 1, slots, lens,
                                 CVN_SEATRAC32_MAX_PIECES, &k, &total) <= 0)
        ++failures;
    /* Skipping the first frame by CVN_SEATRAC32_FRAME bytes still recovers the batch. The tally
       reports the encoder's k. */
    if (cvn_seatrac32_ctx_decode(&pctx, slots + CVN_SEATRAC32_FRAME, lens + 1, total - 1, &want,
                                 back, sizeof back, &tally) != (int32_t)(sizeof batch - 1) ||
        tally.k != k || tally.batch_seq != 6 || back[39] != '\n')
        ++failures;
    /* After clearing, the context is refused with CVN_EINVAL, even with NULL for the expected
       batch and the tally. */
    cvn_seatrac32_ctx_clear(&pctx);
    if (cvn_seatrac32_ctx_decode(&pctx, slots, lens, total, NULL, back, sizeof back, NULL) !=
        CVN_EINVAL)
        ++failures;
    /* A round trip through the FuelEU context primed with the same sample; the context is cleared
       afterwards. */
    if (cvn_fueleu_ctx_init(&fuel, smp, sizeof smp - 1) != 0) ++failures;
    n = cvn_fueleu_ctx_compress(&fuel, batch, sizeof batch - 1, stream, sizeof stream);
    if (n <= 0 || cvn_fueleu_ctx_decompress(&fuel, stream, (uint64_t)n, back, sizeof back) !=
                      (int32_t)(sizeof batch - 1))
        ++failures;
    cvn_fueleu_ctx_clear(&fuel);
    return failures;
}

/* DORA register lines: a register in a buffer counted, and one line read byte by byte. */
static int check_register(void) {
    /* Three lines: a header ending in CRLF counts as abstain, an issued line approves, and a
       lapsed one denies. The tally is 3, 1, 1, 1. */
    static const char reg[] = "LEI\tEntity\tRegistration\r\n"
                              "HWUPKR0MPOU8FGXBT394\tACTIVE\tISSUED\n"
                              "HWUPKR0MPOU8FGXBT394\tACTIVE\tLAPSED";
    /* This line adds a blank before ACTIVE and a fourth column. Neither keeps it from approving. */
    static const char line[] = "HWUPKR0MPOU8FGXBT394\t ACTIVE\tISSUED\tEU\n";
    static cvn_dora_reader reader;
    /* Starts at zero, is filled by tally_buffer, and tally_line later adds to it, raising approve
       from 1 to 2. */
    cvn_dora_tally tally = {0, 0, 0, 0};
    cvn_dora_fields fields;
    size_t i;
    int32_t done = 0;
    int failures = 0;
    if (cvn_dora_tally_buffer((const uint8_t *)reg, sizeof reg - 1, &tally) != 0 ||
        tally.total != 3 || tally.approve != 1 || tally.deny != 1 || tally.abstain != 1)
        ++failures;
    if (cvn_dora_reader_init(&reader) != 0) ++failures;
    /* i + 1 < sizeof line skips the terminating NUL. done keeps only the result of the final push,
       the newline, which must be 1. */
    for (i = 0; i + 1 < sizeof line; ++i) done = cvn_dora_reader_push(&reader, line[i]);
    if (done != 1 || cvn_dora_reader_finish(&reader) != 0) ++failures;
    /* The line is scanned from reader.line, and the blank before ACTIVE is dropped from the entity
       field. */
    if (cvn_dora_scan_line(reader.line, &fields) != 3 || strcmp(fields.entity, "ACTIVE") != 0)
        ++failures;
    if (cvn_dora_route_line(reader.line) != CVN_DORA_APPROVE ||
        cvn_dora_route_line("LEI only") != CVN_DORA_NOT_VENDOR ||
        cvn_dora_tally_line(reader.line, &tally) != CVN_DORA_APPROVE || tally.approve != 2)
        ++failures;
    return failures;
}
#endif

/* The sum adds every check's failures, with the gate checks joining only when TESSEL_WITH_GATES is
   defined. Any failure gives exit status 1 and the count on standard output. */
int main(void) {
    int failures = check_versions() + check_size_macros() + check_engine() +
                   check_erasure_code_and_beacons() + check_byte_order() + check_guards() + check_link();
#ifdef TESSEL_WITH_GATES
    failures += check_gates() + check_packetizer() + check_contexts() + check_register();
#endif
    if (failures != 0) {
        printf("c_api_check: %d failures\n", failures);
        return 1;
    }
    printf("c_api_check: ok\n");
    return 0;
}
