/*
 * Derives 64-bit keys from a base read once per process from the operating system, plus a per-call
 * counter times a constant, mixed by xor-shifts and multiplies.
 */
#include "platform/entropy.hpp"

#include <sys/random.h>

#include <atomic>
#include <chrono>

namespace mirask::platform {

namespace {

uint64_t os_entropy_u64() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) != static_cast<ssize_t>(sizeof(value))) {
        // A failed or short read falls back to the steady clock's tick count.
        value = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    return value;
}

}  // namespace

uint64_t fresh_hash_key() {
    static const uint64_t base = os_entropy_u64();
    static std::atomic<uint64_t> counter{0};
    uint64_t x = base + 0x9E3779B97F4A7C15ULL * (counter.fetch_add(1, std::memory_order_relaxed) + 1);
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

}  // namespace mirask::platform
