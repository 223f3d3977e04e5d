// Stream container: header bytes, stored and coded streams, and every status of both
// directions with what each leaves in the destination.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "lite_test_util.h"

namespace {

using namespace lite_test;

// Builds `lines` newline-ended lines that share one layout and differ only in three numbers. Those
// numbers are 10 + (k*seed)%7, a decimal digit k%10, and the counter 1000+k. With k=3 and seed=5
// the line reads 11.3 and 1003. Changing seed changes the first number while the layout stays the
// same.
std::vector<uint8_t> numeric_text(int lines, int seed = 1) {
    std::string s;
    for (int k = 0; k < lines; ++k)
        s += "$YXXDR,C," + std::to_string(10 + (k * seed) % 7) + "." + std::to_string(k % 10) + ",C,AIRTEMP," +
             std::to_string(1000 + k) + "\n";
    return vec(s);
}

TEST(StreamCrc, SeedThenData) {
    EXPECT_EQ(ql::ql_stream_crc(0, bytes("abc"), 3), 0x570947AEu);
    const uint8_t seeded[7] = {0x78, 0x56, 0x34, 0x12, 'a', 'b', 'c'};
    // The seeded form equals the plain crc32 over the four seed bytes in little-endian order
    // followed by the data.
    EXPECT_EQ(ql::ql_stream_crc(0x12345678u, bytes("abc"), 3), qxpk_lite_crc32(0, seeded, 7));
}

// Each expected hex is the kind byte 0xE0, then the length field, then the check 0x04030201 in
// little-endian. Profile 0 writes L as a 7-bit varint, so 300 becomes ac 02. Profiles 1 and 2
// write a 00 byte and then the varint of 2L, or 2L+1 for profile 2. For 300 that gives d8 04 (600)
// and d9 04 (601).
TEST(StreamHeader, LengthFieldExamples) {
    struct Case { uint32_t profile, len; std::string hex; };
    const Case cases[] = {
        {2, 300, "e000d904"},   {1, 300, "e000d804"},   {0, 300, "e0ac02"},
        {2, 65535, "e000ffff07"}, {1, 65535, "e000feff07"}, {0, 65535, "e0ffff03"},
        {0, 1, "e001"},         {2, 1, "e00003"},       {0, 127, "e07f"}, {0, 128, "e08001"},
    };
    for (const Case &c : cases) {
        // Nine bytes cover the largest case: the kind byte, the 00 byte, a three-byte varint and
        // four check bytes.
        uint8_t buf[9];
        const uint32_t h = ql::ql_header(buf, 0xE0, c.profile, c.len, 0x04030201u);
        EXPECT_EQ(tohex(buf, h), c.hex + "01020304") << c.profile << " " << c.len;
    }
}

template <class P>
void stored_and_small_cases() {
    Primed<P> m;
    std::vector<uint8_t> out;
    // The stored stream of "abc" with tag 0.
    ASSERT_EQ(m.compress(vec("abc"), out), 9) << P::name;
    // The stream is d0 (stored kind with tag 0), the length 03, the check ae470957 and then the
    // raw bytes. The check is 0x570947AE from StreamCrc in little-endian order.
    EXPECT_EQ(tohex(out), "d003ae470957616263") << P::name;
    // A 1-byte message is always stored, in 7 bytes.
    for (int32_t tag : {0, 9, 15}) {
        ASSERT_EQ(m.compress(vec("7"), out, tag), 7);
        EXPECT_EQ(out[0], 0xD0 | tag);
        EXPECT_EQ(out[1], 0x01);
    }
    // The header must fit with one payload byte: capacity 7 is below H + 1 for a 7-byte coded header.
    uint8_t dst[7];
    // With header_extra nonzero, even the stored form does not fit in 7 bytes and the result is
    // -2. Otherwise the 7-byte stored form fits exactly.
    const int32_t r = P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, bytes("7"), 1, dst, 7);
    EXPECT_EQ(r, header_extra<P> != 0 ? -2 : 7) << P::name;
    // Tags.
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 16, bytes("abc"), 3, dst, 7), -1);
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, -1, bytes("abc"), 3, dst, 7), -1);
    // Length limits: 65536 is -3 even with a tiny destination; 65535 is accepted.
    std::vector<uint8_t> big(65536, 'x');
    // The length limit is checked before the capacity, so 65536 gives -3 rather than -2.
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, big.data(), big.size(), dst, 7), -3);
    big.pop_back();
    ASSERT_GT(m.compress(big, out, 15), 0);
    // 0xEF is the coded kind E with tag 15.
    EXPECT_EQ(out[0], 0xEF);
    std::vector<uint8_t> back;
    EXPECT_EQ(m.decompress(out, back, big.size()), 65535);
    EXPECT_EQ(back, big);
    // Argument refusals.
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, nullptr, 3, dst, 7), -1);
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, bytes("abc"), 0, dst, 7), -1);
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, bytes("abc"), 3, nullptr, 7), -1);
    EXPECT_EQ(P::compress(nullptr, m.work.get(), nullptr, 0, 0, bytes("abc"), 3, dst, 7), -1);
    EXPECT_EQ(P::compress(m.primed.get(), nullptr, nullptr, 0, 0, bytes("abc"), 3, dst, 7), -1);
    // Destination too small for both forms.
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, bytes("abc"), 3, dst, 6), -2);
}

