#pragma once
// The per-tree random generator (PCG32, XSH-RR output) and the candidate
// feature draws. Tree k of a forest seeded with random_state uses hop k + 1,
// so the set of trees does not depend on which thread grows which tree.

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/support/fatal.hpp"

namespace mirask {

inline constexpr uint64_t kPcgMultiplier = 6364136223846793005ULL;

struct TreeRng {
    uint64_t state = 0;
    uint64_t hop = 1;  // added unchanged, also when even
};

inline TreeRng seed_tree_rng(uint64_t random_state, uint64_t k) {
    TreeRng rng;
    rng.hop = k + 1;
    rng.state = (random_state * kPcgMultiplier + rng.hop) * kPcgMultiplier + rng.hop;
    return rng;
}

inline uint32_t next_u32(TreeRng& rng) {
    MIRASK_ASSERT(rng.hop != 0, "random generator with zero increment");
    uint64_t old = rng.state;
    rng.state = old * kPcgMultiplier + rng.hop;
    uint32_t x = static_cast<uint32_t>((old ^ (old >> 18)) >> 27);
    uint32_t r = static_cast<uint32_t>(old >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));
}

inline uint64_t next_u64(TreeRng& rng) {
    uint64_t a = next_u32(rng);
    uint64_t b = next_u32(rng);
    return (a << 32) | b;
}

// Uniform in 0 .. n - 1 for 1 <= n < 2^32, by threshold rejection with the
// threshold 2^64 mod n. n = 1 consumes no step. The threshold lies below n,
// so an output at or above n passes without it and the division that forms
// it runs only for the rare output below n; the remainder of two 32-bit
// numbers takes a 32-bit division.
inline uint64_t below(TreeRng& rng, uint64_t n) {
    MIRASK_ASSERT(n != 0, "bounded draw below zero");
    if (n == 1) return 0;
    for (;;) {
        uint64_t r = next_u32(rng);
        if (r >= n || r >= (0 - n) % n) {
            return n <= UINT32_MAX ? static_cast<uint32_t>(r) % static_cast<uint32_t>(n) : r % n;
        }
    }
}

inline double unit_f64(uint64_t x) { return static_cast<double>(x >> 11) * 1.1102230246251565e-16; }

// Candidate features of one worker; draws without replacement (extremely
// randomised mode) permute `pool` in place.
struct FeaturePool {
    std::vector<uint64_t> features;
    std::vector<uint64_t> pool;
    uint64_t remaining = 0;
    bool without_replacement = false;

    FeaturePool() = default;
    FeaturePool(const std::vector<uint64_t>& candidates, bool draw_without_replacement)
        : features(candidates),
          pool(candidates),
          remaining(candidates.size()),
          without_replacement(draw_without_replacement) {}

    // At the start of every tree: a fresh copy of the features in list order.
    void start_tree() {
        if (!without_replacement) return;
        pool = features;
        remaining = pool.size();
    }
    // Before a node's first draw: all of the pool is available again, in the
    // order earlier draws of the tree left it.
    void start_node() { remaining = pool.size(); }
};

inline uint64_t draw_feature(FeaturePool& pool, TreeRng& rng) {
    if (pool.without_replacement && pool.remaining > 0) {
        uint64_t k = below(rng, pool.remaining);
        pool.remaining -= 1;
        std::swap(pool.pool[k], pool.pool[pool.remaining]);
        return pool.pool[pool.remaining];
    }
    return pool.features[below(rng, pool.features.size())];
}

}  // namespace mirask
