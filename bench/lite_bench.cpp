// Benchmarks of the compression engine: prime, compress and decompress per profile on
// examples/ctd_sample.txt and on ../shared/data/telemetry/ files when present, in bytes per
// second; a literal-heavy text for the 8k profile's literal speed; and, before the timed runs,
// the size table against zstd, zlib and xz for telemetry batches of 148, 600 and 2048 bytes,
// each primed with the 2048 bytes before it in the same file. Benchmarks inform, never fail.
#include <benchmark/benchmark.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "lite_profile_api.h"
#include "qxpk_lite.h"

namespace {

using bytes_t = std::vector<uint8_t>;

// Returns the whole file as bytes, or an empty vector when it cannot be opened, so a missing file
// and an empty one look the same to every caller.
bytes_t read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

using Full = lite_api<qxpk_lite_model>;
using P16k = lite_api<qxpk_lite_model_16k>;
using P8k = lite_api<qxpk_lite_model_8k>;

// The profile functions with the benchmark's shared sample and tag 0.
template <class P>
void prime(typename P::model *m, const bytes_t &s) {
    P::prime(m, s.data(), s.size());
}
template <class P>
int32_t compress(const typename P::model *p, typename P::model *w, const bytes_t &s, const uint8_t *src, uint64_t n,
                 uint8_t *dst, uint64_t cap) {
    return P::compress(p, w, s.data(), s.size(), 0, src, n, dst, cap);
}
template <class P>
int32_t decompress(const typename P::model *p, typename P::model *w, const bytes_t &s, const uint8_t *st, uint64_t n,
                   uint8_t *dst, uint64_t cap) {
    return P::decompress(p, w, s.data(), s.size(), st, n, dst, cap);
}

// A batch of a file and the 2048 bytes before it. The batch starts at the first line start at
// or after the middle of the file (past any header), or right after 2048 bytes in short files.
struct Batch {
    std::string file;
    bytes_t sample, msg;
};

bool make_batch(const std::string &name, const bytes_t &t, std::size_t len, Batch &b) {
    // The file must hold a full 2048-byte sample and a full batch after it; for example a 600-byte
    // batch needs at least 2648 bytes.
    if (t.size() < 2048 + len) return false;
    // Never below 2048, so the sample always fits before the start; the loop that follows moves
    // forward to just past the next newline.
    std::size_t start = std::max<std::size_t>(2048, t.size() / 2);
    while (start < t.size() && t[start - 1] != '\n') ++start;
    // Moving back keeps the batch inside the file, and start stays at least 2048 because of the
    // size check above; for example a 2700-byte file with a line start at 2300 gets start 2100 for
    // 600 bytes.
    if (start + len > t.size()) start = t.size() - len;
    b.file = name;
    b.sample.assign(t.begin() + static_cast<std::ptrdiff_t>(start - 2048), t.begin() + static_cast<std::ptrdiff_t>(start));
    b.msg.assign(t.begin() + static_cast<std::ptrdiff_t>(start), t.begin() + static_cast<std::ptrdiff_t>(start + len));
    return true;
}

struct Corpus {
    // Pairs a display name with the file's bytes, in load order: the example sample first, then
    // the telemetry files sorted by path.
    std::vector<std::pair<std::string, bytes_t>> files;
};

Corpus &corpus() {
    // A function-local static, so the corpus is read once, on first use, and shared by the table
    // and every benchmark.
    static Corpus c = [] {
        Corpus k;
        // An unreadable or empty example is left out here; an unreadable telemetry file is still
        // added with empty bytes, and make_batch then rejects it.
        const bytes_t ex = read_file(std::string(TESSEL_SOURCE_DIR) + "/examples/ctd_sample.txt");
        if (!ex.empty()) k.files.emplace_back("examples/ctd_sample.txt", ex);
        std::vector<std::filesystem::path> paths;
        // With an error_code the iterator does not throw: a missing telemetry folder yields no
        // entries and only the example file remains.
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(std::string(TESSEL_SHARED_DIR) + "/data/telemetry", ec))
            paths.push_back(e.path());
        std::sort(paths.begin(), paths.end());
        for (const auto &p : paths) k.files.emplace_back(p.filename().string(), read_file(p.string()));
        return k;
    }();
    return c;
}

