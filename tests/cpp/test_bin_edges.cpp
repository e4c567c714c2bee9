// Bin edges of one column: both methods, the total order and signed zeros,
// the seeded row sample and the multi-position selection.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::bits_of;
using fixtures::kNaN;

// Edges compared by bit pattern, so -0.0 and +0.0 are told apart.
#define EXPECT_SAME_EDGES(actual, expected) EXPECT_EQ(bits_of(actual), bits_of(expected))

// Builds a column of `count` copies of one value, so the cases can state long runs of ties
// briefly.
std::vector<double> repeated(double value, int count) { return std::vector<double>(count, value); }

// `a` is taken by value and extended in place; `b` is appended after it, so runs keep their order,
// e.g. ninety zeros then ten ones.
std::vector<double> concat(std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two methods may disagree on ties: in FrequentValue, sorting keeps edges 1.5 and 2.5 while
// selection keeps only 1.5, so each case lists both.
struct EdgeCase {
    const char* name;
    std::vector<double> values;
    uint64_t max_bins;
    std::vector<double> sorting;    // exact_sort
    std::vector<double> selection;  // exact_select
};

class BinEdgesFromValues : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(BinEdgesFromValues, GivesTheEdgesOfBothMethods) {
    const EdgeCase& c = GetParam();
    EXPECT_SAME_EDGES(bin_edges_from_values(c.values, c.max_bins, BinningStrategy::ExactSort), c.sorting);
    EXPECT_SAME_EDGES(bin_edges_from_values(c.values, c.max_bins, BinningStrategy::ExactSelect), c.selection);
    // The low bit (row sample) is the drivers' business, not this function's.
    EXPECT_SAME_EDGES(bin_edges_from_values(c.values, c.max_bins, BinningStrategy::SampledSort), c.sorting);
    EXPECT_SAME_EDGES(bin_edges_from_values(c.values, c.max_bins, BinningStrategy::SampledSelect), c.selection);
}

// The double right after 1.0 and the one after that. No double lies strictly between neighbours,
// so a midpoint can only land on one of them.
const double kAboveOne = std::nextafter(1.0, 2.0);
const double kTwoAboveOne = std::nextafter(kAboveOne, 2.0);
// The smallest positive subnormal, the closest a non-zero value can sit to the signed zeros.
const double kSmallestSubnormal = std::numeric_limits<double>::denorm_min();

// Each instance is named after the case's `name` field, so a failure reports the case by name.
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, BinEdgesFromValues,
    ::testing::Values(
        EdgeCase{"OnlyNaN", {kNaN, kNaN}, 4, {}, {}}, EdgeCase{"Empty", {}, 4, {}, {}},
        EdgeCase{"OneRepeatedValue", repeated(3.0, 20), 4, {}, {}},
        EdgeCase{"TenDistinctFourBins", {9, 3, 0, 7, 1, 8, 2, 6, 4, 5}, 4, {1.5, 4.5, 6.5}, {1.5, 4.5, 6.5}},
        EdgeCase{"TenDistinctThreeBins", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 3, {2.5, 5.5}, {2.5, 5.5}},
        EdgeCase{"FrequentValue", {1, 1, 1, 1, 1, 1, 2, 3}, 4, {1.5, 2.5}, {1.5}},
        EdgeCase{"QuantilesInsideOneRun", concat(repeated(0.0, 90), repeated(1.0, 10)), 4, {0.5}, {}},
        EdgeCase{"TwoValuesTwoBins", {2.0, 1.0}, 2, {1.5}, {1.5}},
        EdgeCase{"MidpointAcrossZero", {-3.0, 5.0}, 2, {1.0}, {1.0}},
        EdgeCase{"NoOverflowAtExtremes", {-1.7e308, 1.7e308}, 2, {0.0}, {0.0}},
        EdgeCase{"NeighbouringFloats", {1.0, kAboveOne}, 2, {1.0}, {1.0}},
        EdgeCase{"MidpointRoundsOntoHigh", {kAboveOne, kTwoAboveOne}, 2, {kAboveOne}, {kAboveOne}},
        EdgeCase{"SignedZeros", {1.0, 0.0, -0.0}, 4, {-0.0, 0.5}, {-0.0, 0.5}},
        EdgeCase{"SignedZerosAndSubnormal", {kSmallestSubnormal, 0.0, -0.0}, 4, {-0.0, 0.0}, {-0.0, 0.0}},
        EdgeCase{"NaNIgnored", {kNaN, 2.0, kNaN, 1.0}, 2, {1.5}, {1.5}},
        EdgeCase{"RepeatedSignedZeroStaysOne", {0.0, 0.0, -0.0, -0.0}, 4, {-0.0}, {-0.0}}),
    [](const auto& info) { return std::string(info.param.name); });

