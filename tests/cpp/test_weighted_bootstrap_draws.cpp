// Which row each weighted-bootstrap draw lands on: the first row whose
// cumulative weight exceeds the draw, so a draw equal to a cumulative weight
// goes past every row that ends there, zero-weight rows included.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/forest/row_samplers.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

TrainingData extra_record_of_weights(std::vector<double> weights) {
    const uint64_t n = weights.size();
    std::vector<uint64_t> labels(n, 0);
    labels[0] = 1;
    TrainingData data = fixtures::dense_record(n, 1, std::vector<double>(n, 1.0), std::move(labels), std::move(weights));
    data.extra_trees = true;
    return data;
}

// The row of one draw, by a linear scan: the number of cumulative weights
// that are <= the draw, capped at the last row.
uint64_t row_of_draw(const std::vector<double>& weights, double x) {
    double running = -0.0;
    uint64_t at_most = 0;
    for (double w : weights) {
        running += w;
        if (running <= x) ++at_most;
    }
    return std::min<uint64_t>(at_most, weights.size() - 1);
}

struct BoundaryCase {
    std::string name;
    int ulps;                 // the first cumulative weight is the draw moved by this many steps of 2^-53
    uint64_t zero_rows;       // rows of weight 0.0 after the first row
    uint64_t expected_row;
};

// The weights are built around the tree's first draw u (a multiple of 2^-53
// in [0, 1)): the first row weighs u + ulps * 2^-53 and the last row the rest
// of 1.0, so the total is exactly 1.0 and the draw u * 1.0 is exactly u.
TEST(WeightedBootstrapDraws, DrawOnACumulativeWeightGoesToTheNextRowWithWeight) {
    const std::vector<BoundaryCase> cases = {
        {"on_the_boundary", 0, 0, 1},
        {"on_the_boundary_before_zero_rows", 0, 2, 3},
        {"draw_just_above_the_boundary", -1, 1, 2},
        {"draw_just_below_the_boundary", 1, 1, 0},
    };
    const double step = std::ldexp(1.0, -53);
    uint64_t tried = 0;
    for (uint64_t k = 0; tried < 8; ++k) {
        TreeRng replica = seed_tree_rng(21, k);
        const double u = unit_f64(next_u64(replica));
        if (u < 0.25 || u > 0.75) continue;  // keep u +- 2^-53 and 1 - that exact and inside (0, 1)
        ++tried;
        for (const BoundaryCase& c : cases) {
            std::vector<double> weights(c.zero_rows + 2, 0.0);
            weights.front() = u + c.ulps * step;
            weights.back() = 1.0 - weights.front();
            ASSERT_EQ(weights.front() + weights.back(), 1.0);
            const TrainingData data = extra_record_of_weights(weights);
            TreeRng rng = seed_tree_rng(21, k);
            RowSample sample;
            SamplerScratch scratch;
            std::optional<TrainingData> view = weighted_bootstrap(data, 1, rng, sample, scratch);
            ASSERT_TRUE(view.has_value());
            EXPECT_EQ(sample.in_bag, (std::vector<uint64_t>{c.expected_row})) << c.name << " tree " << k;
            EXPECT_EQ((*view->sample_weight)[c.expected_row], 1.0) << c.name;
            EXPECT_EQ(sample.out_of_bag.size(), weights.size() - 1) << c.name;
        }
    }
}

// Many draws over uneven weights with zero-weight rows at both ends and in
// between: each draw's row, from a replica of the generator (two steps per
// draw), matches the linear scan, and the multiplicities become the weights.
TEST(WeightedBootstrapDraws, EveryDrawMatchesTheLinearScan) {
    const std::vector<double> weights = {0.0, 0.3, 0.0, 0.0, 2.5, 0.7, 0.0, 1e-3, 4.0, 0.0};
    const TrainingData data = extra_record_of_weights(weights);
    double total = -0.0;
    for (double w : weights) total += w;
    for (uint64_t k = 0; k < 4; ++k) {
        TreeRng rng = seed_tree_rng(3, k);
        TreeRng replica = rng;
        std::vector<double> counts(weights.size(), 0.0);
        for (int d = 0; d < 500; ++d) counts[row_of_draw(weights, unit_f64(next_u64(replica)) * total)] += 1.0;
        RowSample sample;
        SamplerScratch scratch;
        std::optional<TrainingData> view = weighted_bootstrap(data, 500, rng, sample, scratch);
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(*view->sample_weight, counts);
        EXPECT_EQ(rng.state, replica.state);
        for (uint64_t r : {0, 2, 3, 6, 9}) EXPECT_EQ(counts[r], 0.0);
    }
}

}  // namespace
}  // namespace mirask
