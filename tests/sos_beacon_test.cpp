/*
 * Tests the SOS beacon. qx_sos_init sets a key, sender id and first sequence number, and
 * qx_sos_set_fix stores a position. qx_sos_pack seals both with a payload into a message of 39
 * bytes plus payload, ending in a SipHash-2-4 tag. qx_sos_verify_and_unpack checks the layout, the
 * tag, the field rules and an optional replay counter. A sender spends sequence numbers in windows
 * of 64, which qx_sos_reserve renews. Helpers build a sender per test and a new receiver for each
 * verification, and retag reseals a changed message so that the checks behind the tag are reached.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "qx_sos.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Differs from kKey only in the first byte.
constexpr std::array<uint8_t, 16> kKey = {0, 1, 2,  3,  4,  5,  6,  7,
                                          8, 9, 10, 11, 12, 13, 14, 15};
constexpr std::array<uint8_t, 16> kOtherKey = {0xF0, 1, 2,  3,  4,  5,  6,  7,
                                               8,    9, 10, 11, 12, 13, 14, 15};
// 2^32 - 1, the one sequence number no sender seals.
constexpr uint32_t kTop = 0xFFFFFFFFu;

// All contexts share sender id 0xC0FFEE01. Messages sealed from first sequences 0, 500 and 2^32 -
// 65 all verify under a receiver built with 100, so a receiver's own sequence settings do not gate
// acceptance.
qx_sos_ctx make_ctx(uint32_t first_seq = 100, const uint8_t *key = kKey.data()) {
    qx_sos_ctx c;
    qx_sos_init(&c, key, 0xC0FFEE01u, first_seq);
    return c;
}

// 39 bytes of fixed fields and tag plus the payload; pack must return exactly that length. The
// default aux gives msg_aux32 a nonzero value.
Bytes pack(qx_sos_ctx &c, const Bytes &payload, uint8_t flags = 0, int32_t fix_current = 1,
           uint32_t aux = 0xDEADBEEFu) {
    Bytes out(39 + payload.size());
    const int32_t r =
        qx_sos_pack(&c, flags, aux, fix_current, payload.data(), payload.size(), out.data());
    EXPECT_EQ(r, static_cast<int32_t>(out.size()));
    return out;
}

// Little-endian, the byte order of the message's 32-bit fields, such as seq at offset 9.
void put_le32(Bytes &m, std::size_t at, uint32_t v) {
    for (std::size_t i = 0; i < 4; ++i) m[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Rewrites the tag after a deliberate change, so a test reaches the checks behind the tag.
void retag(Bytes &m, const uint8_t *key = kKey.data()) {
    // The tag is the last 8 bytes, a SipHash-2-4 over everything before them.
    qx_sos_siphash24(key, m.data(), m.size() - 8, m.data() + m.size() - 8);
}

// A new receiver on each call, so only the caller's next_seq carries replay state from one call to
// the next.
int32_t verify(const Bytes &m, qx_sos_msg &out, uint32_t *next_seq = nullptr) {
    const qx_sos_ctx rx = make_ctx();
    return qx_sos_verify_and_unpack(&rx, m.data(), m.size(), &out, next_seq);
}

int32_t verify(const Bytes &m, uint32_t *next_seq = nullptr) {
    qx_sos_msg out;
    return verify(m, out, next_seq);
}

// Compares raw bytes against a memset record, so a failed verify that leaves any byte set shows
// up.
bool is_zero(const qx_sos_msg &m) {
    qx_sos_msg z;
    std::memset(&z, 0, sizeof z);
    return std::memcmp(&m, &z, sizeof z) == 0;
}

// Frozen from an independent Python model of the layout and of SipHash-2-4: key 00..0f,
// sender 0xC0FFEE01, seq 100, msg_aux32 0xDEADBEEF, flags argument 1, fix (-337500000,
// 1512500000, aux16 -12, aux32 7) marked current, payload "SOS".
TEST(Beacon, FrozenMessage) {
    // Any change to field order, byte order or tag computation changes this byte string.
    qx_sos_ctx c = make_ctx();
    ASSERT_EQ(qx_sos_set_fix(&c, -337500000, 1512500000, -12, 7), 1);
    const Bytes m = pack(c, {'S', 'O', 'S'}, 1, 1);
    const Bytes want = {0x49, 0x53, 0x01, 0x03, 0x00, 0x01, 0xee, 0xff, 0xc0, 0x64, 0x00, 0x00,
                        0x00, 0xef, 0xbe, 0xad, 0xde, 0x07, 0x00, 0x00, 0x00, 0xa0, 0x28, 0xe2,
                        0xeb, 0x20, 0xeb, 0x26, 0x5a, 0xf4, 0xff, 0x53, 0x4f, 0x53, 0x43, 0x46,
                        0x19, 0x00, 0xda, 0x05, 0x9d, 0x8e};
    EXPECT_EQ(m, want);
}

TEST(Beacon, RoundTripReproducesEveryField) {
    qx_sos_ctx c = make_ctx();
    ASSERT_EQ(qx_sos_set_fix(&c, 451234567, -1234567890, -300, 0x01020304u), 1);
    const Bytes payload = {1, 2, 3, 4, 5};
    const Bytes m = pack(c, payload, 1, 0, 0xA5A5A5A5u);
    qx_sos_msg out;
    ASSERT_EQ(verify(m, out), 44);
    // Flags come back as 7: bit 0 from the argument, bit 1 for a stored position, and bit 2
    // because fix_current was 0.
    EXPECT_EQ(out.flags, 1 | 2 | 4);
    EXPECT_EQ(out.sender_id, 0xC0FFEE01u);
    EXPECT_EQ(out.seq, 100u);
    EXPECT_EQ(out.msg_aux32, 0xA5A5A5A5u);
    EXPECT_EQ(out.fix_aux32, 0x01020304u);
    EXPECT_EQ(out.lat, 451234567);
    EXPECT_EQ(out.lon, -1234567890);
    EXPECT_EQ(out.fix_aux16, -300);
    ASSERT_EQ(out.payload, m.data() + 31);  // points into the caller's buffer
    EXPECT_EQ(Bytes(out.payload, out.payload + out.payload_len), payload);
    // The same message under another key is a tag mismatch, and the record stays zeroed.
    const qx_sos_ctx other = make_ctx(100, kOtherKey.data());
    EXPECT_EQ(qx_sos_verify_and_unpack(&other, m.data(), m.size(), &out, nullptr), QX_SOS_ETAG);
    EXPECT_TRUE(is_zero(out));
}

TEST(Beacon, PayloadLengthLimits) {
    qx_sos_ctx c = make_ctx();
    qx_sos_msg out;
    // An empty payload is reported with a null pointer, not one into the buffer.
    const Bytes empty = pack(c, {});
    ASSERT_EQ(empty.size(), 39u);
    ASSERT_EQ(verify(empty, out), 39);
    EXPECT_EQ(out.payload, nullptr);
    EXPECT_EQ(out.payload_len, 0u);

    // 301 bytes is the largest payload: 39 + 301 = 340.
    const Bytes full = pack(c, Bytes(301, 0x5A));
    ASSERT_EQ(verify(full, out), 340);
    EXPECT_EQ(out.payload_len, 301u);

    Bytes too_long(302, 0), dst(400, 0xEE);
    // The refused pack writes nothing into dst and spends no sequence number; seq is 102 after the
    // two successful packs from 100.
    EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, too_long.data(), 302, dst.data()), QX_SOS_ETOOLONG);
    EXPECT_EQ(c.seq, 102u);
    EXPECT_EQ(dst, Bytes(400, 0xEE));
}

TEST(Beacon, SequenceWindows) {
    qx_sos_ctx c;
    // init returns the end of the first window, first_seq + 64 = 1064, so seq 1000 to 1063 may be
    // sealed.
    ASSERT_EQ(qx_sos_init(&c, kKey.data(), 1, 1000), 1064u);
    Bytes out(39);
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), 39);
        // Bytes 9 and 10 are the low half of the little-endian seq.
        EXPECT_EQ(out[9] | out[10] << 8, static_cast<int>(1000 + i));
    }
    out.assign(39, 0xEE);
    // The 65th pack falls past the window, so nothing is written and seq stays at 1064.
    // qx_sos_reserve then opens 1064..1127.
    EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), QX_SOS_EWINDOW);
    EXPECT_EQ(out, Bytes(39, 0xEE));
    EXPECT_EQ(c.seq, 1064u);
    ASSERT_EQ(qx_sos_reserve(&c), 1128u);
    ASSERT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), 39);
    EXPECT_EQ(out[9] | out[10] << 8, 1064);
    // Reserving mid-window counts from the current seq; unused numbers are dropped.
    EXPECT_EQ(qx_sos_reserve(&c), 1065u + 64u);
}

TEST(Beacon, SequenceSpaceEndsBelowTop) {
    struct Case {
        uint32_t first;
        uint32_t init_result;
        uint32_t packs_allowed;
    };
    // From 2^32 - 65 the window ends at 2^32 - 1, exclusive, so 64 packs reach 2^32 - 2. From 2^32
    // - 64 upward no full window fits below the top, and init returns 0.
    const Case cases[] = {
        {kTop - 64, kTop, 64},  // 2^32 - 65: the last full window, up to seq 2^32 - 2
        {kTop - 63, 0, 0},      // 2^32 - 64: no window at all
        {kTop, 0, 0},
    };
    for (const Case &k : cases) {
        qx_sos_ctx c;
        ASSERT_EQ(qx_sos_init(&c, kKey.data(), 1, k.first), k.init_result) << k.first;
        Bytes out(39);
        uint32_t last_seq = 0;
        for (uint32_t i = 0; i < k.packs_allowed; ++i) {
            ASSERT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), 39) << k.first;
            last_seq = static_cast<uint32_t>(out[9] | out[10] << 8 | out[11] << 16) |
                       static_cast<uint32_t>(out[12]) << 24;
        }
        if (k.packs_allowed > 0) {
            EXPECT_EQ(last_seq, kTop - 1) << k.first;
        }
        // Once exhausted, reserve returns 0 and pack keeps returning QX_SOS_EEXHAUST rather than
        // wrapping to 0.
        EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), QX_SOS_EEXHAUST) << k.first;
        EXPECT_EQ(qx_sos_reserve(&c), 0u) << k.first;
        EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), QX_SOS_EEXHAUST) << k.first;
    }
}

TEST(Beacon, ContextWithoutKeyIsRefused) {
    const std::array<uint8_t, 16> zero{};
    Bytes out(39, 0xEE);
    for (const uint8_t *key : {static_cast<const uint8_t *>(nullptr), zero.data()}) {
        qx_sos_ctx c;
        // Prefilled with 0x77, so ready and seq_limit reading 0 show that the refusing init wrote
        // them.
        std::memset(&c, 0x77, sizeof c);
        EXPECT_EQ(qx_sos_init(&c, key, 5, 10), 0u);
        EXPECT_EQ(c.ready, 0);
        EXPECT_EQ(c.seq_limit, 0u);
        EXPECT_EQ(qx_sos_reserve(&c), 0u);
        EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 0, out.data()), QX_SOS_EINVAL);
        qx_sos_msg m;
        EXPECT_EQ(qx_sos_verify_and_unpack(&c, out.data(), out.size(), &m, nullptr), QX_SOS_EINVAL);
    }
    // out is still all 0xEE after every refused pack.
    EXPECT_EQ(out, Bytes(39, 0xEE));
    // Null contexts return 0 from init, reserve and set_fix.
    EXPECT_EQ(qx_sos_init(nullptr, kKey.data(), 1, 1), 0u);
    EXPECT_EQ(qx_sos_reserve(nullptr), 0u);
    EXPECT_EQ(qx_sos_set_fix(nullptr, 1, 1, 0, 0), 0);
}

TEST(Beacon, PackRefusesNullArguments) {
    qx_sos_ctx c = make_ctx();
    Bytes out(40);
    const uint8_t one = 1;
    EXPECT_EQ(qx_sos_pack(nullptr, 0, 0, 1, &one, 1, out.data()), QX_SOS_EINVAL);
    EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, &one, 1, nullptr), QX_SOS_EINVAL);
    // A null payload is accepted only with length 0, as in the window tests.
    EXPECT_EQ(qx_sos_pack(&c, 0, 0, 1, nullptr, 1, out.data()), QX_SOS_EINVAL);
    // A context set up by hand with a key but never made ready is not a sender.
    qx_sos_ctx hand = c;
    hand.ready = 0;
    EXPECT_EQ(qx_sos_pack(&hand, 0, 0, 1, &one, 1, out.data()), QX_SOS_EINVAL);
    // None of the refused packs spent a sequence number.
    EXPECT_EQ(c.seq, 100u);
}

// Flags bits 3 to 7 would make a message every receiver refuses: pack refuses it instead of
// reporting success, writes nothing and keeps seq.
TEST(Beacon, PackRefusesFlagsAboveSeven) {
    qx_sos_ctx c = make_ctx();
    // 0xF9 also sets bit 0, so one high bit is enough to refuse the whole flags byte.
    for (unsigned f : {0x08u, 0x10u, 0x20u, 0x40u, 0x80u, 0xF9u, 0xFFu}) {
        Bytes out(39, 0xEE);
        EXPECT_EQ(qx_sos_pack(&c, static_cast<uint8_t>(f), 0, 1, nullptr, 0, out.data()),
                  QX_SOS_EINVAL)
            << f;
        EXPECT_EQ(out, Bytes(39, 0xEE)) << f;
        EXPECT_EQ(c.seq, 100u) << f;
    }
}

TEST(Beacon, FlagsFollowTheFix) {
    qx_sos_ctx c = make_ctx();
    // Without a stored position, bytes 17 to 30 (fix_aux32, lat, lon, fix_aux16) are all zero.
    Bytes m = pack(c, {}, 6);  // bits 1 and 2 of the argument are ignored
    EXPECT_EQ(m[3], 0);
    for (std::size_t i = 17; i <= 30; ++i) EXPECT_EQ(m[i], 0) << i;
    EXPECT_EQ(pack(c, {}, 1)[3], 1);  // bit 0 passes through
    ASSERT_EQ(qx_sos_set_fix(&c, 1, 1, 0, 0), 1);
    // With a position stored, bit 1 is set; fix_current 0 adds bit 2.
    EXPECT_EQ(pack(c, {}, 0, 1)[3], 2);
    EXPECT_EQ(pack(c, {}, 0, 0)[3], 6);
    EXPECT_EQ(pack(c, {}, 7, 0)[3], 7);
}

// Latitude must lie within ±900000000 and longitude within ±1800000000, limits included. (0, 0) is
// refused, but one nonzero coordinate is enough.
TEST(Beacon, SetFixRanges) {
    struct Case {
        int32_t lat, lon;
        int32_t stored;
    };
    const Case cases[] = {
        {900000000, -1800000000, 1}, {-900000000, 1800000000, 1}, {0, 1, 1},
        {1, 0, 1},                    {900000001, 0, 0},          {-900000001, 5, 0},
        {5, 1800000001, 0},           {5, -1800000001, 0},        {0, 0, 0},
    };
    for (const Case &k : cases) {
        qx_sos_ctx c = make_ctx();
        ASSERT_EQ(qx_sos_set_fix(&c, 123, 456, 7, 8), 1);
        EXPECT_EQ(qx_sos_set_fix(&c, k.lat, k.lon, -1, 99), k.stored) << k.lat << "," << k.lon;
        qx_sos_msg out;
        ASSERT_EQ(verify(pack(c, {}), out), 39);
        // A refused fix leaves the earlier one in every later message.
        EXPECT_EQ(out.lat, k.stored ? k.lat : 123) << k.lat << "," << k.lon;
        EXPECT_EQ(out.lon, k.stored ? k.lon : 456);
        EXPECT_EQ(out.fix_aux16, k.stored ? -1 : 7);
        EXPECT_EQ(out.fix_aux32, k.stored ? 99u : 8u);
    }
}

TEST(Beacon, StructureDamageIsMalformed) {
    qx_sos_ctx c = make_ctx();
    const Bytes good = pack(c, {'h', 'i'});
    // Flipping any one of bytes 0, 1, 2 or 4 gives malformed, not a tag mismatch, and zeroes the
    // 0x5C-filled record.
    for (std::size_t at : {0u, 1u, 2u, 4u}) {
        Bytes m = good;
        m[at] ^= 0x01;
        qx_sos_msg out;
        std::memset(&out, 0x5C, sizeof out);
        EXPECT_EQ(verify(m, out), QX_SOS_EMALFORMED) << at;
        EXPECT_TRUE(is_zero(out)) << at;
    }
    // 38 bytes is one short of the minimum, and the 341 bytes below are one over the 340 maximum.
    EXPECT_EQ(verify(Bytes(good.begin(), good.begin() + 38)), QX_SOS_EMALFORMED);
    Bytes big = pack(c, Bytes(301, 1));
    big.push_back(0);
    EXPECT_EQ(verify(big), QX_SOS_EMALFORMED);
}

TEST(Beacon, AnyOtherChangeIsTagMismatch) {
    qx_sos_ctx c = make_ctx();
    ASSERT_EQ(qx_sos_set_fix(&c, 10, 20, 0, 0), 1);
    const Bytes good = pack(c, {'p', 'a', 'y'});
    // Every bit after byte 4, flags bits 0 and 1 included (they keep the flags valid).
    for (std::size_t at = 3; at < good.size(); ++at) {
        if (at == 4) continue;
        for (unsigned bit = 0; bit < 8; ++bit) {
            // Flags bits 2 to 7 are not flipped; bits 3 to 7 would make the flags invalid.
            if (at == 3 && bit >= 2) continue;
            Bytes m = good;
            m[at] = static_cast<uint8_t>(m[at] ^ (1u << bit));
            uint32_t next = 0;
            EXPECT_EQ(verify(m, &next), QX_SOS_ETAG) << at << ":" << bit;
            // A refused message leaves next_seq unchanged.
            EXPECT_EQ(next, 0u);
        }
    }
}

// Messages with a correct tag that break a rule behind it.
TEST(Beacon, RulesBehindTheTag) {
    qx_sos_ctx c = make_ctx();
    const Bytes plain = pack(c, {});
    ASSERT_EQ(qx_sos_set_fix(&c, 10, 20, 3, 4), 1);
    const Bytes with_fix = pack(c, {});
    struct Case {
        const char *what;
        const Bytes *base;
        std::size_t at;
        uint32_t value;  // written little-endian over 4 bytes, or 1 byte at offset 3
    };
    const Case cases[] = {
        {"flags above 7", &plain, 3, 8},
        {"bit 2 without bit 1", &plain, 3, 4},
        {"lat above range", &with_fix, 21, 900000001u},
        {"lat below range", &with_fix, 21, static_cast<uint32_t>(-900000001)},
        {"lon above range", &with_fix, 25, 1800000001u},
        {"fix of (0, 0)", &with_fix, 100, 0},
        {"no fix but aux16", &plain, 29, 1},
        {"no fix but aux32", &plain, 17, 1},
        {"no fix but lat", &plain, 21, 1},
        {"no fix but lon", &plain, 25, static_cast<uint32_t>(-1)},
    };
    for (const Case &k : cases) {
        Bytes m = *k.base;
        if (k.at == 3) {
            m[3] = static_cast<uint8_t>(k.value);
        } else if (k.at == 100) {
            put_le32(m, 21, 0);
            put_le32(m, 25, 0);
        } else if (k.at == 29) {
            m[29] = static_cast<uint8_t>(k.value);
        } else {
            put_le32(m, k.at, k.value);
        }
        // Resealing gives each changed message a correct tag, so only the field rules can refuse
        // it.
        retag(m);
        uint32_t next = 7;
        qx_sos_msg out;
        EXPECT_EQ(verify(m, out, &next), QX_SOS_EMALFORMED) << k.what;
        EXPECT_EQ(next, 7u) << k.what;
        EXPECT_TRUE(is_zero(out)) << k.what;
    }
}

// Verifying seq 501 moves next_seq to 502; after that, both 501 and the older 500 are replays.
TEST(Beacon, ReplayIsRefused) {
    qx_sos_ctx c = make_ctx(500);
    const Bytes first = pack(c, {1});
    const Bytes second = pack(c, {2});
    uint32_t next = 0;
    EXPECT_EQ(verify(second, &next), 40);
    EXPECT_EQ(next, 502u);
    EXPECT_EQ(verify(second, &next), QX_SOS_EREPLAY);
    EXPECT_EQ(verify(first, &next), QX_SOS_EREPLAY);  // older, arriving late
    EXPECT_EQ(next, 502u);
    // Without a replay counter the check is skipped.
    EXPECT_EQ(verify(second), 40);
    EXPECT_EQ(verify(second), 40);
}

// No sender seals 2^32 - 1. Accepting it would move next_seq to 0 and let every earlier
// message through again.
TEST(Beacon, TopSequenceNumberIsRefused) {
    // The sender starts at 2^32 - 65 and seals up to 2^32 - 2, the last of which moves next_seq to
    // 2^32 - 1.
    qx_sos_ctx c = make_ctx(kTop - 64);
    const Bytes old = pack(c, {1});
    Bytes last;
    for (int i = 0; i < 63; ++i) last = pack(c, {2});
    uint32_t next = 0;
    ASSERT_EQ(verify(last, &next), 40);
    ASSERT_EQ(next, kTop);

    // Resealed with seq 2^32 - 1, the message is malformed with and without a counter. The counter
    // stays put, so the older message is still a replay.
    Bytes forged = last;
    put_le32(forged, 9, kTop);
    retag(forged);  // as if the key had sealed it
    EXPECT_EQ(verify(forged, &next), QX_SOS_EMALFORMED);
    EXPECT_EQ(next, kTop);
    EXPECT_EQ(verify(forged), QX_SOS_EMALFORMED);
    EXPECT_EQ(verify(old, &next), QX_SOS_EREPLAY);
}

// Each null argument is refused before anything is written to out or next.
TEST(Beacon, VerifyNullArgumentsTouchNothing) {
    qx_sos_ctx c = make_ctx();
    const Bytes m = pack(c, {});
    qx_sos_msg out;
    std::memset(&out, 0x5C, sizeof out);
    const qx_sos_msg before = out;
    uint32_t next = 9;
    EXPECT_EQ(qx_sos_verify_and_unpack(nullptr, m.data(), m.size(), &out, &next), QX_SOS_EINVAL);
    EXPECT_EQ(qx_sos_verify_and_unpack(&c, nullptr, m.size(), &out, &next), QX_SOS_EINVAL);
    EXPECT_EQ(qx_sos_verify_and_unpack(&c, m.data(), m.size(), nullptr, &next), QX_SOS_EINVAL);
    EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0);
    EXPECT_EQ(next, 9u);
}

// Every byte string up to 1000 bytes, random or a damaged genuine message: only the stated
// statuses, the record zeroed on failure, nothing read past the end (the sanitizer build checks).
TEST(Beacon, RandomInputGivesOnlyStatedStatuses) {
    // Fixed seed. Mode 0 is random bytes, mode 1 a genuine message, mode 2 a genuine message with
    // one bit flipped, and mode 3 a genuine message cut short or zero-extended by up to 7 bytes.
    std::mt19937 rng(20240611);
    qx_sos_ctx tx = make_ctx(0);
    const qx_sos_ctx rx = make_ctx();
    uint32_t next = 0;
    int accepted = 0;
    for (int iter = 0; iter < 20000; ++iter) {
        Bytes m;
        const unsigned mode = rng() % 4;
        if (mode == 0) {
            m.resize(rng() % 1001);
            for (uint8_t &b : m) b = static_cast<uint8_t>(rng());
        } else {
            // The sender reserves a new window once the current one is spent, so pack never fails
            // with QX_SOS_EWINDOW.
            if (tx.seq >= tx.seq_limit) qx_sos_reserve(&tx);
            Bytes payload(rng() % 302);
            for (uint8_t &b : payload) b = static_cast<uint8_t>(rng());
            // A flags argument of 0 or 1 keeps the flags valid.
            m = pack(tx, payload, static_cast<uint8_t>(rng() % 2));
            if (mode == 2) m[rng() % m.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
            if (mode == 3) m.resize(rng() % (m.size() + 8));
        }
        qx_sos_msg out;
        const uint32_t before = next;
        const uint8_t none = 0;  // an empty vector may have no data pointer at all
        const int32_t r = qx_sos_verify_and_unpack(&rx, m.empty() ? &none : m.data(), m.size(), &out,
                                                   rng() % 2 != 0 ? &next : nullptr);
        if (r > 0) {
            ++accepted;
            // An accepted message returns its full length, and payload_len is that length minus
            // the 39 fixed bytes.
            ASSERT_EQ(static_cast<std::size_t>(r), m.size());
            ASSERT_EQ(out.payload_len, m.size() - 39);
        } else {
            ASSERT_TRUE(r == QX_SOS_EMALFORMED || r == QX_SOS_ETAG || r == QX_SOS_EREPLAY) << r;
            ASSERT_TRUE(is_zero(out));
            ASSERT_EQ(next, before);
        }
    }
    EXPECT_GT(accepted, 1000);  // the genuine share really went through
}

}  // namespace
