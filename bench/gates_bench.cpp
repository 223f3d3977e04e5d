// Benchmarks of the gates through caller-owned contexts against the engine alone: the packetizer
// encode (compress, then 32-byte frames with tags) against the 8k compress of the same batch,
// its decode (pieces, then decompress) against the 8k decompress, and the FuelEU text context
// against the engine. Inputs: a 600-byte batch of examples/ctd_sample.txt and of every file of
// ../shared/data/telemetry/ when present, each primed with the 2048 bytes before it. Contexts
// are primed once, outside the timed loops. Benchmarks inform, never fail.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "cvn_gates.h"
#include "qxpk_lite.h"

namespace {

using bytes_t = std::vector<uint8_t>;

constexpr uint8_t kKey[16] = {0x44, 0x1c, 0x9e, 0x02, 0x7b, 0xd5, 0x60, 0x3a,
                              0xf1, 0x8c, 0x27, 0xb9, 0x0e, 0x53, 0xca, 0x96};
constexpr std::size_t kBatch = 600;
constexpr uint32_t kRepair = 4;

bytes_t read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// One link per file: the sample, the batch, the contexts and models primed on the sample, and
// the stream and frames of the batch.
struct Link {
    bytes_t sample, batch, stream, slots, lens;
    uint32_t total = 0;
    std::unique_ptr<qxpk_lite_model_8k> primed = std::make_unique<qxpk_lite_model_8k>();
    std::unique_ptr<qxpk_lite_model_8k> work = std::make_unique<qxpk_lite_model_8k>();
    std::unique_ptr<cvn_seatrac32_ctx> packets = std::make_unique<cvn_seatrac32_ctx>();
    std::unique_ptr<cvn_fueleu_ctx> text = std::make_unique<cvn_fueleu_ctx>();
};

// The batch starts at the first line start at or after the middle of the file (past any
// header); the sample is the 2048 bytes before it.
bool make_link(const bytes_t &t, Link &l) {
    if (t.size() < 2048 + kBatch) return false;
    std::size_t start = std::max<std::size_t>(2048, t.size() / 2);
    while (start < t.size() && t[start - 1] != '\n') ++start;
    if (start + kBatch > t.size()) start = t.size() - kBatch;
    const auto at = t.begin() + static_cast<std::ptrdiff_t>(start);
    l.sample.assign(at - 2048, at);
    l.batch.assign(at, at + static_cast<std::ptrdiff_t>(kBatch));
    qxpk_lite_prime_8k(l.primed.get(), l.sample.data(), l.sample.size());
    if (cvn_seatrac32_ctx_init(l.packets.get(), kKey, l.sample.data(), l.sample.size()) != 0 ||
        cvn_fueleu_ctx_init(l.text.get(), l.sample.data(), l.sample.size()) != 0)
        return false;
    l.stream.resize(QXPK_LITE_COMPRESS_BOUND(kBatch));
    const int32_t n = qxpk_lite_compress_8k(l.primed.get(), l.work.get(), l.sample.data(), l.sample.size(), 0,
                                            l.batch.data(), l.batch.size(), l.stream.data(), l.stream.size());
    l.slots.resize(CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES));
    l.lens.resize(CVN_SEATRAC32_MAX_PIECES);
    uint32_t k = 0;
    if (n <= 0 || cvn_seatrac32_ctx_encode(l.packets.get(), 1, 1, l.batch.data(), l.batch.size(), kRepair,
                                           l.slots.data(), l.lens.data(), CVN_SEATRAC32_MAX_PIECES, &k,
                                           &l.total) <= 0)
        return false;
    l.stream.resize(static_cast<std::size_t>(n));
    return true;
}

std::vector<Link> &links() {
    static std::vector<Link> all = [] {
        std::vector<std::string> paths = {std::string(TESSEL_SOURCE_DIR) + "/examples/ctd_sample.txt"};
        std::vector<std::string> shared;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(std::string(TESSEL_SHARED_DIR) + "/data/telemetry", ec))
            shared.push_back(e.path().string());
        std::sort(shared.begin(), shared.end());
        paths.insert(paths.end(), shared.begin(), shared.end());
        std::vector<Link> v;
        for (const std::string &p : paths) {
            Link l;
            if (make_link(read_file(p), l)) v.push_back(std::move(l));
        }
        return v;
    }();
    return all;
}

