#include "platform/fork_generation.hpp"

#include <pthread.h>
#include <unistd.h>

#include <thread>

namespace mirask::platform {
namespace {

std::atomic<uint64_t> forks_counted{0};

// Runs in the child, which has the forking thread alone; an atomic increment
// is safe there.
void count_fork_in_child() { forks_counted.fetch_add(1, std::memory_order_relaxed); }

// Registered as the library loads, before any code of it runs: registered on
// a first use instead, a fork by another thread in the middle of that
// registration would leave the child waiting for ever on the unfinished
// initialisation.
const bool fork_handler_registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;

}  // namespace

uint64_t fork_generation() {
    if (!fork_handler_registered) return static_cast<uint64_t>(getpid());
    return forks_counted.load(std::memory_order_relaxed);
}

void ForkAwareLock::lock() {
    const uint64_t held = fork_generation() * 2 + 1;
    uint64_t seen = state_.load(std::memory_order_relaxed);
    for (;;) {
        // Free, or held by a thread of an ancestor process.
        if (seen != held) {
            if (state_.compare_exchange_weak(seen, held, std::memory_order_acquire, std::memory_order_relaxed)) {
                return;
            }
            continue;
        }
        std::this_thread::yield();
        seen = state_.load(std::memory_order_relaxed);
    }
}

void ForkAwareLock::unlock() { state_.store(0, std::memory_order_release); }

}  // namespace mirask::platform
