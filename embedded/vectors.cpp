// The engine's stream vectors on the device: for every row of tests/vectors/lite_streams.tsv
// (generated into vectors.inc at build time, all rows or those of the 8k profile), prime the
// row's profile, compress the message and demand the very stream the host produced, then
// decompress it back. A 32-bit little-endian core
// that gives the same bytes as the 64-bit hosts and the big-endian run is the proof that both
// ends of a link agree whatever they run on.
#include <cstring>

#include "firmware.h"
#include "qxpk_lite.h"
#include "vectors.h"

namespace {

struct VectorRow {
    uint8_t profile;       // 0 full, 1 16k, 2 8k
    uint8_t tag;           // 0..15
    uint32_t sample_off;   // into kPool
    int32_t sample_len;    // -1: primed and called without a sample
    uint32_t message_off;
    uint32_t message_len;
    uint32_t stream_off;
    uint32_t stream_len;
    const char *note;
};

#include "vectors.inc"

constexpr bool rows_fit() {
    for (const VectorRow &r : kRows)
        if (r.message_len == 0 || r.message_len > kMaxMessage || r.stream_len > kMaxMessage + 64)
            return false;
    return true;
}
static_assert(rows_fit(), "a vector's message does not fit the firmware's buffers");

// One pair of objects serves all three profiles; priming writes the whole object each time.
union Model {
    qxpk_lite_model full;
    qxpk_lite_model_16k p16k;
    qxpk_lite_model_8k p8k;
};
Model g_primed;
Model g_work;
uint8_t g_dest[kMaxMessage + 64];

template <class M>
struct Profile {
    void (*prime)(M *, const uint8_t *, uint64_t);
    int32_t (*compress)(const M *, M *, const uint8_t *, uint64_t, int32_t, const uint8_t *,
                        uint64_t, uint8_t *, uint64_t);
    int32_t (*decompress)(const M *, M *, const uint8_t *, uint64_t, const uint8_t *, uint64_t,
                          uint8_t *, uint64_t);
};

// 0 when the row's stream and message both come out exactly; 1 on a wrong stream, 2 on a wrong
// message after decompression. dest holds message_len + 64 bytes. With one object passed as both
// primed and work, each call consumes it, so it is primed again before the decompression.
template <class M>
int32_t check_row(const Profile<M> &p, M *primed, M *work, const VectorRow &r, uint8_t *dest) {
    const uint8_t *sample = r.sample_len < 0 ? nullptr : kPool + r.sample_off;
    const uint64_t sample_len = r.sample_len < 0 ? 0u : static_cast<uint64_t>(r.sample_len);
    const uint8_t *message = kPool + r.message_off;
    const uint8_t *stream = kPool + r.stream_off;
    p.prime(primed, sample, sample_len);
    const int32_t c = p.compress(primed, work, sample, sample_len, r.tag, message, r.message_len,
                                 dest, r.message_len + 64u);
    if (c != static_cast<int32_t>(r.stream_len) || std::memcmp(dest, stream, r.stream_len) != 0)
        return 1;
    if (primed == work) p.prime(primed, sample, sample_len);
    const int32_t d =
        p.decompress(primed, work, sample, sample_len, stream, r.stream_len, dest, r.message_len);
    if (d != static_cast<int32_t>(r.message_len) || std::memcmp(dest, message, r.message_len) != 0)
        return 2;
    return 0;
}

void report_failure(uint32_t i, int32_t bad) {
    fw::put("FAIL: stream vector ");
    fw::put_u32(i);
    fw::put(" (");
    fw::put(kRows[i].note);
    fw::put(bad == 1 ? "): the stream differs from the host's\n"
                     : "): decompressing did not give the message back\n");
}

void report_too_long() {
    if (kRowsTooLong == 0) return;
    fw::put("; ");
    fw::put_u32(kRowsTooLong);
    fw::put(" rows above ");
    fw::put_u32(kMaxMessage);
    fw::put(" bytes run on the host only");
}

constexpr Profile<qxpk_lite_model> kFull = {qxpk_lite_prime, qxpk_lite_compress,
                                            qxpk_lite_decompress};
constexpr Profile<qxpk_lite_model_16k> k16k = {qxpk_lite_prime_16k, qxpk_lite_compress_16k,
                                               qxpk_lite_decompress_16k};
constexpr Profile<qxpk_lite_model_8k> k8k = {qxpk_lite_prime_8k, qxpk_lite_compress_8k,
                                             qxpk_lite_decompress_8k};

}  // namespace

int32_t conformance_vectors() {
    uint32_t per_profile[3] = {0, 0, 0};
    for (uint32_t i = 0; i < kRowCount; ++i) {
        const VectorRow &r = kRows[i];
        int32_t bad = 0;
        switch (r.profile) {
            case 0: bad = check_row(kFull, &g_primed.full, &g_work.full, r, g_dest); break;
            case 1: bad = check_row(k16k, &g_primed.p16k, &g_work.p16k, r, g_dest); break;
            default: bad = check_row(k8k, &g_primed.p8k, &g_work.p8k, r, g_dest); break;
        }
        if (bad != 0) {
            report_failure(i, bad);
            return 1;
        }
        ++per_profile[r.profile < 3 ? r.profile : 2];
    }
    fw::put("[INFO] stream vectors: ");
    fw::put_u32(kRowCount);
    fw::put(" identical to the host's (full ");
    fw::put_u32(per_profile[0]);
    fw::put(", 16k ");
    fw::put_u32(per_profile[1]);
    fw::put(", 8k ");
    fw::put_u32(per_profile[2]);
    fw::put("), each decompressed back");
    report_too_long();
    fw::put("\n");
    return 0;
}

int32_t conformance_vectors_8k(qxpk_lite_model_8k &model, uint8_t *dest, uint64_t dest_cap) {
    if (dest_cap < kMaxMessage + 64u) {
        fw::put("FAIL: the buffer for the stream vectors is too small\n");
        return -1;
    }
    int32_t rows = 0;
    for (uint32_t i = 0; i < kRowCount; ++i) {
        if (kRows[i].profile != 2) continue;
        const int32_t bad = check_row(k8k, &model, &model, kRows[i], dest);
        if (bad != 0) {
            report_failure(i, bad);
            return -1;
        }
        ++rows;
    }
    if (rows == 0) fw::put("FAIL: no stream vector of the 8k profile is built in\n");
    return rows > 0 ? rows : -1;
}

uint32_t vectors_max_message() { return kMaxMessage; }
