#include "platform/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/fork_generation.hpp"
#include "platform/threads.hpp"

namespace mirask::platform {

namespace {

constexpr size_t kThreadStackBytes = 2u * 1024u * 1024u;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

// One thread of a pool. Everything but `handle` belongs to the thread itself.
struct PoolSlot {
    pthread_t handle{};
    // Nesting level of the task the thread runs: 0 outside every task.
    uint32_t depth = 0;
    std::vector<uint8_t> bytes;
    std::vector<double> values;
};

// One parallel region. Every field but the constants is guarded by the
// pool's mutex.
struct Region {
    const std::function<void(uint64_t)>* body = nullptr;
    uint64_t count = 0;
    uint32_t depth = 0;
    uint64_t claimed = 0;
    uint64_t finished = 0;
    uint64_t error_index = UINT64_MAX;
    std::exception_ptr error;
};

class WorkerPool;

namespace {

// Which pool each member thread belongs to: one entry per thread that is a
// member of a live pool, naming the innermost pool it belongs to. An entry is
// taken, changed and given back only by its own thread, so a thread that finds
// its own id reads a pool it is a member of, which stays alive while it is
// one; other threads' entries are only compared by id. Entries live in blocks
// that are never freed, so a scan can race with any take or give-back.
struct Membership {
    // The member's id while the entry is taken; the zero id otherwise, which
    // no live thread has.
    std::atomic<pthread_t> thread{};
    bool taken = false;  // guarded by membership_mutex
    // The member is the calling thread of a call, counted among the
    // process's threads (see process_threads).
    bool counted = false;
    WorkerPool* pool = nullptr;
    PoolSlot* slot = nullptr;
};

struct MembershipBlock {
    static constexpr uint64_t kEntries = 64;
    Membership entries[kEntries];
    std::atomic<MembershipBlock*> next{nullptr};
};

MembershipBlock first_membership_block;
std::mutex membership_mutex;
// Entries below this index may be taken: scans stop there.
std::atomic<uint64_t> membership_reach{0};

Membership& membership_at(MembershipBlock* block, uint64_t index) {
    for (uint64_t b = index / MembershipBlock::kEntries; b != 0; --b) {
        block = block->next.load(std::memory_order_acquire);
    }
    return block->entries[index % MembershipBlock::kEntries];
}

// The entry of the current thread, or nullptr when it has none. An entry
// without a pool belongs to a thread inside a SeparateRegions scope.
Membership* own_entry() {
    const pthread_t self = pthread_self();
    const uint64_t reach = membership_reach.load(std::memory_order_acquire);
    MembershipBlock* block = &first_membership_block;
    for (uint64_t i = 0; i < reach; ++i) {
        if (i != 0 && i % MembershipBlock::kEntries == 0) block = block->next.load(std::memory_order_acquire);
        Membership& entry = block->entries[i % MembershipBlock::kEntries];
        if (pthread_equal(entry.thread.load(std::memory_order_relaxed), self)) return &entry;
    }
    return nullptr;
}

// The entry of the current thread while it is a member of a pool.
Membership* own_membership() {
    Membership* entry = own_entry();
    return entry != nullptr && entry->pool != nullptr ? entry : nullptr;
}

// Makes the current thread a member of `pool`, as a counted calling thread if
// `counted`; nullptr when no entry could be allocated.
Membership* take_membership(WorkerPool* pool, PoolSlot* slot, bool counted) {
    std::lock_guard<std::mutex> lock(membership_mutex);
    MembershipBlock* block = &first_membership_block;
    uint64_t index = 0;
    for (;; ++index) {
        if (index != 0 && index % MembershipBlock::kEntries == 0) {
            MembershipBlock* next = block->next.load(std::memory_order_acquire);
            if (next == nullptr) {
                next = new (std::nothrow) MembershipBlock;
                if (next == nullptr) return nullptr;
                block->next.store(next, std::memory_order_release);
            }
            block = next;
        }
        if (!block->entries[index % MembershipBlock::kEntries].taken) break;
    }
    Membership& entry = block->entries[index % MembershipBlock::kEntries];
    entry.taken = true;
    entry.counted = counted;
    entry.pool = pool;
    entry.slot = slot;
    entry.thread.store(pthread_self(), std::memory_order_relaxed);
    if (index >= membership_reach.load(std::memory_order_relaxed)) {
        membership_reach.store(index + 1, std::memory_order_release);
    }
    return &entry;
}

// Frees `entry` and lowers the reach past the free entries at its end; with
// membership_mutex held.
void clear_membership(Membership& entry) {
    entry.thread.store(pthread_t{}, std::memory_order_relaxed);
    entry.pool = nullptr;
    entry.slot = nullptr;
    entry.taken = false;
    entry.counted = false;
    uint64_t reach = membership_reach.load(std::memory_order_relaxed);
    while (reach != 0 && !membership_at(&first_membership_block, reach - 1).taken) --reach;
    membership_reach.store(reach, std::memory_order_release);
}

void give_back_membership(Membership& entry) {
    std::lock_guard<std::mutex> lock(membership_mutex);
    clear_membership(entry);
}

// Native threads the live calls of the process hold: every worker of every
// pool, and the calling thread of every call. Workers start only while the
// count is below the processor count; a calling thread is counted whatever the
// count, since it runs anyway.
std::atomic<uint64_t> process_threads{0};

bool take_process_thread(uint64_t cap) {
    uint64_t held = process_threads.load(std::memory_order_relaxed);
    while (held < cap) {
        if (process_threads.compare_exchange_weak(held, held + 1, std::memory_order_relaxed)) return true;
    }
    return false;
}

// Forks. A process forked while calls run (interpreter code a call runs can
// fork: a signal handler, caller code) has only the forking thread: none of
// the pools' workers exist in it, and the locks and condition variables they
// held or waited on can never be trusted there (waking or destroying a
// condition variable that a vanished thread waits on can block for ever). The
// child therefore forgets every member but the forking thread and counts no
// worker, so that its own calls have every processor again; a pool that
// outlives a fork, in the child, with workers it had started, has lost them
// (its fork generation is not the child's, see WorkerPool::workers_lost) and
// touches none of its locks, waits or threads again. The registry's mutex is
// held across the fork so that the child finds the registry whole.

void before_fork() { membership_mutex.lock(); }

void after_fork_in_parent() { membership_mutex.unlock(); }

void after_fork_in_child() {
    const pthread_t self = pthread_self();
    bool counted = false;
    MembershipBlock* block = &first_membership_block;
    const uint64_t reach = membership_reach.load(std::memory_order_relaxed);
    for (uint64_t i = 0; i < reach; ++i) {
        if (i != 0 && i % MembershipBlock::kEntries == 0) block = block->next.load(std::memory_order_relaxed);
        Membership& entry = block->entries[i % MembershipBlock::kEntries];
        if (!entry.taken) continue;
        if (pthread_equal(entry.thread.load(std::memory_order_relaxed), self)) {
            counted = entry.counted;
        } else {
            clear_membership(entry);
        }
    }
    process_threads.store(counted ? 1 : 0, std::memory_order_relaxed);
    membership_mutex.unlock();
}

// Before the first pool, so that every fork while pools live runs them.
void register_fork_handlers() {
    static const bool registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child) == 0;
    (void)registered;
}

}  // namespace

class WorkerPool {
public:
    // Makes the current thread the pool's owner and the pool its innermost
    // one: the pool its regions, interruption points and reading scopes
    // belong to. A thread that already has an entry (a call made inside a
    // call) gets its outer pool back when this one ends; any other counts
    // among the process's threads while it owns the pool, if `counted`.
    // Throws std::bad_alloc.
    WorkerPool(uint64_t threads, uint64_t processors, InterruptHook hook, bool counted)
        : size_(std::max<uint64_t>(threads, 1)),
          processors_(std::max<uint64_t>(processors, 1)),
          slots_(new PoolSlot[size_]),
          hook_(hook) {
        register_fork_handlers();
        last_poll_ = monotonic_now();
        membership_ = own_entry();
        if (membership_ != nullptr) {
            nested_ = true;
            outer_pool_ = membership_->pool;
            outer_slot_ = membership_->slot;
            membership_->pool = this;
            membership_->slot = &slots_[0];
            return;
        }
        membership_ = take_membership(this, &slots_[0], counted);
        if (membership_ == nullptr) throw std::bad_alloc();
        counted_ = counted;
        if (counted_) process_threads.fetch_add(1, std::memory_order_relaxed);
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (uint64_t i = 1; i < started_; ++i) pthread_join(slots_[i].handle, nullptr);
        process_threads.fetch_sub(started_ - 1, std::memory_order_relaxed);
        leave();
    }