// ---- Peers ----

std::size_t zstd_size(const Batch &b, int level) {
    // A new context per call, so settings and the prefix from one batch never carry over to the
    // next.
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level);
    // Content size, checksum and dictionary id are left out of the frame header, so the size
    // counts little beyond the compressed payload.
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_dictIDFlag, 0);
    // A prefix applies only to the next compression, which is the single ZSTD_compress2 call
    // below.
    ZSTD_CCtx_refPrefix(c, b.sample.data(), b.sample.size());
    bytes_t out(ZSTD_compressBound(b.msg.size()));
    const std::size_t n = ZSTD_compress2(c, out.data(), out.size(), b.msg.data(), b.msg.size());
    ZSTD_freeCCtx(c);
    // A zstd error is reported as size 0, the same mark the lite columns use for a failure.
    return ZSTD_isError(n) ? 0 : n;
}

std::size_t zlib_size(const Batch &b) {
    z_stream z{};
    // Negative window bits give raw deflate with no zlib header or trailer, at level 9 with the
    // largest memory level.
    deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    deflateSetDictionary(&z, b.sample.data(), static_cast<uInt>(b.sample.size()));
    // The 64 spare bytes go beyond deflateBound so that the single Z_FINISH call has room to
    // finish the stream.
    bytes_t out(deflateBound(&z, static_cast<uLong>(b.msg.size())) + 64);
    z.next_in = const_cast<Bytef *>(b.msg.data());
    z.avail_in = static_cast<uInt>(b.msg.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    const std::size_t n = z.total_out;
    deflateEnd(&z);
    return n;
}

std::size_t xz_size(const Batch &b) {
    lzma_options_lzma opt;
    // Preset 9 with the extreme flag; the preset dictionary set next takes the place of a prefix,
    // as with zstd.
    lzma_lzma_preset(&opt, 9 | LZMA_PRESET_EXTREME);
    opt.preset_dict = b.sample.data();
    opt.preset_dict_size = static_cast<uint32_t>(b.sample.size());
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream s = LZMA_STREAM_INIT;
    // A raw encoder writes LZMA2 with no xz container, so the size holds no file header or index.
    if (lzma_raw_encoder(&s, filters) != LZMA_OK) return 0;
    bytes_t out(b.msg.size() * 2 + 256);
    s.next_in = b.msg.data();
    s.avail_in = b.msg.size();
    s.next_out = out.data();
    s.avail_out = out.size();
    lzma_ret r;
    // lzma_code keeps returning LZMA_OK until all input is consumed and flushed; any result other
    // than stream end is reported as 0.
    do {
        r = lzma_code(&s, LZMA_FINISH);
    } while (r == LZMA_OK);
    const std::size_t n = s.total_out;
    lzma_end(&s);
    return r == LZMA_STREAM_END ? n : 0;
}

template <class P>
std::size_t lite_size(const Batch &b) {
    // Two objects: p is primed and passed as const, while w is handed over mutable for each call.
    auto p = std::make_unique<typename P::model>();
    auto w = std::make_unique<typename P::model>();
    prime<P>(p.get(), b.sample);
    // Compress output is given 16 bytes more than the message; back is exactly the message size,
    // so a longer decode cannot fit.
    bytes_t out(b.msg.size() + 16), back(b.msg.size());
    const int32_t n = compress<P>(p.get(), w.get(), b.sample, b.msg.data(), b.msg.size(), out.data(), out.size());
    if (n <= 0) return 0;
    // The round trip is checked, so a size is shown only for a stream that decodes back to the
    // same batch.
    const int32_t m = decompress<P>(p.get(), w.get(), b.sample, out.data(), static_cast<uint64_t>(n), back.data(),
                                    back.size());
    if (m != static_cast<int32_t>(b.msg.size()) || back != b.msg) return 0;  // shown as 0: a failure
    return static_cast<std::size_t>(n);
}

// Rounds up to whole 19-byte payloads: 38 bytes take 2 frames, 39 take 3, and 0 takes 0.
std::size_t frames(std::size_t n) { return (n + 18) / 19; }

void print_peer_table() {
    const char *cols[] = {"lite full", "lite 16k", "lite 8k", "zstd -3", "zstd -19", "zlib -9", "xz -9e"};
    std::printf("\nCompressed size in bytes / 32-byte frames (19 payload bytes each); each batch primed with\n"
                "the 2048 bytes before it in the same file (zstd: prefix dictionary; zlib: raw deflate with\n"
                "preset dictionary; xz: raw LZMA2 with preset dictionary).\n\n");
    // One table per batch length; inside it, one row per file long enough to yield a batch of that
    // length.
    for (std::size_t len : {148u, 600u, 2048u}) {
        std::printf("| batch %4zu B | file |", len);
        for (const char *c : cols) std::printf(" %s |", c);
        std::printf("\n|---|---|");
        for (std::size_t k = 0; k < 7; ++k) std::printf("---|");
        std::printf("\n");
        // Index k follows the order of cols and of s below, so column, size and total always line
        // up.
        std::size_t total[7] = {}, total_frames[7] = {}, plain = 0;
        for (const auto &[name, text] : corpus().files) {
            Batch b;
            if (!make_batch(name, text, len, b)) continue;
            const std::size_t s[7] = {lite_size<Full>(b), lite_size<P16k>(b), lite_size<P8k>(b), zstd_size(b, 3),
                                      zstd_size(b, 19),   zlib_size(b),       xz_size(b)};
            // Only files that gave a batch add to plain, so the total row compares like with like.
            plain += len;
            std::printf("| | %s |", name.c_str());
            for (std::size_t k = 0; k < 7; ++k) {
                std::printf(" %zu / %zu |", s[k], frames(s[k]));
                total[k] += s[k];
                total_frames[k] += frames(s[k]);
            }
            std::printf("\n");
        }
        std::printf("| | **total** (%zu B plain) |", plain);
        for (std::size_t k = 0; k < 7; ++k) std::printf(" **%zu / %zu** |", total[k], total_frames[k]);
        std::printf("\n\n");
    }
    std::printf("Object sizes: full %zu B, 16k %zu B, 8k %zu B\n\n", sizeof(qxpk_lite_model),
                sizeof(qxpk_lite_model_16k), sizeof(qxpk_lite_model_8k));
}

// ---- Timed runs ----

// One batch of state.range(0) bytes per file that has one, each with an object primed on its
// sample; false (and the benchmark marked skipped) when no file does.
template <class P>
bool primed_batches(benchmark::State &state, std::vector<Batch> &batches,
                    std::vector<std::unique_ptr<typename P::model>> &primed) {
    // Each file gets its own batch and its own primed model, since every batch is primed with a
    // different sample.
    for (const auto &[name, text] : corpus().files) {
        Batch b;
        if (make_batch(name, text, static_cast<std::size_t>(state.range(0)), b)) batches.push_back(b);
    }
    if (batches.empty()) {
        state.SkipWithError("no input files");
        return false;
    }
    for (const Batch &b : batches) {
        primed.push_back(std::make_unique<typename P::model>());
        prime<P>(primed.back().get(), b.sample);
    }
    return true;
}

// One 600-byte batch (or the whole text if shorter) per file, concatenated over the corpus.
template <class P>
void BM_Compress(benchmark::State &state) {
    std::vector<Batch> batches;
    std::vector<std::unique_ptr<typename P::model>> primed;
    if (!primed_batches<P>(state, batches, primed)) return;
    // A single work object is shared by all batches, while each batch keeps its own primed model.
    auto w = std::make_unique<typename P::model>();
    bytes_t out(8192);
    std::size_t plain = 0, coded = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const int32_t n = compress<P>(primed[i].get(), w.get(), batches[i].sample, batches[i].msg.data(),
                                          batches[i].msg.size(), out.data(), out.size());
            benchmark::DoNotOptimize(n);
            plain += batches[i].msg.size();
            // coded adds up the output sizes returned, which gives the ratio counter below of
            // plain bytes over coded bytes.
            coded += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(plain));
    state.counters["ratio"] = static_cast<double>(plain) / static_cast<double>(coded);
}

