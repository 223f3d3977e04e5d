// Telemetry generators shared by the gate tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace gates_test {

using Bytes = std::vector<uint8_t>;

// A CTD cast: depth, temperature, salinity, oxygen and pressure drifting line by line.
inline Bytes ctd_log(std::size_t bytes, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s;
    long depth = 1200, temp = 84210, sal = 341870, oxy = 6120, pres = 101320;
    for (int scan = 1; s.size() < bytes; ++scan) {
        depth += 8 + static_cast<long>(rng() % 5);
        temp -= static_cast<long>(rng() % 40);
        sal += static_cast<long>(rng() % 30) - 12;
        oxy += static_cast<long>(rng() % 9) - 4;
        pres += 8 + static_cast<long>(rng() % 3);
        char line[160];
        std::snprintf(line, sizeof line, "%5d %4ld.%02ld %2ld.%04ld %2ld.%05ld %ld.%03ld %5ld.%02ld\n",
                      scan, depth / 100, depth % 100, temp / 10000, temp % 10000, sal / 10000,
                      sal % 10000 * 10, oxy / 1000, oxy % 1000, pres / 100, pres % 100);
        s += line;
    }
    s.resize(bytes);
    return Bytes(s.begin(), s.end());
}

}  // namespace gates_test
