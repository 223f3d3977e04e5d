// Erasure code and keyed hash: piece encoding and decoding in the packetizer's shape (19-byte
// blocks, k up to 64, four repair pieces, the first four pieces lost) and for a 64 KiB message,
// the link's coder (one 25-byte source symbol into the running repair rows of a group, and the
// solver rebuilding lost symbols of a 214-frame group), and SipHash-2-4 of one 32-byte frame.
// Throughput is in message (or source symbol) bytes per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "qx_fec.h"
#include "qx_fec_solver.h"
#include "qx_sos.h"

namespace {

constexpr uint8_t kKey[16] = {7, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr uint32_t kRepair = 4;

struct Batch {
    std::vector<uint8_t> msg;
    uint32_t k;
    std::size_t piece_len;
    std::vector<uint8_t> pieces;  // k + kRepair pieces of piece_len bytes
};

Batch make_batch(std::size_t len, uint32_t k) {
    Batch b{std::vector<uint8_t>(len), k, 9 + qx_fec_block(len, k) + 4, {}};
    uint32_t x = 12345;
    for (uint8_t &c : b.msg) c = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
    b.pieces.resize(b.piece_len * (k + kRepair));
    return b;
}

void encode_all(Batch &b) {
    for (uint32_t i = 0; i < b.k + kRepair; ++i)
        qx_fec_piece(kKey, 1, 2, b.msg.data(), b.msg.size(), b.k, i,
                     b.pieces.data() + i * b.piece_len, b.piece_len);
}

void run_encode(benchmark::State &state, std::size_t len, uint32_t k) {
    Batch b = make_batch(len, k);
    for (auto _ : state) {
        encode_all(b);
        benchmark::DoNotOptimize(b.pieces.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

// Decodes from pieces 4 to k + 3: four repair rows where the source rows were lost.
void run_decode(benchmark::State &state, std::size_t len, uint32_t k) {
    Batch b = make_batch(len, k);
    encode_all(b);
    std::vector<uint8_t> work(qx_fec_work_size(k, qx_fec_block(len, k)));
    std::vector<uint8_t> out(len);
    qx_fec_dec dec;
    for (auto _ : state) {
        qx_fec_dec_init(&dec, work.data(), work.size());
        for (uint32_t i = kRepair; i < b.k + kRepair; ++i)
            qx_fec_dec_add(&dec, kKey, b.pieces.data() + i * b.piece_len, b.piece_len);
        benchmark::DoNotOptimize(qx_fec_dec_output(&dec, out.data(), out.size()));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(len));
}

void BM_PieceEncode19(benchmark::State &state) {
    const auto k = static_cast<uint32_t>(state.range(0));
    run_encode(state, 19u * k, k);
}
void BM_PieceDecode19(benchmark::State &state) {
    const auto k = static_cast<uint32_t>(state.range(0));
    run_decode(state, 19u * k, k);
}
void BM_PieceEncode64KiB(benchmark::State &state) {
    run_encode(state, 65535, static_cast<uint32_t>(state.range(0)));
}
void BM_PieceDecode64KiB(benchmark::State &state) {
    run_decode(state, 65535, static_cast<uint32_t>(state.range(0)));
}

void BM_SipHash32ByteFrame(benchmark::State &state) {
    uint8_t frame[32] = {0xA1, 0xF2, 0x9B, 0, 1, 3};
    uint8_t out[8];
    for (auto _ : state) {
        benchmark::DoNotOptimize(qx_sos_siphash24(kKey, frame, sizeof frame, out));
        frame[31] = out[0];
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(sizeof frame));
}

// One source symbol of the link's default frames (25 bytes) into `rows` running repair rows, as
// the sender does for every source frame (41 rows at 10 % independent loss).
void BM_RowsAdd25(benchmark::State &state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kSym = 25;
    std::vector<uint8_t> rows(count * kSym), sym(kSym);
    uint32_t pos = 0;
    for (auto _ : state) {
        sym[0] = static_cast<uint8_t>(pos);
        qx_fec_rows_add(rows.data(), kSym, count, pos, sym.data(), kSym);
        pos = pos + 1 < 255 - count ? pos + 1 : 0;
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(state.iterations() * kSym);
}

// The receiver's solve of a group of 214 source symbols of 25 bytes with `lost` of them lost and
// as many repair symbols (of the 41 sent) in their place. Symbols rebuilt per second.
void BM_Solve214x25(benchmark::State &state) {
    const auto m = static_cast<uint32_t>(state.range(0));
    constexpr uint32_t kN = 214, kSym = 25, kRows = 41;
    std::vector<uint8_t> slots(kN * kSym), rows(kRows * kSym), work(m * m);
    uint32_t x = 777;
    for (uint32_t i = 0; i < kN; ++i) {
        for (uint32_t b = 0; b < kSym; ++b) slots[i * kSym + b] = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 24);
        qx_fec_rows_add(rows.data(), kSym, kRows, i, slots.data() + i * kSym, kSym);
    }
    std::vector<uint8_t> lost(m), positions(m);
    for (uint32_t c = 0; c < m; ++c) {
        lost[c] = static_cast<uint8_t>(c * 5);      // spread over the group
        positions[c] = static_cast<uint8_t>(255 - c);  // repair row c
    }
    std::vector<uint8_t> held = slots;
    for (auto _ : state) {
        state.PauseTiming();
        for (uint32_t c = 0; c < m; ++c)
            std::copy(rows.begin() + c * kSym, rows.begin() + (c + 1) * kSym, held.begin() + lost[c] * kSym);
        state.ResumeTiming();
        qx_fec_detail::solve(held.data(), kSym, kSym, kN, lost.data(), positions.data(), m, work.data());
        benchmark::DoNotOptimize(held.data());
    }
    state.SetItemsProcessed(state.iterations() * m);
}

BENCHMARK(BM_RowsAdd25)->Arg(4)->Arg(41)->Arg(79);
BENCHMARK(BM_Solve214x25)->Arg(1)->Arg(5)->Arg(41);
BENCHMARK(BM_PieceEncode19)->Arg(1)->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(BM_PieceDecode19)->Arg(1)->Arg(8)->Arg(32)->Arg(64);
BENCHMARK(BM_PieceEncode64KiB)->Arg(16)->Arg(64);
BENCHMARK(BM_PieceDecode64KiB)->Arg(16)->Arg(64);
BENCHMARK(BM_SipHash32ByteFrame);

}  // namespace

BENCHMARK_MAIN();