template <class P>
void BM_Decompress(benchmark::State &state) {
    std::vector<Batch> batches;
    std::vector<std::unique_ptr<typename P::model>> primed;
    if (!primed_batches<P>(state, batches, primed)) return;
    // The streams are compressed once, before timing, so the timed loop measures decoding alone.
    std::vector<bytes_t> streams;
    auto w = std::make_unique<typename P::model>();
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const Batch &b = batches[i];
        bytes_t s(b.msg.size() + 16);
        const int32_t n = compress<P>(primed[i].get(), w.get(), b.sample, b.msg.data(), b.msg.size(), s.data(), s.size());
        s.resize(static_cast<std::size_t>(n));
        streams.push_back(s);
    }
    bytes_t out(8192);
    std::size_t plain = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < batches.size(); ++i) {
            const int32_t n = decompress<P>(primed[i].get(), w.get(), batches[i].sample, streams[i].data(),
                                            streams[i].size(), out.data(), out.size());
            benchmark::DoNotOptimize(n);
            // Throughput counts the bytes each decode returns, not the batch sizes.
            plain += static_cast<std::size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(plain));
}

template <class P>
void BM_Prime(benchmark::State &state) {
    std::vector<bytes_t> samples;
    for (const auto &[name, text] : corpus().files) {
        Batch b;
        // The 148-byte batch serves only to take the 2048-byte sample before it; the batch itself
        // is unused.
        if (make_batch(name, text, 148, b)) samples.push_back(b.sample);
    }
    if (samples.empty()) {
        state.SkipWithError("no input files");
        return;
    }
    // One model is primed again for every sample, so the loop times priming alone, with no
    // allocation.
    auto m = std::make_unique<typename P::model>();
    std::size_t n = 0;
    for (auto _ : state) {
        for (const bytes_t &s : samples) {
            prime<P>(m.get(), s);
            // Reading a field the prime sets keeps the call from being optimized away.
            benchmark::DoNotOptimize(m->sample_crc);
            n += s.size();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(n));
}

// Literal-heavy text: prose-like lines without numbers, nothing for the templates to take.
bytes_t literal_text(std::size_t n) {
    static const char *words[] = {"the", "sensor", "reported", "a", "calm", "sea", "state", "under", "light", "winds",
                                  "and", "clear", "skies", "while", "vessel", "held", "station", "near", "buoy"};
    bytes_t t;
    // A fixed seed gives the same text on every run.
    uint32_t x = 12345;
    while (t.size() < n) {
        x = x * 1103515245u + 12345u;
        // The index is taken modulo 19, the number of words in the table.
        const char *w = words[(x >> 16) % 19];
        t.insert(t.end(), w, w + std::strlen(w));
        // About one separator in eleven is a newline, which gives lines of mixed length.
        t.push_back((x >> 8) % 11 == 0 ? '\n' : ' ');
    }
    // Cuts the last word if it ran past n, so the text is exactly n bytes.
    t.resize(n);
    return t;
}

// Literal-heavy messages of N bytes: 64 KiB of the text after its first 2048 bytes, which prime
// the model, cut into distinct messages, so that no run repeats the same bits (a repeated
// message lets the branch predictor learn it and flatters the figure).
struct LiteralSet {
    bytes_t sample;
    std::vector<bytes_t> msgs;
    std::size_t bytes = 0;
};

LiteralSet literal_set(std::size_t n) {
    LiteralSet set;
    // For example 600-byte messages give 109 of them (65400 bytes) and 16384-byte messages give 4;
    // a message longer than 64 KiB still gives one.
    const std::size_t count = std::max<std::size_t>(1, 65536 / n);
    const bytes_t text = literal_text(2048 + count * n);
    set.sample.assign(text.begin(), text.begin() + 2048);
    for (std::size_t k = 0; k < count; ++k) {
        // Messages follow the sample back to back, so none shares bytes with the sample or with
        // another message.
        const auto at = text.begin() + static_cast<std::ptrdiff_t>(2048 + k * n);
        set.msgs.emplace_back(at, at + static_cast<std::ptrdiff_t>(n));
        set.bytes += n;
    }
    return set;
}

// A literal set with a model primed on its sample and a work object.
template <class P>
struct LiteralRun {
    // set is declared before primed and work, so it is built first and its sample is ready for the
    // prime in the body.
    explicit LiteralRun(const benchmark::State &state)
        : set(literal_set(static_cast<std::size_t>(state.range(0)))),
          primed(std::make_unique<typename P::model>()),
          work(std::make_unique<typename P::model>()) {
        prime<P>(primed.get(), set.sample);
    }
    int32_t compress_msg(const bytes_t &m, bytes_t &out) {
        return compress<P>(primed.get(), work.get(), set.sample, m.data(), m.size(), out.data(), out.size());
    }
    LiteralSet set;
    std::unique_ptr<typename P::model> primed, work;
};

template <class P>
void BM_CompressLiteral(benchmark::State &state) {
    LiteralRun<P> run(state);
    // Every message has the same length n, so a buffer sized from the first fits them all.
    bytes_t out(run.set.msgs.front().size() + 16);
    for (auto _ : state) {
        for (const bytes_t &m : run.set.msgs) benchmark::DoNotOptimize(run.compress_msg(m, out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run.set.bytes));
}

template <class P>
void BM_DecompressLiteral(benchmark::State &state) {
    LiteralRun<P> run(state);
    std::vector<bytes_t> streams;
    for (const bytes_t &m : run.set.msgs) {
        bytes_t st(m.size() + 16);
        const int32_t n = run.compress_msg(m, st);
        // A failed compression leaves an empty stream in place, so the stream indices stay aligned
        // with the messages.
        st.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        streams.push_back(std::move(st));
    }
    bytes_t out(run.set.msgs.front().size());
    for (auto _ : state) {
        for (const bytes_t &st : streams) {
            benchmark::DoNotOptimize(decompress<P>(run.primed.get(), run.work.get(), run.set.sample, st.data(),
                                                   st.size(), out.data(), out.size()));
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(run.set.bytes));
}

BENCHMARK(BM_Prime<Full>);
BENCHMARK(BM_Prime<P16k>);
BENCHMARK(BM_Prime<P8k>);
BENCHMARK(BM_Compress<Full>)->Arg(148)->Arg(600)->Arg(2048);
BENCHMARK(BM_Compress<P16k>)->Arg(148)->Arg(600)->Arg(2048);
BENCHMARK(BM_Compress<P8k>)->Arg(148)->Arg(600)->Arg(2048);
BENCHMARK(BM_Decompress<Full>)->Arg(600);
BENCHMARK(BM_Decompress<P16k>)->Arg(600);
BENCHMARK(BM_Decompress<P8k>)->Arg(148)->Arg(600)->Arg(2048);
BENCHMARK(BM_CompressLiteral<P8k>)->Arg(600)->Arg(16384);
BENCHMARK(BM_DecompressLiteral<P8k>)->Arg(600)->Arg(16384);
BENCHMARK(BM_CompressLiteral<Full>)->Arg(16384);

}  // namespace

int main(int argc, char **argv) {
    // The table is printed before arguments are parsed, so it appears on every run whatever filter
    // is passed.
    print_peer_table();
    benchmark::Initialize(&argc, argv);
    // Any argument the library does not recognize ends the program with status 1 before any
    // benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
