// Helpers shared by the engine's tests: byte views, hex, fresh model views, and one type per
// size profile so that a test can run over all three.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "lite_internal.h"
#include "lite_profile_api.h"
#include "qxpk_lite.h"

namespace lite_test {

inline const uint8_t *bytes(std::string_view s) { return reinterpret_cast<const uint8_t *>(s.data()); }
inline std::vector<uint8_t> vec(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string str(const std::vector<uint8_t> &v) { return {v.begin(), v.end()}; }

inline std::vector<uint8_t> unhex(std::string_view s) {
    std::vector<uint8_t> v;
    auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(nib(s[i]) * 16 + nib(s[i + 1])));
    return v;
}

inline std::string tohex(const uint8_t *p, std::size_t n) {
    static const char *d = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string tohex(const std::vector<uint8_t> &v) { return tohex(v.data(), v.size()); }

// A 32-bit random source for generated inputs.
struct Rng {
    std::mt19937 g;
    explicit Rng(uint32_t seed) : g(seed) {}
    uint32_t operator()() { return static_cast<uint32_t>(g()); }
};

using Full = lite_api<qxpk_lite_model>;
using P16k = lite_api<qxpk_lite_model_16k>;
using P8k = lite_api<qxpk_lite_model_8k>;

// A zero-filled profile object on the heap with a view over it whose tables hold their reset
// values (what prime does before training).
template <class Obj>
struct Fresh {
    std::unique_ptr<Obj> obj = std::make_unique<Obj>();
    ql::ql_ctx ctx;
    Fresh() {
        std::memset(static_cast<void *>(obj.get()), 0, sizeof(Obj));
        ctx = ql::ql_view(*obj);
        ql::ql_reset_tables(ctx);
    }
};

// A primed object of profile P together with a work object and the sample it was primed on.
template <class P>
struct Primed {
    std::unique_ptr<typename P::model> primed = std::make_unique<typename P::model>();
    std::unique_ptr<typename P::model> work = std::make_unique<typename P::model>();
    std::vector<uint8_t> sample;
    bool with_sample = false;
    explicit Primed(const std::vector<uint8_t> *s = nullptr) {
        if (s != nullptr) {
            sample = *s;
            with_sample = true;
        }
        P::prime(primed.get(), sp(), sn());
    }
    const uint8_t *sp() const { return with_sample ? sample.data() : nullptr; }
    uint64_t sn() const { return with_sample ? sample.size() : 0; }
    int32_t compress(const std::vector<uint8_t> &msg, std::vector<uint8_t> &out, int32_t tag = 0) {
        out.assign(msg.size() + 64, 0);
        const int32_t r = P::compress(primed.get(), work.get(), sp(), sn(), tag, msg.data(), msg.size(), out.data(),
                                      out.size());
        out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
        return r;
    }
    int32_t decompress(const std::vector<uint8_t> &stream, std::vector<uint8_t> &out, std::size_t cap) {
        out.assign(cap, 0xAA);
        const int32_t r = P::decompress(primed.get(), work.get(), sp(), sn(), stream.data(), stream.size(),
                                        out.data(), out.size());
        if (r > 0) out.resize(static_cast<std::size_t>(r));
        return r;
    }
};

// Reads a whole file; empty when it cannot be read.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return {};
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace lite_test
