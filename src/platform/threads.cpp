#include "platform/threads.hpp"

#include <unistd.h>

#include <atomic>

#include "platform/test_seams.hpp"
#include "platform/worker_pool.hpp"

namespace mirask::platform {

namespace {

std::atomic<uint64_t> processor_count_for_tests{0};

}  // namespace

uint64_t processor_count() {
    if (const uint64_t forced = processor_count_for_tests.load(std::memory_order_relaxed); forced != 0) {
        return forced;
    }
    if (const std::optional<uint64_t> seam = test_seam_count("MIRASK_TEST_PROCESSOR_COUNT"); seam && *seam != 0) {
        return *seam;
    }
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint64_t>(count) : 1;
}

void set_processor_count_for_tests(uint64_t count) {
    processor_count_for_tests.store(count, std::memory_order_relaxed);
}

uint64_t cap_threads(uint64_t requested, uint64_t work_items) {
    uint64_t threads = requested;
    uint64_t cpus = processor_count();
    if (threads > cpus) threads = cpus;
    if (threads > work_items) threads = work_items;
    return threads == 0 ? 1 : threads;
}

void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body) { run_region(count, body); }

}  // namespace mirask::platform
