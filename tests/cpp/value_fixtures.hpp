#pragma once
// The special doubles and the bit-for-bit comparisons of double vectors that
// the data, binning and table tests share.

#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace mirask::fixtures {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The bit patterns of the values, so that -0.0 and +0.0 (and NaN payloads)
// compare apart.
inline std::vector<uint64_t> bits_of(const std::vector<double>& values) {
    std::vector<uint64_t> bits;
    for (double v : values) bits.push_back(std::bit_cast<uint64_t>(v));
    return bits;
}

inline bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

}  // namespace mirask::fixtures
