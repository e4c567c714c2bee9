#include "platform/worker_pool.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/threads.hpp"

namespace mirask::platform {

namespace {

constexpr size_t kThreadStackBytes = 2u * 1024u * 1024u;
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

// One thread of a pool. `thread` and `present` are written once, before the
// thread runs any task; `depth` and `bytes` belong to the thread itself.
struct PoolSlot {
    std::atomic<pthread_t> thread{};
    std::atomic<bool> present{false};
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

class WorkerPool {
public:
    WorkerPool(uint64_t threads, InterruptHook hook)
        : size_(std::max<uint64_t>(threads, 1)), slots_(new PoolSlot[size_]), hook_(hook) {
        slots_[0].thread.store(pthread_self(), std::memory_order_relaxed);
        slots_[0].present.store(true, std::memory_order_release);
        last_poll_ = monotonic_now();
    }

    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (uint64_t i = 1; i < started_; ++i) pthread_join(slots_[i].handle, nullptr);
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    PoolSlot* find_slot() const {
        const pthread_t self = pthread_self();
        for (uint64_t i = 0; i < size_; ++i) {
            if (!slots_[i].present.load(std::memory_order_acquire)) continue;
            if (pthread_equal(slots_[i].thread.load(std::memory_order_relaxed), self)) return &slots_[i];
        }
        return nullptr;
    }

    bool is_owner(const PoolSlot* slot) const { return slot == &slots_[0]; }
    bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
    uint64_t started() const { return started_.load(std::memory_order_acquire); }
    uint64_t waiting() const { return waiting_.load(std::memory_order_relaxed); }

    // Runs the hook when due (always when forced) on the owner thread; true
    // once the call is interrupted. No lock of the pool is held here: the
    // hook may run interpreter code.
    bool poll(bool force) {
        if (cancelled()) return true;
        if (hook_.poll == nullptr) return false;
        const MonotonicInstant now = monotonic_now();
        if (!force && now - last_poll_ < kPollInterval) return false;
        last_poll_ = now;
        if (!hook_.poll(hook_.context, caller_memory_reads_ > 0)) return false;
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
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.store(false, std::memory_order_release);
    }

    // Runs a region for `slot`'s thread. With `caller_works` false the thread
    // only waits, unless no worker could be started.
    void run(PoolSlot& slot, uint64_t count, const std::function<void(uint64_t)>& body, bool caller_works = true) {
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

    static void* thread_main(void* raw) {
        StartArgument argument = *static_cast<StartArgument*>(raw);
        delete static_cast<StartArgument*>(raw);
        argument.slot->thread.store(pthread_self(), std::memory_order_relaxed);
        argument.slot->present.store(true, std::memory_order_release);
        argument.pool->worker_loop(*argument.slot);
        return nullptr;
    }

    // Starts every worker at the first region of several tasks, since nested
    // regions may want them all; stops at the first thread that cannot be
    // started and keeps the ones that did.
    void start_workers() {
        const uint64_t wanted = size_ - 1;
        if (started_.load(std::memory_order_acquire) > wanted || start_failed_.load(std::memory_order_acquire)) {
            return;
        }
        std::lock_guard<std::mutex> lock(start_mutex_);
        pthread_attr_t attributes;
        if (pthread_attr_init(&attributes) != 0) {
            start_failed_.store(true, std::memory_order_release);
            return;
        }
        pthread_attr_setstacksize(&attributes, kThreadStackBytes);
        while (started_.load(std::memory_order_relaxed) <= wanted) {
            const uint64_t i = started_.load(std::memory_order_relaxed);
            auto* argument = new (std::nothrow) StartArgument{this, &slots_[i]};
            if (argument == nullptr || pthread_create(&slots_[i].handle, &attributes, thread_main, argument) != 0) {
                delete argument;
                start_failed_.store(true, std::memory_order_release);
                break;
            }
            started_.store(i + 1, std::memory_order_release);
        }
        pthread_attr_destroy(&attributes);
    }

    const uint64_t size_;
    std::unique_ptr<PoolSlot[]> slots_;
    const InterruptHook hook_;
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

std::atomic<WorkerPool*> active_pool{nullptr};

}  // namespace

CallThreads::CallThreads(uint64_t threads, InterruptHook hook) {
    pool_ = new WorkerPool(cap_threads(threads, UINT64_MAX), hook);
    WorkerPool* expected = nullptr;
    installed_ = active_pool.compare_exchange_strong(expected, pool_, std::memory_order_acq_rel);
}

CallThreads::~CallThreads() {
    if (installed_) active_pool.store(nullptr, std::memory_order_release);
    delete pool_;
}

void CallThreads::resume() { pool_->resume(); }

CallerMemoryReads::CallerMemoryReads() {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    if (pool != nullptr && pool->is_owner(pool->find_slot())) {
        pool_ = pool;
        pool_->enter_caller_memory();
    }
}

CallerMemoryReads::~CallerMemoryReads() {
    if (pool_ != nullptr) pool_->leave_caller_memory();
}

void run_region(uint64_t count, const std::function<void(uint64_t)>& body) {
    if (count == 0) return;
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    PoolSlot* slot = pool != nullptr ? pool->find_slot() : nullptr;
    if (slot != nullptr) {
        if (count == 1 && !pool->cancelled()) {
            body(0);
            return;
        }
        pool->run(*slot, count, body);
        return;
    }
    // No pool of ours: a temporary one, installed for the nested regions of
    // its tasks when no other is. Its workers run every task, so that engine
    // code driven without a call (the engine's tests) runs on worker stacks as
    // in a call.
    WorkerPool temporary(cap_threads(count, count) + 1, InterruptHook{});
    WorkerPool* expected = nullptr;
    const bool installed = active_pool.compare_exchange_strong(expected, &temporary, std::memory_order_acq_rel);
    struct Uninstall {
        bool installed;
        ~Uninstall() {
            if (installed) active_pool.store(nullptr, std::memory_order_release);
        }
    } uninstall{installed};
    temporary.run(*temporary.find_slot(), count, body, false);
}

void interruption_point(bool force) {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return;
    PoolSlot* slot = pool->find_slot();
    if (slot == nullptr) return;
    if (pool->is_owner(slot) ? pool->poll(force) : pool->cancelled()) throw Interrupted();
}

std::vector<uint8_t>* worker_byte_buffer() {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return nullptr;
    PoolSlot* slot = pool->find_slot();
    return slot != nullptr ? &slot->bytes : nullptr;
}

std::vector<double>* worker_value_buffer() {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    if (pool == nullptr) return nullptr;
    PoolSlot* slot = pool->find_slot();
    return slot != nullptr ? &slot->values : nullptr;
}

uint64_t waiting_pool_threads() {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool->waiting() : 0;
}

uint64_t active_pool_threads() {
    WorkerPool* pool = active_pool.load(std::memory_order_acquire);
    return pool != nullptr ? pool->started() : 0;
}

}  // namespace mirask::platform
