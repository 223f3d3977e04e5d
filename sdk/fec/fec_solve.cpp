// fec_solve.cpp: the code over several messages: running repair rows a sender adds each source
// symbol into as it goes out, and the solver that rebuilds lost source symbols from repair
// symbols, which the piece decoder uses too.
#include "fec_internal.h"
#include "qx_fec.h"
#include "qx_sos.h"

namespace qx_fec_detail {
namespace {

bool has(const uint8_t *set, uint32_t i) { return ((set[i / 8] >> (i % 8)) & 1u) != 0; }
void put(uint8_t *set, uint32_t i) { set[i / 8] = static_cast<uint8_t>(set[i / 8] | (1u << (i % 8))); }

}  // namespace

// Right-hand sides first: each repair symbol minus the held sources' share, in its slot. Then
// Gauss-Jordan elimination over the m x m Cauchy matrix of the repair positions against the lost
// ones, in order and without pivot search: every square part of a Cauchy matrix is itself one
// and never singular, so each leading minor is non-zero and so is each diagonal entry in turn.
void solve(uint8_t *sym, std::size_t stride, std::size_t len, uint32_t n, const uint8_t *lost,
           const uint8_t *rows, uint32_t m, uint8_t *work) {
    uint8_t is_lost[32] = {};
    for (uint32_t c = 0; c < m; ++c) put(is_lost, lost[c]);
    const auto slot = [&](uint32_t s) { return std::span<uint8_t>{sym + s * stride, len}; };
    const auto row = [&](uint32_t r) { return std::span<uint8_t>{work + r * m, m}; };
    for (uint32_t r = 0; r < m; ++r) {
        for (uint32_t i = 0; i < n; ++i)
            if (!has(is_lost, i)) gf_add_scaled(slot(lost[r]), slot(i), cauchy(rows[r], i));
        for (uint32_t c = 0; c < m; ++c) work[r * m + c] = cauchy(rows[r], lost[c]);
    }
    for (uint32_t c = 0; c < m; ++c) {
        const uint8_t inv = gf_inv(work[c * m + c]);
        gf_scale(row(c), inv);
        gf_scale(slot(lost[c]), inv);
        for (uint32_t r = 0; r < m; ++r) {
            const uint8_t f = work[r * m + c];
            if (r == c || f == 0) continue;
            gf_add_scaled(row(r), row(c), f);
            gf_add_scaled(slot(lost[r]), slot(lost[c]), f);
        }
    }
}

}  // namespace qx_fec_detail

extern "C" int32_t qx_fec_rows_add(uint8_t *rows, uint64_t row_len, uint32_t count, uint32_t pos,
                                   const uint8_t *sym, uint64_t len) {
    if (count == 0 || len == 0) return 0;
    if (rows == nullptr || sym == nullptr || len > row_len || pos + uint64_t{count} > 255 ||
        row_len > UINT64_MAX / count || qx_sos_overlap(sym, len, rows, row_len * count))
        return QX_FEC_EINVAL;
    qx_fec_detail::rows_add(rows, static_cast<std::size_t>(row_len), count, pos,
                            {sym, static_cast<std::size_t>(len)});
    return 0;
}

extern "C" int32_t qx_fec_solve(uint8_t *symbols, uint64_t stride, uint64_t len, uint32_t n,
                                const uint8_t *lost, const uint8_t *rows, uint32_t m, uint8_t *work,
                                uint64_t work_len) {
    using namespace qx_fec_detail;
    if (n == 0 || n > 255 || m > n || stride < len || stride > UINT64_MAX / 256) return QX_FEC_EINVAL;
    if (m == 0) return 0;
    if (symbols == nullptr || lost == nullptr || rows == nullptr || work == nullptr ||
        work_len < uint64_t{m} * m)
        return QX_FEC_EINVAL;
    uint8_t seen[32] = {};
    for (uint32_t c = 0; c < m; ++c) {
        if (lost[c] >= n || has(seen, lost[c]) || rows[c] < n || has(seen, rows[c])) return QX_FEC_EINVAL;
        put(seen, lost[c]);
        put(seen, rows[c]);
    }
    // The slots, the matrix and the position lists must not share bytes: the first two are
    // written while the lists are read.
    const uint64_t span = (n - 1u) * stride + len;
    const uint64_t mm = uint64_t{m} * m;
    if (qx_sos_overlap(work, mm, symbols, span) || qx_sos_overlap(lost, m, symbols, span) ||
        qx_sos_overlap(rows, m, symbols, span) || qx_sos_overlap(lost, m, work, mm) ||
        qx_sos_overlap(rows, m, work, mm))
        return QX_FEC_EINVAL;
    solve(symbols, static_cast<std::size_t>(stride), static_cast<std::size_t>(len), n, lost, rows, m, work);
    return 0;
}