TEST(Stream, StoredAndSmallCases) {
    stored_and_small_cases<Full>();
    stored_and_small_cases<P16k>();
    stored_and_small_cases<P8k>();
}

TEST(Stream, CodedLengthFieldsPerProfile) {
    const std::vector<uint8_t> text = numeric_text(20);
    ASSERT_GT(text.size(), 300u);
    const std::vector<uint8_t> msg(text.begin(), text.begin() + 300);
    std::vector<uint8_t> out;
    Primed<Full> f;
    ASSERT_GT(f.compress(msg, out), 0);
    // The headers match the profile 0, 1 and 2 length forms of LengthFieldExamples, so Full, P16k
    // and P8k use profiles 0, 1 and 2 in that order. The tag 3 shows up as e3.
    EXPECT_EQ(tohex(out).substr(0, 6), "e0ac02");
    Primed<P16k> g;
    ASSERT_GT(g.compress(msg, out), 0);
    EXPECT_EQ(tohex(out).substr(0, 8), "e000d804");
    Primed<P8k> h;
    ASSERT_GT(h.compress(msg, out, 3), 0);
    EXPECT_EQ(tohex(out).substr(0, 8), "e300d904");
}

TEST(Stream, ProfileAndMarkerRefusals) {
    const std::vector<uint8_t> msg = numeric_text(8);
    Primed<Full> f;
    Primed<P16k> g;
    Primed<P8k> h;
    std::vector<uint8_t> s0, s1, s2, back;
    ASSERT_GT(f.compress(msg, s0), 0);
    ASSERT_GT(g.compress(msg, s1), 0);
    ASSERT_GT(h.compress(msg, s2), 0);
    ASSERT_EQ(s1[0] & 0xF0, 0xE0);
    // s1 carries the profile 1 length (2L). The 8k decoder expects 2L+1 and the full decoder
    // expects no 00 byte, so both refuse with -2.
    EXPECT_EQ(h.decompress(s1, back, msg.size()), -2);  // profile bit
    EXPECT_EQ(f.decompress(s1, back, msg.size()), -2);  // marker
    EXPECT_EQ(g.decompress(s0, back, msg.size()), -2);  // profile-0 stream has no marker
    EXPECT_EQ(g.decompress(s2, back, msg.size()), -2);
    std::vector<uint8_t> bad = s0;
    bad[0] = 0x70;
    // Kind nibble 7 is neither stored (D) nor coded (E).
    EXPECT_EQ(f.decompress(bad, back, msg.size()), -2);  // kind
    EXPECT_EQ(g.decompress(s1, back, msg.size()), static_cast<int32_t>(msg.size()));
    EXPECT_EQ(back, msg);
}

