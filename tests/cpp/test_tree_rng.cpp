/*
 * Checks the per-tree PCG32 generator and the helpers built on it: seeding from a forest seed and
 * tree index, 32- and 64-bit outputs, rejection-sampled bounded draws with and without a
 * precomputed reciprocal, the 53-bit unit double, and the feature pool that draws split
 * candidates. Most tests clone a generator and compare states after both copies run, so they fix
 * both the values returned and how many outputs each helper consumes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/forest/tree_rng.hpp"

namespace mirask {
namespace {

// Reference values come from an independent implementation of PCG32 XSH-RR.
TEST(TreeRng, SeedingAndFirstOutputsMatchReference) {
    TreeRng rng = seed_tree_rng(0, 0);
    EXPECT_EQ(rng.hop, 1u);
    EXPECT_EQ(rng.state, 0x5851F42D4C957F2EULL);
    EXPECT_EQ(next_u32(rng), 0xe4c14788u);
    EXPECT_EQ(rng.state, 0xc0b18ccf4e252d17ULL);  // (M + 1) x M + 1
    EXPECT_EQ(next_u32(rng), 0x379c6516u);

    // The hop is the tree index plus one (tree 3 gets 4), and it also scales the second term of
    // the seeded state.
    TreeRng tree3 = seed_tree_rng(42, 3);
    EXPECT_EQ(tree3.hop, 4u);
    EXPECT_EQ(tree3.state, 42ULL * 0x685F98A2018FADE9ULL + 4ULL * 0x5851F42D4C957F2EULL);
    EXPECT_EQ(next_u32(tree3), 0x6e981edfu);
}

TEST(TreeRng, IncrementalSeedingOfConsecutiveTreesIsIdentical) {
    const uint64_t seed = 123456789;
    // The seeded state is linear in the hop, so each later tree's state is the previous one plus
    // the same constant; trees 0 to 4 are checked against that running sum.
    uint64_t s = seed * 0x685F98A2018FADE9ULL + 0x5851F42D4C957F2EULL;
    for (uint64_t k = 0; k < 5; ++k, s += 0x5851F42D4C957F2EULL) {
        EXPECT_EQ(seed_tree_rng(seed, k).state, s) << "tree " << k;
    }
}

TEST(TreeRng, EvenHopIsAddedUnchanged) {
    TreeRng rng{10, 2};
    next_u32(rng);
    // Hop 2 is added as it is, not forced odd.
    EXPECT_EQ(rng.state, 10 * kPcgMultiplier + 2);
}

TEST(TreeRng, U64IsTwoU32HighHalfFirst) {
    TreeRng a = seed_tree_rng(7, 1);
    // b draws two 32-bit outputs by hand; next_u64 on a must return the same pair, high word
    // first, and leave a in the same state.
    TreeRng b = a;
    const uint64_t hi = next_u32(b);
    const uint64_t lo = next_u32(b);
    EXPECT_EQ(next_u64(a), (hi << 32) | lo);
    EXPECT_EQ(a.state, b.state);
}

// A state whose next output is exactly v for v < 2^18: the xorshift by 18
// does not reach bit 27 and the rotation (state >> 59) is zero.
TreeRng rng_with_next_output(uint64_t v) { return TreeRng{v << 27, 1}; }

TEST(TreeRng, BelowRejectsOutputsUnderTwoPow64ModN) {
    struct Case {
        uint64_t n;
        uint64_t threshold;  // 2^64 mod n
        uint64_t output;     // the generator's next output
    };
    // For n = 7 the output 1 lies below 2^64 mod 7 = 2 and is rejected, while 2 is accepted and
    // returned as 2 % 7; n = 2 and 1024 divide 2^64, so a threshold of 0 rejects nothing.
    const Case cases[] = {
        {7, 2, 1},    {7, 2, 2},     {1000, 616, 615}, {1000, 616, 616},
        {3, 1, 0},    {3, 1, 1},     {2, 0, 0},        {1024, 0, 0},
    };
    for (const Case& c : cases) {
        TreeRng rng = rng_with_next_output(c.output);
        TreeRng expected = rng;
        uint64_t r = next_u32(expected);
        ASSERT_EQ(r, c.output);
        while (r < c.threshold) r = next_u32(expected);
        // expected ran the same rejection loop, so equal states show below discards exactly the
        // rejected outputs.
        EXPECT_EQ(below(rng, c.n), r % c.n) << "n=" << c.n << " output=" << c.output;
        EXPECT_EQ(rng.state, expected.state) << "n=" << c.n << " output=" << c.output;
    }
}

TEST(TreeRng, BelowOneConsumesNothing) {
    TreeRng rng = seed_tree_rng(5, 5);
    const uint64_t state = rng.state;
    // With n = 1 the only answer is 0, returned without advancing the state.
    EXPECT_EQ(below(rng, 1), 0u);
    EXPECT_EQ(rng.state, state);
}

TEST(TreeRng, ReciprocalRemaindersAreExactAtTheEdges) {
    const uint64_t divisors[] = {1, 2, 3, 7, 1000, 1024, 20000, 65537, (uint64_t{1} << 31) - 1, uint64_t{1} << 31,
                                 UINT32_MAX - 1, UINT32_MAX};
    for (const uint64_t n : divisors) {
        const uint64_t reciprocal = mod_reciprocal(n);
        for (const uint64_t r : {uint64_t{0}, uint64_t{1}, n - 1, n, n + 1, 2 * n - 1, uint64_t{UINT32_MAX},
                                 uint64_t{UINT32_MAX} - 1, uint64_t{0x9E3779B9}}) {
            // Values above UINT32_MAX, such as n + 1 when n is UINT32_MAX, are skipped, so only
            // 32-bit remainders are checked.
            if (r > UINT32_MAX) continue;
            EXPECT_EQ(mod_by_reciprocal(r, n, reciprocal), r % n) << "n=" << n << " r=" << r;
        }
    }
}

TEST(TreeRng, BelowWithReciprocalTakesTheStepsAndResultOfBelow) {
    // Rejected outputs included: n = 1000 rejects outputs below 616.
    for (const uint64_t output : {uint64_t{0}, uint64_t{615}, uint64_t{616}, uint64_t{999}, uint64_t{1000}}) {
        TreeRng a = rng_with_next_output(output);
        TreeRng b = a;
        EXPECT_EQ(below_with_reciprocal(a, 1000, mod_reciprocal(1000)), below(b, 1000)) << output;
        EXPECT_EQ(a.state, b.state) << output;
    }
    TreeRng a = seed_tree_rng(3, 9);
    TreeRng b = a;
    for (uint64_t n = 1; n < 5000; n += 7) {
        EXPECT_EQ(below_with_reciprocal(a, n, mod_reciprocal(n)), below(b, n)) << n;
        // ASSERT stops at the first divergence, since every later state would differ too.
        ASSERT_EQ(a.state, b.state) << n;
    }
    for (const uint64_t n : {(uint64_t{1} << 31) + 11, uint64_t{UINT32_MAX}}) {
        EXPECT_EQ(below_with_reciprocal(a, n, mod_reciprocal(n)), below(b, n)) << n;
        EXPECT_EQ(a.state, b.state) << n;
    }
}

TEST(FeaturePool, ReciprocalsLeaveEveryDrawAsTheDivisionGivesIt) {
    std::vector<uint64_t> candidates(300);
    for (uint64_t f = 0; f < candidates.size(); ++f) candidates[f] = 3 * f + 1;
    FeaturePool fast(candidates, true);
    FeaturePool plain(candidates, true);
    ASSERT_EQ(fast.reciprocals.size(), candidates.size() + 1);
    // With its reciprocals cleared, plain must still draw, so any difference between the two pools
    // would show up in the draws.
    plain.reciprocals.clear();
    TreeRng a = seed_tree_rng(21, 4);
    TreeRng b = a;
    for (int node = 0; node < 3; ++node) {
        fast.start_node();
        plain.start_node();
        // Five draws past the candidate count push each node into the with-replacement fallback.
        for (uint64_t d = 0; d < candidates.size() + 5; ++d) ASSERT_EQ(draw_feature(fast, a), draw_feature(plain, b));
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(fast.pool, plain.pool);
    }
}

TEST(TreeRng, UnitF64TakesTheTop53Bits) {
    // unit_f64 keeps the top 53 bits scaled by 2^-53: bit 63 gives 0.5, bit 11 is the lowest kept
    // bit and gives 2^-53, and anything lower truncates to 0.
    EXPECT_EQ(unit_f64(0), 0.0);
    EXPECT_EQ(unit_f64(uint64_t{1} << 63), 0.5);
    EXPECT_EQ(unit_f64(UINT64_MAX), 1.0 - std::ldexp(1.0, -53));
    EXPECT_EQ(unit_f64(uint64_t{1} << 11), std::ldexp(1.0, -53));
    EXPECT_EQ(unit_f64((uint64_t{1} << 11) - 1), 0.0);
}

TEST(FeaturePool, DrawsWithoutReplacementThenFallsBackToReplacement) {
    FeaturePool pool({3, 5, 9}, true);
    pool.start_tree();
    pool.start_node();
    TreeRng rng = seed_tree_rng(11, 0);
    TreeRng mirror = rng;
    std::vector<uint64_t> drawn;
    for (int i = 0; i < 3; ++i) {
        drawn.push_back(draw_feature(pool, rng));
        // Each draw shrinks remaining and leaves the drawn feature at pool[remaining], so drawn
        // features gather at the back.
        EXPECT_EQ(pool.remaining, 2u - i);
        EXPECT_EQ(pool.pool[pool.remaining], drawn.back());
    }
    std::vector<uint64_t> sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<uint64_t>{3, 5, 9}));
    // Without-replacement draws consumed below(3), below(2), below(1).
    below(mirror, 3);
    below(mirror, 2);
    const std::vector<uint64_t> features{3, 5, 9};
    TreeRng fallback = mirror;
    // Once the pool is exhausted, a draw indexes the original candidate order with one below(3).
    EXPECT_EQ(draw_feature(pool, rng), features[below(fallback, 3)]);
    EXPECT_EQ(rng.state, fallback.state);
    // The order left by this node carries over to the next.
    const std::vector<uint32_t> left_order = pool.pool;
    pool.start_node();
    EXPECT_EQ(pool.remaining, 3u);
    EXPECT_EQ(pool.pool, left_order);
    // start_tree, unlike start_node, restores the original candidate order.
    pool.start_tree();
    EXPECT_EQ(pool.pool, (std::vector<uint32_t>{3, 5, 9}));
}

TEST(FeaturePool, SingleCandidateNeverSteps) {
    // One candidate consumes no randomness in either mode.
    for (bool without_replacement : {false, true}) {
        FeaturePool pool({4}, without_replacement);
        pool.start_node();
        TreeRng rng = seed_tree_rng(1, 2);
        const uint64_t state = rng.state;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(draw_feature(pool, rng), 4u);
        EXPECT_EQ(rng.state, state);
    }
}

}  // namespace
}  // namespace mirask
