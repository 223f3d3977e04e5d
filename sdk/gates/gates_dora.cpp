// gates_dora.cpp: the DORA vendor gate. An outsourced ICT provider is approved only when its
// legal-entity identifier passes the ISO 17442 check (ISO 7064 MOD 97-10 over the 20
// characters, letters read as 10..35) and its entity and registration status allow it.
#include "cvn_gates.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

constexpr std::size_t kLeiLength = 20;

// The remainder is folded in character by character, so no big number is formed: r stays
// below 97 and r * 100 + 35 below 9800. Returns -1 for a character outside 0-9 and A-Z.
constexpr int32_t mod97(std::string_view s) {
    int32_t r = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            r = (r * 10 + (c - '0')) % 97;
        } else if (c >= 'A' && c <= 'Z') {
            r = (r * 100 + (c - 'A' + 10)) % 97;
        } else {
            return -1;
        }
    }
    return r;
}
static_assert(mod97("ABCDEFGHIJKLMNOPQR30") == 1);
static_assert(mod97("00000000000000000098") == 1);  // 98 mod 97
static_assert(mod97("abc") == -1);

}  // namespace

extern "C" int32_t cvn_dora_verify_lei_iso17442(const char *lei) {
    if (lei == nullptr) return 0;
    // Bounded scan: an unterminated buffer is read no further than one byte past 20.
    std::size_t len = 0;
    while (len <= kLeiLength && lei[len] != '\0') ++len;
    if (len != kLeiLength) return 0;
    return mod97({lei, kLeiLength}) == 1 ? 1 : 0;
}

extern "C" int32_t cvn_dora_route_vendor(const char *lei, int32_t active, int32_t issued,
                                         int32_t veto1, int32_t veto2) {
    if (cvn_dora_verify_lei_iso17442(lei) != 1) return CVN_DORA_ABSTAIN;
    if (active == 0 || issued == 0) return CVN_DORA_DENY;
    return veto1 != 0 || veto2 != 0 ? CVN_DORA_DENY : CVN_DORA_APPROVE;
}