    // Ends the pool in a process forked while its workers ran: they are not
    // there to stop or join, and the pool's mutex and condition variable may
    // be held or waited on by them, so the pool's memory is left as it is,
    // but for the slots' buffers. Its workers were never counted here.
    void abandon() {
        leave();
        slots_.reset();
    }

    // In a process forked after the pool started workers: none of them exists
    // here. A pool that had started none goes on as a pool of this process.
    // On the owner thread or a worker; only the owner can live in a child.
    bool workers_lost() {
        const uint64_t current = fork_generation();
        if (generation_.load(std::memory_order_relaxed) == current) return false;
        if (started() > 1) return true;
        generation_.store(current, std::memory_order_relaxed);
        return false;
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    PoolSlot& owner_slot() { return slots_[0]; }
    bool is_owner(const PoolSlot* slot) const { return slot == &slots_[0]; }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    uint64_t started() const { return started_.load(std::memory_order_acquire); }
    uint64_t waiting() const { return waiting_.load(std::memory_order_relaxed); }
    uint64_t processors() const { return processors_; }

    // Runs the hook when due (always when forced) on the owner thread; true
    // once the call is interrupted. No lock of the pool is held here: the
    // hook may run interpreter code.
    bool poll(bool force) {
        if (cancelled()) return true;
        if (hook_.poll == nullptr) return false;
        const MonotonicInstant now = monotonic_now();
        if (!force && now - last_poll_ < kPollInterval) return false;
        last_poll_ = now;
        const bool interrupted = hook_.poll(hook_.context, caller_memory_reads_ > 0);
        // The hook may have run interpreter code that forked, and this may be
        // the child: the call ends with what the hook set, or because it
        // cannot go on without its workers.
        if (workers_lost()) {
            cancelled_.store(true, std::memory_order_release);
            if (interrupted) throw Interrupted();
            throw WorkersLost();
        }
        if (!interrupted) return false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cancelled_.store(true, std::memory_order_release);
        }
        changed_.notify_all();
        return true;
    }

