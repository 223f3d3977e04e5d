// fec_solve.cpp: the code over several messages: running repair rows a sender adds each source
// symbol into as it goes out, and the solver that rebuilds lost source symbols from repair
// symbols, which the piece decoder uses too.
#include "fec_internal.h"
#include "qx_fec_solver.h"
#include "qx_fec.h"
#include "qx_sos.h"

namespace qx_fec_detail {
namespace {

bool has(const uint8_t *set, uint32_t i) { return ((unsigned{set[i / 8]} >> (i % 8)) & 1u) != 0; }
void put(uint8_t *set, uint32_t i) { set[i / 8] = static_cast<uint8_t>(set[i / 8] | (1u << (i % 8))); }

// Running repair rows: row j (row_len bytes at rows + j · row_len, j below count) is the repair
// symbol at position 255 - j; adds sym (len <= row_len bytes, zeros beyond) at source position
// pos into each.
inline void rows_add(uint8_t *rows, std::size_t row_len, uint32_t count, uint32_t pos, const uint8_t *sym,
              std::size_t len) {
#ifndef __OPTIMIZE_SIZE__
    // The symbol's logarithms once, then one table read per byte and row.
    for (std::size_t off = 0; off < len; off += 256) {
        const std::size_t n = len - off < 256 ? len - off : 256;
        uint16_t logs[256];
        for (std::size_t i = 0; i < n; ++i) logs[i] = kGf.log[sym[off + i]];
        for (uint32_t j = 0; j < count; ++j) {
            const uint8_t *e = exp_of(cauchy(255u - j, pos));
            uint8_t *row = rows + j * row_len + off;
            for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<uint8_t>(row[i] ^ e[logs[i]]);
        }
    }
#else
    for (uint32_t j = 0; j < count; ++j) gf_add_scaled(rows + j * row_len, sym, len, cauchy(255u - j, pos));
#endif
}

}  // namespace

// Right-hand sides first: each repair symbol minus the held sources' share, in its slot. Then
// Gauss-Jordan elimination over the m x m Cauchy matrix of the repair positions against the lost
// ones, in order and without pivot search: every square part of a Cauchy matrix is itself one
// and never singular, so each leading minor is non-zero and so is each diagonal entry in turn.
void solve(uint8_t *sym, std::size_t stride, std::size_t len, uint32_t n, const uint8_t *lost,
           const uint8_t *rows, uint32_t m, uint8_t *work) {
    uint8_t is_lost[32] = {};
    for (uint32_t c = 0; c < m; ++c) put(is_lost, lost[c]);
    for (uint32_t r = 0; r < m; ++r) {
        uint8_t *rhs = sym + lost[r] * stride;
        for (uint32_t i = 0; i < n; ++i)
            if (!has(is_lost, i)) gf_add_scaled(rhs, sym + i * stride, len, cauchy(rows[r], i));
        for (uint32_t c = 0; c < m; ++c) work[r * m + c] = cauchy(rows[r], lost[c]);
    }
    for (uint32_t c = 0; c < m; ++c) {
        uint8_t *pivot_row = work + c * m;
        uint8_t *pivot_sym = sym + lost[c] * stride;
        const uint8_t inv = gf_inv(pivot_row[c]);
        gf_scale(pivot_row, m, inv);
        gf_scale(pivot_sym, len, inv);
        for (uint32_t r = 0; r < m; ++r) {
            const uint8_t f = work[r * m + c];
            if (r == c || f == 0) continue;
            gf_add_scaled(work + r * m, pivot_row, m, f);
            gf_add_scaled(sym + lost[r] * stride, pivot_sym, len, f);
        }
    }
}

}  // namespace qx_fec_detail

extern "C" int32_t qx_fec_rows_add(uint8_t *rows, uint64_t row_len, uint32_t count, uint32_t pos,
                                   const uint8_t *sym, uint64_t len) {
    if (count == 0 || len == 0) return 0;
    if (rows == nullptr || sym == nullptr || len > row_len || pos + uint64_t{count} > 255 ||
        row_len > UINT32_MAX || qx_sos_overlap(sym, len, rows, row_len * count))
        return QX_FEC_EINVAL;
    qx_fec_detail::rows_add(rows, static_cast<std::size_t>(row_len), count, pos, sym, static_cast<std::size_t>(len));
    return 0;
}
