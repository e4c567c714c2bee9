/*
 * Creates the shared profiling counters and turns them into the profile map. Nanosecond counters
 * become seconds, and the others are converted to double unchanged.
 */
#include "engine/forest/profile_counters.hpp"

namespace mirask {

std::shared_ptr<ProfileCounters> new_profile_counters() { return std::make_shared<ProfileCounters>(); }

FitProfileMap build_fit_profile_map(const ProfileCounters& counters) {
    // For example, 2,500,000,000 ns becomes 2.5 seconds. Each counter is loaded on its own with
    // relaxed order, so the entries are not a snapshot of one instant.
    auto seconds = [](const std::atomic<uint64_t>& ns) {
        return static_cast<double>(ns.load(std::memory_order_relaxed)) / 1e9;
    };
    auto count = [](const std::atomic<uint64_t>& value) {
        return static_cast<double>(value.load(std::memory_order_relaxed));
    };
    FitProfileMap map;
    // Reserves room for exactly the eight entries written below.
    map.reserve(8);
    map["bin_layout_conversion_seconds"] = seconds(counters.bin_layout_conversion_ns);
    map["split_search_seconds"] = seconds(counters.split_search_ns);
    map["bootstrap_seconds"] = seconds(counters.bootstrap_ns);
    map["partition_seconds"] = seconds(counters.partition_ns);
    map["feature_visits"] = count(counters.feature_visits);
    map["sample_visits"] = count(counters.sample_visits);
    map["rejected_candidates"] = count(counters.rejected_candidates);
    map["feature_buffer_peak_bytes_per_worker"] = count(counters.feature_buffer_peak_bytes);
    return map;
}

}  // namespace mirask