    // Only the owner thread opens and closes reading scopes and polls.
    void enter_caller_memory() { ++caller_memory_reads_; }
    void leave_caller_memory() { --caller_memory_reads_; }

    void resume() {
        if (workers_lost()) throw WorkersLost();
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(false, std::memory_order_release);
    }

    // Runs a region for `slot`'s thread. With `caller_works` false the thread
    // only waits, unless no worker could be started.
    void run(PoolSlot& slot, uint64_t count, const std::function<void(uint64_t)>& body, bool caller_works = true) {
        if (workers_lost()) throw WorkersLost();
        start_workers();
        if (started() == 1) caller_works = true;
        Region region;
        region.body = &body;
        region.count = count;
        region.depth = slot.depth;
        std::unique_lock<std::mutex> lock(mutex_);
        open_.push_back(&region);
        lock.unlock();
        changed_.notify_all();
        lock.lock();
        const bool owner = is_owner(&slot);
        for (;;) {
            Region* next = caller_works ? claimable(region.depth, &region) : nullptr;
            if (next != nullptr) {
                run_task(lock, slot, *next);
                continue;
            }
            if (region.finished == region.claimed && (region.claimed == region.count || cancelled())) break;
            if (owner && hook_.poll != nullptr && !cancelled()) {
                wait(lock, kPollInterval);
                lock.unlock();
                poll(false);
                lock.lock();
            } else {
                wait(lock);
            }
        }
        open_.erase(std::find(open_.begin(), open_.end(), &region));
        lock.unlock();
        if (cancelled()) throw Interrupted();
        if (region.error) std::rethrow_exception(region.error);
    }

private:
    // The region a thread may take a task of: `own` first, then the newest
    // open region at nesting level `min_depth` or deeper. None once the call
    // is interrupted.
    Region* claimable(uint32_t min_depth, Region* own) const {
        if (cancelled()) return nullptr;
        if (own != nullptr && own->claimed < own->count) return own;
        for (auto it = open_.rbegin(); it != open_.rend(); ++it) {
            Region* r = *it;
            if (r->depth >= min_depth && r->claimed < r->count) return r;
        }
        return nullptr;
    }

