/*
 * Tests cost-complexity pruning, out-of-bag permutation statistics, the merging of running
 * statistics and forest results, and forest training across thread counts. Each test builds
 * records with the forest fixtures (dense_record, random_record, binned_record), either
 * hand-builds trees through hand_tree or grows them, and then compares serialized trees, vote
 * tables or running statistics against values worked out by hand or against a plain
 * re-implementation. The permutation tests copy a generator to replay the shuffle the code under
 * test is expected to draw. The forest tests treat train_forest_sequential as the reference that
 * every thread count must reproduce: tree for tree, vote for vote, and statistics to within
 * rounding.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>

#include "engine/forest/forest_training.hpp"
#include "forest_fixtures.hpp"
#include "platform/threads.hpp"

namespace mirask {
namespace {

using fixtures::dense_record;
using fixtures::random_record;
using fixtures::serialize_tree;
using fixtures::sorted_serializations;

// ---------------------------------------------------------------------------
// Cost-complexity pruning

Tree hand_tree(std::vector<TreeNode> nodes, uint64_t root) {
    // Wraps a node list and root index. In hand-built trees, split(feature, pivot, gain, flag,
    // samples, left, right) sends rows whose value is above the pivot to left, as predict below
    // does.
    Tree tree;
    tree.nodes = std::move(nodes);
    tree.root = root;
    return tree;
}

TEST(Pruning, SplitCollapsesExactlyWhenAlphaReachesItsStrength) {
    // W_root 10; the split holds class weights [2, 2] (risk 4 x 0.5 / 10 =
    // 0.2) over two pure leaves, so its strength is 0.2.
    TrainingData data = dense_record(4, 1, {1, 2, 3, 4}, {0, 0, 1, 1});
    // Rows 1-4 with labels 0, 0, 1, 1: x > 2.5 reaches the class-1 leaf, so both leaves are pure.
    const std::vector<uint64_t> rows = identity_order(4);
    const Tree grown = hand_tree({TreeNode::leaf(1, 2), TreeNode::leaf(0, 2),
                                  TreeNode::split(0, 2.5, 0.5, true, 4, 0, 1)},
                                 2);
    PruneScratch scratch;

    // At alpha 0.19, just under the strength 0.2, the split survives. Its subtree costs two leaves
    // and zero risk.
    Tree kept = grown;
    SubtreeCost cost = prune_subtree(kept.nodes, kept.root, data, rows, 10.0, 0.19, scratch);
    EXPECT_EQ(serialize_tree(kept), serialize_tree(grown));
    EXPECT_EQ(cost.leaves, 2u);
    EXPECT_EQ(cost.risk, 0.0);

    Tree collapsed = grown;
    // Alpha equal to the strength collapses the split, so the comparison includes equality. The
    // risk becomes the split node's own 0.2.
    cost = prune_subtree(collapsed.nodes, collapsed.root, data, rows, 10.0, 0.2, scratch);
    EXPECT_EQ(cost.leaves, 1u);
    EXPECT_EQ(cost.risk, 0.2);
    ASSERT_EQ(collapsed.nodes.size(), 3u);
    EXPECT_FALSE(collapsed.nodes[2].is_split);
    EXPECT_EQ(collapsed.nodes[2].class_index, 0u);  // tie [2, 2] goes to the lowest class
    // The collapsed node keeps the sample count of the former split.
    EXPECT_EQ(collapsed.nodes[2].n_node_samples, 4u);
    EXPECT_EQ(serialize_tree(hand_tree({collapsed.nodes[0], collapsed.nodes[1]}, 0)),
              serialize_tree(hand_tree({grown.nodes[0], grown.nodes[1]}, 0)));  // former children stay stored

    // Zero, negative and NaN alpha must each leave the tree exactly as grown.
    for (double alpha : {0.0, -1.0, std::nan("")}) {
        Tree untouched = grown;
        prune_tree(untouched, data, rows, alpha, scratch);
        EXPECT_EQ(serialize_tree(untouched), serialize_tree(grown));
    }
}

TEST(Pruning, ChildrenAsRiskyAsTheirParentCollapseForAnyPositiveAlpha) {
    // Labels alternate, so each child holds one row of each class and their summed risk equals the
    // parent's. The strength is 0, and the tiniest positive alpha collapses the split.
    TrainingData data = dense_record(4, 1, {1, 2, 3, 4}, {0, 1, 0, 1});
    const std::vector<uint64_t> rows = identity_order(4);
    Tree tree = hand_tree({TreeNode::leaf(0, 2), TreeNode::leaf(0, 2), TreeNode::split(0, 2.5, 0.0, true, 4, 0, 1)}, 2);
    PruneScratch scratch;
    prune_tree(tree, data, rows, 1e-300, scratch);
    EXPECT_FALSE(tree.nodes[2].is_split);

    // A tree that is only a leaf has nothing to prune, even at a large alpha.
    Tree leaf = hand_tree({TreeNode::leaf(1, 4)}, 0);
    prune_tree(leaf, data, rows, 5.0, scratch);
    EXPECT_EQ(serialize_tree(leaf), serialize_tree(hand_tree({TreeNode::leaf(1, 4)}, 0)));
}

// Root [4, 4] over two splits of strength 0.0625 ([3, 1] and [1, 3], each a
// pure pair and a [1, 1] pair). Once both have collapsed, the root's strength
// is (0.5 - 0.1875 - 0.1875) / 1 = 0.125; judged against the unpruned
// subtree it would be (0.5 - 0.25) / 3.
Tree two_level_tree() {
    // Node 6 splits at 4.5: x > 4.5 goes to node 5 (labels 1, 0, 1, 1), the rest to node 2 (labels
    // 0, 0, 0, 1). Node 5 splits at 6.5 into a pure class-1 pair (leaf 3) and a [1, 1] pair (leaf
    // 4). Node 2 splits at 2.5 into the [1, 1] pair of rows 3 and 4 (leaf 1) and a pure class-0
    // pair (leaf 0).
    return hand_tree({TreeNode::leaf(0, 2), TreeNode::leaf(0, 2), TreeNode::split(0, 2.5, 0.1, false, 4, 1, 0),
                      TreeNode::leaf(1, 2), TreeNode::leaf(1, 2), TreeNode::split(0, 6.5, 0.1, false, 4, 3, 4),
                      TreeNode::split(0, 4.5, 0.1, false, 8, 5, 2)},
                     6);
}

TEST(Pruning, ParentIsJudgedAgainstItsAlreadyPrunedSubtree) {
    TrainingData data = dense_record(8, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 1, 1, 0, 1, 1});
    const std::vector<uint64_t> rows = identity_order(8);
    PruneScratch scratch;
    struct Case {
        double alpha;
        bool root_split, left_split, right_split;
    };
    // Alpha 0.05 is below 0.0625 and prunes nothing. 0.1 collapses both lower splits but not the
    // root, since 0.1 < 0.125; judged against the unpruned subtree, the root's strength would be
    // 0.25 / 3 ≈ 0.083, and 0.1 would collapse it as well. 0.125 collapses the root too.
    for (Case c : {Case{0.05, true, true, true}, Case{0.1, true, false, false}, Case{0.125, false, false, false}}) {
        Tree tree = two_level_tree();
        prune_tree(tree, data, rows, c.alpha, scratch);
        ASSERT_EQ(tree.nodes.size(), 7u);
        EXPECT_EQ(tree.nodes[6].is_split, c.root_split) << c.alpha;
        EXPECT_EQ(tree.nodes[5].is_split, c.left_split) << c.alpha;
        EXPECT_EQ(tree.nodes[2].is_split, c.right_split) << c.alpha;
        if (!c.left_split) {
            // Collapsed nodes take the majority class: node 5 holds [1, 3] -> class 1 and node 2
            // holds [3, 1] -> class 0.
            EXPECT_EQ(tree.nodes[5].class_index, 1u);
            EXPECT_EQ(tree.nodes[2].class_index, 0u);
        }
        if (!c.root_split) {
            EXPECT_EQ(tree.nodes[6].n_node_samples, 8u);
        }
    }
}

TEST(Pruning, ImpurityOfNodesWithEmptyClassesAndNoWeight) {
    struct Case {
        std::vector<double> weights;
        uint8_t criterion;
        double expected;
    };
    // Criterion 0 gives Gini (0.5 for [2, 2]) and criterion 1 entropy (ln 2 for [2, 2]). An empty
    // class adds nothing, so [0, 3] has entropy 0, and a node with no weight must give 0 rather
    // than a 0/0 NaN.
    for (const Case& c : {Case{{2, 2}, 0, 0.5}, Case{{2, 2}, 1, std::log(2.0)}, Case{{0, 3}, 1, 0.0},
                          Case{{0, 0}, 0, 0.0}, Case{{0, 0}, 1, 0.0}}) {
        NodeStats stats;
        stats.class_weights = c.weights;
        stats.node_weight = c.weights[0] + c.weights[1];
        stats.criterion = c.criterion;
        EXPECT_DOUBLE_EQ(node_impurity(stats), c.expected);
    }
}

// ---------------------------------------------------------------------------
// Out-of-bag votes and permutation statistics

// x <= 0.5 -> class 1; 0.5 < x <= 1.5 -> class 0; x > 1.5 -> class 1: the
// feature splits twice on one path.
Tree twice_on_one_feature() {
    // Root node 4 splits at 0.5: above goes to node 3, at or below to leaf 2 (class 1). Node 3
    // splits at 1.5: above goes to leaf 1 (class 1), at or below to leaf 0 (class 0).
    return hand_tree({TreeNode::leaf(0, 1), TreeNode::leaf(1, 1), TreeNode::leaf(1, 1),
                      TreeNode::split(0, 1.5, 0.1, false, 2, 1, 0), TreeNode::split(0, 0.5, 0.1, false, 3, 3, 2)},
                     4);
}

// A generator for which the two-row donor shuffle swaps (or keeps) the rows.
TreeRng generator_whose_shuffle(bool swaps) {
    // Seeds are tried until the first below(rng, 2) draw matches the wanted outcome. The draw is
    // made on a copy, so the generator is returned unadvanced and makes that same draw first when
    // the test runs.
    for (uint64_t seed = 0;; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 0);
        TreeRng probe = rng;
        if ((below(probe, 2) == 1) == swaps) return rng;
    }
}

TEST(OobPermutation, LowerNodesOnThePermutedFeatureUseTheDonorValueToo) {
    // Rows x = 1.0 and x = 2.0 predict 0 and 1. Swapped donors send each row
    // to the other's leaf through both nodes on feature 0.
    struct Case {
        std::vector<uint64_t> labels;
        bool swapped;
        double value;
    };
    // Labels {0, 1}: both rows are right directly, and swapped donors make both wrong, so the mean
    // drop is 1. Unswapped, each row is its own donor and the drop is 0. Labels {1, 0}: both rows
    // start wrong and the swap makes both right, so the drop is -1.
    for (const Case& c : {Case{{0, 1}, true, 1.0}, Case{{0, 1}, false, 0.0}, Case{{1, 0}, true, -1.0}}) {
        TrainingData data = dense_record(2, 1, {1.0, 2.0}, c.labels);
        const std::vector<uint64_t> oob{0, 1};
        TreeRng rng = generator_whose_shuffle(c.swapped);
        PermutationScratch scratch;
        PermutationStats stats;
        OobVotes votes(2, 2);
        tree_oob_permutation(twice_on_one_feature(), data, oob, rng, stats, &votes, scratch);
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats[0].n, 1u);
        EXPECT_EQ(stats[0].mean, c.value);
        // Votes record the unpermuted prediction of each row (class 0 for x = 1, class 1 for x =
        // 2) whatever the labels and the shuffle.
        EXPECT_EQ(votes.counts, (std::vector<uint64_t>{1, 0, 0, 1}));
    }
}

// Routes by the same rule as the trees under test: a value above the pivot goes left. NaN compares
// false and goes right.
uint64_t predict(const Tree& tree, const std::vector<double>& x) {
    uint64_t node = tree.root;
    while (tree.nodes[node].is_split) {
        const TreeNode& n = tree.nodes[node];
        node = n.pivot < x[n.feature] ? n.left : n.right;
    }
    return tree.nodes[node].class_index;
}

TEST(OobPermutation, EachFeatureScoresTheAccuracyDropWithItsValueTakenFromTheDonor) {
    // Routing a row below the first node on e by the donor's value of e at
    // every node on e, and by its own values elsewhere, is predicting the row
    // with feature e replaced by the donor's. The statistics must be the
    // per-feature accuracy drops of those predictions, over the features the
    // rows' own paths meet.
    TrainingData data = random_record(41, 90, 4, 3);
    const std::vector<double>& values = data.storage.dense->f64;
    auto row_values = [&](uint64_t r) {
        return std::vector<double>(values.begin() + r * 4, values.begin() + (r + 1) * 4);
    };
    GrowthWorkspace workspace = make_growth_workspace(data);
    std::vector<uint64_t> in_bag, oob;
    // Every third row is held out of bag and the rest grow the tree.
    for (uint64_t r = 0; r < data.n_rows; ++r) (r % 3 == 0 ? oob : in_bag).push_back(r);
    TreeRng grow_rng = seed_tree_rng(3, 0);
    const Tree tree = grow_tree(data, in_bag, 2, 512, kNoLeafLimit, workspace, grow_rng);
    ASSERT_GT(tree.nodes.size(), 9u);
    const std::vector<uint64_t>& labels = *data.labels;

    for (uint64_t seed = 0; seed < 5; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 2);
        // replica redoes the expected donor shuffle: each position i swaps with one drawn from i
        // to the end. Equal generator states afterwards show the function made exactly these draws
        // and no others.
        TreeRng replica = rng;
        std::vector<uint64_t> donors = oob;
        for (uint64_t i = 0; i + 1 < donors.size(); ++i) std::swap(donors[i], donors[i + below(replica, donors.size() - i)]);

        std::map<uint64_t, int64_t> drops;
        for (uint64_t i = 0; i < oob.size(); ++i) {
            const std::vector<double> x = row_values(oob[i]);
            // Whether the row's own values predict its label, the baseline each feature's drop is
            // measured from.
            const bool direct_right = predict(tree, x) == labels[oob[i]];
            std::vector<bool> met(4, false);
            // Marks the features on the row's own path; only these get a drop for this row.
            for (uint64_t node = tree.root; tree.nodes[node].is_split;) {
                const TreeNode& n = tree.nodes[node];
                met[n.feature] = true;
                node = n.pivot < x[n.feature] ? n.left : n.right;
            }
            for (uint64_t f = 0; f < 4; ++f) {
                if (!met[f]) continue;
                drops.try_emplace(f, 0);
                std::vector<double> hybrid = x;
                hybrid[f] = values[donors[i] * 4 + f];
                // A row adds +1 when the donor value turns a right prediction wrong and -1 when it
                // turns a wrong one right.
                drops[f] += static_cast<int64_t>(direct_right) -
                            static_cast<int64_t>(predict(tree, hybrid) == labels[oob[i]]);
            }
        }

        PermutationStats stats;
        PermutationScratch scratch;
        tree_oob_permutation(tree, data, oob, rng, stats, nullptr, scratch);
        EXPECT_EQ(rng.state, replica.state);
        ASSERT_EQ(stats.size(), drops.size());
        for (const auto& [feature, drop] : drops) {
            ASSERT_TRUE(stats.count(feature)) << feature;
            EXPECT_EQ(stats.at(feature).n, 1u);
            // Each feature's mean is its summed drop over all OOB rows, rows whose path never met
            // it included. Each tree adds one value per feature, so n is 1.
            EXPECT_EQ(stats.at(feature).mean, static_cast<double>(drop) / static_cast<double>(oob.size())) << feature;
        }
    }
}

TEST(OobPermutation, OneRowIsItsOwnDonorAndNoRowsOrNoSplitsRecordNothing) {
    TrainingData data = random_record(3, 40, 3, 2);
    const std::vector<uint64_t> all = identity_order(data.n_rows);
    GrowthWorkspace workspace = make_growth_workspace(data);
    TreeRng grow_rng = seed_tree_rng(1, 0);
    const Tree tree = grow_tree(data, all, 3, 512, kNoLeafLimit, workspace, grow_rng);
    ASSERT_GT(tree.nodes.size(), 3u);
    PermutationScratch scratch;

    TreeRng rng = seed_tree_rng(8, 8);
    const TreeRng before = rng;
    PermutationStats stats;
    OobVotes votes(data.n_rows, 2);
    // With one out-of-bag row the shuffle has nothing to draw: the row donates to itself, so every
    // met feature records a drop of 0.
    tree_oob_permutation(tree, data, std::vector<uint64_t>{7}, rng, stats, &votes, scratch);
    EXPECT_EQ(rng.state, before.state);  // no shuffle draw
    EXPECT_FALSE(stats.empty());
    for (const auto& [feature, s] : stats) {
        EXPECT_EQ(s.n, 1u);
        EXPECT_EQ(s.mean, 0.0);
    }
    EXPECT_EQ(votes.row(7)[0] + votes.row(7)[1], 1u);

    PermutationStats none;
    // No OOB rows, and then a tree that is only a leaf, both leave the statistics empty. The leaf
    // tree still votes class 1 for every row, so the vote total becomes 1 + n_rows.
    tree_oob_permutation(tree, data, std::vector<uint64_t>{}, rng, none, &votes, scratch);
    tree_oob_permutation(hand_tree({TreeNode::leaf(1, 40)}, 0), data, all, rng, none, &votes, scratch);
    EXPECT_TRUE(none.empty());
    EXPECT_GE(votes.row(0)[1], 1u);
    uint64_t total = 0;
    for (uint64_t c : votes.counts) total += c;
    EXPECT_EQ(total, 1u + data.n_rows);
}

TEST(RunningStats, WelfordAndParallelMergeAgree) {
    RunningStats all;
    // Welford over 0.5, 0.25, 0: mean 0.25 and m2 = 0.0625 + 0 + 0.0625 = 0.125.
    for (double x : {0.5, 0.25, 0.0}) add_running_value(all, x);
    EXPECT_EQ(all.n, 3u);
    EXPECT_EQ(all.mean, 0.25);
    EXPECT_EQ(all.m2, 0.125);

    RunningStats a, b;
    add_running_value(a, 0.5);
    add_running_value(b, 0.25);
    add_running_value(b, 0.0);
    // Merging {0.5} with {0.25, 0} (mean 0.125, m2 0.03125) adds 0.375² x 1 x 2 / 3 = 0.09375 to
    // m2, giving 0.125. DOUBLE_EQ allows for the different rounding path.
    merge_running_stats(a, b);
    EXPECT_EQ(a.n, 3u);
    EXPECT_DOUBLE_EQ(a.mean, 0.25);
    EXPECT_DOUBLE_EQ(a.m2, 0.125);

    // Merging an empty side leaves the other unchanged, and merging into an empty side copies the
    // other.
    RunningStats empty;
    RunningStats kept = b;
    merge_running_stats(kept, empty);
    EXPECT_EQ(kept.mean, b.mean);
    merge_running_stats(empty, b);
    EXPECT_EQ(empty.m2, b.m2);
}

TEST(MergeForestResult, ReplacesAnEmptyAccumulatorAndKeepsFeaturesOnlyOneSideHas) {
    // Each message holds trees leaf(t, 1) for t below the count, a 2 x 2 vote table {v, 0, 0, v},
    // and one running value per listed feature.
    auto message = [](uint64_t trees, uint64_t votes, std::vector<std::pair<uint64_t, double>> values) {
        ForestResult r;
        for (uint64_t t = 0; t < trees; ++t) r.trees.push(hand_tree({TreeNode::leaf(t, 1)}, 0));
        r.oob_votes.emplace(2, 2);
        r.oob_votes->counts = {votes, 0, 0, votes};
        r.permutation_stats.emplace();
        for (auto [f, x] : values) add_running_value((*r.permutation_stats)[f], x);
        return r;
    };
    ForestResult accumulator;
    accumulator.trees = MaybeVec::count_only();
    // While the accumulator holds no tree, each message replaces it whole. The votes of 9 and the
    // feature-4 statistics of the first message are therefore gone after the second message.
    merge_forest_result(accumulator, message(0, 9, {{4, 1.0}}));  // no tree: replaced whole
    merge_forest_result(accumulator, message(2, 1, {{0, 0.5}}));  // still no tree: replaced whole
    merge_forest_result(accumulator, message(1, 2, {{0, 0.25}, {3, 0.75}}));
    // Trees are appended: 2 + 1 = 3, with the third message's only tree, leaf(0, 1), last. Votes
    // add 1 + 2 = 3. Feature 0 merges 0.5 and 0.25 into a mean of 0.375, and feature 3, present on
    // one side only, is kept.
    EXPECT_EQ(accumulator.trees.len(), 3u);
    EXPECT_EQ(accumulator.trees.trees()[2].nodes[0].class_index, 0u);  // the message's trees come after
    EXPECT_EQ(accumulator.oob_votes->counts, (std::vector<uint64_t>{3, 0, 0, 3}));
    const PermutationStats& stats = *accumulator.permutation_stats;
    EXPECT_EQ(stats.size(), 2u);
    EXPECT_EQ(stats.at(0).n, 2u);
    EXPECT_EQ(stats.at(0).mean, 0.375);
    EXPECT_EQ(stats.at(3).n, 1u);
    EXPECT_EQ(stats.at(3).mean, 0.75);

    ForestResult without = message(1, 0, {});
    without.oob_votes.reset();
    without.permutation_stats.reset();
    // A message without votes or statistics clears them from the accumulator as well.
    merge_forest_result(accumulator, std::move(without));
    EXPECT_FALSE(accumulator.oob_votes.has_value());
    EXPECT_FALSE(accumulator.permutation_stats.has_value());
}

// ---------------------------------------------------------------------------
// Forest training

enum class ForestMode { Exact, Histogram, Randomised, RandomisedBinned };

// One forest configuration: how the record is built (mode, classes, missing values, weights,
// balancing, pruning alpha) and the forest settings.
struct ForestCase {
    const char* name;
    ForestMode mode;
    uint64_t n_classes;
    bool missing;
    bool fractional_weights;
    bool balanced;
    double ccp_alpha;
    ForestSettings settings;
};

ForestSettings settings(bool bootstrap, bool oob, bool permutation, uint64_t max_leaves = kNoLeafLimit,
                        std::optional<uint64_t> max_samples = std::nullopt) {
    // 13 trees of at most 2 candidate features each, with a fixed seed and depth limit. A leaf
    // limit turns on the best-first cases.
    ForestSettings s;
    s.n_estimators = 13;
    s.max_features = 2;
    s.random_state = 77;
    s.max_depth = 512;
    s.bootstrap = bootstrap;
    s.oob = oob;
    s.permutation_importance = permutation;
    s.max_leaves = max_leaves;
    s.max_samples = max_samples;
    return s;
}

TrainingData forest_record(const ForestCase& c) {
    TrainingData data = random_record(101, 180, 6, c.n_classes, c.missing, c.fractional_weights);
    // The histogram modes bin the random record, and both randomised modes set extra_trees. Every
    // case uses the same minimum leaf weight of 0.5.
    if (c.mode == ForestMode::Histogram || c.mode == ForestMode::RandomisedBinned) {
        data = fixtures::binned_record(data, 10);
    }
    if (c.mode == ForestMode::Randomised || c.mode == ForestMode::RandomisedBinned) data.extra_trees = true;
    data.balanced_subsample = c.balanced;
    data.ccp_alpha = c.ccp_alpha;
    data.min_leaf_weight = 0.5;
    return data;
}

// Trees in order, votes exactly, and statistics bit for bit through hex_bits. Used only where the
// runs must match exactly.
void expect_identical(const ForestResult& a, const ForestResult& b) {
    ASSERT_EQ(a.trees.len(), b.trees.len());
    for (uint64_t i = 0; i < a.trees.len(); ++i) {
        EXPECT_EQ(serialize_tree(a.trees.trees()[i]), serialize_tree(b.trees.trees()[i])) << i;
    }
    ASSERT_EQ(a.oob_votes.has_value(), b.oob_votes.has_value());
    if (a.oob_votes) {
        EXPECT_EQ(a.oob_votes->counts, b.oob_votes->counts);
    }
    ASSERT_EQ(a.permutation_stats.has_value(), b.permutation_stats.has_value());
    if (!a.permutation_stats) return;
    ASSERT_EQ(a.permutation_stats->size(), b.permutation_stats->size());
    for (const auto& [feature, s] : *a.permutation_stats) {
        const RunningStats& t = b.permutation_stats->at(feature);
        EXPECT_EQ(s.n, t.n);
        EXPECT_EQ(fixtures::hex_bits(s.mean), fixtures::hex_bits(t.mean));
        EXPECT_EQ(fixtures::hex_bits(s.m2), fixtures::hex_bits(t.m2));
    }
}

class ForestThreads : public ::testing::TestWithParam<ForestCase> {};

TEST_P(ForestThreads, EveryThreadCountGrowsTheSameTreesVotesAndStatistics) {
    const ForestCase& c = GetParam();
    const TrainingData data = forest_record(c);
    const ForestResult sequential = train_forest_sequential(data, c.settings);
    ASSERT_EQ(sequential.trees.len(), c.settings.n_estimators);
    ASSERT_EQ(sequential.oob_votes.has_value(), c.settings.oob);
    ASSERT_EQ(sequential.permutation_stats.has_value(), c.settings.permutation_importance);
    uint64_t split_trees = 0;
    // At least one tree must split, or the comparisons below would pass trivially.
    for (const Tree& tree : sequential.trees.trees()) split_trees += tree.nodes.size() > 1;
    EXPECT_GT(split_trees, 0u);

    expect_identical(train_forest_sequential(data, c.settings), sequential);
    // One thread must match the sequential run exactly, down to tree order and statistic bits.
    expect_identical(train_forest_parallel(data, c.settings, 1), sequential);

    for (uint64_t threads : {2, 8}) {
        ForestResult parallel = train_forest_parallel(data, c.settings, threads);
        // With 2 or 8 threads the trees may finish in another order, so sorted serializations are
        // compared. Votes are integer counts and must match exactly.
        EXPECT_EQ(sorted_serializations(parallel.trees.trees()), sorted_serializations(sequential.trees.trees()))
            << threads;
        if (c.settings.oob) {
            EXPECT_EQ(parallel.oob_votes->counts, sequential.oob_votes->counts);
        }
        if (!c.settings.permutation_importance) continue;
        ASSERT_EQ(parallel.permutation_stats->size(), sequential.permutation_stats->size());
        for (const auto& [feature, s] : *sequential.permutation_stats) {
            const RunningStats& p = parallel.permutation_stats->at(feature);
            EXPECT_EQ(p.n, s.n);
            // Statistics merge in a different order across threads, so mean and m2 may differ by
            // rounding; the tolerance is 1e-12.
            EXPECT_NEAR(p.mean, s.mean, 1e-12);
            EXPECT_NEAR(p.m2, s.m2, 1e-12);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ForestThreads,
    ::testing::Values(
        ForestCase{"exact_bootstrap_oob_permutation", ForestMode::Exact, 2, false, false, false, 0.0,
                   settings(true, true, true)},
        ForestCase{"exact_three_classes_missing_pruned", ForestMode::Exact, 3, true, true, false, 0.002,
                   settings(true, false, true)},
        ForestCase{"exact_best_first_without_bootstrap", ForestMode::Exact, 2, false, false, false, 0.0,
                   settings(false, true, false, 9)},
        ForestCase{"histogram_balanced_weighted", ForestMode::Histogram, 3, false, true, true, 0.001,
                   settings(true, true, true)},
        ForestCase{"histogram_best_first_max_samples", ForestMode::Histogram, 2, true, false, false, 0.0,
                   settings(true, true, true, 7, 120)},
        ForestCase{"randomised_weighted_bootstrap_balanced", ForestMode::Randomised, 2, false, true, true, 0.0,
                   settings(true, true, true)},
        ForestCase{"randomised_binned_best_first", ForestMode::RandomisedBinned, 2, false, false, false, 0.0,
                   settings(true, true, true, 11)},
        ForestCase{"randomised_three_classes_without_bootstrap", ForestMode::Randomised, 3, true, false, true, 0.0,
                   settings(false, false, false)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForestTraining, PermutationStatisticsLeaveTheOutOfBagVotesUnchanged) {
    // The permutation shuffle must not change out-of-bag votes: both runs must count the same
    // votes, and some votes must exist.
    const TrainingData data = random_record(5, 150, 4, 3);
    ForestResult votes_only = train_forest_sequential(data, settings(true, true, false));
    ForestResult both = train_forest_sequential(data, settings(true, true, true));
    EXPECT_EQ(both.oob_votes->counts, votes_only.oob_votes->counts);
    uint64_t total = 0;
    for (uint64_t c : both.oob_votes->counts) total += c;
    EXPECT_GT(total, 0u);
}

TEST(ForestTraining, WithoutBootstrapThereIsNothingOutOfBag) {
    const TrainingData data = random_record(5, 100, 4, 2);
    // Without bootstrap every row is in bag, so both requested outputs exist but stay empty:
    // all-zero votes and no statistics.
    ForestResult result = train_forest_parallel(data, settings(false, true, true), 3);
    ASSERT_TRUE(result.oob_votes.has_value());
    for (uint64_t c : result.oob_votes->counts) EXPECT_EQ(c, 0u);
    ASSERT_TRUE(result.permutation_stats.has_value());
    EXPECT_TRUE(result.permutation_stats->empty());
}

TEST(ForestTraining, MaxSamplesSetsTheDrawsPerTree) {
    const TrainingData data = random_record(5, 100, 4, 2);
    // With bootstrap and max_samples 3, each tree's root holds exactly 3 samples.
    ForestResult result = train_forest_sequential(data, settings(true, false, false, kNoLeafLimit, 3));
    for (const Tree& tree : result.trees.trees()) EXPECT_EQ(tree.nodes[tree.root].n_node_samples, 3u);
}

TEST(ForestTraining, MoreWorkersThanTreesStillMergeEveryTreeOnce) {
    const TrainingData data = random_record(9, 120, 4, 2);
    ForestSettings two = settings(true, true, false);
    two.n_estimators = 2;
    ForestResult sequential = train_forest_sequential(data, two);
    ForestResult parallel = train_forest_parallel(data, two, 4);
    EXPECT_EQ(sorted_serializations(parallel.trees.trees()), sorted_serializations(sequential.trees.trees()));
    EXPECT_EQ(parallel.oob_votes->counts, sequential.oob_votes->counts);
    // An absurd thread count still yields exactly the two trees.
    ForestResult huge_request = train_forest_parallel(data, two, UINT64_MAX);
    EXPECT_EQ(huge_request.trees.len(), 2u);
}

TEST(ForestTraining, WorkersStartedByACallerEachSendOneMessage) {
    const TrainingData data = random_record(9, 120, 4, 2);
    const ForestSettings s = settings(true, false, false);
    auto channel = std::make_shared<ForestResultChannel>();
    // Workers claim tree indices from this shared counter.
    auto next_tree = std::make_shared<std::atomic<uint64_t>>(0);
    const uint64_t workers = 3;
    ForestSettings one = s;
    one.n_estimators = 1;  // two of the three workers claim nothing
    platform::run_scoped_threads(workers, [&](uint64_t) {
        fit_trees_worker({.result_sender = channel, .data = &data, .next_tree = next_tree, .settings = one});
    });
    // With 1 tree and 3 workers the counter ends at 1 + 3. Each worker makes one claim past the
    // last tree before it stops.
    EXPECT_EQ(next_tree->load(), one.n_estimators + workers);
    ForestResult merged;
    merged.trees = MaybeVec::count_only();
    uint64_t messages = 0;
    // The channel is drained only after run_scoped_threads has returned, and each worker sends one
    // message even if it grew no tree.
    while (std::optional<ForestResult> m = channel->receive()) {
        ++messages;
        merge_forest_result(merged, std::move(*m));
    }
    EXPECT_EQ(messages, workers);
    ASSERT_EQ(merged.trees.len(), 1u);
    EXPECT_EQ(serialize_tree(merged.trees.trees()[0]),
              serialize_tree(train_forest_sequential(data, one).trees.trees()[0]));
}

TEST(ForestTraining, AllocationFailureInAWorkerSurfacesOnTheCallingThread) {
    TrainingData data = random_record(9, 50, 2, 2);
    // 2^62 classes make the n_rows x n_classes vote table impossible to allocate.
    data.n_classes = uint64_t{1} << 62;  // an out-of-bag table of n_rows x n_classes cannot exist
    // The worker's bad_alloc must be rethrown to the caller here, exactly as the sequential run
    // throws it directly.
    EXPECT_THROW(train_forest_parallel(data, settings(true, true, false), 4), std::bad_alloc);
    EXPECT_THROW(train_forest_sequential(data, settings(true, true, false)), std::bad_alloc);
}

// Depth is found with an explicit stack, so measuring the chain-shaped trees below needs no deep
// recursion.
uint64_t tree_depth(const Tree& tree) {
    uint64_t deepest = 0;
    std::vector<std::pair<uint64_t, uint64_t>> stack{{tree.root, 0}};
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        deepest = std::max(deepest, depth);
        if (tree.nodes[node].is_split) {
            stack.push_back({tree.nodes[node].left, depth + 1});
            stack.push_back({tree.nodes[node].right, depth + 1});
        }
    }
    return deepest;
}

TEST(ForestTraining, ChainShapedTreesOfUnboundedDepthGrowPruneAndRouteOnWorkerStacks) {
    // Alternating labels along one feature: every split peels off one row,
    // so a tree grown on all rows is a chain as deep as there are rows, far
    // deeper than 2 MiB of recursion frames of a few hundred bytes allow.
    // Growing it costs the square of its length. AddressSanitizer about
    // doubles a frame (redzones around its locals), so half the chain asks
    // as much of the stack there.
#if defined(__SANITIZE_ADDRESS__)
    const uint64_t n = 4500;
#else
    const uint64_t n = 9000;
#endif
    std::vector<double> x(n);
    std::vector<uint64_t> y(n);
    for (uint64_t i = 0; i < n; ++i) {
        x[i] = static_cast<double>(i);
        y[i] = i % 2;
    }
    TrainingData data = dense_record(n, 1, x, y);
    // A tiny positive alpha makes pruning walk the whole chain without collapsing it.
    data.ccp_alpha = 1e-12;
    const std::vector<uint64_t> all = identity_order(n);
    {
        ForestSettings s = settings(false, false, false);
        s.n_estimators = 2;
        s.max_features = 1;
        // A depth limit of 2^63 leaves the depth unbounded.
        s.max_depth = uint64_t{1} << 63;
        ForestResult result = train_forest_parallel(data, s, 2);
        ASSERT_EQ(result.trees.len(), 2u);
        // The two trees are grown on two workers, and each chain must run deeper than half the
        // rows.
        for (const Tree& tree : result.trees.trees()) EXPECT_GT(tree_depth(tree), n / 2);
        VoteTable votes = count_forest_votes(result.trees.trees(), data);
        // Every 997th row must get one vote from each of the two trees.
        for (uint64_t r = 0; r < n; r += 997) EXPECT_EQ(votes.row(r)[0] + votes.row(r)[1], 2u);

        // The permutation walk over every row, on a worker-sized stack.
        PermutationStats stats;
        OobVotes oob(n, 2);
        // The walk runs on one scoped worker thread, so it uses a worker-sized stack rather than
        // the main thread's.
        platform::run_scoped_threads(1, [&](uint64_t) {
            PermutationScratch scratch;
            TreeRng rng = seed_tree_rng(1, 0);
            tree_oob_permutation(result.trees.trees()[0], data, all, rng, stats, &oob, scratch);
        });
        // The one feature gets one statistic entry, with one value for the one tree.
        ASSERT_EQ(stats.size(), 1u);
        EXPECT_EQ(stats.at(0).n, 1u);
        // Without any draw both trees are the same, so the walk's direct
        // votes are half the forest's.
        for (uint64_t i = 0; i < votes.counts.size(); ++i) ASSERT_EQ(votes.counts[i], 2 * oob.counts[i]) << i;
    }
}

}  // namespace
}  // namespace mirask
