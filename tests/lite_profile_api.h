// The public functions of each size profile under one name, keyed by the profile's object type,
// so that tests, benchmarks and fuzz targets are written once for all three profiles.
#pragma once

#include <cstdint>

#include "qxpk_lite.h"

template <class M>
struct lite_api;

template <>
struct lite_api<qxpk_lite_model> {
    using model = qxpk_lite_model;
    static constexpr const char *name = "full";
    static constexpr uint32_t profile = 0;
    static constexpr auto prime = qxpk_lite_prime;
    static constexpr auto prime_tail = qxpk_lite_prime_tail;
    static constexpr auto compress = qxpk_lite_compress;
    static constexpr auto decompress = qxpk_lite_decompress;
};

template <>
struct lite_api<qxpk_lite_model_16k> {
    using model = qxpk_lite_model_16k;
    static constexpr const char *name = "16k";
    static constexpr uint32_t profile = 1;
    static constexpr auto prime = qxpk_lite_prime_16k;
    static constexpr auto prime_tail = qxpk_lite_prime_tail_16k;
    static constexpr auto compress = qxpk_lite_compress_16k;
    static constexpr auto decompress = qxpk_lite_decompress_16k;
};

template <>
struct lite_api<qxpk_lite_model_8k> {
    using model = qxpk_lite_model_8k;
    static constexpr const char *name = "8k";
    static constexpr uint32_t profile = 2;
    static constexpr auto prime = qxpk_lite_prime_8k;
    static constexpr auto prime_tail = qxpk_lite_prime_tail_8k;
    static constexpr auto compress = qxpk_lite_compress_8k;
    static constexpr auto decompress = qxpk_lite_decompress_8k;
};

// Bytes a coded header has beyond a stored one: the profile marker of the 16k and 8k profiles.
template <class P>
inline constexpr uint32_t header_extra = P::profile != 0 ? 1u : 0u;
