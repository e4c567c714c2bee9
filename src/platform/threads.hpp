#pragma once
// Scoped native threads: every thread started here is joined before the call
// that started it returns. Threads get a 2 MiB stack reservation. Worker code
// never calls into the Python interpreter.

#include <cstdint>
#include <functional>

namespace mirask::platform {

// Logical processors of the machine, at least 1.
uint64_t processor_count();

// The thread count a parallel region may use: the request, capped by the
// processor count and by the number of work items, and at least 1. Results
// never depend on it, so capping changes nothing but speed.
uint64_t cap_threads(uint64_t requested, uint64_t work_items);

// Runs body(0) ... body(count - 1), each on a native thread of its own (also
// when count is 1), started in index order and joined in index order. An
// exception thrown by a body (for example std::bad_alloc) is kept and, after
// every thread has been joined, the one of the lowest index is rethrown on the
// calling thread. A thread that cannot be started is fatal.
void run_scoped_threads(uint64_t count, const std::function<void(uint64_t)>& body);

// As run_scoped_threads, but runs body(0) on the calling thread when count is
// 1, so small regions start no thread at all.
void run_parallel_or_inline(uint64_t count, const std::function<void(uint64_t)>& body);

}  // namespace mirask::platform
