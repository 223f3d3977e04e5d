// Repeat check: replayed sample windows across a stream of batches.
#include "qxpk_lite.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

std::vector<int32_t> ramp(int32_t first, int32_t last) {
    std::vector<int32_t> v;
    for (int32_t x = first; x <= last; ++x) v.push_back(x);
    return v;
}

int32_t check(qxpk_lite_repeat_state &st, const std::vector<int32_t> &v, uint32_t window,
              uint32_t percent) {
    return qxpk_lite_repeat_check(&st, v.data(), v.size(), window, percent);
}

TEST(RepeatCheck, SameBatchTwiceAtThePercentBoundary) {
    // Second call: 16 windows, the 13 that do not span the batch boundary are hits.
    // 1300 >= 81 * 16 = 1296, but 1300 < 82 * 16 = 1312.
    const std::vector<int32_t> batch = ramp(1, 16);
    for (uint32_t percent : {81u, 82u}) {
        qxpk_lite_repeat_state st;
        qxpk_lite_repeat_init(&st);
        EXPECT_EQ(check(st, batch, 4, percent), 0) << percent;
        EXPECT_EQ(st.total, 13u);
        EXPECT_EQ(check(st, batch, 4, percent), percent == 81 ? QXPK_LITE_FLAG_REPEAT : 0)
            << percent;
        EXPECT_EQ(st.total, 29u);
        ASSERT_EQ(st.tail_len, 3u);
        EXPECT_EQ(st.tail[0], 14);
        EXPECT_EQ(st.tail[2], 16);
    }
}

TEST(RepeatCheck, ShortInputOnlyExtendsTheTail) {
    qxpk_lite_repeat_state st;
    qxpk_lite_repeat_init(&st);
    EXPECT_EQ(check(st, {7, 8}, 4, 1), 0);
    EXPECT_EQ(check(st, {9}, 4, 1), 0);
    EXPECT_EQ(st.total, 0u);
    ASSERT_EQ(st.tail_len, 3u);
    EXPECT_EQ(st.tail[0], 7);
    EXPECT_EQ(st.tail[2], 9);
    // The fourth sample completes the first window, 7 8 9 10, which is stored.
    EXPECT_EQ(check(st, {10}, 4, 1), 0);
    EXPECT_EQ(st.total, 1u);
    EXPECT_NE(st.ring[0], 0u);
    EXPECT_EQ(st.ring[0] & 1u, 1u);
    // The same window in a later call is a hit: 1 2 3 then 7 8 9 10 gives four windows,
    // only the last of which was seen.
    EXPECT_EQ(check(st, {1, 2, 3}, 4, 25), 0);
    qxpk_lite_repeat_state copy = st;
    EXPECT_EQ(check(copy, {7, 8, 9, 10}, 4, 26), 0);
    EXPECT_EQ(check(st, {7, 8, 9, 10}, 4, 25), QXPK_LITE_FLAG_REPEAT);
}

TEST(RepeatCheck, OnlyEarlierCallsAreSearched) {
    // 1 2 3 4 1 2 3 4: the fifth window equals the first, but within one call it is no hit.
    qxpk_lite_repeat_state st;
    qxpk_lite_repeat_init(&st);
    EXPECT_EQ(check(st, {1, 2, 3, 4, 1, 2, 3, 4}, 4, 1), 0);
    EXPECT_EQ(st.total, 5u);
}

TEST(RepeatCheck, SmallerWindowTrimsTheTail) {
    qxpk_lite_repeat_state st;
    qxpk_lite_repeat_init(&st);
    EXPECT_EQ(check(st, ramp(1, 16), 8, 50), 0);
    EXPECT_EQ(st.tail_len, 7u);
    EXPECT_EQ(st.total, 9u);
    // Window 4 keeps only 14 15 16: x = 14 15 16 100 101 102 103 gives 4 windows.
    EXPECT_EQ(check(st, ramp(100, 103), 4, 50), 0);
    EXPECT_EQ(st.total, 13u);
    ASSERT_EQ(st.tail_len, 3u);
    EXPECT_EQ(st.tail[0], 101);
    EXPECT_EQ(st.tail[2], 103);
}

