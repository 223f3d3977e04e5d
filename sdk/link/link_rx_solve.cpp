// link_rx_solve.cpp: rebuilding a group's missing source symbols from its repair symbols (a
// Cauchy system, always solvable with as many repair symbols as missing source symbols).
#include <cstring>

#include "link_rx_internal.h"
#include "qx_fec.h"
#include "qx_link.h"
#include "qx_sos.h"

using namespace qx_link_detail;

namespace qx_link_rx_detail {

// Solves for the missing source symbols from repair symbols. True when the slot is complete.
bool solve(qx_link_rx *rx, uint32_t si) {
    Slot &sl = rx->slots[si];
    if (sl.n == 0 || sl.p == 0) return false;
    if (complete(sl)) return true;
    const uint32_t missing_count = sl.n - sl.sources;
    if (sl.repairs < missing_count) return false;
    uint8_t missing[255];
    uint8_t rows[255];
    uint32_t m = 0;
    for (uint32_t i = 0; i < sl.n; ++i)
        if (!bit(sl.present, i)) missing[m++] = static_cast<uint8_t>(i);
    uint32_t r = 0;
    for (uint32_t x = sl.n; x < kPositions && r < m; ++x)
        if (bit(sl.present, x)) rows[r++] = static_cast<uint8_t>(x);
    const uint32_t p = sl.p;
    uint8_t *a = rx->solve;  // m x m coefficients
    // Right-hand sides: each repair symbol minus the held sources' share, in place.
    for (uint32_t row = 0; row < m; ++row) {
        uint8_t *rhs = symbol(rx, si, rows[row]);
        for (uint32_t i = 0; i < sl.n; ++i)
            if (bit(sl.present, i))
                qx_fec_add_scaled(rhs, symbol(rx, si, i), p, static_cast<uint32_t>(qx_fec_cauchy(rows[row], i)));
        for (uint32_t c = 0; c < m; ++c)
            a[row * m + c] = static_cast<uint8_t>(qx_fec_cauchy(rows[row], missing[c]));
    }
    // Gauss-Jordan elimination; a Cauchy matrix is never singular, so every column has a pivot.
    for (uint32_t c = 0; c < m; ++c) {
        uint32_t piv = c;
        while (piv < m && a[piv * m + c] == 0) ++piv;
        if (piv == m) return false;
        if (piv != c) {
            for (uint32_t k = 0; k < m; ++k) {
                const uint8_t t = a[c * m + k];
                a[c * m + k] = a[piv * m + k];
                a[piv * m + k] = t;
            }
            const uint8_t t = rows[c];
            rows[c] = rows[piv];
            rows[piv] = t;
        }
        const auto inv = static_cast<uint32_t>(qx_fec_gf_inv(a[c * m + c]));
        qx_fec_scale(a + c * m, m, inv);
        qx_fec_scale(symbol(rx, si, rows[c]), p, inv);
        for (uint32_t row = 0; row < m; ++row) {
            if (row == c || a[row * m + c] == 0) continue;
            const uint32_t f = a[row * m + c];
            qx_fec_add_scaled(a + row * m, a + c * m, m, f);
            qx_fec_add_scaled(symbol(rx, si, rows[row]), symbol(rx, si, rows[c]), p, f);
        }
    }
    for (uint32_t c = 0; c < m; ++c) {
        std::memcpy(symbol(rx, si, missing[c]), symbol(rx, si, rows[c]), p);
        set_bit(sl.present, missing[c]);
        sl.len[missing[c]] = 0;
    }
    sl.sources = sl.n;
    sl.solved = 1;
    rx->stats.repaired_groups++;
    return true;
}

}  // namespace qx_link_rx_detail
