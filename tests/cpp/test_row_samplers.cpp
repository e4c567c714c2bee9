/*
 * Checks the row samplers that choose each tree's rows. bootstrap_sample draws with replacement
 * and splits rows into sorted in-bag and out-of-bag lists. weighted_bootstrap and
 * balanced_reweight return reweighted views only in their modes and leave the record unchanged.
 * training_rows lists the rows a tree trains on. Replica generators pin the exact draws and the
 * generator's final state, and the profiling tests check when bootstrap time is recorded.
 */
#include <gtest/gtest.h>

#include <numeric>

#include "engine/forest/row_samplers.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::dense_record;
using fixtures::same_generator;

TEST(BootstrapSample, RepeatsEachRowAsOftenAsDrawnInDrawOrderOfItsGenerator) {
    TreeRng rng = seed_tree_rng(42, 3);
    // The replica replays the same draws, so the expected sample and the generator's end state can
    // be rebuilt.
    TreeRng replica = rng;
    RowSample sample;
    SamplerScratch scratch;
    bootstrap_sample(7, 20, rng, sample, scratch);

    std::vector<uint64_t> drawn;
    // Mirrors the sampler's 20 draws below 7; sorted, because in_bag is compared in sorted order.
    for (int d = 0; d < 20; ++d) drawn.push_back(below(replica, 7));
    std::sort(drawn.begin(), drawn.end());
    EXPECT_EQ(sample.in_bag, drawn);
    std::vector<uint64_t> never;
    for (uint64_t r = 0; r < 7; ++r) {
        if (!std::binary_search(drawn.begin(), drawn.end(), r)) never.push_back(r);
    }
    EXPECT_EQ(sample.out_of_bag, never);
    // The sampler consumed exactly those 20 draws.
    EXPECT_TRUE(same_generator(rng, replica));
}

