#pragma once
// Parallel regions. Every region runs on the worker pool of the current call
// (see worker_pool.hpp), the calling thread taking part, and every task has
// finished before the call that started the region returns. Pool threads get a
// 2 MiB stack reservation. Worker code never calls into the Python
// interpreter.

#include <cstdint>
#include <functional>

namespace mirask::platform {

// Logical processors of the machine, at least 1. Every thread plan (how many
// workers, how many row or feature blocks) is made from this count, so a test
// can reach the plans of a larger machine on any machine: through
// `set_processor_count_for_tests`, or in a test build through the variable
// MIRASK_TEST_PROCESSOR_COUNT (see test_seams.hpp). Results never depend on it.
uint64_t processor_count();

// Tests only: the count processor_count() reports from now on; 0 goes back to
// the machine's.
void set_processor_count_for_tests(uint64_t count);

// The thread count a parallel region may use: the request, capped by the
// processor count and by the number of work items, and at least 1. Results
// never depend on it, so capping changes nothing but speed.
uint64_t cap_threads(uint64_t requested, uint64_t work_items);

// Runs body(0) ... body(count - 1) as tasks of one region: the pool's threads
// claim them in index order, as many at once as the pool has threads. An
// exception thrown by a body (for example std::bad_alloc) is kept and, after
// every task has finished, the one of the lowest index is rethrown on the
// calling thread. Threads that cannot be started leave the tasks to the
// others, the calling thread at least.
void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body);

}  // namespace mirask::platform
