// Invariant checks shared by the fuzz targets. A broken invariant prints what broke and where,
// then aborts: libFuzzer keeps the input as a crash, and the CTest replay fails on it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                   \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                  \
        }                                                                                  \
    } while (0)

namespace fuzz {

// Reads the input front to back; bytes past the end read as 0, so every target accepts every
// input length.
class input {
public:
    input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16()) | (static_cast<uint32_t>(u16()) << 16); }
    uint64_t u64() { return static_cast<uint64_t>(u32()) | (static_cast<uint64_t>(u32()) << 32); }
    // The next n bytes, or fewer at the end; advances past them.
    const uint8_t *take(std::size_t n, std::size_t &got) {
        got = n < size_ - pos_ ? n : size_ - pos_;
        const uint8_t *p = data_ + pos_;
        pos_ += got;
        return p;
    }
    const uint8_t *rest(std::size_t &got) { return take(size_ - pos_, got); }
    std::size_t left() const { return size_ - pos_; }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// A heap block of exactly n bytes (at least one allocated), so the sanitizers see any access
// past n. Filled with a known pattern, to tell later which bytes a call wrote.
class exact_buffer {
public:
    explicit exact_buffer(std::size_t n, uint8_t fill = kFill)
        : p_(static_cast<uint8_t *>(std::malloc(n == 0 ? 1 : n))), n_(n) {
        if (p_ == nullptr) std::abort();
        for (std::size_t i = 0; i < n; ++i) p_[i] = fill;
    }
    ~exact_buffer() { std::free(p_); }
    exact_buffer(const exact_buffer &) = delete;
    exact_buffer &operator=(const exact_buffer &) = delete;
    uint8_t *data() { return p_; }
    const uint8_t *data() const { return p_; }
    std::size_t size() const { return n_; }
    uint8_t &operator[](std::size_t i) { return p_[i]; }
    // True when bytes [from, to) still hold the fill pattern.
    bool untouched(std::size_t from, std::size_t to, uint8_t fill = kFill) const {
        for (std::size_t i = from; i < to && i < n_; ++i)
            if (p_[i] != fill) return false;
        return true;
    }
    static constexpr uint8_t kFill = 0xA5;

private:
    uint8_t *p_;
    std::size_t n_;
};

// The entry of a target with two ways of reading its input: the low bit of the first byte picks
// raw (the input used as it comes) or made (a valid case built from it); the whole first byte
// goes on to the chosen routine as its mode.
inline int two_modes(const uint8_t *data, std::size_t size, void (*raw)(input &, uint8_t),
                     void (*made)(input &, uint8_t)) {
    input in(data, size);
    const uint8_t mode = in.u8();
    ((mode & 1) == 0 ? raw : made)(in, mode);
    return 0;
}

}  // namespace fuzz