TEST(BootstrapSample, SingleRowAndZeroDraws) {
    TreeRng rng = seed_tree_rng(1, 0);
    const TreeRng before = rng;
    RowSample sample;
    SamplerScratch scratch;
    bootstrap_sample(1, 5, rng, sample, scratch);
    // With one row every draw is row 0, and the generator is not advanced.
    EXPECT_EQ(sample.in_bag, std::vector<uint64_t>(5, 0));
    EXPECT_TRUE(sample.out_of_bag.empty());
    EXPECT_TRUE(same_generator(rng, before));

    // Sample and scratch are reused. Zero draws leave every row out of bag in ascending order and
    // replace the earlier contents.
    bootstrap_sample(4, 0, rng, sample, scratch);
    EXPECT_TRUE(sample.in_bag.empty());
    EXPECT_EQ(sample.out_of_bag, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TrainingData extra_record(std::vector<double> weights, std::vector<uint64_t> labels) {
    const uint64_t n = labels.size();
    // Sets extra_trees, the mode weighted_bootstrap and training_rows check for.
    TrainingData data = dense_record(n, 1, std::vector<double>(n, 1.0), std::move(labels), std::move(weights));
    data.extra_trees = true;
    return data;
}

TEST(WeightedBootstrap, ZeroWeightRowIsNeverDrawnAndDrawCountsBecomeWeights) {
    TrainingData data = extra_record({1.0, 0.0, 1.0}, {0, 1, 1});
    data.min_leaf_weight = 0.3;  // total 2.0: the view keeps the ratio 0.15
    SamplerScratch scratch;
    for (uint64_t k = 0; k < 20; ++k) {
        TreeRng rng = seed_tree_rng(5, k);
        RowSample sample;
        std::optional<TrainingData> view = weighted_bootstrap(data, 9, rng, sample, scratch);
        ASSERT_TRUE(view.has_value());
        std::vector<uint64_t> all;
        // Merging gives 0, 1, 2, so each row sits in exactly one list: in_bag carries no repeats
        // here, unlike bootstrap_sample.
        std::merge(sample.in_bag.begin(), sample.in_bag.end(), sample.out_of_bag.begin(), sample.out_of_bag.end(),
                   std::back_inserter(all));
        EXPECT_EQ(all, (std::vector<uint64_t>{0, 1, 2}));
        EXPECT_TRUE(std::binary_search(sample.out_of_bag.begin(), sample.out_of_bag.end(), 1));
        const std::vector<double>& w = *view->sample_weight;
        EXPECT_EQ(w[1], 0.0);
        // All 9 draws fall on rows 0 and 2, and each draw count becomes that row's weight.
        EXPECT_EQ(w[0] + w[2], 9.0);
        for (uint64_t row : sample.in_bag) EXPECT_GE(w[row], 1.0);
        EXPECT_EQ(view->total_weight, 9.0);
        // 0.3 / 2.0 = 0.15, times the new total 9, gives 1.35.
        EXPECT_DOUBLE_EQ(view->min_leaf_weight, 0.15 * 9.0);
        EXPECT_FALSE(view->balanced_subsample);
        EXPECT_EQ(view->storage.dense, data.storage.dense);  // the matrix is shared
    }
    // The source record keeps its weights and total.
    EXPECT_EQ((*data.sample_weight)[1], 0.0);
    EXPECT_EQ(data.total_weight, 2.0);
}

TEST(WeightedBootstrap, DoesNotApplyOutsideTheRandomisedModeAndDrawsNothing) {
    TrainingData data = extra_record({1.0, 1.0}, {0, 1});
    data.extra_trees = false;
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(9, 0);
    const TreeRng before = rng;
    RowSample sample;
    SamplerScratch scratch;
    EXPECT_FALSE(weighted_bootstrap(data, 10, rng, sample, scratch).has_value());
    EXPECT_TRUE(same_generator(rng, before));
    bootstrap_sample(2, 1000, rng, sample, scratch);
    // No bootstrap time is recorded: the refused call returns early, and bootstrap_sample takes no
    // record.
    EXPECT_EQ(data.profile_counters->bootstrap_ns.load(), 0u);
}

TEST(WeightedBootstrap, IsTimedWhenProfiling) {
    TrainingData data = extra_record(std::vector<double>(2000, 1.0), std::vector<uint64_t>(2000, 0));
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(9, 0);
    RowSample sample;
    SamplerScratch scratch;
    // 200000 draws over 2000 rows give enough work to register time.
    ASSERT_TRUE(weighted_bootstrap(data, 200000, rng, sample, scratch).has_value());
    EXPECT_GT(data.profile_counters->bootstrap_ns.load(), 0u);
}

TEST(WeightedBootstrap, ClassBalancingScalesMultiplicitiesByDrawsOverClassDraws) {
    // Class 0 holds rows 0..7, class 1 rows 8, 9 and class 2 (row 10) has
    // weight 0, so it is never drawn. Find a tree whose ten draws put eight
    // into class 0 and two into class 1: factors 10 / 16 and 10 / 4.
    std::vector<uint64_t> labels{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2};
    std::vector<double> weights(11, 1.0);
    weights[10] = 0.0;
    TrainingData plain = extra_record(weights, labels);
    TrainingData balanced = plain;
    balanced.balanced_subsample = true;
    SamplerScratch scratch;
    bool seen = false;
    for (uint64_t k = 0; k < 200 && !seen; ++k) {
        RowSample sample;
        TreeRng rng = seed_tree_rng(11, k);
        std::vector<double> counts = *weighted_bootstrap(plain, 10, rng, sample, scratch)->sample_weight;
        double class0 = std::accumulate(counts.begin(), counts.begin() + 8, 0.0);
        // Only seeds giving class 0 eight of the ten draws qualify. Class 2 has no weight, so
        // class 1 takes the other two.
        if (class0 != 8.0) continue;
        seen = true;
        // Reseeding makes the balanced run draw the same rows as the plain run.
        rng = seed_tree_rng(11, k);
        std::optional<TrainingData> view = weighted_bootstrap(balanced, 10, rng, sample, scratch);
        const std::vector<double>& w = *view->sample_weight;
        // Worked: 8 class-0 draws times 0.625 is 5, and 2 class-1 draws times 2.5 is 5, so each
        // drawn class carries half of the total 10.
        for (uint64_t i = 0; i < 8; ++i) EXPECT_EQ(w[i], 0.625 * counts[i]);
        for (uint64_t i = 8; i < 10; ++i) EXPECT_EQ(w[i], 2.5 * counts[i]);
        EXPECT_EQ(w[10], 0.0);
        EXPECT_EQ(view->total_weight, 10.0);
    }
    EXPECT_TRUE(seen);
}

TEST(TrainingRows, RandomisedModeLeavesOutZeroWeightRows) {
    TrainingData data = extra_record({0.0, 2.0, 0.0, 1.0}, {0, 1, 0, 1});
    std::vector<uint64_t> rows;
    training_rows(data, rows);
    EXPECT_EQ(rows, (std::vector<uint64_t>{1, 3}));
    data.extra_trees = false;
    training_rows(data, rows);
    // The rows buffer is reused; its earlier contents are replaced.
    EXPECT_EQ(rows, (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(BalancedReweight, ScalesByListLengthOverClassEntriesAndZeroesAbsentClasses) {
    // Weights whose products round differently from (length / count) first.
    TrainingData data = dense_record(5, 1, {0, 0, 0, 0, 0}, {0, 0, 1, 1, 2}, {1.1, 1.3, 1.0, 1.0, 1.0});
    data.min_leaf_weight = 1.5;
    SamplerScratch scratch;
    const std::vector<uint64_t> rows{0, 0, 1, 3, 3};  // class 0 three times, class 1 twice, class 2 absent
    // Without balanced_subsample no view is made.
    EXPECT_FALSE(balanced_reweight(data, rows, scratch).has_value());

    data.balanced_subsample = true;
    std::optional<TrainingData> view = balanced_reweight(data, rows, scratch);
    ASSERT_TRUE(view.has_value());
    const std::vector<double>& w = *view->sample_weight;
    // The divisors 6 and 4 are twice the list entries of classes 0 and 1 (3 and 2); two is the
    // number of classes present in the list. The weight is multiplied by the list length before
    // dividing, and the next line shows the other order gives a different double.
    EXPECT_EQ(w[0], (1.1 * 5.0) / 6.0);
    EXPECT_NE(w[0], 1.1 * (5.0 / 6.0));
    EXPECT_EQ(w[1], (1.3 * 5.0) / 6.0);
    EXPECT_EQ(w[2], (1.0 * 5.0) / 4.0);  // outside the list, but its class is present
    EXPECT_EQ(w[3], (1.0 * 5.0) / 4.0);
    EXPECT_EQ(w[4], 0.0);
    // The total sums list entries in list order, counting repeated rows each time.
    const double total = (((w[0] + w[0]) + w[1]) + w[3]) + w[3];
    EXPECT_EQ(view->total_weight, total);
    // min_leaf_weight keeps its ratio to the total weight.
    EXPECT_EQ(view->min_leaf_weight, (1.5 / data.total_weight) * total);
    EXPECT_FALSE(view->balanced_subsample);
    // The view clears the flag, while the record keeps its flag and its original weights.
    EXPECT_TRUE(data.balanced_subsample);
    EXPECT_EQ((*data.sample_weight)[4], 1.0);
}

}  // namespace
}  // namespace mirask
