// The code over several messages: running repair rows (qx_fec_rows_add) against the repair
// pieces of the piece encoder, and the shared solver against lost symbols.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <tuple>
#include <vector>

#include "fec_internal.h"
#include "fec_test_util.h"
#include "qx_fec_solver.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes noise(std::size_t n, uint32_t seed) {
    Bytes b(n);
    for (uint8_t &c : b) c = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    return b;
}

// Row j of the running rows is repair piece 255 - j of the message whose blocks went in, a short
// last block counting as zero-padded: the same code as qx_fec_piece's.
TEST(FecRows, RunningRowsAreTheRepairPieces) {
    for (const auto &[k, block, count] : {std::tuple{1u, 7u, 1u}, {20u, 25u, 41u}, {200u, 3u, 55u}, {2u, 300u, 3u}}) {
        const std::size_t len = k * block - std::min(k - 1, block - 1);  // a short last block
        const Bytes msg = noise(len, k + block);
        Bytes rows(count * block, 0);
        for (uint32_t i = 0; i < k; ++i) {
            const std::size_t at = i * block, n = std::min<std::size_t>(block, len - at);
            ASSERT_EQ(qx_fec_rows_add(rows.data(), block, count, i, msg.data() + at, n), 0);
        }
        Bytes piece(9 + block);
        for (uint32_t j = 0; j < count; ++j) {
            ASSERT_EQ(qx_fec_piece(nullptr, 1, 2, msg.data(), len, k, 255 - j, piece.data(), piece.size()),
                      static_cast<int32_t>(piece.size()));
            EXPECT_EQ(0, std::memcmp(piece.data() + 9, rows.data() + j * block, block)) << k << " row " << j;
        }
    }
}

TEST(FecRows, RefusalsLeaveTheRowsAlone) {
    Bytes rows(4 * 10, 0x33);
    const Bytes before = rows;
    const Bytes sym(11, 1);
    struct Case {
        uint8_t *rows;
        uint64_t row_len;
        uint32_t count, pos;
        const uint8_t *sym;
        uint64_t len;
        const char *why;
    };
    const Case cases[] = {
        {nullptr, 10, 4, 0, sym.data(), 10, "null rows"},
        {rows.data(), 10, 4, 0, nullptr, 10, "null symbol"},
        {rows.data(), 10, 4, 0, sym.data(), 11, "symbol longer than a row"},
        {rows.data(), 10, 4, 252, sym.data(), 10, "source position among the rows'"},
        {rows.data(), 10, 4, 0, rows.data() + 35, 5, "symbol inside the rows"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qx_fec_rows_add(c.rows, c.row_len, c.count, c.pos, c.sym, c.len), QX_FEC_EINVAL) << c.why;
        EXPECT_EQ(rows, before) << c.why;
    }
    EXPECT_EQ(qx_fec_rows_add(rows.data(), 10, 4, 251, sym.data(), 10), 0);  // the last free position
    EXPECT_EQ(qx_fec_rows_add(nullptr, 10, 0, 0, nullptr, 0), 0);
}

// Sources and repairs from the running rows; some sources lost and their slots given repair
// symbols; the solver gives back the sources exactly, and leaves the held slots alone.
TEST(FecSolver, RebuildsLostSourcesFromAnyRepairRows) {
    struct Case {
        uint32_t n, count, len;
        std::vector<uint8_t> lost, rows;  // rows as repair row numbers j (position 255 - j)
    };
    const Case cases[] = {
        {1, 1, 5, {0}, {0}},
        {10, 4, 25, {0, 9, 4}, {3, 0, 1}},
        {214, 41, 25, {1, 2, 3, 100, 213}, {40, 7, 8, 9, 0}},
        {128, 127, 3, {}, {}},
    };
    for (Case c : cases) {
        if (c.n == 128) {  // every source lost
            for (uint32_t i = 0; i < c.n; ++i) c.lost.push_back(static_cast<uint8_t>(i));
            for (uint32_t j = 0; j < c.count && c.rows.size() < c.n; ++j) c.rows.push_back(static_cast<uint8_t>(j));
            c.lost.resize(c.rows.size());
        }
        const uint32_t stride = c.len + 3;  // slots need not be packed
        Bytes slots(c.n * stride, 0xEE), rows(c.count * c.len, 0);
        for (uint32_t i = 0; i < c.n; ++i) {
            const Bytes s = noise(c.len, 7 * i + c.n);
            std::memcpy(slots.data() + i * stride, s.data(), c.len);
            ASSERT_EQ(qx_fec_rows_add(rows.data(), c.len, c.count, i, s.data(), c.len), 0);
        }
        const Bytes sources = slots;
        std::vector<uint8_t> positions;
        for (std::size_t x = 0; x < c.lost.size(); ++x) {
            std::memcpy(slots.data() + c.lost[x] * stride, rows.data() + c.rows[x] * c.len, c.len);
            positions.push_back(static_cast<uint8_t>(255 - c.rows[x]));
        }
        const auto m = static_cast<uint32_t>(c.lost.size());
        Bytes work(m * m + 1);
        qx_fec_detail::solve(slots.data(), stride, c.len, c.n, c.lost.data(), positions.data(), m, work.data());
        EXPECT_EQ(slots, sources) << "n " << c.n << ", " << m << " lost";
    }
}

// The field's tables in builds for speed agree with the bit-wise routines on every product.
TEST(FecField, EveryProductAndInverse) {
    for (unsigned a = 0; a < 256; ++a) {
        EXPECT_EQ(qx_fec_detail::gf_inv(static_cast<uint8_t>(a)), qx_fec_detail::gf_inv_bitwise(static_cast<uint8_t>(a)));
        for (unsigned b = 0; b < 256; ++b)
            ASSERT_EQ(qx_fec_gf_mul(static_cast<int32_t>(a), static_cast<int32_t>(b)),
                      qx_fec_detail::gf_mul_bitwise(static_cast<uint8_t>(a), static_cast<uint8_t>(b)))
                << a << " * " << b;
    }
}

}  // namespace
