// gates_crypto.cpp: the crypto adapter over libsodium. The only file of the SDK that sees
// sodium.h. The routines used here (generic hash, memzero, verify_32) work without
// sodium_init: the library's portable BLAKE2b is selected until init picks a faster one, and
// the results are the same either way, so the SDK keeps no initialisation of its own.
#include "gates_crypto.h"

#include <sodium.h>

namespace cvn::crypto {
namespace {

static_assert(sizeof(blake2b_ctx) == sizeof(crypto_generichash_blake2b_state));
static_assert(alignof(blake2b_ctx) == alignof(crypto_generichash_blake2b_state));
static_assert(kDigest >= crypto_generichash_blake2b_BYTES_MIN &&
              kDigest <= crypto_generichash_blake2b_BYTES_MAX);
static_assert(kKey >= crypto_generichash_blake2b_KEYBYTES_MIN &&
              kKey <= crypto_generichash_blake2b_KEYBYTES_MAX);

crypto_generichash_blake2b_state *state(blake2b_ctx &ctx) {
    return reinterpret_cast<crypto_generichash_blake2b_state *>(&ctx);
}

}  // namespace

// With valid lengths (checked above) the library's BLAKE2b calls cannot fail, so their
// statuses carry nothing to pass on.
void blake2b_init(blake2b_ctx &ctx) {
    (void)crypto_generichash_blake2b_init(state(ctx), nullptr, 0, kDigest);
}

void blake2b_keyed_init(blake2b_ctx &ctx, std::span<const uint8_t, kKey> key) {
    (void)crypto_generichash_blake2b_init(state(ctx), key.data(), key.size(), kDigest);
}

void blake2b_update(blake2b_ctx &ctx, std::span<const uint8_t> bytes) {
    if (bytes.empty()) return;
    (void)crypto_generichash_blake2b_update(state(ctx), bytes.data(), bytes.size());
}

void blake2b_final(blake2b_ctx &ctx, std::span<uint8_t, kDigest> out) {
    (void)crypto_generichash_blake2b_final(state(ctx), out.data(), out.size());
    sodium_memzero(&ctx, sizeof ctx);
}

void wipe(void *p, std::size_t n) {
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool verify32(std::span<const uint8_t, kDigest> a, std::span<const uint8_t, kDigest> b) {
    return crypto_verify_32(a.data(), b.data()) == 0;
}

}  // namespace cvn::crypto
