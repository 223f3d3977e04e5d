// sos_siphash.cpp: SipHash-2-4, the library's only keyed hash (beacon tags, piece tags).
// Written from the algorithm's definition: two compression rounds per 8-byte word, four
// finalisation rounds, the length in the top byte of the last word. Everything is constexpr so
// the published vectors are checked at compile time as well as by the tests.
#include "qx_sos.h"

#include <array>
#include <cstddef>
#include <span>

namespace {

constexpr uint64_t rotl(uint64_t x, unsigned b) { return (x << b) | (x >> (64u - b)); }

constexpr uint64_t load_le64(std::span<const uint8_t> p) {
    uint64_t v = 0;
    for (std::size_t i = p.size(); i-- > 0;) v = (v << 8) | p[i];
    return v;
}

struct SipState {
    uint64_t v0, v1, v2, v3;
};

constexpr void sip_round(SipState &s) {
    s.v0 += s.v1;
    s.v1 = rotl(s.v1, 13) ^ s.v0;
    s.v0 = rotl(s.v0, 32);
    s.v2 += s.v3;
    s.v3 = rotl(s.v3, 16) ^ s.v2;
    s.v0 += s.v3;
    s.v3 = rotl(s.v3, 21) ^ s.v0;
    s.v2 += s.v1;
    s.v1 = rotl(s.v1, 17) ^ s.v2;
    s.v2 = rotl(s.v2, 32);
}

constexpr void absorb(SipState &s, uint64_t m) {
    s.v3 ^= m;
    sip_round(s);
    sip_round(s);
    s.v0 ^= m;
}

constexpr uint64_t siphash24(std::span<const uint8_t, 16> key, std::span<const uint8_t> data) {
    const uint64_t k0 = load_le64(key.first<8>());
    const uint64_t k1 = load_le64(key.last<8>());
    SipState s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull,
               k0 ^ 0x6c7967656e657261ull, k1 ^ 0x7465646279746573ull};
    const std::size_t whole = data.size() & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) absorb(s, load_le64(data.subspan(i, 8)));
    // The final word carries the length modulo 256 in its top byte, the leftover bytes below.
    absorb(s, (static_cast<uint64_t>(data.size() & 0xFFu) << 56) | load_le64(data.subspan(whole)));
    s.v2 ^= 0xFFu;
    for (int r = 0; r < 4; ++r) sip_round(s);
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// First and last of the 64 published vectors: key 00..0f, message 00 01 .. of length n.
constexpr std::array<uint8_t, 64> kCounting = [] {
    std::array<uint8_t, 64> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(i);
    return a;
}();
static_assert(siphash24(std::span(kCounting).first<16>(), {}) == 0x726fdb47dd0e0e31ull);
static_assert(siphash24(std::span(kCounting).first<16>(), std::span(kCounting).first(63)) ==
              0x958a324ceb064572ull);

}  // namespace

extern "C" uint64_t qx_sos_siphash24(const uint8_t *key, const uint8_t *data, uint64_t len,
                                     uint8_t *out) {
    if (key == nullptr || (data == nullptr && len != 0)) return 0;
    const std::span<const uint8_t> bytes =
        data == nullptr ? std::span<const uint8_t>{} : std::span{data, static_cast<std::size_t>(len)};
    const uint64_t h = siphash24(std::span<const uint8_t, 16>{key, 16}, bytes);
    if (out != nullptr) qx_sos_store_le64(out, h);
    return h;
}