    // Claims and runs the next task of `region`; the lock is held on entry
    // and on return, not while the task runs.
    void run_task(std::unique_lock<std::mutex>& lock, PoolSlot& slot, Region& region) {
        const uint64_t index = region.claimed++;
        lock.unlock();
        const uint32_t outer_depth = slot.depth;
        slot.depth = region.depth + 1;
        std::exception_ptr error;
        try {
            (*region.body)(index);
        } catch (...) {
            error = std::current_exception();
        }
        slot.depth = outer_depth;
        // In a process forked during the task the region can never finish:
        // the error goes straight up, past the pool's lock and waits.
        if (workers_lost()) std::rethrow_exception(error ? error : std::make_exception_ptr(WorkersLost()));
        lock.lock();
        if (error && index < region.error_index) {
            region.error_index = index;
            region.error = error;
        }
        ++region.finished;
        if (region.finished == region.claimed) {
            lock.unlock();
            changed_.notify_all();
            lock.lock();
        }
    }

    void worker_loop(PoolSlot& slot) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (Region* region = claimable(0, nullptr)) {
                run_task(lock, slot, *region);
                continue;
            }
            if (stopping_) return;
            wait(lock);
        }
    }

    // Waits for a change of the regions, counted among the waiting threads
    // meanwhile (each of them takes a newly opened task).
    void wait(std::unique_lock<std::mutex>& lock) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        changed_.wait(lock);
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }
    void wait(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout) {
        waiting_.fetch_add(1, std::memory_order_relaxed);
        changed_.wait_for(lock, timeout);
        waiting_.fetch_sub(1, std::memory_order_relaxed);
    }

    struct StartArgument {
        WorkerPool* pool;
        PoolSlot* slot;
    };

    // A worker that cannot become a member takes no task: the others run
    // them.
    static void* thread_main(void* raw) {
        StartArgument argument = *static_cast<StartArgument*>(raw);
        delete static_cast<StartArgument*>(raw);
        Membership* membership = take_membership(argument.pool, argument.slot, false);
        if (membership == nullptr) return nullptr;
        argument.pool->worker_loop(*argument.slot);
        give_back_membership(*membership);
        return nullptr;
    }

    // Starts every worker at the first region of several tasks, since nested
    // regions may want them all; stops at the first thread that cannot be
    // started and keeps the ones that did. Workers the process-wide cap left
    // no room for are tried again at later regions.
    void start_workers() {
        const uint64_t wanted = size_ - 1;
        if (started_.load(std::memory_order_acquire) > wanted || start_failed_.load(std::memory_order_acquire)) {
            return;
        }
        if (process_threads.load(std::memory_order_relaxed) >= processors_) return;
        std::lock_guard<std::mutex> lock(start_mutex_);
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            start_failed_.store(true, std::memory_order_release);
            return;
        }
        pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        while (started_.load(std::memory_order_relaxed) <= wanted && take_process_thread(processors_)) {
            const uint64_t i = started_.load(std::memory_order_relaxed);
            auto* argument = new (std::nothrow) StartArgument{this, &slots_[i]};
            if (argument == nullptr || pthread_create(&slots_[i].handle, &attributes, thread_main, argument) != 0) {
                delete argument;
                process_threads.fetch_sub(1, std::memory_order_relaxed);
                start_failed_.store(true, std::memory_order_release);
                break;
            }
            started_.store(i + 1, std::memory_order_release);
        }
        pthread_attr_destroy(&attributes);
    }

    // Ends the owner thread's membership: its outer pool back for a nested
    // pool, the entry given back otherwise.
    void leave() {
        if (counted_) process_threads.fetch_sub(1, std::memory_order_relaxed);
        if (nested_) {
            membership_->pool = outer_pool_;
            membership_->slot = outer_slot_;
        } else {
            give_back_membership(*membership_);
        }
    }

    const uint64_t size_;
    const uint64_t processors_;
    std::atomic<uint64_t> generation_{fork_generation()};
    std::unique_ptr<PoolSlot[]> slots_;
    const InterruptHook hook_;
    Membership* membership_ = nullptr;
    WorkerPool* outer_pool_ = nullptr;
    PoolSlot* outer_slot_ = nullptr;
    bool nested_ = false;
    bool counted_ = false;
    MonotonicInstant last_poll_;
    uint64_t caller_memory_reads_ = 0;

    std::mutex start_mutex_;
    std::atomic<uint64_t> started_{1};
    std::atomic<bool> start_failed_{false};

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Region*> open_;
    std::atomic<uint64_t> waiting_{0};
    bool stopping_ = false;
    std::atomic<bool> cancelled_{false};
};

