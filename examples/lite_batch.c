/* lite_batch: the compression engine from C, as a small device would use it.
 *
 * Both ends of a link share a sample of earlier traffic. Each primes an 8k model on it once;
 * then every batch of new lines is compressed against the primed model and decompressed on the
 * other side with the same model and sample. The program reads a text file (default
 * ctd_sample.txt in the working directory), takes its first 2048 bytes as the shared sample and
 * the next 600 bytes as the batch, and prints the sizes.
 *
 *   example_lite_batch [file]
 */
#include <stdio.h>
#include <string.h>

#include "qxpk_lite.h"

enum { kSampleLen = 2048, kBatchLen = 600 };

/* Model objects are plain records owned by the caller: static here, as on a device. */
static qxpk_lite_model_8k primed_tx, work_tx, primed_rx, work_rx;
static uint8_t text[kSampleLen + kBatchLen];
static uint8_t stream[kBatchLen + 16];
static uint8_t back[kBatchLen];

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "ctd_sample.txt";
    FILE *f = fopen(path, "rb");
    size_t got, sample_len, batch_len;
    int32_t n, m;
    if (f == NULL) {
        fprintf(stderr, "Cannot open %s\n", path);
        return 2;
    }
    got = fread(text, 1, sizeof text, f);
    fclose(f);
    if (got < 2) {
        fprintf(stderr, "%s is too short\n", path);
        return 2;
    }
    sample_len = got > kSampleLen ? kSampleLen : got / 2;
    batch_len = got - sample_len;

    /* Sender: prime once, then compress any number of batches. */
    qxpk_lite_prime_8k(&primed_tx, text, sample_len);
    n = qxpk_lite_compress_8k(&primed_tx, &work_tx, text, sample_len, 1, text + sample_len, batch_len,
                              stream, sizeof stream);
    if (n < 0) {
        fprintf(stderr, "compress failed: %d\n", (int)n);
        return 1;
    }

    /* Receiver: its own model, primed on the same sample. */
    qxpk_lite_prime_8k(&primed_rx, text, sample_len);
    m = qxpk_lite_decompress_8k(&primed_rx, &work_rx, text, sample_len, stream, (uint64_t)n, back,
                                sizeof back);
    if (m != (int32_t)batch_len || memcmp(back, text + sample_len, batch_len) != 0) {
        fprintf(stderr, "decompress failed: %d\n", (int)m);
        return 1;
    }
    printf("model object: %u bytes (8k profile)\n", (unsigned)sizeof primed_tx);
    printf("sample: %u bytes, batch: %u bytes -> stream: %d bytes (%s), %u frames of 19 payload bytes\n",
           (unsigned)sample_len, (unsigned)batch_len, (int)n, (stream[0] & 0xF0) == 0xE0 ? "coded" : "stored",
           (unsigned)((n + 18) / 19));
    printf("decompressed %d bytes: identical\n", (int)m);
    return 0;
}
