#pragma once
// Size arithmetic that never wraps silently.

#include <cstdint>

namespace mirask {

// a * b, or false when the product does not fit in 64 bits.
inline bool checked_mul(uint64_t a, uint64_t b, uint64_t* product) {
    return !__builtin_mul_overflow(a, b, product);
}

// ceil(a / b) for b > 0 without the overflow of (a + b - 1) / b.
inline uint64_t ceil_div(uint64_t a, uint64_t b) {
    return a / b + (a % b != 0 ? 1 : 0);
}

inline uint64_t saturating_mul(uint64_t a, uint64_t b) {
    uint64_t product;
    return checked_mul(a, b, &product) ? product : UINT64_MAX;
}

}  // namespace mirask
