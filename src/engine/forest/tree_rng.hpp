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

// The output of a step from `state` (XSH-RR).
inline uint32_t pcg_output(uint64_t state) {
    uint32_t x = static_cast<uint32_t>((state ^ (state >> 18)) >> 27);
    uint32_t r = static_cast<uint32_t>(state >> 59);
    return (x >> r) | (x << ((32u - r) & 31u));
}

inline uint32_t next_u32(TreeRng& rng) {
    MIRASK_ASSERT(rng.hop != 0, "random generator with zero increment");
    uint64_t old = rng.state;
    rng.state = old * kPcgMultiplier + rng.hop;
    return pcg_output(old);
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

// ceil(2^64 / n) modulo 2^64 for 1 <= n < 2^32: with it, r mod n of any r
// below 2^32 is the high half of (reciprocal * r mod 2^64) * n, exactly, by
// two multiplications in place of a division.
inline uint64_t mod_reciprocal(uint64_t n) { return UINT64_MAX / n + 1; }

inline uint64_t mod_by_reciprocal(uint64_t r, uint64_t n, uint64_t reciprocal) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(reciprocal * r) * n) >> 64);
}

// below(rng, n) for 1 <= n < 2^32 given mod_reciprocal(n): the same steps and
// the same result.
inline uint64_t below_with_reciprocal(TreeRng& rng, uint64_t n, uint64_t reciprocal) {
    MIRASK_ASSERT(n != 0 && n <= UINT32_MAX, "bounded draw outside the reciprocal's range");
    if (n == 1) return 0;
    for (;;) {
        uint64_t r = next_u32(rng);
        if (r >= n || r >= (0 - n) % n) return mod_by_reciprocal(r, n, reciprocal);
    }
}

inline double unit_f64(uint64_t x) { return static_cast<double>(x >> 11) * 1.1102230246251565e-16; }

// Candidate features of one worker; draws without replacement (extremely
// randomised mode) permute `pool` in place. Those draws are bounded by every
// count from the pool's size down, node after node, so the reciprocal of
// each count is kept (`reciprocals[n]` for n = 1 .. size) and a draw costs no
// division: a node of few rows may draw every candidate before it finds
// enough non-constant ones.
struct FeaturePool {
    std::vector<uint64_t> features;
    // Feature indices stay below 2^31, so the permuted copy holds them in 32
    // bits: half the cache lines for the draws' random reads.
    std::vector<uint32_t> pool;
    std::vector<uint64_t> reciprocals;
    uint64_t remaining = 0;
    bool without_replacement = false;

    FeaturePool() = default;
    FeaturePool(const std::vector<uint64_t>& candidates, bool draw_without_replacement)
        : features(candidates),
          pool(candidates.begin(), candidates.end()),
          remaining(candidates.size()),
          without_replacement(draw_without_replacement) {
        for (const uint64_t f : candidates) MIRASK_ASSERT(f <= UINT32_MAX, "candidate feature beyond 32 bits");
        if (!without_replacement || candidates.size() > UINT32_MAX) return;
        reciprocals.resize(candidates.size() + 1);
        for (uint64_t n = 1; n <= candidates.size(); ++n) reciprocals[n] = mod_reciprocal(n);
    }

    // At the start of every tree: a fresh copy of the features in list order.
    void start_tree() {
        if (!without_replacement) return;
        pool.assign(features.begin(), features.end());
        remaining = pool.size();
    }
    // Before a node's first draw: all of the pool is available again, in the
    // order earlier draws of the tree left it.
    void start_node() { remaining = pool.size(); }
};

inline uint64_t draw_feature(FeaturePool& pool, TreeRng& rng) {
    if (pool.without_replacement && pool.remaining > 0) {
        const uint64_t n = pool.remaining;
        const uint64_t k = n < pool.reciprocals.size() ? below_with_reciprocal(rng, n, pool.reciprocals[n])
                                                       : below(rng, n);
        pool.remaining -= 1;
        std::swap(pool.pool[k], pool.pool[pool.remaining]);
        return pool.pool[pool.remaining];
    }
    return pool.features[below(rng, pool.features.size())];
}

}  // namespace mirask