TEST(Stream, LengthFieldAndArgumentRefusals) {
    Primed<Full> f;
    std::vector<uint8_t> back;
    // Five bytes cannot hold even the smallest header, which is six bytes with a one-byte length,
    // so the result is -1.
    EXPECT_EQ(f.decompress(unhex("d003ae4709"), back, 10), -1);            // 5 bytes
    EXPECT_EQ(f.decompress(unhex("d003ae470957"), back, 10), -4);          // complete header, payload short
    // ae 02 means L=302, and only three check bytes follow.
    EXPECT_EQ(f.decompress(unhex("d0ae02ae4709"), back, 400), -3);         // check field cut short
    // The third length byte still has its continuation bit set, so the field would need more than
    // three bytes.
    EXPECT_EQ(f.decompress(unhex("d0ffff8301020304"), back, 70000), -3);   // continuation on the third byte
    EXPECT_EQ(f.decompress(unhex("d0010203ff81"), back, 10), -4);          // payload shorter than L
    EXPECT_EQ(f.decompress(unhex("d000010203040506"), back, 10), -3);      // L = 0
    // 80 80 04 decodes to 4<<14 = 65536, which is one past the limit.
    EXPECT_EQ(f.decompress(unhex("d0808004010203040506"), back, 70000), -3);  // L = 65536
    EXPECT_EQ(f.decompress(unhex("d08181818181"), back, 10), -3);          // runs to the end
    // Capacity is compared with L before any byte is written.
    EXPECT_EQ(f.decompress(unhex("d003ae470957616263"), back, 2), -3);    // capacity below L
    EXPECT_EQ(f.decompress(unhex("d003ae470957616263"), back, 3), 3);
    EXPECT_EQ(str(back), "abc");
    const std::vector<uint8_t> ok = unhex("d003ae470957616263");
    uint8_t dst[8];
    // A zero capacity, a null source, a null destination or a null primed object each give -1.
    EXPECT_EQ(qxpk_lite_decompress(f.primed.get(), f.work.get(), nullptr, 0, ok.data(), ok.size(), dst, 0), -1);
    EXPECT_EQ(qxpk_lite_decompress(f.primed.get(), f.work.get(), nullptr, 0, nullptr, 9, dst, 8), -1);
    EXPECT_EQ(qxpk_lite_decompress(f.primed.get(), f.work.get(), nullptr, 0, ok.data(), ok.size(), nullptr, 8), -1);
    EXPECT_EQ(qxpk_lite_decompress(nullptr, f.work.get(), nullptr, 0, ok.data(), ok.size(), dst, 8), -1);
}

