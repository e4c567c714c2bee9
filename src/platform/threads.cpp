#include "platform/threads.hpp"

#include <unistd.h>

#include "platform/worker_pool.hpp"

namespace mirask::platform {

uint64_t processor_count() {
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0 ? static_cast<uint64_t>(count) : 1;
}

uint64_t cap_threads(uint64_t requested, uint64_t work_items) {
    uint64_t threads = requested;
    uint64_t cpus = processor_count();
    if (threads > cpus) threads = cpus;
    if (threads > work_items) threads = work_items;
    return threads == 0 ? 1 : threads;
}

void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body) { run_region(count, body); }

void run_parallel_or_inline(uint64_t count, const std::function<void(uint64_t)>& body) { run_region(count, body); }

}  // namespace mirask::platform
