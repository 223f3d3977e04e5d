// gates_crypto.h: the gates' only door to the crypto library. BLAKE2b with 32-byte digests
// (keyed and unkeyed, fed in pieces), a wipe the optimiser keeps, and a constant-time
// comparison of 32-byte values. Internal to the gates; not a public header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace cvn::crypto {

constexpr std::size_t kDigest = 32;  // every digest of the gates: BLAKE2b-256
constexpr std::size_t kKey = 32;     // keyed BLAKE2b of the scene receipt

// Running BLAKE2b. Opaque: sized and aligned for the library's state, checked where the
// library's header is seen. Wiped by final; wipe it yourself when abandoning one.
struct alignas(64) blake2b_ctx {
    unsigned char opaque[384];
};

// Starts an unkeyed BLAKE2b-256.
void blake2b_init(blake2b_ctx &ctx);
// Starts a keyed BLAKE2b-256 with a 32-byte key.
void blake2b_keyed_init(blake2b_ctx &ctx, std::span<const uint8_t, kKey> key);
// Feeds bytes; any split of the input gives the same digest.
void blake2b_update(blake2b_ctx &ctx, std::span<const uint8_t> bytes);
// Writes the 32-byte digest and wipes the context.
void blake2b_final(blake2b_ctx &ctx, std::span<uint8_t, kDigest> out);

// Overwrites with zeros, in a way the compiler may not drop as a dead store.
void wipe(void *p, std::size_t n);

// true when a and b are equal; the time taken does not depend on where they differ.
bool verify32(std::span<const uint8_t, kDigest> a, std::span<const uint8_t, kDigest> b);

}  // namespace cvn::crypto