template <class P>
void bit_flips() {
    const std::vector<uint8_t> sample = numeric_text(30, 3);
    Primed<P> m(&sample);
    const std::vector<uint8_t> msg = numeric_text(12, 5);
    std::vector<uint8_t> coded, back;
    ASSERT_GT(m.compress(msg, coded), 0);
    ASSERT_EQ(coded[0] & 0xF0, 0xE0);
    // A two-byte varint gives 1 + 2 + 4 = 7 bytes, plus the profile's extra bytes. Only the
    // payload after the header is flipped.
    const std::size_t h = 7 + header_extra<P>;  // L < 16384 in this test
    int zeroed = 0;
    for (std::size_t i = h; i < coded.size(); ++i) {
        for (int b = 0; b < 8; ++b) {
            std::vector<uint8_t> bad = coded;
            bad[i] = static_cast<uint8_t>(bad[i] ^ (1 << b));
            const int32_t r = m.decompress(bad, back, msg.size());
            // Every flip before the last byte must fail the check, and a failed coded stream
            // leaves the destination all zero.
            if (i + 1 < coded.size()) {
                ASSERT_EQ(r, -4) << P::name << " byte " << i << " bit " << b;
            } else if (r != -4) {  // the last byte may still decode to the right text
                ASSERT_EQ(r, static_cast<int32_t>(msg.size()));
                ASSERT_EQ(back, msg);
                continue;
            }
            ASSERT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t v) { return v == 0; }));
            ++zeroed;
        }
    }
    // At least one flip must have taken the failing path, so the zero-fill rule is really
    // exercised.
    EXPECT_GT(zeroed, 0);
    // Stored payload: -4 and the destination untouched.
    const std::vector<uint8_t> noise = {0x13, 0x99, 0x27, 0xF0, 0x01, 0x88, 0x42, 0x7E};
    std::vector<uint8_t> stored;
    // The 14 bytes are a 6-byte header plus the 8 raw bytes, which is the stored form.
    ASSERT_EQ(m.compress(noise, stored), 6 + 8);
    ASSERT_EQ(stored[0], 0xD0);
    // Only payload bytes are flipped. Every byte of back must still be 0xAA, so a failed stored
    // check writes nothing.
    for (std::size_t i = 6; i < stored.size(); ++i) {
        std::vector<uint8_t> bad = stored;
        bad[i] ^= 0x10;
        ASSERT_EQ(m.decompress(bad, back, 8), -4);
        ASSERT_TRUE(std::all_of(back.begin(), back.end(), [](uint8_t v) { return v == 0xAA; }));
    }
    // Another sample of the same length: the check seed differs.
    std::vector<uint8_t> other = sample;
    // A single changed sample byte changes the check seed. Both the coded and the stored stream
    // then fail with -4.
    other[5] ^= 1;
    Primed<P> o(&other);
    EXPECT_EQ(o.decompress(coded, back, msg.size()), -4);
    EXPECT_EQ(o.decompress(stored, back, 8), -4);
    // The sample rule: wrong length, or none, gives -1 for a coded stream only.
    back.assign(msg.size(), 0);
    // A sample one byte short, or no sample at all, gives -1 for coded decoding. The stored stream
    // still decodes to 8 bytes without a sample, and compressing without a sample gives -1.
    EXPECT_EQ(P::decompress(m.primed.get(), m.work.get(), sample.data(), sample.size() - 1, coded.data(),
                            coded.size(), back.data(), back.size()),
              -1);
    EXPECT_EQ(P::decompress(m.primed.get(), m.work.get(), nullptr, 0, coded.data(), coded.size(), back.data(),
                            back.size()),
              -1);
    EXPECT_EQ(P::decompress(m.primed.get(), m.work.get(), nullptr, 0, stored.data(), stored.size(), back.data(),
                            back.size()),
              8);
    EXPECT_EQ(P::compress(m.primed.get(), m.work.get(), nullptr, 0, 0, msg.data(), msg.size(), back.data(),
                          back.size()),
              -1);
}

TEST(Stream, BitFlipsAndSamples) {
    bit_flips<Full>();
    bit_flips<P16k>();
    bit_flips<P8k>();
}

TEST(Stream, StoredStreamDecodesWithAnyProfileOfTheSameSample) {
    const std::vector<uint8_t> sample = numeric_text(4);
    Primed<Full> f(&sample);
    Primed<P16k> g(&sample);
    Primed<P8k> h(&sample);
    const std::vector<uint8_t> noise = {0x13, 0x99, 0x27, 0xF0, 0x01};
    std::vector<uint8_t> stored, back;
    // 11 is the 6-byte stored header plus the 5 raw bytes.
    ASSERT_EQ(f.compress(noise, stored), 11);
    EXPECT_EQ(g.decompress(stored, back, 5), 5);
    EXPECT_EQ(back, noise);
    // The 8k entry point is called directly with no sample and still returns the 5 stored bytes.
    EXPECT_EQ(qxpk_lite_decompress_8k(h.primed.get(), h.work.get(), nullptr, 0, stored.data(), stored.size(),
                                      back.data(), back.size()),
              5);
}

}  // namespace
