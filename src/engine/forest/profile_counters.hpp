#pragma once
// Fit profiling: eight shared atomic counters that every thread of a profiled
// fit updates, and their conversion into named profile entries.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/support/random_keyed_hash.hpp"

namespace mirask {

struct ProfileCounters {
    std::atomic<uint64_t> split_search_ns{0};
    std::atomic<uint64_t> bootstrap_ns{0};
    std::atomic<uint64_t> partition_ns{0};
    std::atomic<uint64_t> feature_visits{0};
    std::atomic<uint64_t> sample_visits{0};
    std::atomic<uint64_t> rejected_candidates{0};
    std::atomic<uint64_t> feature_buffer_peak_bytes{0};
    std::atomic<uint64_t> bin_layout_conversion_ns{0};
};

inline void profile_add(std::atomic<uint64_t>& counter, uint64_t amount) {
    counter.fetch_add(amount, std::memory_order_relaxed);
}

inline void profile_raise_to(std::atomic<uint64_t>& counter, uint64_t offered) {
    uint64_t current = counter.load(std::memory_order_relaxed);
    while (current < offered &&
           !counter.compare_exchange_weak(current, offered, std::memory_order_relaxed)) {
    }
}

std::shared_ptr<ProfileCounters> new_profile_counters();

// Key -> seconds or count. Iteration order is the map's hash order.
using FitProfileMap = RandomOrderMap<std::string, double>;

// The eight entries "bin_layout_conversion_seconds", "split_search_seconds",
// "bootstrap_seconds", "partition_seconds", "feature_visits", "sample_visits",
// "rejected_candidates", "feature_buffer_peak_bytes_per_worker".
FitProfileMap build_fit_profile_map(const ProfileCounters& counters);

}  // namespace mirask
