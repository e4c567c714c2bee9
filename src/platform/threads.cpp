/*
 * Caps region thread counts and forwards scoped regions to the worker pool's run_region.
 */
#include "platform/threads.hpp"

#include "platform/worker_pool.hpp"

namespace mirask::platform {

uint64_t cap_threads(uint64_t requested, uint64_t work_items) {
    uint64_t threads = requested;
    uint64_t cpus = processor_count();
    if (threads > cpus) threads = cpus;
    if (threads > work_items) threads = work_items;
    // A zero request or zero work items yields 1, never 0.
    return threads == 0 ? 1 : threads;
}

void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body) { run_region(count, body); }

}  // namespace mirask::platform
