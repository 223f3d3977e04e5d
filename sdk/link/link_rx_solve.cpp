// link_rx_solve.cpp: rebuilding a group's missing source symbols from its repair symbols, through
// the erasure code's solver (always solvable with as many repair symbols as missing sources).
#include <cstring>

#include "link_rx_internal.h"
#include "qx_fec_solver.h"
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
    uint8_t rows[255] = {};
    uint32_t m = 0;
    for (uint32_t i = 0; i < sl.n; ++i)
        if (!bit(sl.present, i)) missing[m++] = static_cast<uint8_t>(i);
    uint32_t r = 0;
    for (uint32_t x = sl.n; x < kPositions && r < m; ++x)
        if (bit(sl.present, x)) rows[r++] = static_cast<uint8_t>(x);
    if (r < m) return false;
    // The code's solver works in the slots of the missing sources: each takes a repair symbol,
    // and comes back as its own source symbol. Positions: missing ones below n, repair ones from
    // n up, each listed once; the matrix (m x m) is the arena's solver area of 255 x 255 bytes.
    const uint32_t p = sl.p;
    for (uint32_t c = 0; c < m; ++c) std::memcpy(symbol(rx, si, missing[c]), symbol(rx, si, rows[c]), p);
    qx_fec_detail::solve(symbol(rx, si, 0), rx->symbol, p, sl.n, missing, rows, m, rx->solve);
    for (uint32_t c = 0; c < m; ++c) {
        set_bit(sl.present, missing[c]);
        sl.len[missing[c]] = 0;
    }
    sl.sources = sl.n;
    sl.solved = 1;
    rx->stats.repaired_groups++;
    return true;
}

}  // namespace qx_link_rx_detail
