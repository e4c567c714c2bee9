#pragma once
// Parallel regions. Every region runs on the worker pool of the current call
// (see worker_pool.hpp), the calling thread taking part, and every task has
// finished before the call that started the region returns. Pool threads get a
// 2 MiB stack reservation. Worker code never calls into the Python
// interpreter.

#include <cstdint>
#include <functional>

#include "platform/processor_count.hpp"

namespace mirask::platform {

// The thread count a parallel region may use: the request, capped by the
// processor count (processor_count.hpp) and by the number of work items,
// and at least 1. Results never depend on it, so capping changes nothing but
// speed.
uint64_t cap_threads(uint64_t requested, uint64_t work_items);

// Runs body(0) ... body(count - 1) as tasks of one region: the pool's threads
// claim them in index order, as many at once as the pool has threads. An
// exception thrown by a body (for example std::bad_alloc) is kept and, after
// every task has finished, the one of the lowest index is rethrown on the
// calling thread. Threads that cannot be started leave the tasks to the
// others, the calling thread at least.
void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body);

}  // namespace mirask::platform
