#pragma once
// The worker pool of one call. An entry point opens a `CallThreads` scope for
// the whole of its native work; every parallel region of the call
// (run_scoped_threads) then runs on that pool instead of starting threads of
// its own, nested regions included. The pool never outlives the scope: its
// workers are joined when the scope ends.
//
// Threads. The pool holds at most `threads` native threads including the
// calling thread, and `threads` is capped by the processor count. The cap
// holds for the whole process too: the workers of every live pool and the
// calling threads of every live call together never outnumber the
// processors, so a call made while others hold threads (from a signal
// handler, or from another Python thread while the interpreter lock is
// released) gets what is left, down to its calling thread alone. Workers are
// started on the first region that can use them, and again at later regions
// while the process's cap kept some from starting; a thread that cannot be
// started is not an error, the regions run on the threads that did start (the
// calling thread at least): results never depend on how many threads run a
// region.
//
// Nesting. A thread that waits for the tasks of its region still in flight
// helps with tasks of regions at the same or a deeper nesting level (a busy
// tree's node histograms), never with outer work, so waiting cannot deadlock
// and cannot start an unrelated long task.
//
// Membership. Each thread finds its pool in a process-wide registry of the
// members of live pools, keyed by thread id (never through thread-local
// storage). A call made inside another call on the same thread (from a signal
// handler, or from caller code the outer call runs) has a pool of its own,
// which is that thread's pool until it ends: its regions, interruption points,
// reading scopes, interrupt and cancellation are its own, and the outer pool's
// workers go on with the outer call's tasks. A region started by a thread of
// no pool (the engine's own tests) runs on a temporary pool of its own, whose
// workers run every task while the starting thread waits.
//
// Interrupts. The scope may carry a hook that the calling thread runs (never
// a worker) about every 20 ms while it waits for workers and at every
// interruption point it passes. When the hook reports an interrupt, no task is
// claimed any more, the tasks in flight are finished or stop at their next
// interruption point, and every region and interruption point of the calling
// thread throws `Interrupted` once its own tasks are joined. The hook is told
// whether a `CallerMemoryReads` scope is open, that is whether threads of the
// call may be reading memory that interpreter code could free; it must then
// only note a pending interrupt, never run such code. `resume` lets a call
// that handled an interrupt without stopping go on with a new stretch of work.
//
// Forks. The hook may run code that forks. The child has the forking thread
// alone: its calls see every processor again, and a call that was running
// there with workers ends at once instead of waiting for threads that do not
// exist in it: with `Interrupted` when the hook reported an interrupt (the
// child's handler raised or exited), with `WorkersLost` when the call would
// have to go on. A call that had started no workers goes on in the child.

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

namespace mirask::platform {

// Thrown out of regions and interruption points of a call whose interrupt
// hook fired. The hook has already recorded what the caller is to report.
struct Interrupted : std::exception {
    const char* what() const noexcept override { return "the call was interrupted"; }
};

// Returns true when the call must stop. Runs on the calling thread only;
// `reading_caller_memory` says whether a CallerMemoryReads scope is open.
struct InterruptHook {
    bool (*poll)(void* context, bool reading_caller_memory) = nullptr;
    void* context = nullptr;
};

// Thrown on the calling thread of a call in a process forked while the call's
// workers ran, where the call would have to go on without them.
struct WorkersLost : std::exception {
    const char* what() const noexcept override {
        return "the call's worker threads do not exist in a forked process";
    }
};

class WorkerPool;
struct PoolSlot;

// The request of a call that runs on every processor it may use: CallThreads
// caps it by the count it reads, so that the call reads the count once.
constexpr uint64_t kThreadPerProcessor = UINT64_MAX;

class CallThreads {
public:
    // A pool of min(max(threads, 1), processor_count()) threads, calling
    // thread included. The processor count is read here, once for the call.
    CallThreads(uint64_t threads, InterruptHook hook);
    ~CallThreads();
    CallThreads(const CallThreads&) = delete;
    CallThreads& operator=(const CallThreads&) = delete;

    // Clears an interrupt so that later regions run again. Only between
    // regions, on the calling thread: every task of the call has finished.
    void resume();

private:
    WorkerPool* pool_ = nullptr;
};

// The native work of an entry point that opens no CallThreads (it checks for
// no interrupts), such as predict. Made inside a call (from a signal handler,
// or from caller code the call runs), it must not touch that call's pool:
// while the scope lasts the current thread belongs to no pool, so its regions
// run on temporary pools, its interruption points do nothing, and the outer
// call's interrupt hook never runs for it.
class SeparateRegions {
public:
    SeparateRegions();
    ~SeparateRegions();
    SeparateRegions(const SeparateRegions&) = delete;
    SeparateRegions& operator=(const SeparateRegions&) = delete;

private:
    WorkerPool* outer_pool_ = nullptr;
    PoolSlot* outer_slot_ = nullptr;
};

// Runs body(0) ... body(count - 1) on the current thread's pool (or a
// temporary one), the calling thread taking part; returns once every task has
// finished. The exception of the lowest index is rethrown after all tasks are
// joined; `Interrupted` when the call was interrupted.
void run_region(uint64_t count, const std::function<void(uint64_t)>& body);

// Throws `Interrupted` when the current thread's call was interrupted. On the calling
// thread it first runs the interrupt hook, at most about every 20 ms unless
// `force`. Costs a few loads elsewhere, so long loops may pass one often.
void interruption_point(bool force = false);

// Marks a stretch of the current thread's call in which its threads read
// caller memory in place (arrays the caller owns). Scopes nest; they belong to
// the calling thread of the call and do nothing outside a call.
class CallerMemoryReads {
public:
    CallerMemoryReads();
    ~CallerMemoryReads();
    CallerMemoryReads(const CallerMemoryReads&) = delete;
    CallerMemoryReads& operator=(const CallerMemoryReads&) = delete;

private:
    WorkerPool* pool_ = nullptr;
};

// The spare byte buffer of the current pool thread, or nullptr outside a pool.
// Only its own thread touches it; it is freed with the pool.
std::vector<uint8_t>* worker_byte_buffer();

// The spare value buffer of the current pool thread, or nullptr outside a
// pool. Only its own thread touches it; it is freed with the pool.
std::vector<double>* worker_value_buffer();

// Threads of the current thread's pool that wait for a task at this moment,
// or 0 outside a pool. Only a hint: a region sized by it gets the threads that
// would otherwise stay idle, and results never depend on it.
uint64_t waiting_pool_threads();

// Threads the current thread's pool has started, calling thread included; 0
// outside a pool. For tests, and for the memory room (memory_limit.hpp),
// which makes room only for the threads still to start.
uint64_t active_pool_threads();

// The processor count read when the current thread's pool was made, which
// holds for the whole call (processor_count.hpp); 0 outside a pool.
uint64_t pool_processor_count();

}  // namespace mirask::platform
