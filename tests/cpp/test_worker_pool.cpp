#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"
#include "pool_fixtures.hpp"

namespace mirask::platform {
namespace {

// The distinct threads that ran any task, and how often each index ran.
struct TaskLog {
    std::mutex mutex;
    std::vector<pthread_t> threads;
    std::vector<std::atomic<uint64_t>> runs;

    explicit TaskLog(uint64_t n) : runs(n) {}

    void record(uint64_t index) {
        runs[index].fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex);
        const pthread_t self = pthread_self();
        if (std::none_of(threads.begin(), threads.end(), [&](pthread_t t) { return pthread_equal(t, self); })) {
            threads.push_back(self);
        }
    }
    bool each_ran_once() const {
        return std::all_of(runs.begin(), runs.end(), [](const std::atomic<uint64_t>& r) { return r.load() == 1; });
    }
};

// Outer tasks that each open inner regions, as tree workers open node
// histograms: every inner task runs once, on no more threads than the pool
// has, and the calling thread takes part.
TEST(WorkerPool, NestedRegionsShareThePoolsThreads) {
    const uint64_t threads = std::min<uint64_t>(processor_count(), 4);
    constexpr uint64_t kOuter = 6;
    constexpr uint64_t kInner = 5;
    constexpr uint64_t kRounds = 40;
    TaskLog log(kOuter * kRounds * kInner);
    {
        CallThreads call(threads, InterruptHook{});
        run_scoped_threads(kOuter, [&](uint64_t outer) {
            for (uint64_t round = 0; round < kRounds; ++round) {
                run_scoped_threads(kInner, [&](uint64_t inner) {
                    log.record((outer * kRounds + round) * kInner + inner);
                });
            }
        });
        EXPECT_LE(active_pool_threads(), threads);
    }
    EXPECT_TRUE(log.each_ran_once());
    EXPECT_LE(log.threads.size(), threads);
    EXPECT_EQ(active_pool_threads(), 0u);
}

// More tasks than processors without a pool of the call: a temporary pool
// runs them all, nested regions too.
TEST(WorkerPool, RegionsOutsideACallRunOnATemporaryPool) {
    const uint64_t count = processor_count() * 3 + 1;
    TaskLog log(count * 3);
    run_scoped_threads(count, [&](uint64_t i) {
        run_scoped_threads(3, [&](uint64_t j) { log.record(i * 3 + j); });
    });
    EXPECT_TRUE(log.each_ran_once());
    EXPECT_LE(log.threads.size(), processor_count());
}

// The exception of the lowest index wins, and only after every other task
// has finished.
TEST(WorkerPool, LowestIndexExceptionIsRethrownAfterAllTasks) {
    for (uint64_t threads : {uint64_t{1}, uint64_t{3}, processor_count()}) {
        CallThreads call(threads, InterruptHook{});
        std::atomic<uint64_t> finished{0};
        try {
            run_scoped_threads(12, [&](uint64_t i) {
                finished.fetch_add(1);
                if (i == 7) throw std::runtime_error("seven");
                if (i == 4) throw std::length_error("four");
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::length_error& error) {
            EXPECT_STREQ(error.what(), "four");
        }
        EXPECT_EQ(finished.load(), 12u) << threads;
    }
}

struct PollCounter {
    std::atomic<uint64_t> polls{0};
    uint64_t fire_at = 0;
};

bool count_polls(void* raw, bool) {
    auto* counter = static_cast<PollCounter*>(raw);
    return counter->polls.fetch_add(1) + 1 >= counter->fire_at;
}

// An interrupt stops the claims: tasks stop at their interruption points,
// every region of the call throws Interrupted once its tasks are joined, and
// the hook only ever runs on the calling thread.
TEST(WorkerPool, InterruptStopsEveryRegionOfTheCall) {
    for (uint64_t threads : {uint64_t{1}, uint64_t{4}}) {
        PollCounter counter;
        counter.fire_at = 3;
        std::atomic<uint64_t> started{0};
        CallThreads call(threads, InterruptHook{&count_polls, &counter});
        EXPECT_THROW(run_scoped_threads(1000, [&](uint64_t) {
                         started.fetch_add(1);
                         for (;;) interruption_point(true);
                     }),
                     Interrupted);
        EXPECT_LE(started.load(), threads);
        EXPECT_GE(counter.polls.load(), 3u);
        // Later regions and checks of the same call are refused at once.
        bool ran = false;
        EXPECT_THROW(run_scoped_threads(2, [&](uint64_t) { ran = true; }), Interrupted);
        EXPECT_FALSE(ran);
        EXPECT_THROW(interruption_point(), Interrupted);
    }
    // A new call starts afresh.
    CallThreads call(2, InterruptHook{});
    uint64_t sum = 0;
    std::mutex mutex;
    run_scoped_threads(10, [&](uint64_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        sum += i;
    });
    EXPECT_EQ(sum, 45u);
}

struct ScopeRecorder {
    std::vector<bool> seen;
    bool fire = false;
};

bool record_scope(void* raw, bool reading_caller_memory) {
    auto* recorder = static_cast<ScopeRecorder*>(raw);
    recorder->seen.push_back(reading_caller_memory);
    return recorder->fire;
}

// The hook learns whether caller memory is being read (scopes nest, and a
// worker's scope is no scope of the call), and a resumed call runs regions
// again after an interrupt.
TEST(WorkerPool, HookSeesCallerMemoryScopesAndCallsResume) {
    ScopeRecorder recorder;
    CallThreads call(2, InterruptHook{&record_scope, &recorder});
    interruption_point(true);
    {
        CallerMemoryReads outer;
        {
            CallerMemoryReads inner;
            interruption_point(true);
        }
        interruption_point(true);
        run_scoped_threads(2, [](uint64_t) { CallerMemoryReads on_a_worker; });
    }
    interruption_point(true);
    // The wait for the region's tasks may poll too, inside the outer scope.
    ASSERT_GE(recorder.seen.size(), 4u);
    EXPECT_FALSE(recorder.seen.front());
    EXPECT_FALSE(recorder.seen.back());
    for (size_t i = 1; i + 1 < recorder.seen.size(); ++i) EXPECT_TRUE(recorder.seen[i]) << i;

    recorder.fire = true;
    EXPECT_THROW(interruption_point(true), Interrupted);
    EXPECT_THROW(run_scoped_threads(2, [](uint64_t) {}), Interrupted);
    recorder.fire = false;
    call.resume();
    std::atomic<uint64_t> ran{0};
    run_scoped_threads(4, [&](uint64_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 4u);
    interruption_point(true);
}

TEST(WorkerPool, ByteBuffersBelongToPoolThreads) {
    EXPECT_EQ(worker_byte_buffer(), nullptr);
    CallThreads call(2, InterruptHook{});
    std::vector<uint8_t>* caller = worker_byte_buffer();
    ASSERT_NE(caller, nullptr);
    std::vector<std::vector<uint8_t>*> seen(8, nullptr);
    run_scoped_threads(8, [&](uint64_t i) { seen[i] = worker_byte_buffer(); });
    for (std::vector<uint8_t>* buffer : seen) EXPECT_NE(buffer, nullptr);
}

// Workers without a task count as waiting; the calling thread counts while it
// waits for its region's tasks in flight.
TEST(WorkerPool, CountsTheThreadsThatWaitForWork) {
    EXPECT_EQ(waiting_pool_threads(), 0u);
    const fixtures::ProcessorCount cpus(3);
    CallThreads call(3, InterruptHook{});
    run_scoped_threads(3, [](uint64_t) {});
    ASSERT_EQ(active_pool_threads(), 3u);
    EXPECT_TRUE(fixtures::pool_threads_wait(2));
    std::atomic<bool> release{false};
    std::atomic<uint64_t> seen{UINT64_MAX};
    run_scoped_threads(2, [&](uint64_t i) {
        if (i == 1) {
            while (!release.load()) usleep(1000);
            return;
        }
        // Two threads run the two tasks; the third has nothing to take.
        seen.store(fixtures::pool_threads_wait(1) ? 1 : waiting_pool_threads());
        release.store(true);
    });
    EXPECT_EQ(seen.load(), 1u);
}

// A call made inside a call on the same thread (from a signal handler, from
// caller code) has its own pool: its hook, its reading scopes and its
// interrupt are its own, and the outer call goes on untouched once it ends.
TEST(WorkerPool, CallInsideACallHasItsOwnInterrupt) {
    ScopeRecorder outer_recorder;
    ScopeRecorder inner_recorder;
    CallThreads outer(2, InterruptHook{&record_scope, &outer_recorder});
    run_scoped_threads(4, [](uint64_t) {});
    {
        CallerMemoryReads outer_reads;
        interruption_point(true);
    }
    const size_t outer_polls = outer_recorder.seen.size();
    {
        CallThreads inner(2, InterruptHook{&record_scope, &inner_recorder});
        {
            CallerMemoryReads inner_reads;
            interruption_point(true);
        }
        inner_recorder.fire = true;
        EXPECT_THROW(run_scoped_threads(1000, [](uint64_t) { interruption_point(true); }), Interrupted);
        EXPECT_THROW(interruption_point(), Interrupted);
    }
    EXPECT_EQ(outer_recorder.seen.size(), outer_polls);
    ASSERT_GE(inner_recorder.seen.size(), 2u);
    EXPECT_TRUE(inner_recorder.seen.front());
    std::atomic<uint64_t> ran{0};
    run_scoped_threads(8, [&](uint64_t) { ran.fetch_add(1); });
    EXPECT_EQ(ran.load(), 8u);
    interruption_point(true);
    EXPECT_FALSE(outer_recorder.seen.back());
}

// An entry point without a call of its own (predict) made inside a call runs
// its regions apart: the call's hook never runs for it and sees none of its
// reading scopes.
TEST(WorkerPool, SeparateRegionsLeaveTheCallsPoolAlone) {
    ScopeRecorder recorder;
    recorder.fire = true;
    CallThreads call(2, InterruptHook{&record_scope, &recorder});
    {
        SeparateRegions separate;
        CallerMemoryReads reads;
        interruption_point(true);
        TaskLog log(6);
        run_scoped_threads(6, [&](uint64_t i) {
            interruption_point(true);
            log.record(i);
        });
        EXPECT_TRUE(log.each_ran_once());
    }
    EXPECT_TRUE(recorder.seen.empty());
    EXPECT_THROW(interruption_point(true), Interrupted);
}

// Runs `body` on a thread of its own and waits for it.
template <class Body>
void on_another_thread(Body body) {
    pthread_t thread;
    auto run = [](void* raw) -> void* {
        (*static_cast<Body*>(raw))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, nullptr, run, &body), 0);
    pthread_join(thread, nullptr);
}

// The workers of every live pool and the calling threads of every live call
// never outnumber the processors: a call, or a region outside any call, that
// finds them taken runs on its own thread, with every task run once, and gets
// workers again once they are given back.
TEST(WorkerPool, ProcessorsCapTheThreadsOfEveryLivePool) {
    set_processor_count_for_tests(4);
    {
        CallThreads outer(4, InterruptHook{});
        run_scoped_threads(8, [](uint64_t) {});
        EXPECT_EQ(active_pool_threads(), 4u);
        {
            CallThreads nested(4, InterruptHook{});
            TaskLog log(8 * 3);
            run_scoped_threads(8, [&](uint64_t i) {
                run_scoped_threads(3, [&](uint64_t j) { log.record(i * 3 + j); });
            });
            EXPECT_TRUE(log.each_ran_once());
            EXPECT_EQ(log.threads.size(), 1u);
            EXPECT_EQ(active_pool_threads(), 1u);
        }
        on_another_thread([] {
            CallThreads other(4, InterruptHook{});
            TaskLog log(16);
            run_scoped_threads(16, [&](uint64_t i) { log.record(i); });
            EXPECT_TRUE(log.each_ran_once());
            EXPECT_EQ(log.threads.size(), 1u);
            EXPECT_EQ(active_pool_threads(), 1u);
        });
        on_another_thread([] {
            TaskLog log(16);
            run_scoped_threads(16, [&](uint64_t i) { log.record(i); });
            EXPECT_TRUE(log.each_ran_once());
            EXPECT_EQ(log.threads.size(), 1u);
        });
    }
    on_another_thread([] {
        CallThreads other(4, InterruptHook{});
        run_scoped_threads(8, [](uint64_t) {});
        EXPECT_EQ(active_pool_threads(), 4u);
    });
    set_processor_count_for_tests(0);
}

}  // namespace
}  // namespace mirask::platform