TEST(RepeatCheck, RingForgetsTheOldestHashes) {
    // 260 samples give 257 windows: the 257th overwrites ring[0], the window 1 2 3 4.
    qxpk_lite_repeat_state st;
    qxpk_lite_repeat_init(&st);
    EXPECT_EQ(check(st, ramp(1, 260), 4, 100), 0);
    EXPECT_EQ(st.total, 257u);
    qxpk_lite_repeat_state forgot = st;
    qxpk_lite_repeat_state kept = st;
    // Tail 258 259 260, then the batch: four windows, only the last is an old one.
    EXPECT_EQ(check(forgot, {1, 2, 3, 4}, 4, 25), 0);
    EXPECT_EQ(check(kept, {2, 3, 4, 5}, 4, 25), QXPK_LITE_FLAG_REPEAT);
}

TEST(RepeatCheck, ExtremeSamplesHashAllFourBytes) {
    // The second batch brings four windows; the last repeats the first batch's window
    // unless the top byte of its third sample counts.
    const std::vector<int32_t> first = {INT32_MIN, INT32_MAX, -1, 0};
    const std::vector<int32_t> top_byte_differs = {INT32_MIN, INT32_MAX, INT32_MAX, 0};
    qxpk_lite_repeat_state same;
    qxpk_lite_repeat_init(&same);
    EXPECT_EQ(check(same, first, 4, 25), 0);
    qxpk_lite_repeat_state differs = same;
    EXPECT_EQ(check(same, first, 4, 25), QXPK_LITE_FLAG_REPEAT);
    EXPECT_EQ(check(differs, top_byte_differs, 4, 25), 0);
}

TEST(RepeatCheck, BadArgumentsLeaveTheStateUntouched) {
    qxpk_lite_repeat_state base;
    qxpk_lite_repeat_init(&base);
    const std::vector<int32_t> warm = ramp(1, 40);
    ASSERT_EQ(check(base, warm, 8, 50), 0);
    const std::vector<int32_t> v = ramp(1, 600);
    struct Case {
        const char *what;
        const int32_t *values;
        uint64_t count;
        uint32_t window;
        uint32_t percent;
        uint32_t tail_len;
    };
    const Case cases[] = {
        {"null values", nullptr, 16, 4, 50, 7},
        {"count 0", v.data(), 0, 4, 50, 7},
        {"count 513", v.data(), 513, 4, 50, 7},
        {"count 2^32", v.data(), uint64_t{1} << 32, 4, 50, 7},
        {"window 3", v.data(), 16, 3, 50, 7},
        {"window 33", v.data(), 16, 33, 50, 7},
        {"percent 0", v.data(), 16, 4, 0, 7},
        {"percent 101", v.data(), 16, 4, 101, 7},
        // A corrupt record: the tail length would reach past the tail array.
        {"tail_len 32", v.data(), 16, 32, 50, 32},
        {"tail_len 2^32 - 1", v.data(), 16, 4, 50, 0xFFFFFFFFu},
    };
    for (const Case &c : cases) {
        qxpk_lite_repeat_state st = base;
        st.tail_len = c.tail_len;
        const qxpk_lite_repeat_state before = st;
        EXPECT_EQ(qxpk_lite_repeat_check(&st, c.values, c.count, c.window, c.percent), 0)
            << c.what;
        EXPECT_EQ(memcmp(&st, &before, sizeof st), 0) << c.what;
    }
    EXPECT_EQ(qxpk_lite_repeat_check(nullptr, v.data(), 16, 4, 50), 0);
    // The limits themselves are accepted and change the state.
    qxpk_lite_repeat_state st = base;
    EXPECT_EQ(qxpk_lite_repeat_check(&st, v.data(), 512, 32, 100), 0);
    EXPECT_EQ(st.total, base.total + 512 + 7 - 32 + 1);
    EXPECT_EQ(qxpk_lite_repeat_check(&st, v.data(), 1, 4, 1), 0);
    EXPECT_EQ(st.total, base.total + 512 + 7 - 32 + 1 + 1);
}

TEST(RepeatCheck, InitZeroesAndIgnoresNull) {
    qxpk_lite_repeat_state st;
    memset(&st, 0xA5, sizeof st);
    qxpk_lite_repeat_init(&st);
    const qxpk_lite_repeat_state zero{};
    EXPECT_EQ(memcmp(&st, &zero, sizeof st), 0);
    qxpk_lite_repeat_init(nullptr);
}

}  // namespace
