#pragma once
// Thread plans of a given machine on any machine: a scoped processor count
// for the plans, and a wait for the pool threads a test needs idle.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask::fixtures {

// Every thread plan made while it lives, pools included, sees `count`
// processors; the machine's count comes back when it ends, so a failing
// test cannot leave its count to the next one. Declare it before the
// CallThreads scope it sizes.
class ProcessorCount {
public:
    explicit ProcessorCount(uint64_t count) { platform::set_processor_count_for_tests(count); }
    ~ProcessorCount() { platform::set_processor_count_for_tests(0); }
    ProcessorCount(const ProcessorCount&) = delete;
    ProcessorCount& operator=(const ProcessorCount&) = delete;
};

// Succeeds once exactly `n` threads of the active pool wait for work. A pool
// with more threads than the machine has processors may take a while to get
// there on a loaded machine, so only a stuck pool reaches the deadline.
inline ::testing::AssertionResult pool_threads_wait(uint64_t n) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::seconds(30);
    uint64_t seen = platform::waiting_pool_threads();
    while (seen != n) {
        if (clock::now() > deadline) {
            return ::testing::AssertionFailure() << seen << " pool threads wait for work, not " << n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        seen = platform::waiting_pool_threads();
    }
    return ::testing::AssertionSuccess();
}

}  // namespace mirask::fixtures