namespace {

// The thread count of a pool for a request of `threads` on `processors`.
uint64_t pool_threads(uint64_t threads, uint64_t processors) { return std::clamp<uint64_t>(threads, 1, processors); }

}  // namespace

CallThreads::CallThreads(uint64_t threads, InterruptHook hook) {
    const uint64_t processors = processor_count();
    pool_ = new WorkerPool(pool_threads(threads, processors), processors, hook, true);
}

CallThreads::~CallThreads() {
    if (pool_->workers_lost()) {
        pool_->abandon();
    } else {
        delete pool_;
    }
}

void CallThreads::resume() { pool_->resume(); }

SeparateRegions::SeparateRegions() {
    if (Membership* membership = own_membership()) {
        outer_pool_ = membership->pool;
        outer_slot_ = membership->slot;
        membership->pool = nullptr;
        membership->slot = nullptr;
    }
}

SeparateRegions::~SeparateRegions() {
    if (outer_pool_ != nullptr) {
        Membership* entry = own_entry();
        entry->pool = outer_pool_;
        entry->slot = outer_slot_;
    }
}

CallerMemoryReads::CallerMemoryReads() {
    Membership* membership = own_membership();
    if (membership != nullptr && membership->pool->is_owner(membership->slot)) {
        pool_ = membership->pool;
        pool_->enter_caller_memory();
    }
}

CallerMemoryReads::~CallerMemoryReads() {
    if (pool_ != nullptr) pool_->leave_caller_memory();
}

void run_region(uint64_t count, const std::function<void(uint64_t)>& body) {
    if (count == 0) return;
    if (Membership* membership = own_membership()) {
        WorkerPool* pool = membership->pool;
        if (count == 1 && !pool->cancelled()) {
            body(0);
            return;
        }
        pool->run(*membership->slot, count, body);
        return;
    }
    // A thread of no pool (engine code driven without a call, as in the
    // engine's tests): a temporary pool, whose workers run every task while
    // this thread waits, so that such code runs on worker stacks as in a call.
    // The waiting thread is not counted; it runs the tasks itself when the
    // process's threads leave no room for a worker.
    const uint64_t processors = processor_count();
    WorkerPool temporary(pool_threads(count, processors) + 1, processors, InterruptHook{}, false);
    temporary.run(temporary.owner_slot(), count, body, false);
}

void interruption_point(bool force) {
    Membership* membership = own_membership();
    if (membership == nullptr) return;
    WorkerPool* pool = membership->pool;
    if (pool->is_owner(membership->slot) ? pool->poll(force) : pool->cancelled()) throw Interrupted();
}

std::vector<uint8_t>* worker_byte_buffer() {
    Membership* membership = own_membership();
    return membership != nullptr ? &membership->slot->bytes : nullptr;
}

std::vector<double>* worker_value_buffer() {
    Membership* membership = own_membership();
    return membership != nullptr ? &membership->slot->values : nullptr;
}

uint64_t waiting_pool_threads() {
    Membership* membership = own_membership();
    return membership != nullptr ? membership->pool->waiting() : 0;
}

uint64_t pool_processor_count() {
    Membership* membership = own_membership();
    return membership != nullptr ? membership->pool->processors() : 0;
}

uint64_t active_pool_threads() {
    Membership* membership = own_membership();
    return membership != nullptr ? membership->pool->started() : 0;
}

}  // namespace mirask::platform
