// qx_fec_solver.h: the erasure code's solver, shared with the link library's receiver, which
// rebuilds a group's lost source symbols with it. Internal: built with the SDK, never installed;
// the link library reaches this header alone through the target qx_fec_solver.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx_fec_detail {

// Rebuilds m lost source symbols of a code with n source positions (1 to 255), repair position
// x (n to 255) carrying the sum over i of (1 / (x XOR i)) · S_i. Slot s is the len bytes at
// sym + s · stride (s below n). On entry slot lost[c] (c below m) holds the repair symbol at
// position rows[c], every other slot its source symbol; on return slot lost[c] holds source
// lost[c]. lost: m distinct positions below n; rows: m distinct positions from n to 255; work:
// m · m bytes; none of lost, rows and work shares a byte with the slots. The caller checks all
// of it (a Cauchy matrix of distinct positions is never singular, so nothing can fail).
void solve(uint8_t *sym, std::size_t stride, std::size_t len, uint32_t n, const uint8_t *lost,
           const uint8_t *rows, uint32_t m, uint8_t *work);

}  // namespace qx_fec_detail
