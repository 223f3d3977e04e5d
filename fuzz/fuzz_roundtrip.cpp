// Fuzz target: compress then decompress arbitrary text under each profile.
//
// Input: byte 0 picks the profile (modulo 3), the tag (bits 2-5) and whether the model is
// primed on the sample (bit 6); bytes 1-2 pick a destination capacity and a bit to flip; the
// rest is the message.
// Checked: compression succeeds with a capacity of L + 9 and gives a stream of at most L + 8
// bytes whose header carries the tag, the kind, the profile's length form and the stream check
// of the message; a coded payload is shorter than L, a stored one is the message. Compressing
// again with another work object gives the same bytes; any capacity below the stream length
// gives -2 and any capacity from it up gives the same stream. Decompressing with a capacity of
// exactly L gives the message back; one byte less gives -3. With one payload bit flipped the
// result is -4 (first L bytes zeroed) or the unchanged message, never other text. Another
// profile's object refuses a coded stream with -2 and decodes a stored one to the message.
// The primed objects never change.
#include <vector>

#include "fuzz_lite.h"

namespace {

template <class M>
const M &object_for(bool on_sample) {
    fuzz::models<M> &m = fuzz::objects<M>();
    return on_sample ? m.primed : m.bare;
}

// Decodes a stream with another profile's object primed the same way.
template <class O>
void check_other_profile(bool on_sample, const std::vector<uint8_t> &stream, bool stored,
                         const uint8_t *text, std::size_t len) {
    using E = fuzz::engine<O>;
    const uint8_t *sample = on_sample ? fuzz::sample_bytes() : nullptr;
    const uint64_t sample_len = on_sample ? fuzz::kSample.size() : 0;
    fuzz::exact_buffer out(len);
    const int32_t got = E::decompress(&object_for<O>(on_sample), &fuzz::objects<O>().work, sample,
                                      sample_len, stream.data(), stream.size(), out.data(), len);
    if (stored) {
        FUZZ_CHECK(got == static_cast<int32_t>(len) && std::memcmp(out.data(), text, len) == 0);
    } else {
        FUZZ_CHECK(got == QXPK_LITE_EFOREIGN && out.untouched(0, len));
    }
}

template <class M>
void run(bool on_sample, int32_t tag, uint16_t pick, const uint8_t *text, std::size_t len) {
    using E = fuzz::engine<M>;
    fuzz::models<M> &m = fuzz::objects<M>();
    const M &obj = object_for<M>(on_sample);
    const uint8_t *sample = on_sample ? fuzz::sample_bytes() : nullptr;
    const uint64_t sample_len = on_sample ? fuzz::kSample.size() : 0;
    const uint32_t seed = on_sample ? fuzz::sample_seed() : 0;

    // The public bound is always room enough, and a stream is never longer than the largest.
    const std::size_t bound = QXPK_LITE_COMPRESS_BOUND(len);
    fuzz::exact_buffer full(bound);
    const int32_t r = E::compress(&obj, &m.work, sample, sample_len, tag, text, len, full.data(), bound);
    FUZZ_CHECK(r > 0 && static_cast<std::size_t>(r) <= len + 8 && r <= static_cast<int32_t>(QXPK_LITE_MAX_STREAM));
    const std::vector<uint8_t> stream(full.data(), full.data() + r);

    // The header, read without the engine.
    const fuzz::stream_header h = fuzz::read_header(stream.data(), stream.size(), E::profile, len);
    FUZZ_CHECK(h.status == 0 && h.length == len && (stream[0] & 0x0F) == tag);
    FUZZ_CHECK(h.check == fuzz::stream_check(seed, text, len));
    if (h.stored) {
        FUZZ_CHECK(stream.size() == h.payload_at + len);
        FUZZ_CHECK(std::memcmp(stream.data() + h.payload_at, text, len) == 0);
    } else {
        FUZZ_CHECK(stream.size() - h.payload_at < len);
    }

    // No state carries over between calls, and the work object is scratch.
    fuzz::exact_buffer again(len + 9);
    FUZZ_CHECK(E::compress(&obj, &m.work2, sample, sample_len, tag, text, len, again.data(), len + 9) == r);
    FUZZ_CHECK(std::memcmp(again.data(), stream.data(), stream.size()) == 0);

    // Capacity: below the stream length -2, from it up the same stream; but the room for a
    // coded header and one payload byte is asked for first, even when the stored stream would
    // fit (a 1-byte message in the 16k and 8k profiles needs 8 bytes of room for its 7).
    const std::size_t cap = pick % (static_cast<std::size_t>(r) + 2);
    fuzz::exact_buffer tight(cap);
    const int32_t rt = E::compress(&obj, &m.work, sample, sample_len, tag, text, len, tight.data(), cap);
    const uint32_t value = E::profile == 0 ? static_cast<uint32_t>(len)
                                           : static_cast<uint32_t>(2 * len + (E::profile == 2 ? 1 : 0));
    const std::size_t coded_header = 1 + (E::profile != 0 ? 1 : 0) + (value < 128 ? 1 : value < 16384 ? 2 : 3) + 4;
    if (cap < static_cast<std::size_t>(r) || cap < coded_header + 1) {
        FUZZ_CHECK(rt == QXPK_LITE_ENOSPACE);
    } else {
        FUZZ_CHECK(rt == r && std::memcmp(tight.data(), stream.data(), stream.size()) == 0);
    }

    // Back to the message, with exactly L bytes of room; one fewer is a length error.
    fuzz::exact_buffer out(len);
    FUZZ_CHECK(E::decompress(&obj, &m.work, sample, sample_len, stream.data(), stream.size(), out.data(), len) ==
               static_cast<int32_t>(len));
    FUZZ_CHECK(std::memcmp(out.data(), text, len) == 0);
    if (len > 1) {
        fuzz::exact_buffer short_out(len - 1);
        FUZZ_CHECK(E::decompress(&obj, &m.work, sample, sample_len, stream.data(), stream.size(),
                                 short_out.data(), len - 1) == QXPK_LITE_EBADLENGTH);
        FUZZ_CHECK(short_out.untouched(0, len - 1));
    }

    // One flipped payload bit: refused, or (in the coder's final bits) the same message.
    std::vector<uint8_t> damaged = stream;
    const std::size_t payload = damaged.size() - h.payload_at;
    const std::size_t bit = (pick >> 3) % (payload * 8);
    damaged[h.payload_at + bit / 8] ^= static_cast<uint8_t>(0x80u >> (bit % 8));
    fuzz::exact_buffer bad(len);
    const int32_t rd = E::decompress(&obj, &m.work, sample, sample_len, damaged.data(), damaged.size(), bad.data(), len);
    if (rd == QXPK_LITE_ECORRUPT) {
        if (h.stored) {
            FUZZ_CHECK(bad.untouched(0, len));
        } else {
            for (std::size_t i = 0; i < len; ++i) FUZZ_CHECK(bad[i] == 0);
        }
    } else {
        FUZZ_CHECK(!h.stored && rd == static_cast<int32_t>(len) && std::memcmp(bad.data(), text, len) == 0);
    }

    if (E::profile != 0) check_other_profile<qxpk_lite_model>(on_sample, stream, h.stored, text, len);
    if (E::profile != 1) check_other_profile<qxpk_lite_model_16k>(on_sample, stream, h.stored, text, len);
    if (E::profile != 2) check_other_profile<qxpk_lite_model_8k>(on_sample, stream, h.stored, text, len);
    fuzz::check_objects_unchanged<M>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz::input in(data, size);
    const uint8_t sel = in.u8();
    const uint16_t pick = in.u16();
    std::size_t len = 0;
    const uint8_t *body = in.rest(len);
    if (len == 0 || len > 65535) return 0;
    fuzz::exact_buffer text(len);
    std::memcpy(text.data(), body, len);
    const int32_t tag = (sel >> 2) & 15;
    const bool on_sample = (sel & 0x40) == 0;
    switch (sel % 3) {
    case 0: run<qxpk_lite_model>(on_sample, tag, pick, text.data(), len); break;
    case 1: run<qxpk_lite_model_16k>(on_sample, tag, pick, text.data(), len); break;
    default: run<qxpk_lite_model_8k>(on_sample, tag, pick, text.data(), len); break;
    }
    return 0;
}
