/*
 * Tests the shadow-feature gain-importance core, from building binned, extremely randomised
 * training data out of a ShadowMatrix, through growing its forest with parallel workers, to
 * per-tree normalised gains, the feature-sample size and the error messages for bad input.
 * CoreFixture owns row-major arrays and hands them out as ShadowMatrix views with byte strides;
 * its `run` feeds them, with caller-chosen labels, tree count and bin count, to
 * gain_importances_core. tree_key flattens every node field and the root, so forests grown by
 * different drivers can be compared either in order or as sorted sets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <tuple>
#include <limits>
#include <string>
#include <vector>

#include "engine/forest/forest_training.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/tree_growth.hpp"
#include "shadow_module/gain_importances_core.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask {
namespace {

// Contiguous row-major arrays behind a ShadowMatrix whose shadow columns are
// all identity-mapped copies of the listed sources.
struct CoreFixture {
    uint64_t rows;
    uint64_t cols;
    // Row-major, rows × cols doubles.
    std::vector<double> x;
    std::vector<int64_t> active;
    std::vector<int64_t> sources;
    // Row-major, one row of `rows` indices per source column.
    std::vector<int64_t> permutations;

    CoreFixture(uint64_t n_rows, uint64_t n_cols, std::vector<double> values, std::vector<int64_t> active_columns,
                std::vector<int64_t> source_columns)
        : rows(n_rows), cols(n_cols), x(std::move(values)), active(std::move(active_columns)),
          sources(std::move(source_columns)) {
        for (uint64_t k = 0; k < sources.size(); ++k) {
            // (r * 7 + k) % rows is a permutation of 0 … rows-1 only while rows shares no factor
            // with 7; with rows = 6 and k = 1 it gives 1, 2, 3, 4, 5, 0.
            for (uint64_t r = 0; r < rows; ++r) permutations.push_back(static_cast<int64_t>((r * 7 + k) % rows));
        }
    }

    ShadowMatrix matrix() const {
        ShadowMatrix m;
        // Each view is a data pointer, a shape and byte strides; 8 is the size of one int64_t or
        // double element.
        m.active = {reinterpret_cast<const char*>(active.data()), {active.size()}, {8}};
        m.sources = {reinterpret_cast<const char*>(sources.data()), {sources.size()}, {8}};
        // Row stride is cols * 8 bytes, so element (r, c) lies at byte r * cols * 8 + c * 8.
        m.x = {reinterpret_cast<const char*>(x.data()), {rows, cols}, {static_cast<int64_t>(cols * 8), 8}};
        m.permutations = {reinterpret_cast<const char*>(permutations.data()),
                          {sources.size(), rows},
                          {static_cast<int64_t>(rows * 8), 8}};
        return m;
    }

    Outcome<GainImportanceResult> run(std::vector<uint64_t> labels, uint64_t trees = 4, uint64_t bins = 16) const {
        ShadowMatrix m = matrix();
        std::vector<uint64_t> order = identity_row_order(rows);
        // The feature count comes from the matrix, so it includes the shadow columns as well as
        // the active ones.
        return gain_importances_core(rows, m.n_features(), std::move(labels), trees, 8, 1, bins, 6, m, order);
    }
};

Tree tree_of(std::vector<TreeNode> nodes) {
    Tree tree;
    tree.nodes = std::move(nodes);
    // The last node becomes the root, so callers list children before their parents.
    tree.root = tree.nodes.size() - 1;
    return tree;
}

// Every field of every node, so two trees compare equal only when they are
// the same tree.
using TreeKey = std::vector<std::tuple<bool, uint64_t, uint64_t, double, double, uint64_t, uint64_t, uint64_t>>;

TreeKey tree_key(const Tree& tree) {
    TreeKey key;
    for (const TreeNode& n : tree.nodes) {
        key.emplace_back(n.is_split, n.feature, n.class_index, n.pivot, n.improvement, n.n_node_samples, n.left,
                         n.right);
    }
    // A trailing entry for the root, so two trees with equal nodes but different roots still
    // differ.
    key.emplace_back(false, tree.root, 0, 0.0, 0.0, 0, 0, 0);
    return key;
}

std::vector<TreeKey> tree_keys(const ForestResult& forest, bool sorted) {
    std::vector<TreeKey> keys;
    for (const Tree& tree : forest.trees.trees()) keys.push_back(tree_key(tree));
    // Sorting compares forests as sets, for drivers that do not fix the order of their trees.
    if (sorted) std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ShadowTrainingData, BinnedExtremelyRandomisedRecordPerFeature) {
    const uint64_t rows = 6;
    // Column 1 is constant: no edges, so it is no candidate.
    CoreFixture f(rows, 2, {1.0, 5.0, 2.0, 5.0, 3.0, 5.0, 4.0, 5.0, 5.0, 5.0, 6.0, 5.0}, {0, 1}, {0});
    ShadowMatrix m = f.matrix();
    std::vector<uint64_t> order = identity_row_order(rows);
    Outcome<TrainingData> data = shadow_training_data(rows, 3, {0, 0, 2, 2, 0, 2}, 4, 99, m, order, 3);
    ASSERT_TRUE(data.ok()) << data.message();
    const TrainingData& d = data.value();
    EXPECT_EQ(d.storage.kind, StorageKind::Binned);
    EXPECT_TRUE(d.column_major);
    EXPECT_TRUE(d.extra_trees);
    EXPECT_EQ(d.extra_seed, 99u);
    EXPECT_EQ(d.max_bins, std::optional<uint64_t>(4));
    EXPECT_EQ(d.n_classes, 3u);
    // One unit per row: six rows give 6.0.
    EXPECT_EQ(d.total_weight, 6.0);
    EXPECT_FALSE(d.has_missing);
    // Features are the two active columns plus one shadow copy of column 0; the constant column 1
    // drops out, leaving 0 and 2.
    EXPECT_EQ(d.candidate_features, (std::vector<uint64_t>{0, 2}));
    EXPECT_EQ(*d.labels, (std::vector<uint64_t>{0, 0, 2, 2, 0, 2}));
    // Column 0 holds 1 ... 6 in row order; the distinct-value quantiles give
    // the edges 1.5, 3.5 and 4.5.
    const std::vector<uint8_t>& codes = *d.storage.codes;
    // Column-major codes: 3 features × 6 rows, feature 0 first, then feature 1.
    ASSERT_EQ(codes.size(), 18u);
    EXPECT_EQ(std::vector<uint8_t>(codes.begin(), codes.begin() + 6), (std::vector<uint8_t>{0, 1, 1, 2, 3, 3}));
    EXPECT_EQ(std::vector<uint8_t>(codes.begin() + 6, codes.begin() + 12), std::vector<uint8_t>(6, 0));
}

// The workers grow the same trees as the engine's sequential driver: with one
// worker in the same order, with several as the same set.
TEST(ShadowForest, WorkersGrowTheSequentialForest) {
    const uint64_t rows = 300;
    std::mt19937_64 rng(5);
    std::vector<double> values(rows * 3);
    std::vector<uint64_t> labels(rows);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < 3; ++c) values[r * 3 + c] = std::normal_distribution<double>()(rng);
        // Three classes from two thresholds: a row with x0 = 0.3 and x1 = 0.7 gets 1 + 1 = 2.
        labels[r] = (values[r * 3] > 0.0 ? 1 : 0) + (values[r * 3 + 1] > 0.5 ? 1 : 0);
    }
    CoreFixture f(rows, 3, values, {0, 1, 2}, {0, 1, 2});
    ShadowMatrix m = f.matrix();
    std::vector<uint64_t> order = identity_row_order(rows);
    Outcome<TrainingData> data = shadow_training_data(rows, 6, labels, 32, 4, m, order, 2);
    ASSERT_TRUE(data.ok()) << data.message();

    const uint64_t trees = 9;
    // These settings match the arguments later passed to train_shadow_forest (tree count, seed 17,
    // depth 5 and the feature-sample size), so both drivers start from the same settings.
    ForestSettings settings;
    settings.n_estimators = trees;
    // Six features (three active, three shadow) give floor(sqrt(6)) = 2.
    settings.max_features = shadow_max_features(6);
    settings.random_state = 17;
    settings.max_depth = 5;
    settings.max_leaves = kNoLeafLimit;
    settings.bootstrap = true;
    ForestResult sequential = train_forest_sequential(data.value(), settings);

    ForestResult one = train_shadow_forest(data.value(), trees, 1, 17, 5, settings.max_features);
    EXPECT_EQ(tree_keys(one, false), tree_keys(sequential, false));
    ForestResult several = train_shadow_forest(data.value(), trees, 4, 17, 5, settings.max_features);
    ASSERT_EQ(several.trees.len(), trees);
    EXPECT_FALSE(several.oob_votes.has_value());
    EXPECT_FALSE(several.permutation_stats.has_value());
    EXPECT_EQ(tree_keys(several, true), tree_keys(sequential, true));
}

// Each tree's gains are turned into shares of that tree's total, the shares are summed over trees,
// and the sums are divided by their own total; a tree without splits adds nothing.
TEST(TreeNormalizedGains, SharesPerTreeAreSummedAndNormalised) {
    // Tree a: gains 3 (feature 0) and 1 (feature 1, stored with the
    // missing-left sign); tree b: a single leaf; tree c: all gain on feature 2.
    Tree a = tree_of({TreeNode::leaf(0, 2), TreeNode::leaf(1, 2), TreeNode::split(1, 0.5, 1.0, true, 4, 0, 1),
                      TreeNode::leaf(0, 4), TreeNode::split(0, 1.5, 3.0, false, 8, 2, 3)});
    Tree b = tree_of({TreeNode::leaf(1, 8)});
    Tree c = tree_of({TreeNode::leaf(0, 4), TreeNode::leaf(1, 4), TreeNode::split(2, 0.5, 0.25, false, 8, 0, 1)});

    // Tree a gives 3/4 and 1/4; leaf b adds nothing, so the sums stay 0.75, 0.25, 0.
    EXPECT_EQ(tree_normalized_gains({a, b}, 3), (std::vector<double>{0.75, 0.25, 0.0}));
    // Sums 0.75, 0.25 and 1 have total 2, giving 0.375, 0.125, 0.5.
    EXPECT_EQ(tree_normalized_gains({a, b, c}, 3), (std::vector<double>{0.375, 0.125, 0.5}));
    // With no gain anywhere the result is all zeros, not a division by zero.
    EXPECT_EQ(tree_normalized_gains({b, b}, 3), (std::vector<double>{0.0, 0.0, 0.0}));

    // Every stored split counts, also one the root does not reach.
    Tree with_stray = c;
    with_stray.nodes.insert(with_stray.nodes.begin(), TreeNode::split(0, 9.0, 0.75, false, 1, 0, 0));
    // The inserted split adds gain 0.75 on feature 0 next to c's 0.25 on feature 2, a total of 1.
    EXPECT_EQ(tree_normalized_gains({with_stray}, 3), (std::vector<double>{0.75, 0.0, 0.25}));
}

TEST(ShadowMaxFeatures, FloorOfTheSquareRoot) {
    // Exact squares and their neighbours: 8 gives 2 while 9 gives 3, and 99 gives 9 while 100
    // gives 10.
    const std::pair<uint64_t, uint64_t> cases[] = {{1, 1}, {2, 1}, {4, 2}, {8, 2}, {9, 3}, {99, 9}, {100, 10},
                                                   {UINT64_MAX, uint64_t{1} << 32}};
    for (auto [n, expected] : cases) EXPECT_EQ(shadow_max_features(n), expected) << n;
}

TEST(GainImportancesCore, Messages) {
    const double inf = std::numeric_limits<double>::infinity();
    CoreFixture plain(3, 1, {1.0, 2.0, 3.0}, {0}, {0});
    CoreFixture infinite(3, 1, {1.0, inf, 3.0}, {0}, {0});
    struct Case {
        const char* name;
        // Held by reference; both fixtures outlive the loop.
        const CoreFixture& fixture;
        std::vector<uint64_t> labels;
        uint64_t bins;
        std::string message;
    };
    const Case cases[] = {
        {"labels all 0", plain, {0, 0, 0}, 16, "invalid classification labels"},
        {"label equal to the row count", plain, {0, 1, 3}, 16, "invalid classification labels"},
        {"label list of the wrong length", plain, {0, 1}, 16, "invalid training settings"},
        {"bins 1", plain, {0, 1, 1}, 1, "invalid training settings"},
        {"bins 256", plain, {0, 1, 1}, 256, "invalid training settings"},
        {"settings before labels", plain, {0, 0, 0}, 256, "invalid training settings"},
        {"an infinite value", infinite, {0, 1, 1}, 16, "X must not contain infinite values"},
    };
    for (const Case& c : cases) {
        Outcome<GainImportanceResult> outcome = c.fixture.run(c.labels, 4, c.bins);
        ASSERT_FALSE(outcome.ok()) << c.name;
        EXPECT_EQ(outcome.message(), c.message) << c.name;
    }
}

TEST(GainImportancesCore, AbsentClassZeroIsAccepted) {
    CoreFixture f(3, 1, {1.0, 2.0, 3.0}, {0}, {0});
    Outcome<GainImportanceResult> outcome = f.run({1, 1, 1});
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    // A single class leaves nothing to split: every tree is a leaf.
    EXPECT_EQ(outcome.value().importances, (std::vector<double>{0.0, 0.0}));
}

TEST(GainImportancesCore, ConstantColumnsGiveZeros) {
    // Three features: active columns 0 and 1 plus a shadow copy of column 1, all constant 4.0, so
    // no tree can split.
    CoreFixture f(6, 2, std::vector<double>(12, 4.0), {0, 1}, {1});
    Outcome<GainImportanceResult> outcome = f.run({0, 1, 0, 1, 0, 1});
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    EXPECT_EQ(outcome.value().importances, (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_GE(outcome.value().prep_seconds, 0.0);
    EXPECT_GE(outcome.value().train_seconds, 0.0);
}

// A NaN is not refused by the core: it marks the training data as having
// missing values and takes the missing-value code.
TEST(GainImportancesCore, NaNTrainsWithMissingValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> values;
    std::vector<uint64_t> labels;
    for (int r = 0; r < 40; ++r) {
        // Every fifth row (0, 5, …, 35) is missing: 8 of the 40.
        values.push_back(r % 5 == 0 ? nan : static_cast<double>(r));
        labels.push_back(r < 20 ? 0 : 1);
    }
    CoreFixture f(40, 1, values, {0}, {0});
    Outcome<GainImportanceResult> outcome = f.run(labels, 8);
    ASSERT_TRUE(outcome.ok()) << outcome.message();
    const std::vector<double>& importances = outcome.value().importances;
    ASSERT_EQ(importances.size(), 2u);
    // Importances are normalised, so they sum to 1 up to rounding.
    EXPECT_NEAR(importances[0] + importances[1], 1.0, 1e-12);
    // The real column orders the labels (class 0 below row 20), while its shadow is a permuted
    // copy, so the real column must gain more.
    EXPECT_GT(importances[0], importances[1]);
}

}  // namespace
}  // namespace mirask
