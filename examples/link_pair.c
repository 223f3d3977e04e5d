/* link_pair: a sender and a receiver of the link from C, over a lossy, reordering channel.
 *
 * Both ends share a key and a sample of earlier traffic. The sender cuts the text into batches
 * of whole lines, compresses each against the primed model and hands the stream to the link's
 * sender, which makes 32-byte compact frames with group repair planned for 10 % loss. The
 * channel here loses one frame in eight (a fixed pseudo-random choice) and swaps neighbouring
 * frames now and then. The receiver rebuilds the batches from what arrives, decompresses them
 * and the program checks that the text came through exactly.
 *
 * Every record and buffer is a static array, as on a device; nothing is allocated.
 *
 *   example_link_pair [file]     (default survey_nmea.log in the working directory)
 */
#include <stdio.h>
#include <string.h>

#include "qx_link.h"
#include "qxpk_lite.h"

enum {
    kSampleLen = 2048,
    kMaxText = 64 * 1024,
    kBatchMax = 1024,
    kFrame = 32,
    kMaxFrames = 8192,
    kArenaBytes = 1 << 20
};

static const uint8_t kKey[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

static uint8_t text[kMaxText];

/* Sender side. */
static qxpk_lite_model_8k primed_tx, work_tx;
static qx_link_tx tx;
static uint8_t rows[QX_LINK_MAX_GROUP * kFrame];
static uint8_t short_repair[QX_LINK_MAX_GROUP + 1];
static uint8_t stream[QXPK_LITE_COMPRESS_BOUND(kBatchMax)];

/* The channel: the frames in the order they arrive. */
static uint8_t air[kMaxFrames][kFrame];
static uint8_t air_len[kMaxFrames];
static size_t air_count;
static uint64_t air_bytes;

/* Receiver side. */
static qxpk_lite_model_8k primed_rx, work_rx;
static qx_link_rx rx;
static uint64_t arena[kArenaBytes / 8];
static uint8_t received[kMaxText];
static size_t received_len;
static int failed;
static qx_link_rx_stats stats;

static const uint8_t *sample;
static size_t sample_len;

static void on_batch(void *user, const qx_link_batch *b) {
    uint8_t plain[kBatchMax];
    int32_t n = qxpk_lite_decompress_8k(&primed_rx, &work_rx, sample, sample_len, b->stream, b->len,
                                        plain, sizeof plain);
    (void)user;
    if (n < 0 || received_len + (size_t)n > sizeof received) {
        fprintf(stderr, "batch %u does not decompress: %d\n", (unsigned)b->seq, (int)n);
        failed = 1;
        return;
    }
    memcpy(received + received_len, plain, (size_t)n);
    received_len += (size_t)n;
}

static void on_loss(void *user, const qx_link_loss *l) {
    (void)user;
    fprintf(stderr, "batches %u to %u lost\n", (unsigned)l->first_seq, (unsigned)l->last_seq);
    failed = 1;
}

/* Takes every frame the sender has ready and puts it on the air. */
static int drain_sender(void) {
    int32_t n;
    while ((n = qx_link_tx_next(&tx, air[air_count], kFrame)) > 0) {
        air_len[air_count] = (uint8_t)n;
        air_bytes += (uint64_t)n;
        if (++air_count == kMaxFrames) return -1;
    }
    return n;
}

static int send_text(size_t start, size_t len) {
    qx_link_options opt;
    qx_link_settled settled;
    qx_link_tx_config cfg;
    size_t pos = start, end = start + len;
    /* The options as a front end takes them; the library's rule turns them into the sender's
     * configuration: the repair planned for the channel, the batch fitted to a group. */
    memset(&opt, 0, sizeof opt);
    opt.wire = QX_LINK_WIRE_COMPACT;
    opt.frame = kFrame;
    opt.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    opt.batch = kBatchMax;
    opt.repair = -1;
    opt.channel.loss_ppm = QX_LINK_DEFAULT_LOSS_PPM;
    opt.channel.burst_milli = QX_LINK_DEFAULT_BURST_MILLI;
    opt.channel.delivery_ppm = QX_LINK_DEFAULT_DELIVERY_PPM;
    if (qx_link_settle(&opt, &settled) != 0) {
        fprintf(stderr, "options refused (rule %u)\n", (unsigned)settled.refused);
        return -1;
    }
    cfg = settled.tx;
    cfg.session = 1; /* a real sender keeps a counter, newer for every run */
    if (qx_link_tx_rows_size(&cfg) > sizeof rows ||
        qx_link_tx_init(&tx, kKey, &cfg, rows, sizeof rows) != 0)
        return -1;
    /* Given the channel, the sender sizes the repair of a group closed short (here the last
     * one) for that group's own size. */
    if ((settled.flags & QX_LINK_SETTLED_PLANNED) != 0 &&
        qx_link_tx_channel(&tx, &opt.channel, short_repair, sizeof short_repair) != 0)
        return -1;
    printf("plan: %u source + %u repair frames per group, batches of at most %u bytes\n",
           (unsigned)cfg.group_frames, (unsigned)cfg.repair, (unsigned)settled.batch);

    qxpk_lite_prime_8k(&primed_tx, sample, sample_len);
    while (pos < end) {
        uint64_t cut = qx_link_batch_end(text + pos, end - pos, settled.batch, QX_LINK_TEXT_END);
        int32_t n = qxpk_lite_compress_8k(&primed_tx, &work_tx, sample, sample_len, 0, text + pos,
                                          cut, stream, sizeof stream);
        if (n < 0 || qx_link_tx_batch(&tx, stream, (uint64_t)n) < 0 || drain_sender() < 0) return -1;
        pos += (size_t)cut;
    }
    if (qx_link_tx_end(&tx) != 0 || drain_sender() < 0) return -1;
    return 0;
}

static int receive(void) {
    qx_link_rx_config cfg;
    uint64_t need;
    uint32_t lcg = 12345u;
    size_t i;
    memset(&cfg, 0, sizeof cfg);
    cfg.wire = QX_LINK_WIRE_COMPACT;
    cfg.tag_len = QX_LINK_DEFAULT_TAG_LEN;
    cfg.max_frame = kFrame;
    cfg.window = QX_LINK_DEFAULT_COMPACT_WINDOW;
    cfg.max_streams = 1;
    cfg.slots = qx_link_rx_default_slots(cfg.wire, cfg.window);
    cfg.streams = QX_LINK_STREAMS_FIRST;
    cfg.held = QX_LINK_DEFAULT_HELD;
    need = qx_link_rx_arena_size(&cfg);
    if (need == 0 || need > sizeof arena ||
        qx_link_rx_init(&rx, kKey, &cfg, arena, sizeof arena, on_batch, on_loss, NULL) != 0)
        return -1;
    qxpk_lite_prime_8k(&primed_rx, sample, sample_len);

    for (i = 0; i < air_count; i++) {
        size_t at = i;
        lcg = lcg * 1103515245u + 12345u;
        if ((lcg >> 16) % 8u == 0) continue; /* lost */
        if ((lcg >> 20) % 5u == 0 && i + 1 < air_count) {
            /* the next frame overtakes this one */
            qx_link_rx_add(&rx, air[i + 1], air_len[i + 1]);
            qx_link_rx_add(&rx, air[i], air_len[i]);
            i++;
            continue;
        }
        qx_link_rx_add(&rx, air[at], air_len[at]);
    }
    qx_link_rx_finish(&rx);
    if (qx_link_rx_get_stats(&rx, &stats) != 0) return -1;
    return 0;
}

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "survey_nmea.log";
    FILE *f = fopen(path, "rb");
    size_t got;
    if (f == NULL) {
        fprintf(stderr, "Cannot open %s\n", path);
        return 2;
    }
    got = fread(text, 1, sizeof text, f);
    fclose(f);
    if (got <= kSampleLen) {
        fprintf(stderr, "%s is too short\n", path);
        return 2;
    }
    sample = text;
    sample_len = kSampleLen;

    if (send_text(kSampleLen, got - kSampleLen) != 0) {
        fprintf(stderr, "the sender failed\n");
        return 1;
    }
    if (receive() != 0) {
        fprintf(stderr, "the receiver could not be set up\n");
        return 1;
    }
    printf("text: %u bytes in %u frames of at most %u bytes (%.2f text bytes per air byte)\n",
           (unsigned)(got - kSampleLen), (unsigned)air_count, (unsigned)kFrame,
           (double)(got - kSampleLen) / (double)air_bytes);
    if (failed || received_len != got - kSampleLen ||
        memcmp(received, text + kSampleLen, received_len) != 0) {
        fprintf(stderr, "the text did not come through exactly (%u of %u bytes)\n",
                (unsigned)received_len, (unsigned)(got - kSampleLen));
        return 1;
    }
    printf("received %u of %u frames (%u repair frames not needed), %u batches: identical\n",
           (unsigned)(stats.frames[QX_LINK_F_ACCEPTED] + stats.frames[QX_LINK_F_SURPLUS]), (unsigned)air_count,
           (unsigned)stats.frames[QX_LINK_F_SURPLUS], (unsigned)stats.batches);
    return 0;
}
