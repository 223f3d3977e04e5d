// The engine's three size profiles behind one interface, primed through qxpk_lite's public API.
// tessel.Model (engine.cpp) and tessel.link (link.cpp) both prime and code through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace tessel_py {

// The engine reads at most the last 65536 bytes of a sample; a model keeps only those.
constexpr std::size_t kSampleKept = 65536;

// A primed object of one profile. Read-only once primed: every call codes with a work object of
// the calling thread, so one primed model serves any number of threads at once. Each call is
// given the sample again (its last kSampleKept bytes are enough).
class primed_model {
public:
    virtual ~primed_model() = default;
    virtual int32_t compress(const uint8_t *sample, uint64_t sample_len, int32_t tag,
                             const uint8_t *src, uint64_t n, uint8_t *dst,
                             uint64_t cap) const = 0;
    virtual int32_t decompress(const uint8_t *sample, uint64_t sample_len, const uint8_t *stream,
                               uint64_t n, uint8_t *dst, uint64_t cap) const = 0;
    virtual uint32_t sample_crc() const = 0;
};

// The profile id of a profile name: 0 "full", 1 "16k", 2 "8k"; nullopt for any other name.
std::optional<int> profile_id_of(std::string_view name);

// A model of the profile id primed on the sample (n bytes; null and 0 for none). Runs the
// engine's priming: call it without the GIL.
std::unique_ptr<primed_model> prime_profile(int profile_id, const uint8_t *sample, uint64_t n);

}  // namespace tessel_py