// Checks the exact bits of the edge and, when lo < hi, that lo <= e < hi. For 1.0 and its
// neighbour the expected edge is 1.0 itself, the lower value.
TEST(MidpointEdge, SeparatesNeighboursUnderTheCodeRule) {
    struct Case {
        double lo, hi, expected;
    };
    const Case cases[] = {
        {1.0, 2.0, 1.5},
        {1.0, kAboveOne, 1.0},
        {kAboveOne, kTwoAboveOne, kAboveOne},
        {-0.0, 0.0, -0.0},
        {-1.7e308, 1.7e308, 0.0},
        {-std::numeric_limits<double>::max(), std::numeric_limits<double>::max(), 0.0},
    };
    for (const Case& c : cases) {
        const double e = midpoint_edge(c.lo, c.hi);
        EXPECT_EQ(std::bit_cast<uint64_t>(e), std::bit_cast<uint64_t>(c.expected)) << c.lo << " " << c.hi;
        // -0.0 < 0.0 is false under IEEE comparison, so the signed-zero case is checked by bits
        // only.
        if (c.lo < c.hi) {
            EXPECT_LE(c.lo, e);
            EXPECT_LT(e, c.hi);
        }
    }
}

// Values with many duplicates, both zeros, subnormals, infinities and a wide
// spread of exponents, so every radix byte and every tie rule is exercised.
std::vector<double> awkward_values(size_t n, uint32_t seed) {
    // Seeded, so each call with the same n and seed gives the same values and a failing test can
    // be rerun.
    std::mt19937_64 rng(seed);
    std::vector<double> pool = {-0.0, 0.0, kSmallestSubnormal, -kSmallestSubnormal, 1.0, -1.0, 1e300, -1e-300,
                                std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::vector<double> values(n);
    for (double& v : values) {
        // Each value is one of four kinds: a value from the pool, an integer in -10..10, an
        // integer in -500..499 scaled by 2 to a power in -100..99, or raw random bits.
        switch (rng() % 4) {
            case 0: v = pool[rng() % pool.size()]; break;
            case 1: v = static_cast<double>(static_cast<int>(rng() % 21) - 10); break;
            case 2: v = std::ldexp(static_cast<double>(rng() % 1000) - 500.0, static_cast<int>(rng() % 200) - 100); break;
            // The mask clears the eleven exponent bits 52..62 and keeps the sign and mantissa, so
            // the result is a signed subnormal or a signed zero.
            default: v = std::bit_cast<double>(rng() & ~(uint64_t{0x7ff} << 52)); break;  // random subnormals
        }
    }
    return values;
}

// The reference order compares total_order_key values rather than the doubles themselves. Under
// operator<, -0.0 and 0.0 tie and NaN is unordered.
std::vector<double> total_order_sorted(std::vector<double> values) {
    std::sort(values.begin(), values.end(),
              [](double a, double b) { return total_order_key(a) < total_order_key(b); });
    return values;
}

// The seed is the size, so each size draws its own values. `buffer` starts empty and is passed in
// as the sort's second buffer.
TEST(SortKeys, RadixSortMatchesComparisonSort) {
    for (size_t n : {size_t{10}, size_t{511}, size_t{512}, size_t{5000}}) {
        KeyBuffer keys;
        for (double v : awkward_values(n, static_cast<uint32_t>(n))) keys.push_back(total_order_key(v));
        KeyBuffer expected = keys;
        std::sort(expected.begin(), expected.end());
        KeyBuffer buffer;
        detail::sort_keys(keys, buffer);
        EXPECT_EQ(keys, expected) << n;
    }
}

// After each call only the listed positions must hold the value a full sort would put there.
// Comparing bits makes -0.0 and 0.0 count as different.
TEST(SelectPositions, PlacesTheSortedValueAtEveryListedPosition) {
    const std::vector<double> values = awkward_values(3000, 7);
    const std::vector<double> sorted = total_order_sorted(values);
    const std::vector<std::vector<uint64_t>> position_lists = {
        {}, {0}, {2999}, {0, 1, 2, 3}, {5, 6, 700, 701, 1499, 1500, 2998, 2999}, {10, 300, 301, 302, 2000}};
    for (const auto& positions : position_lists) {
        std::vector<double> work = values;
        select_positions(work, positions, 0);
        for (uint64_t q : positions) {
            EXPECT_EQ(std::bit_cast<uint64_t>(work[q]), std::bit_cast<uint64_t>(sorted[q])) << q;
        }
    }
    // A non-zero base addresses a part of a larger list.
    std::vector<double> tail(values.begin() + 1000, values.end());
    const std::vector<double> tail_sorted = total_order_sorted(tail);
    // Positions are given in the numbering of the whole list and `base` is subtracted, so position
    // 1500 refers to tail[500].
    select_positions(tail, std::vector<uint64_t>{1000, 1500, 2999}, 1000);
    for (uint64_t q : {1000u, 1500u, 2999u}) {
        EXPECT_EQ(std::bit_cast<uint64_t>(tail[q - 1000]), std::bit_cast<uint64_t>(tail_sorted[q - 1000]));
    }
}

// Values i * 0.37 - 700 for i < 4000 are all distinct, so the sorting method must give exactly
// max_bins - 1 edges, and selection must give the same ones.
TEST(BinEdgesFromValues, DependOnlyOnTheMultisetAndAgreeWhenValuesAreDistinct) {
    std::mt19937_64 rng(11);
    for (uint64_t max_bins : {2u, 3u, 16u, 255u}) {
        // Distinct finite values: both methods place the same quantiles.
        std::vector<double> distinct(4000);
        for (size_t i = 0; i < distinct.size(); ++i) distinct[i] = static_cast<double>(i) * 0.37 - 700.0;
        std::shuffle(distinct.begin(), distinct.end(), rng);
        const auto sorting = bin_edges_from_values(distinct, max_bins, BinningStrategy::ExactSort);
        EXPECT_EQ(sorting.size(), max_bins - 1);
        EXPECT_SAME_EDGES(bin_edges_from_values(distinct, max_bins, BinningStrategy::ExactSelect), sorting);

        // Duplicates: reordering the input changes nothing for either method.
        std::vector<double> values = awkward_values(3000, static_cast<uint32_t>(max_bins));
        for (double& v : values) {
            if (std::isinf(v)) v = 3.0;
        }
        for (BinningStrategy strategy : {BinningStrategy::ExactSort, BinningStrategy::ExactSelect}) {
            const auto edges = bin_edges_from_values(values, max_bins, strategy);
            std::vector<double> shuffled = values;
            std::shuffle(shuffled.begin(), shuffled.end(), rng);
            EXPECT_SAME_EDGES(bin_edges_from_values(shuffled, max_bins, strategy), edges);
            // ASSERT stops this iteration before the order loop if there are too many edges. The
            // loop then checks that the edges never decrease.
            ASSERT_LE(edges.size(), max_bins - 1);
            for (size_t i = 1; i < edges.size(); ++i) EXPECT_LE(edges[i - 1], edges[i]);
        }
    }
}

// Fixed row counts, sample sizes and seed 6 must give these exact lists. Each list is ascending,
// and a one-row sample from ten rows is {6}.
TEST(SampleBinRows, ReproducesTheWorkedExamples) {
    EXPECT_EQ(sample_bin_rows(1000, 5, 6), (std::vector<uint64_t>{68, 633, 642, 746, 976}));
    EXPECT_EQ(sample_bin_rows(10, 3, 6), (std::vector<uint64_t>{0, 4, 6}));
    EXPECT_EQ(sample_bin_rows(10, 1, 6), (std::vector<uint64_t>{6}));
}

// Both the dense and the sparse sampler must return the same k rows. The rows must be strictly
// increasing, since adjacent_find with greater_equal finds no pair that fails to rise, and all of
// them must be below the row count.
TEST(SampleBinRows, FullListAndDisplacementMapAgree) {
    for (uint64_t seed : {0u, 6u, 12345u}) {
        for (uint64_t k : {1u, 50u, 5000u}) {
            const auto dense = detail::sample_bin_rows_dense(200000, k, seed);
            EXPECT_EQ(detail::sample_bin_rows_sparse(200000, k, seed), dense);
            ASSERT_EQ(dense.size(), k);
            EXPECT_TRUE(std::adjacent_find(dense.begin(), dense.end(), std::greater_equal<uint64_t>()) ==
                        dense.end());
            EXPECT_LT(dense.back(), 200000u);
        }
    }
    // A row count far above the sample size needs no list of every row.
    const auto huge = sample_bin_rows(uint64_t{1} << 40, 3, 6);
    EXPECT_EQ(huge.size(), 3u);
}

// Only the four full names parse; a prefix such as "exact" gives nullopt instead of a strategy.
TEST(ParseBinningStrategy, KnowsTheFourNames) {
    EXPECT_EQ(parse_binning_strategy("exact_sort"), BinningStrategy::ExactSort);
    EXPECT_EQ(parse_binning_strategy("sampled_sort"), BinningStrategy::SampledSort);
    EXPECT_EQ(parse_binning_strategy("exact_select"), BinningStrategy::ExactSelect);
    EXPECT_EQ(parse_binning_strategy("sampled_select"), BinningStrategy::SampledSelect);
    EXPECT_EQ(parse_binning_strategy("exact"), std::nullopt);
}

}  // namespace
}  // namespace mirask
