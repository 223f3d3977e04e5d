// Fuzz target: sealed beacon verification (qx_sos_verify_and_unpack) and sealing (qx_sos_pack).
//
// The first byte picks a mode:
// - raw: the rest is a message as received; almost every input stops at the structure checks
//   or the tag;
// - sealed: the rest is the body of a message and the target appends its correct tag, so the
//   range, fix, sequence and replay rules behind the tag see arbitrary values too;
// - pack: the rest gives the arguments of qx_sos_set_fix and qx_sos_pack; a sealed message
//   must verify and give back what went in, any changed byte must be refused, and a second
//   verification with the same replay counter must be a replay.
// Checked in every mode: the status is exactly the one an independent reading of the layout
// and its rules predicts (length, -5, -6 or -7), a refusal leaves the record zeroed and the
// replay counter as it was, an acceptance fills the record from the right offsets and moves
// the counter to seq + 1, and null arguments give -1 without touching anything.
#include <cstring>

#include "fuzz_check.h"
#include "qx_sos.h"

namespace {

constexpr uint8_t kKey[16] = {0x3a, 0x91, 0x0c, 0x5e, 0x77, 0xd2, 0x48, 0xb6,
                              0x1f, 0xe0, 0x83, 0x29, 0xc4, 0x6d, 0x05, 0x9b};
constexpr uint32_t kSender = 0x5e11a0c3u;

uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t le32s(const uint8_t *p) { return static_cast<int32_t>(le32(p)); }
int16_t le16s(const uint8_t *p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

bool record_is_zero(const qx_sos_msg &m) {
    return m.flags == 0 && m.sender_id == 0 && m.seq == 0 && m.msg_aux32 == 0 &&
           m.fix_aux32 == 0 && m.lat == 0 && m.lon == 0 && m.fix_aux16 == 0 &&
           m.payload == nullptr && m.payload_len == 0;
}

// The status the message must get, from the layout and the rules alone.
int32_t expected_status(const uint8_t *msg, std::size_t n, const uint32_t *next_seq) {
    if (n < 39 || n > 340 || msg[0] != 0x49 || msg[1] != 0x53 || msg[2] != 1 || msg[4] != 0)
        return QX_SOS_EMALFORMED;
    const uint8_t flags = msg[3];
    if (flags > 7 || ((flags & 4) != 0 && (flags & 2) == 0)) return QX_SOS_EMALFORMED;
    uint8_t tag[8];
    qx_sos_siphash24(kKey, msg, n - 8, tag);
    if (std::memcmp(tag, msg + n - 8, 8) != 0) return QX_SOS_ETAG;
    const int32_t lat = le32s(msg + 21);
    const int32_t lon = le32s(msg + 25);
    if (lat < -900000000 || lat > 900000000 || lon < -1800000000 || lon > 1800000000)
        return QX_SOS_EMALFORMED;
    if ((flags & 2) != 0) {
        if (lat == 0 && lon == 0) return QX_SOS_EMALFORMED;
    } else if (le32(msg + 17) != 0 || lat != 0 || lon != 0 || le16s(msg + 29) != 0) {
        return QX_SOS_EMALFORMED;
    }
    const uint32_t seq = le32(msg + 9);
    if (seq == 0xFFFFFFFFu) return QX_SOS_EMALFORMED;
    if (next_seq != nullptr && seq < *next_seq) return QX_SOS_EREPLAY;
    return static_cast<int32_t>(n);
}

// Verifies msg and checks the outcome against expected_status and the record rules.
int32_t verify_checked(const qx_sos_ctx &ctx, const uint8_t *msg, std::size_t n,
                       uint32_t *next_seq) {
    const uint32_t before = next_seq != nullptr ? *next_seq : 0;
    const int32_t want = expected_status(msg, n, next_seq);
    qx_sos_msg out;
    std::memset(&out, 0xA5, sizeof out);
    const int32_t got = qx_sos_verify_and_unpack(&ctx, msg, n, &out, next_seq);
    FUZZ_CHECK(got == want);
    if (got < 0) {
        FUZZ_CHECK(record_is_zero(out));
        FUZZ_CHECK(next_seq == nullptr || *next_seq == before);
        return got;
    }
    FUZZ_CHECK(out.flags == msg[3]);
    FUZZ_CHECK(out.sender_id == le32(msg + 5));
    FUZZ_CHECK(out.seq == le32(msg + 9));
    FUZZ_CHECK(out.msg_aux32 == le32(msg + 13));
    FUZZ_CHECK(out.fix_aux32 == le32(msg + 17));
    FUZZ_CHECK(out.lat == le32s(msg + 21));
    FUZZ_CHECK(out.lon == le32s(msg + 25));
    FUZZ_CHECK(out.fix_aux16 == le16s(msg + 29));
    FUZZ_CHECK(out.payload_len == n - 39);
    FUZZ_CHECK(out.payload == (n > 39 ? msg + 31 : nullptr));
    FUZZ_CHECK(next_seq == nullptr || *next_seq == out.seq + 1);
    return got;
}

void check_null_arguments(const qx_sos_ctx &ctx, const uint8_t *msg, std::size_t n) {
    qx_sos_msg out;
    std::memset(&out, 0xA5, sizeof out);
    qx_sos_msg untouched;
    std::memset(&untouched, 0xA5, sizeof untouched);
    uint32_t next = 7;
    FUZZ_CHECK(qx_sos_verify_and_unpack(nullptr, msg, n, &out, &next) == QX_SOS_EINVAL);
    FUZZ_CHECK(qx_sos_verify_and_unpack(&ctx, nullptr, n, &out, &next) == QX_SOS_EINVAL);
    FUZZ_CHECK(qx_sos_verify_and_unpack(&ctx, msg, n, nullptr, &next) == QX_SOS_EINVAL);
    qx_sos_ctx keyless;
    qx_sos_init(&keyless, nullptr, kSender, 0);
    FUZZ_CHECK(qx_sos_verify_and_unpack(&keyless, msg, n, &out, &next) == QX_SOS_EINVAL);
    FUZZ_CHECK(std::memcmp(&out, &untouched, sizeof out) == 0 && next == 7);
}

void pack_mode(fuzz::input &in, const qx_sos_ctx &receiver) {
    qx_sos_ctx ctx;
    const uint32_t first_seq = in.u32();
    const uint32_t limit = qx_sos_init(&ctx, kKey, kSender, first_seq);
    FUZZ_CHECK(limit == (first_seq <= 0xFFFFFFFFu - 64 ? first_seq + 64 : 0));
    const uint8_t fix_sel = in.u8();
    const int32_t lat = static_cast<int32_t>(in.u32());
    const int32_t lon = static_cast<int32_t>(in.u32());
    const auto aux16 = static_cast<int16_t>(in.u16());
    const uint32_t aux32 = in.u32();
    bool fix = false;
    if ((fix_sel & 1) != 0) {
        const bool valid = lat >= -900000000 && lat <= 900000000 && lon >= -1800000000 &&
                           lon <= 1800000000 && !(lat == 0 && lon == 0);
        FUZZ_CHECK(qx_sos_set_fix(&ctx, lat, lon, aux16, aux32) == (valid ? 1 : 0));
        fix = valid;
    }
    const uint8_t flags = in.u8();
    const uint32_t msg_aux = in.u32();
    const int32_t fix_current = (fix_sel & 2) != 0 ? 1 : 0;
    const uint16_t payload_want = static_cast<uint16_t>(in.u16() % 320);  // 302..319 too long
    std::size_t payload_len = 0;
    const uint8_t *payload = in.take(payload_want, payload_len);
    const uint32_t seq_before = ctx.seq;

    fuzz::exact_buffer out(39 + payload_len);
    const int32_t r = qx_sos_pack(&ctx, flags, msg_aux, fix_current,
                                  payload_len != 0 ? payload : nullptr, payload_len, out.data());
    int32_t want = static_cast<int32_t>(39 + payload_len);
    if (flags > 7) want = QX_SOS_EINVAL;
    else if (payload_len > 301) want = QX_SOS_ETOOLONG;
    else if (limit == 0) want = QX_SOS_EEXHAUST;  // the first window never opened
    FUZZ_CHECK(r == want);
    if (r < 0) {
        FUZZ_CHECK(out.untouched(0, out.size()) && ctx.seq == seq_before);
        return;
    }
    FUZZ_CHECK(ctx.seq == seq_before + 1);
    uint8_t *msg = out.data();
    const std::size_t n = static_cast<std::size_t>(r);
    const uint8_t want_flags = static_cast<uint8_t>((flags & 1) | (fix ? 2 : 0) |
                                                    (fix && fix_current == 0 ? 4 : 0));
    FUZZ_CHECK(msg[3] == want_flags);
    FUZZ_CHECK(le32(msg + 9) == seq_before && le32(msg + 13) == msg_aux);
    FUZZ_CHECK(payload_len == 0 || std::memcmp(msg + 31, payload, payload_len) == 0);

    uint32_t next = seq_before;
    FUZZ_CHECK(verify_checked(receiver, msg, n, &next) == r);
    FUZZ_CHECK(verify_checked(receiver, msg, n, &next) == QX_SOS_EREPLAY);
    FUZZ_CHECK(verify_checked(receiver, msg, n, nullptr) == r);

    // One changed byte anywhere is never accepted.
    const std::size_t at = in.u16() % n;
    const uint8_t delta = static_cast<uint8_t>(in.u8() | 1);
    msg[at] = static_cast<uint8_t>(msg[at] ^ delta);
    uint32_t fresh = 0;
    const int32_t damaged = verify_checked(receiver, msg, n, &fresh);
    FUZZ_CHECK(damaged == QX_SOS_EMALFORMED || damaged == QX_SOS_ETAG);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    qx_sos_ctx receiver;
    FUZZ_CHECK(qx_sos_init(&receiver, kKey, 0, 0) == 64);
    fuzz::input in(data, size);
    const uint8_t mode = in.u8();
    switch (mode % 3) {
    case 0: {  // raw
        uint32_t next = in.u32();
        const bool replay_check = (mode & 4) != 0;
        std::size_t n = 0;
        const uint8_t *body = in.rest(n);
        fuzz::exact_buffer msg(n);
        if (n != 0) std::memcpy(msg.data(), body, n);
        verify_checked(receiver, msg.data(), n, replay_check ? &next : nullptr);
        check_null_arguments(receiver, msg.data(), n);
        break;
    }
    case 1: {  // sealed: the body gets its correct tag
        uint32_t next = in.u32();
        const bool replay_check = (mode & 4) != 0;
        std::size_t n = 0;
        const uint8_t *body = in.take(332, n);
        fuzz::exact_buffer msg(n + 8);
        if (n != 0) std::memcpy(msg.data(), body, n);
        // The fixed bytes are set unless the input asks otherwise, so the rules behind the
        // structure check are reached by most inputs.
        if ((mode & 8) == 0 && n >= 5) {
            msg[0] = 0x49;
            msg[1] = 0x53;
            msg[2] = 1;
            msg[4] = 0;
        }
        qx_sos_siphash24(kKey, msg.data(), n, msg.data() + n);
        verify_checked(receiver, msg.data(), n + 8, replay_check ? &next : nullptr);
        break;
    }
    default:
        pack_mode(in, receiver);
        break;
    }
    return 0;
}
