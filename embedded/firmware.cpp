// Firmware for an MPS2 board under qemu-system-arm: runs the SDK on a Cortex-M core and reports
// through semihosting. It measures the engine's 8k profile path (prime, compress, decompress)
// with a stack watermark, checks the engine's stream vectors in all three profiles, then runs the
// four gate checks of the tool's self-test and prints the same "[PASS]" lines. main's result is
// the emulator's exit status: 0 only when all passed.
#include "firmware.h"

#include <cstring>

#include "qxpk_lite.h"
#include "tessel_self_test.h"
#include "vectors.h"

// ---- Engine: the 8k profile path ----
namespace {

using namespace tessel_self_test;

// The two objects of the 8k path, static as on a device where the stack is small.
qxpk_lite_model_8k g_primed;
qxpk_lite_model_8k g_work;
uint8_t g_stream[512];
uint8_t g_plain[512];
int32_t g_stream_len;

int32_t run_prime(void *) {
    qxpk_lite_prime_8k(&g_primed, bytes(kSampleA), kSampleLen);
    return 0;
}
int32_t run_compress(void *) {
    return qxpk_lite_compress_8k(&g_primed, &g_work, bytes(kSampleA), kSampleLen, 0,
                                 bytes(kSampleB), kSampleLen, g_stream, sizeof g_stream);
}
int32_t run_decompress(void *) {
    return qxpk_lite_decompress_8k(&g_primed, &g_work, bytes(kSampleA), kSampleLen, g_stream,
                                   static_cast<uint64_t>(g_stream_len), g_plain, sizeof g_plain);
}

// Compresses sample B primed on sample A and decompresses it again; 0 when the text came back.
int32_t engine_path() {
    int32_t r = 0;
    fw::report_stack("qxpk_lite_prime_8k", fw::stack_used(run_prime, nullptr, &r));
    fw::report_stack("qxpk_lite_compress_8k", fw::stack_used(run_compress, nullptr, &g_stream_len));
    if (g_stream_len < 1) return 1;
    fw::report_stack("qxpk_lite_decompress_8k", fw::stack_used(run_decompress, nullptr, &r));
    if (r != static_cast<int32_t>(kSampleLen) || std::memcmp(g_plain, kSampleB, kSampleLen) != 0)
        return 1;
    fw::put("[INFO] 8k profile: 148 B -> ");
    fw::put_u32(static_cast<uint32_t>(g_stream_len));
    fw::put(" B and back, exact\n");
    return 0;
}

}  // namespace

int32_t gate_checks();  // gate_checks.cpp

extern "C" int main() {
    fw::report_size("qxpk_lite_model", sizeof(qxpk_lite_model));
    fw::report_size("qxpk_lite_model_16k", sizeof(qxpk_lite_model_16k));
    fw::report_size("qxpk_lite_model_8k", sizeof(qxpk_lite_model_8k));
    if (engine_path() != 0) {
        fw::put("FAIL: the 8k profile path did not give the text back\n");
        return 1;
    }
    if (conformance_vectors() != 0) return 1;
    const int32_t status = gate_checks();
    if (!fw::stack_intact()) {
        fw::put("FAIL: the stack overflowed its region\n");
        return 1;
    }
    return status;
}
