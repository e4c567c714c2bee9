/*
 * Tests growing one classification tree in both orders: depth-first growth (leaf limit
 * kNoLeafLimit) stores each node after its children, so the root is last, and best-first growth
 * under a leaf budget stores the root at index 0 and appends children after their parent. Random
 * draws are checked by replaying them on a copy of the TreeRng with below() and comparing both
 * generators with same_generator. Feature searches are counted through
 * profile_counters->feature_visits. A recursive reference grower built from the same node rules
 * (stats, split choice, partition, child histograms, monotone bounds) must give the same
 * serialized tree and the same generator state as grow_tree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "engine/tree/tree_growth.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::dense_record;
using fixtures::random_record;
using fixtures::same_generator;
using fixtures::serialize_tree;
using fixtures::shape_of;

// Each call builds a fresh workspace and the identity row order, but the generator is taken by
// reference, so consecutive calls continue one stream rather than restarting it.
Tree grow(const TrainingData& data, uint64_t max_features, uint64_t max_depth, uint64_t max_leaves, TreeRng& rng) {
    GrowthWorkspace workspace = make_growth_workspace(data);
    std::vector<uint64_t> rows = identity_order(data.n_rows);
    return grow_tree(data, rows, max_features, max_depth, max_leaves, workspace, rng);
}

// Four rows of one feature with values 1 to 4 and labels 0, 0, 1, 1: the only split that separates
// the classes lies between 2 and 3, which gives the pivot 2.5 checked below.
TrainingData four_rows_two_classes() { return dense_record(4, 1, {1, 2, 3, 4}, {0, 0, 1, 1}); }

TEST(DepthFirstGrowth, MaxDepthZeroAndPureNodesAreSingleLeaves) {
    TreeRng rng = seed_tree_rng(3, 0);
    // With max_depth 0 the root is never searched, so it stays a leaf holding all four rows.
    Tree tree = grow(four_rows_two_classes(), 1, 0, kNoLeafLimit, rng);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.root, 0u);
    EXPECT_FALSE(tree.nodes[0].is_split);
    EXPECT_EQ(tree.nodes[0].n_node_samples, 4u);

    // All three labels are 1; n_classes is raised to 2 so that class 0 exists with zero weight and
    // the pure node still has two classes to choose from.
    TrainingData pure = dense_record(3, 2, {1, 5, 2, 6, 3, 7}, {1, 1, 1});
    pure.n_classes = 2;
    // Copy of the generator, to prove that a pure node is made a leaf without consuming any draw.
    const TreeRng before = rng;
    tree = grow(pure, 2, 512, kNoLeafLimit, rng);
    ASSERT_EQ(tree.nodes.size(), 1u);
    EXPECT_EQ(tree.nodes[0].class_index, 1u);
    EXPECT_TRUE(same_generator(rng, before));  // no feature draw, no tie draw
}

TEST(DepthFirstGrowth, RootWithTwoLeavesIsStoredLeftRightRoot) {
    TreeRng rng = seed_tree_rng(3, 0);
    // The left leaf is stored first (index 0), the right leaf second, and the root last (index 2).
    Tree tree = grow(four_rows_two_classes(), 1, 512, kNoLeafLimit, rng);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.root, 2u);
    const TreeNode& root = tree.nodes[2];
    ASSERT_TRUE(root.is_split);
    EXPECT_EQ(root.pivot, 2.5);
    EXPECT_EQ(root.gain(), 0.5);
    EXPECT_TRUE(root.missing_left());  // two entries per side: missing values go to the greater side
    EXPECT_EQ(root.n_node_samples, 4u);
    EXPECT_EQ(root.left, 0u);
    EXPECT_EQ(root.right, 1u);
    // The left child holds the rows above the pivot, so it takes class 1.
    EXPECT_EQ(tree.nodes[0].class_index, 1u);  // values > 2.5
    EXPECT_EQ(tree.nodes[1].class_index, 0u);
    EXPECT_EQ(tree.nodes[0].n_node_samples, 2u);
}

// One leaf_class case: draws is the number of below(2) draws expected. When it is 1,
// class_if_draw_zero is the answer for a draw of 0 and class_otherwise for a draw of 1; when it is
// 0, class_otherwise is the answer.
struct LeafCase {
    const char* name;
    std::vector<double> class_weights;
    NodeBounds bounds;
    int draws;  // expected below(2) draws: 0 or 1
    uint64_t class_if_draw_zero;
    uint64_t class_otherwise;
};

class LeafValueRule : public ::testing::TestWithParam<LeafCase> {};

TEST_P(LeafValueRule, PicksTheClassAndDrawsOnlyForTies) {
    const LeafCase& c = GetParam();
    NodeStats stats;
    stats.class_weights = c.class_weights;
    stats.node_weight = 0.0;
    for (double w : c.class_weights) stats.node_weight += w;
    // Eight seeds, so both results of a tie draw are likely to occur.
    for (uint64_t seed = 0; seed < 8; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 1);
        TreeRng replica = rng;
        uint64_t expected = c.class_otherwise;
        // The replica makes the same draw leaf_class is expected to make, so it both predicts the
        // class and afterwards must match the used generator exactly.
        if (c.draws == 1 && below(replica, 2) == 0) expected = c.class_if_draw_zero;
        EXPECT_EQ(leaf_class(stats, c.class_weights.size(), c.bounds, rng), expected);
        EXPECT_TRUE(same_generator(rng, replica));
    }
}

// Weights {2, 2} give class 0 under bounds {0, 1} but class 1 under {0.6, 1}, and {1, 9} gives
// class 0 under {0, 0.5}, all without a draw; {1, 3, 3} draws once between classes 1 and 2, and
// {0, 0} also draws once.
INSTANTIATE_TEST_SUITE_P(
    Cases, LeafValueRule,
    ::testing::Values(LeafCase{"half_fraction_is_class_0", {2.0, 2.0}, {0.0, 1.0}, 0, 0, 0},
                      LeafCase{"lower_bound_lifts_to_class_1", {2.0, 2.0}, {0.6, 1.0}, 0, 1, 1},
                      LeafCase{"upper_bound_caps_to_class_0", {1.0, 9.0}, {0.0, 0.5}, 0, 0, 0},
                      LeafCase{"three_classes_tie_of_two", {1.0, 3.0, 3.0}, {0.0, 1.0}, 1, 2, 1},
                      LeafCase{"binary_without_weight_ties", {0.0, 0.0}, {0.0, 1.0}, 1, 1, 0},
                      LeafCase{"single_class", {5.0}, {0.0, 1.0}, 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Classes 0, 2 and 3 tie at weight 2 and class 1 has less, so the draw must spread over the three
// tied classes and never pick class 1.
TEST(LeafValueRule, EveryTiedClassCanWin) {
    NodeStats stats;
    stats.class_weights = {2.0, 1.0, 2.0, 2.0};
    stats.node_weight = 7.0;
    std::vector<int> wins(4, 0);
    for (uint64_t seed = 0; seed < 300; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 0);
        wins[leaf_class(stats, 4, NodeBounds{}, rng)] += 1;
    }
    EXPECT_EQ(wins[1], 0);
    // Over 300 seeds each tied class would win about 100 times if the draw were even, so more than
    // 60 wins each shows that no tied class is starved.
    for (int k : {0, 2, 3}) EXPECT_GT(wins[k], 60);
}

struct BoundsCase {
    const char* name;
    NodeBounds parent;
    double v_left;
    double v_right;
    int8_t constraint;
    NodeBounds left;
    NodeBounds right;
};

class MonotoneChildBounds : public ::testing::TestWithParam<BoundsCase> {};

// Besides the exact values, each child interval must stay ordered, lower at most upper, even after
// clamping.
TEST_P(MonotoneChildBounds, SplitAtTheMidpointAndStayNested) {
    const BoundsCase& c = GetParam();
    ChildBounds got = split_child_bounds(c.parent, c.v_left, c.v_right, c.constraint);
    EXPECT_EQ(got.left.lower, c.left.lower);
    EXPECT_EQ(got.left.upper, c.left.upper);
    EXPECT_EQ(got.right.lower, c.right.lower);
    EXPECT_EQ(got.right.upper, c.right.upper);
    EXPECT_LE(got.left.lower, got.left.upper);
    EXPECT_LE(got.right.lower, got.right.upper);
}

// The smallest double above 0.5.
const double kAboveHalf = std::nextafter(0.5, 1.0);
// Computed in floating point, so the expected bounds are the rounded midpoint rather than 0.6.
const double kMid = (0.8 + 0.4) * 0.5;  // one rounding step above 0.6

// With constraint 1 the left child takes the upper part of the parent interval from the midpoint,
// and with -1 the lower part; constraint 0 copies the parent to both children.
INSTANTIATE_TEST_SUITE_P(
    Cases, MonotoneChildBounds,
    ::testing::Values(
        BoundsCase{"increasing", {0.0, 1.0}, 0.8, 0.4, 1, {kMid, 1.0}, {0.0, kMid}},
        BoundsCase{"decreasing", {0.0, 1.0}, 0.4, 0.8, -1, {0.0, kMid}, {kMid, 1.0}},
        BoundsCase{"unconstrained_keeps_parent", {0.2, 0.7}, 0.9, 0.1, 0, {0.2, 0.7}, {0.2, 0.7}},
        // Both fractions one rounding step above the parent's upper bound.
        BoundsCase{"midpoint_rounded_out_is_clamped", {0.2, 0.5}, kAboveHalf, kAboveHalf, 1, {0.5, 0.5}, {0.2, 0.5}},
        BoundsCase{"midpoint_below_is_clamped", {0.5, 0.9}, 0.4, 0.4, -1, {0.5, 0.5}, {0.5, 0.9}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reservation is 2n - 1 up to a cap of 8191: 10 entries give 19, 4095 give 8189, 4096 reach
// the cap exactly, zero gives zero, and UINT64_MAX also gives the cap rather than wrapping.
TEST(NodeReservation, IsTwiceTheEntriesLessOneCappedAt8191) {
    const std::pair<uint64_t, uint64_t> cases[] = {{0, 0}, {1, 1}, {10, 19}, {4095, 8189}, {4096, 8191},
                                                   {UINT64_MAX, 8191}};
    for (auto [entries, reserved] : cases) EXPECT_EQ(node_reservation(entries), reserved) << entries;
}

TEST(FeatureLoop, ExactModeSearchesExactlyMaxFeaturesDrawsPerNode) {
    TrainingData data = four_rows_two_classes();
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(1, 0);
    // With one feature and max_features 3 the root counts three feature visits; its two children
    // are pure and are not searched.
    Tree tree = grow(data, 3, 512, kNoLeafLimit, rng);
    EXPECT_EQ(tree.nodes.size(), 3u);  // the pure children are not searched
    EXPECT_EQ(data.profile_counters->feature_visits.load(), 3u);
}

TEST(FeatureLoop, EqualImprovementsAcrossFeaturesAreDecidedByAReservoirDraw) {
    // Two copies of one feature: every split they give ties. Exact search
    // draws nothing, so the root's draws are two feature draws and one tie
    // draw; the second candidate wins when the tie draw gives 0.
    TrainingData data = dense_record(4, 2, {1, 1, 2, 2, 3, 3, 4, 4}, {0, 0, 1, 1});
    std::vector<int> chosen(2, 0);
    for (uint64_t seed = 0; seed < 24; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 0);
        TreeRng replica = rng;
        // The replica reproduces the root's two feature draws; the third below(2) is the tie draw
        // between the two equal candidates.
        uint64_t first = below(replica, 2);
        uint64_t second = below(replica, 2);
        uint64_t expected = below(replica, 2) == 0 ? second : first;
        Tree tree = grow(data, 2, 512, kNoLeafLimit, rng);
        ASSERT_TRUE(tree.nodes[tree.root].is_split);
        EXPECT_EQ(tree.nodes[tree.root].feature, expected) << seed;
        EXPECT_TRUE(same_generator(rng, replica));  // the leaves are pure and draw nothing
        chosen[tree.nodes[tree.root].feature] += 1;
    }
    EXPECT_GT(chosen[0], 0);
    EXPECT_GT(chosen[1], 0);
}

TEST(FeatureLoop, RandomisedModeCountsOnlyNonConstantFeaturesTowardsMaxFeatures) {
    // Feature 0 is constant, features 1 and 2 are not. With max_features 2
    // the root must search both non-constant features, so it searches all
    // three unless the constant one happens to come last.
    std::vector<double> values;
    std::vector<uint64_t> labels;
    for (int r = 0; r < 12; ++r) {
        // Each row holds the constant 5.0, then r, then r % 4; labels switch from 0 to 1 at row 6.
        values.insert(values.end(), {5.0, static_cast<double>(r), static_cast<double>(r % 4)});
        labels.push_back(r < 6 ? 0 : 1);
    }
    std::vector<int> visits_seen(4, 0);
    for (uint64_t seed = 0; seed < 30; ++seed) {
        TrainingData data = dense_record(12, 3, values, labels);
        data.extra_trees = true;
        data.profile_counters = new_profile_counters();
        TreeRng rng = seed_tree_rng(seed, 0);
        // max_depth 1, so only the root is searched and every visit counted belongs to it.
        grow(data, 2, 1, kNoLeafLimit, rng);
        uint64_t visits = data.profile_counters->feature_visits.load();
        ASSERT_LE(visits, 3u);
        visits_seen[visits] += 1;
    }
    // Two non-constant features must always be reached, so no seed may count fewer than two
    // visits.
    EXPECT_EQ(visits_seen[0] + visits_seen[1], 0);
    EXPECT_GT(visits_seen[3], visits_seen[2]);
}

TEST(FeatureLoop, RandomisedModeDrawsEveryConstantCandidateOnceThenMakesALeaf) {
    // Every row is {1, 2, 3}, so all three features are constant within the node.
    TrainingData data = dense_record(4, 3, {1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 3}, {0, 1, 0, 1});
    data.extra_trees = true;
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(1, 0);
    Tree tree = grow(data, 1, 512, kNoLeafLimit, rng);
    EXPECT_EQ(tree.nodes.size(), 1u);
    // Each constant candidate is visited once, three in total, before the node becomes a leaf.
    EXPECT_EQ(data.profile_counters->feature_visits.load(), 3u);
}

TEST(FeatureLoop, RandomisedModeNeedsTwiceMinSamplesLeafEntries) {
    // Three rows are fewer than 2 * min_samples_leaf = 4, so the root is made a leaf before any
    // feature is visited.
    TrainingData data = dense_record(3, 1, {1, 2, 3}, {0, 1, 0});
    data.extra_trees = true;
    data.min_samples_leaf = 2;
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(1, 0);
    EXPECT_EQ(grow(data, 1, 512, kNoLeafLimit, rng).nodes.size(), 1u);
    EXPECT_EQ(data.profile_counters->feature_visits.load(), 0u);
}

TEST(BestFirstGrowth, BudgetOfOneOrZeroLeavesSearchesNothing) {
    // A leaf budget of 0 or 1 leaves no room for a split; the root stays a leaf with no visits and
    // no draws.
    for (uint64_t budget : {0, 1}) {
        TrainingData data = four_rows_two_classes();
        data.profile_counters = new_profile_counters();
        TreeRng rng = seed_tree_rng(1, 0);
        const TreeRng before = rng;
        Tree tree = grow(data, 1, 512, budget, rng);
        ASSERT_EQ(tree.nodes.size(), 1u);
        EXPECT_EQ(tree.root, 0u);
        EXPECT_EQ(data.profile_counters->feature_visits.load(), 0u);
        EXPECT_TRUE(same_generator(rng, before));
    }
}

TEST(BestFirstGrowth, BudgetOfTwoStoresRootFirstAndLeavesTheChildrenUnsearched) {
    TrainingData data = random_record(5, 60, 3, 2);
    data.profile_counters = new_profile_counters();
    TreeRng rng = seed_tree_rng(1, 0);
    // Budget 2 allows exactly one split: the root at index 0 and its two children appended as 1
    // and 2.
    Tree tree = grow(data, 2, 512, 2, rng);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.root, 0u);
    const TreeNode& root = tree.nodes[0];
    ASSERT_TRUE(root.is_split);
    EXPECT_EQ(root.left, 1u);
    EXPECT_EQ(root.right, 2u);
    EXPECT_EQ(root.n_node_samples, 60u);
    EXPECT_EQ(tree.nodes[1].n_node_samples + tree.nodes[2].n_node_samples, 60u);
    EXPECT_FALSE(tree.nodes[1].is_split);
    EXPECT_FALSE(tree.nodes[2].is_split);
    // Only the root's two feature visits are counted: once the budget is spent, the children are
    // never searched.
    EXPECT_EQ(data.profile_counters->feature_visits.load(), 2u);
}

HeapCandidate candidate(double improvement, uint64_t node_index) {
    HeapCandidate c;
    c.improvement = improvement;
    c.node_index = node_index;
    return c;
}

// split_later(a, b) holds when a is split after b: the larger improvement goes first, an equal
// improvement goes to the smaller node index, 1e-300 beats 0.0, and 0.0 at index 9 beats -0.0 at
// index 1, so the sign of zero decides before the index does.
TEST(BestFirstGrowth, HeapPrefersLargerImprovementThenSmallerNodeIndex) {
    struct Case {
        HeapCandidate first;
        HeapCandidate second;
    };
    const Case cases[] = {
        {candidate(0.5, 7), candidate(0.25, 1)},
        {candidate(0.5, 3), candidate(0.5, 7)},
        {candidate(1e-300, 9), candidate(0.0, 1)},
        {candidate(0.0, 9), candidate(-0.0, 1)},
    };
    for (const Case& c : cases) {
        EXPECT_TRUE(split_later(c.second, c.first));
        EXPECT_FALSE(split_later(c.first, c.second));
    }
}

// True when every split of `small` is, at the same path, the same split in
// `full`.
bool is_prefix_of(const Tree& small, uint64_t s, const Tree& full, uint64_t f) {
    const TreeNode& a = small.nodes[s];
    const TreeNode& b = full.nodes[f];
    // A leaf of the smaller tree only needs the same row count; the full tree may split further at
    // that place.
    if (!a.is_split) return a.n_node_samples == b.n_node_samples;
    if (!b.is_split || a.feature != b.feature || a.pivot != b.pivot) return false;
    return is_prefix_of(small, a.left, full, b.left) && is_prefix_of(small, a.right, full, b.right);
}

TEST(BestFirstGrowth, WithoutRandomnessGrowsTheDepthFirstSplitsLargestGainFirst) {
    // One feature and two classes: no draw anywhere, so both modes choose
    // the same split at every node.
    TrainingData data = random_record(17, 300, 1, 2);
    TreeRng rng = seed_tree_rng(2, 0);
    Tree full = grow(data, 1, 512, kNoLeafLimit, rng);
    // A budget of UINT64_MAX - 1 never binds, so the best-first tree must have the depth-first
    // shape, only stored in another order.
    Tree unbounded = grow(data, 1, 512, UINT64_MAX - 1, rng);
    EXPECT_EQ(shape_of(unbounded, unbounded.root), shape_of(full, full.root));
    const uint64_t full_leaves = fixtures::reachable_leaves(full);
    // More than 12 leaves are needed so that every budget tried below really cuts the tree short.
    ASSERT_GT(full_leaves, 12u);

    for (uint64_t budget : {2, 3, 5, 12}) {
        Tree small = grow(data, 1, 512, budget, rng);
        EXPECT_EQ(fixtures::reachable_leaves(small), budget);
        EXPECT_TRUE(is_prefix_of(small, 0, full, full.root)) << budget;
        // The last split taken made the two last nodes; before it, it had
        // the largest gain of every waiting node, and the nodes still
        // waiting are the other leaves that split in the full tree.
        uint64_t last = 0;
        // Best-first appends the two children of a split together, so the split whose left child
        // is at size - 2 was the last one taken.
        for (uint64_t i = 0; i < small.nodes.size(); ++i) {
            if (small.nodes[i].is_split && small.nodes[i].left == small.nodes.size() - 2) last = i;
        }
        std::vector<std::pair<uint64_t, uint64_t>> walk{{0, full.root}};
        while (!walk.empty()) {
            auto [s, f] = walk.back();
            walk.pop_back();
            if (small.nodes[s].is_split) {
                walk.push_back({small.nodes[s].left, full.nodes[f].left});
                walk.push_back({small.nodes[s].right, full.nodes[f].right});
            } else if (full.nodes[f].is_split && s + 2 < small.nodes.size()) {
                EXPECT_LE(full.nodes[f].gain(), small.nodes[last].gain());
            }
        }
    }
}

// Recursive depth-first growth from the node rules, to check that the
// explicit stack visits nodes and draws in the same order.
uint64_t reference_node(Tree& tree, const TrainingData& data, std::vector<uint64_t> rows, uint64_t depth,
                        NodeHistogram histogram, NodeBounds bounds, uint64_t max_features,
                        GrowthWorkspace& workspace, TreeRng& rng) {
    NodeStats stats;
    compute_node_stats(data, rows, stats);
    ChosenSplit chosen;
    // A node at depth 0 or one failing the split conditions is never searched, so it draws nothing
    // for a split.
    if (depth != 0 && passes_split_conditions(data, stats, rows.size())) {
        chosen = choose_split(data, rows, stats, histogram, bounds, max_features, workspace, rng);
    }
    if (!chosen.found) {
        // The leaf's class is chosen here, so any tie draw happens in the recursion's visiting
        // order.
        tree.nodes.push_back(TreeNode::leaf(leaf_class(stats, data.n_classes, bounds, rng), rows.size()));
        return tree.nodes.size() - 1;
    }
    std::vector<uint64_t> left, right;
    partition_rows(rows, goes_left_mask(data, rows, chosen.feature, chosen.split.pivot, chosen.split.missing_left()),
                   left, right);
    auto [lh, rh] = child_histograms(data, std::move(histogram), left, right);
    ChildBounds child = monotone_child_bounds(data, chosen.feature, left, right, bounds, stats);
    // The left subtree is grown completely before the right, and the parent is pushed after both,
    // which gives the children-before-parent layout.
    uint64_t l = reference_node(tree, data, left, depth - 1, std::move(lh), child.left, max_features, workspace, rng);
    uint64_t r = reference_node(tree, data, right, depth - 1, std::move(rh), child.right, max_features, workspace, rng);
    tree.nodes.push_back(TreeNode::split(chosen.feature, chosen.split.pivot, chosen.split.improvement,
                                         chosen.split.missing_left(), rows.size(), l, r));
    return tree.nodes.size() - 1;
}

enum class GrowthMode { Exact, Histogram, Randomised };

// The same 250-row, 5-feature record is used raw for exact search, binned into 12 bins for
// histogram search, or marked extra_trees for randomised search.
TrainingData mode_record(GrowthMode mode, uint64_t seed, uint64_t n_classes, bool missing, bool fractional) {
    TrainingData data = random_record(seed, 250, 5, n_classes, missing, fractional);
    if (mode == GrowthMode::Histogram) data = fixtures::binned_record(data, 12);
    if (mode == GrowthMode::Randomised) data.extra_trees = true;
    return data;
}

struct GrowthCase {
    const char* name;
    GrowthMode mode;
    uint64_t n_classes;
    bool missing;
    bool fractional_weights;
    bool monotone;
};

class GrowthInvariants : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthInvariants, DepthFirstMatchesRecursiveOrderAndBothModesRouteTheirRows) {
    const GrowthCase& c = GetParam();
    TrainingData data = mode_record(c.mode, 23, c.n_classes, c.missing, c.fractional_weights);
    if (c.monotone) {
        // Feature 0 is constrained increasing, feature 1 decreasing, the rest free.
        auto cst = std::make_shared<std::vector<int8_t>>(data.n_features, 0);
        (*cst)[0] = 1;
        (*cst)[1] = -1;
        data.monotonic_cst = cst;
    }
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    for (uint64_t seed = 0; seed < 4; ++seed) {
        GrowthWorkspace workspace = make_growth_workspace(data);
        TreeRng rng = seed_tree_rng(seed, 0);
        Tree tree = grow_tree(data, rows, 2, 512, kNoLeafLimit, workspace, rng);

        GrowthWorkspace reference_workspace = make_growth_workspace(data);
        // The reference grower starts the tree on its own workspace's feature pool itself before
        // the first node.
        reference_workspace.feature_pool.start_tree();
        TreeRng reference_rng = seed_tree_rng(seed, 0);
        Tree reference;
        reference.root = reference_node(reference, data, rows, 512, root_node_histogram(data, rows), NodeBounds{},
                                        2, reference_workspace, reference_rng);
        // Equal serialized trees and equal generator states show the same nodes, made with the
        // same draws in the same order.
        EXPECT_EQ(serialize_tree(tree), serialize_tree(reference));
        EXPECT_TRUE(same_generator(rng, reference_rng));
        EXPECT_EQ(tree.root, tree.nodes.size() - 1);
        EXPECT_GT(tree.nodes.size(), 5u);

        TreeRng best_rng = seed_tree_rng(seed, 0);
        // The best-first tree reuses the depth-first tree's workspace and a fresh generator with
        // the same seed; a budget of 20 leaves keeps it smaller than the depth-first tree.
        Tree best = grow_tree(data, rows, 2, 512, 20, workspace, best_rng);
        EXPECT_EQ(best.root, 0u);

        for (const Tree* t : {&tree, &best}) {
            std::vector<uint64_t> reached(t->nodes.size(), 0);
            // Each row is routed from the root to a leaf, counting every node it passes; each
            // count must equal that node's n_node_samples.
            for (uint64_t row : rows) {
                uint64_t node = t->root;
                while (t->nodes[node].is_split) {
                    ++reached[node];
                    const TreeNode& n = t->nodes[node];
                    uint64_t next = goes_left_single(data, row, n.feature, n.pivot, n.missing_left()) ? n.left : n.right;
                    // Depth-first children stand before, best-first after their parent.
                    EXPECT_EQ(next < node, t == &tree);
                    node = next;
                }
                ++reached[node];
            }
            for (uint64_t i = 0; i < t->nodes.size(); ++i) EXPECT_EQ(reached[i], t->nodes[i].n_node_samples) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GrowthInvariants,
    ::testing::Values(GrowthCase{"exact", GrowthMode::Exact, 2, false, false, false},
                      GrowthCase{"exact_three_classes_missing", GrowthMode::Exact, 3, true, true, false},
                      GrowthCase{"histogram", GrowthMode::Histogram, 3, false, false, false},
                      GrowthCase{"histogram_missing_monotone", GrowthMode::Histogram, 2, true, true, true},
                      GrowthCase{"randomised", GrowthMode::Randomised, 2, false, false, false},
                      GrowthCase{"randomised_three_classes_missing", GrowthMode::Randomised, 3, true, true, false},
                      GrowthCase{"exact_monotone_fractional", GrowthMode::Exact, 2, false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MonotoneConstraints, PredictionsFollowTheConstraintAlongTheFeature) {
    // Random record of 400 rows and 3 features with fractional weights; features 0 and 1 get
    // opposite constraints, feature 2 none.
    TrainingData data = random_record(31, 400, 3, 2, false, true);
    auto cst = std::make_shared<std::vector<int8_t>>(std::vector<int8_t>{1, -1, 0});
    data.monotonic_cst = cst;
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    for (uint64_t max_leaves : {kNoLeafLimit, uint64_t{16}}) {
        GrowthWorkspace workspace = make_growth_workspace(data);
        TreeRng rng = seed_tree_rng(4, 0);
        Tree tree = grow_tree(data, rows, 3, 512, max_leaves, workspace, rng);
        // Walk a grid along each constrained feature with the others fixed.
        for (uint64_t feature : {0, 1}) {
            for (double other : {0.0, 3.3, 6.6, 10.0}) {
                std::vector<double> grid;
                for (int step = 0; step <= 40; ++step) {
                    // 41 probe rows step the probed feature from 0 to 10 by 0.25 while the other
                    // features stay at one fixed value.
                    for (uint64_t f = 0; f < 3; ++f) grid.push_back(f == feature ? step * 0.25 : other);
                }
                TrainingData probe = dense_record(41, 3, grid, std::vector<uint64_t>(41, 0));
                // The first row is compared against the lowest class (0) for an increasing feature
                // and against the highest class (1) for a decreasing one, so it always passes in
                // this two-class record.
                uint64_t previous = feature == 0 ? 0 : 1;
                for (uint64_t r = 0; r < 41; ++r) {
                    uint64_t node = tree.root;
                    while (tree.nodes[node].is_split) {
                        const TreeNode& n = tree.nodes[node];
                        node = goes_left_single(probe, r, n.feature, n.pivot, n.missing_left()) ? n.left : n.right;
                    }
                    uint64_t predicted = tree.nodes[node].class_index;
                    // Along feature 0 the predicted class may only rise, along feature 1 only
                    // fall.
                    if (feature == 0) EXPECT_GE(predicted, previous);
                    else EXPECT_LE(predicted, previous);
                    previous = predicted;
                }
            }
        }
    }
}

}  // namespace
}  // namespace mirask
