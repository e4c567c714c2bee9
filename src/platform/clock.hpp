#pragma once
// Monotonic high-resolution clock readings.

#include <chrono>
#include <cstdint>

namespace mirask::platform {

using MonotonicInstant = std::chrono::steady_clock::time_point;

inline MonotonicInstant monotonic_now() { return std::chrono::steady_clock::now(); }

// Nanoseconds since start; 0 if the clock reads earlier than start.
inline uint64_t elapsed_ns(MonotonicInstant start) {
    auto now = std::chrono::steady_clock::now();
    if (now <= start) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count());
}

// Elapsed time as whole seconds + nanoseconds / 1e9.
inline double elapsed_seconds(MonotonicInstant start) {
    uint64_t ns = elapsed_ns(start);
    return static_cast<double>(ns / 1000000000ULL) + static_cast<double>(ns % 1000000000ULL) / 1e9;
}

}  // namespace mirask::platform