// Runs one call per link per iteration; counts the plain bytes.
template <class F>
void run(benchmark::State &state, F call) {
    if (links().empty()) {
        state.SkipWithError("no input files");
        return;
    }
    bytes_t out(QXPK_LITE_COMPRESS_BOUND(2 * kBatch));
    std::size_t plain = 0;
    for (auto _ : state) {
        for (Link &l : links()) {
            benchmark::DoNotOptimize(call(l, out));
            plain += l.batch.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(plain));
}

void BM_EngineCompress8k(benchmark::State &state) {
    run(state, [](Link &l, bytes_t &out) {
        return qxpk_lite_compress_8k(l.primed.get(), l.work.get(), l.sample.data(), l.sample.size(), 0,
                                     l.batch.data(), l.batch.size(), out.data(), out.size());
    });
}

void BM_PacketizerEncode(benchmark::State &state) {
    bytes_t slots(CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES)), lens(CVN_SEATRAC32_MAX_PIECES);
    run(state, [&](Link &l, bytes_t &) {
        uint32_t k = 0, total = 0;
        return cvn_seatrac32_ctx_encode(l.packets.get(), 1, 1, l.batch.data(), l.batch.size(), kRepair, slots.data(),
                                        lens.data(), CVN_SEATRAC32_MAX_PIECES, &k, &total);
    });
}

void BM_FuelEuCompress(benchmark::State &state) {
    run(state, [](Link &l, bytes_t &out) {
        return cvn_fueleu_ctx_compress(l.text.get(), l.batch.data(), l.batch.size(), out.data(), out.size());
    });
}

void BM_EngineDecompress8k(benchmark::State &state) {
    run(state, [](Link &l, bytes_t &out) {
        return qxpk_lite_decompress_8k(l.primed.get(), l.work.get(), l.sample.data(), l.sample.size(),
                                       l.stream.data(), l.stream.size(), out.data(), out.size());
    });
}

// The first four frames lost: the repair frames stand in for them.
void BM_PacketizerDecode(benchmark::State &state) {
    const cvn_seatrac32_batch want = {1, 1};
    run(state, [&](Link &l, bytes_t &out) {
        return cvn_seatrac32_ctx_decode(l.packets.get(), l.slots.data() + kRepair * CVN_SEATRAC32_FRAME,
                                        l.lens.data() + kRepair, l.total - kRepair, &want, out.data(), out.size(),
                                        nullptr);
    });
}

void BM_FuelEuDecompress(benchmark::State &state) {
    run(state, [](Link &l, bytes_t &out) {
        return cvn_fueleu_ctx_decompress(l.text.get(), l.stream.data(), l.stream.size(), out.data(), out.size());
    });
}

// For comparison: the function without a context primes on the sample in every call.
void BM_EncodeBatchPrimingEachCall(benchmark::State &state) {
    bytes_t slots(CVN_SEATRAC32_SLOTS_SIZE(CVN_SEATRAC32_MAX_PIECES)), lens(CVN_SEATRAC32_MAX_PIECES);
    run(state, [&](Link &l, bytes_t &) {
        uint32_t k = 0, total = 0;
        return cvn_seatrac32_encode_batch(kKey, 1, 1, l.sample.data(), l.sample.size(), l.batch.data(),
                                          l.batch.size(), kRepair, slots.data(), lens.data(),
                                          CVN_SEATRAC32_MAX_PIECES, &k, &total);
    });
}

}  // namespace

BENCHMARK(BM_EngineCompress8k);
BENCHMARK(BM_PacketizerEncode);
BENCHMARK(BM_FuelEuCompress);
BENCHMARK(BM_EngineDecompress8k);
BENCHMARK(BM_PacketizerDecode);
BENCHMARK(BM_FuelEuDecompress);
BENCHMARK(BM_EncodeBatchPrimingEachCall);

BENCHMARK_MAIN();
