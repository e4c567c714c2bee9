/*
 * Tests TreeSHAP for the forest: flattening trees into preorder ShapNode arrays, exporting them as
 * sklearn-style arrays with bin-code thresholds mapped back to edges, and computing per-row,
 * per-feature, per-class SHAP values and base values. Correctness is checked against a brute-force
 * Shapley sum over every feature subset, using the same cover-weighted conditional expectation,
 * and by additivity. Further tests cover a 150000-deep chain, normalised importances under any job
 * count, and reading rows from every prediction record kind in the same value space that tree
 * routing uses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/data/prediction_data_builders.hpp"
#include "engine/tree/row_routing.hpp"
#include "forest_module/shap_tree_arrays.hpp"
#include "forest_module/tree_shap.hpp"

namespace mirask {
namespace {

// Root split on feature 2 (cover 10) with a greater-than leaf of class 1
// (cover 4) and a less-or-equal split on feature 0 (cover 6) whose children
// are leaves of class 0 (cover 2, greater-than) and class 2 (cover 4).
// Postorder with the root last, as depth-first growth stores it.
Tree small_tree() {
    Tree tree;
    // In TreeNode::split the first child index is the greater-than child and the second the
    // less-or-equal child; the boolean sends missing values to the greater-than side, becoming
    // missing_left in the flattened nodes.
    tree.nodes = {
        TreeNode::leaf(1, 4),
        TreeNode::leaf(0, 2),
        TreeNode::leaf(2, 4),
        TreeNode::split(0, 0.25, 0.1, true, 6, 1, 2),
        TreeNode::split(2, 1.5, 0.3, false, 10, 0, 3),
    };
    tree.root = 4;
    return tree;
}

// Wraps a row-major dense buffer as a record; n_rows is values.size() / n_features and has_missing
// is set if any value is NaN.
TrainingData shap_record(const std::vector<double>& values, uint64_t n_features, uint64_t n_classes) {
    TrainingData record;
    auto dense = std::make_shared<DenseValues>();
    dense->f64 = values;
    record.storage.kind = StorageKind::Dense;
    record.storage.dense = dense;
    record.n_rows = values.size() / n_features;
    record.n_features = n_features;
    record.n_classes = n_classes;
    for (double v : values) record.has_missing = record.has_missing || std::isnan(v);
    return record;
}

TEST(ShapTreeArrays, FlattensReachableNodesInPreorder) {
    std::vector<ShapNode> nodes;
    // The return value is the position where the subtree starts in the appended array, 0 when the
    // array is empty.
    EXPECT_EQ(flatten_tree_for_shap(small_tree(), 4, nodes), 0u);
    ASSERT_EQ(nodes.size(), 5u);
    // Positions: 0 root, 1 its greater-than leaf, 2 the feature-0 split,
    // 3 and 4 that split's greater-than and less-or-equal leaves.
    EXPECT_EQ(nodes[0].kind, kShapSplit);
    EXPECT_EQ(nodes[0].feature, 2);
    // In ShapNode, left is the greater-than child and right the less-or-equal child, the reverse
    // of the sklearn export.
    EXPECT_EQ(nodes[0].left, 1u);
    EXPECT_EQ(nodes[0].right, 2u);
    EXPECT_EQ(nodes[0].missing_left, 0);
    EXPECT_EQ(nodes[0].cover, 10.0);
    EXPECT_EQ(nodes[2].left, 3u);
    EXPECT_EQ(nodes[2].right, 4u);
    EXPECT_EQ(nodes[2].missing_left, 1);
    EXPECT_EQ(nodes[2].threshold, 0.25);
    std::vector<uint64_t> classes = {nodes[1].class_index, nodes[3].class_index, nodes[4].class_index};
    EXPECT_EQ(classes, (std::vector<uint64_t>{1, 0, 2}));
    EXPECT_EQ(nodes[4].feature, -1);
    EXPECT_EQ(nodes[4].cover, 4.0);
    EXPECT_EQ(flattened_tree_depth(nodes), 2u);

    // Appending a second subtree returns its own start position.
    EXPECT_EQ(flatten_tree_for_shap(small_tree(), 3, nodes), 5u);
    EXPECT_EQ(nodes[5].left, 6u);
    EXPECT_EQ(nodes[5].right, 7u);
}

TEST(ShapTreeArrays, PrunedSubtreesAreLeftOut) {
    Tree pruned = small_tree();
    // Turning node 3 into a leaf leaves nodes 1 and 2 unreachable, so only the root and its two
    // leaves are flattened.
    pruned.nodes[3] = TreeNode::leaf(0, 6);
    std::vector<ShapNode> nodes;
    flatten_tree_for_shap(pruned, pruned.root, nodes);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[2].kind, kShapLeaf);
    EXPECT_EQ(flattened_tree_depth(nodes), 1u);

    Tree leaf;
    leaf.nodes = {TreeNode::leaf(0, 3)};
    nodes.clear();
    flatten_tree_for_shap(leaf, 0, nodes);
    EXPECT_EQ(flattened_tree_depth(nodes), 0u);
}

TEST(ShapTreeArrays, ExportUsesSklearnChildOrientation) {
    Tree stump;
    stump.nodes = {TreeNode::leaf(1, 4), TreeNode::leaf(0, 6), TreeNode::split(0, 0.5, 0.2, true, 10, 0, 1)};
    stump.root = 2;
    ShapTreeArrays arrays = shap_tree_arrays(stump, 3, nullptr);
    // Preorder puts the greater-than leaf (cover 4) at 1 and the less-or-equal leaf (cover 6) at
    // 2; children_left is the less-or-equal side, so it points to 2.
    EXPECT_EQ(arrays.children_left, (std::vector<int32_t>{2, -1, -1}));
    EXPECT_EQ(arrays.children_right, (std::vector<int32_t>{1, -1, -1}));
    EXPECT_EQ(arrays.feature, (std::vector<int32_t>{0, -1, -1}));
    EXPECT_EQ(arrays.threshold, (std::vector<double>{0.5, 0.0, 0.0}));
    EXPECT_EQ(arrays.cover, (std::vector<double>{10.0, 4.0, 6.0}));
    // node_values holds n_classes entries per node: zeros for the split, then one-hot class 1 and
    // class 0 for the two leaves.
    EXPECT_EQ(arrays.node_values, (std::vector<double>{0, 0, 0, 0, 1, 0, 1, 0, 0}));
    // Missing values go to the greater-than child, which is children_right.
    EXPECT_EQ(arrays.missing_goes_left, (std::vector<int32_t>{0, 1, 1}));

    Tree leaf;
    leaf.nodes = {TreeNode::leaf(1, 7)};
    ShapTreeArrays single = shap_tree_arrays(leaf, 2, nullptr);
    EXPECT_EQ(single.children_left, (std::vector<int32_t>{-1}));
    EXPECT_EQ(single.missing_goes_left, (std::vector<int32_t>{1}));
    EXPECT_EQ(single.node_values, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(single.cover, (std::vector<double>{7.0}));
}

TEST(ShapTreeArrays, BinnedThresholdsMapToTheEdgeClosingTheirBin) {
    BinEdges edges = {{-1.0}, {}, {}, {10.0, 20.0, 30.0}};
    struct Case {
        double pivot;
        int32_t feature;
        double exported;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The pivot is truncated to an integer bin code and exported as the edge closing that bin: 1.5
    // and 1.73 give code 1, edge 20.0. Negative and NaN pivots saturate to code 0; a code past the
    // last edge, or a feature with no edges, keeps the pivot unchanged.
    const Case cases[] = {
        {1.5, 3, 20.0}, {0.5, 3, 10.0}, {2.5, 3, 30.0}, {1.73, 3, 20.0},  // histogram and randomised pivots
        {3.5, 3, 3.5},                                                     // past the last edge: unchanged
        {-0.5, 3, 10.0}, {nan, 3, 10.0},                                   // saturate to code 0
        {1e300, 3, 1e300},                                                 // saturates to 2^64 - 1
        {0.5, 1, 0.5},                                                     // feature without edges
        {0.0, -1, -1.0},                                                   // leaf: first edge of feature 0
        {0.5, 7, 0.5},                                                     // feature beyond the edges
    };
    for (const Case& c : cases) {
        EXPECT_EQ(export_threshold(c.pivot, c.feature, edges), c.exported) << c.pivot << " on " << c.feature;
    }
    BinEdges no_first_edges = {{}, {1.0}};
    // Leaves take feature 0's first edge; with none, 0.0 is exported.
    EXPECT_EQ(export_threshold(0.0, -1, no_first_edges), 0.0);

    Tree stump;
    stump.nodes = {TreeNode::leaf(1, 1), TreeNode::leaf(0, 1), TreeNode::split(3, 1.5, 0.2, false, 2, 0, 1)};
    stump.root = 2;
    // Root pivot 1.5 becomes 20.0, and both leaves export feature 0's first edge, -1.0.
    EXPECT_EQ(shap_tree_arrays(stump, 2, &edges).threshold, (std::vector<double>{20.0, -1.0, -1.0}));
}

std::vector<double> shap_of_row(const FlattenedForest& forest, const std::vector<double>& row, uint64_t n_classes,
                                std::vector<double>* base = nullptr) {
    // A single-row record; values are laid out as (row * n_features + feature) * n_classes +
    // class.
    TrainingData record = shap_record(row, row.size(), n_classes);
    TreeShapValues values = tree_shap_values(forest, record, row.size(), n_classes);
    if (base) *base = values.base_values;
    return values.values;
}

TEST(TreeShap, SingleSplitWorkedExample) {
    Tree stump;
    stump.nodes = {TreeNode::leaf(1, 4), TreeNode::leaf(0, 6), TreeNode::split(0, 0.5, 0.2, false, 10, 0, 1)};
    stump.root = 2;
    FlattenedForest forest = flatten_forest_for_shap({stump});
    std::vector<double> base;
    std::vector<double> greater = shap_of_row(forest, {0.9}, 2, &base);
    // Base values are cover-weighted class shares: class 0 has cover 6 of 10, class 1 has 4.
    EXPECT_EQ(base, (std::vector<double>{0.6, 0.4}));
    // 0.9 goes to the class-1 leaf, so the one-hot prediction (0, 1) minus base (0.6, 0.4) is all
    // credited to feature 0: (-0.6, 0.6).
    EXPECT_NEAR(greater[0], -0.6, 1e-15);
    EXPECT_NEAR(greater[1], 0.6, 1e-15);
    std::vector<double> lesser = shap_of_row(forest, {0.5}, 2);  // equal to the pivot: less-or-equal side
    // The class-0 leaf gives (1 - 0.6, 0 - 0.4).
    EXPECT_NEAR(lesser[0], 0.4, 1e-15);
    EXPECT_NEAR(lesser[1], -0.4, 1e-15);
}

TEST(TreeShap, SingleLeafTreesGiveZerosAndClassShares) {
    Tree leaf0, leaf1;
    leaf0.nodes = {TreeNode::leaf(0, 5)};
    leaf1.nodes = {TreeNode::leaf(1, 2)};
    FlattenedForest forest = flatten_forest_for_shap({leaf0, leaf1, leaf1, leaf1});
    std::vector<double> base;
    // Without splits every value is zero, and each tree weighs equally regardless of cover: one of
    // four trees votes class 0, three vote class 1.
    EXPECT_EQ(shap_of_row(forest, {1.0, 2.0}, 3, &base), std::vector<double>(6, 0.0));
    EXPECT_EQ(base, (std::vector<double>{0.25, 0.75, 0.0}));
}

// --- Brute force: exact Shapley values of the path-dependent game ----------

// E[f_c(x) | x_S] with the trees' covers as background: features in S follow
// the row (NaN by the missing direction), the others average both children
// by cover.
double conditional_expectation(const std::vector<ShapNode>& nodes, uint64_t i, const std::vector<double>& x,
                               uint32_t known, uint64_t c) {
    // known is a bitmask of features, so features must be below 32.
    const ShapNode& node = nodes[i];
    if (node.kind == kShapLeaf) return node.class_index == c ? 1.0 : 0.0;
    if (known & (1u << node.feature)) {
        double v = x[node.feature];
        bool greater = std::isnan(v) ? node.missing_left != 0 : v > node.threshold;
        return conditional_expectation(nodes, greater ? node.left : node.right, x, known, c);
    }
    // Dividing by the node's cover is an exact average only if it equals the sum of the children's
    // covers, which grow_random keeps.
    return (nodes[node.left].cover * conditional_expectation(nodes, node.left, x, known, c) +
            nodes[node.right].cover * conditional_expectation(nodes, node.right, x, known, c)) /
           node.cover;
}

std::vector<double> brute_force_shap(const FlattenedForest& forest, const std::vector<double>& x, uint64_t n_classes) {
    const uint32_t m = static_cast<uint32_t>(x.size());
    std::vector<double> factorial(m + 1, 1.0);
    for (uint32_t i = 1; i <= m; ++i) factorial[i] = factorial[i - 1] * i;
    std::vector<double> phi(m * n_classes, 0.0);
    for (const auto& tree : forest.trees) {
        for (uint32_t f = 0; f < m; ++f) {
            for (uint32_t subset = 0; subset < (1u << m); ++subset) {
                if (subset & (1u << f)) continue;
                int size = __builtin_popcount(subset);
                // Shapley weight |S|!(m - |S| - 1)!/m!; with m = 3, a one-feature subset gets
                // 1!·1!/3! = 1/6.
                double weight = factorial[size] * factorial[m - size - 1] / factorial[m];
                for (uint64_t c = 0; c < n_classes; ++c) {
                    double gain = conditional_expectation(tree, 0, x, subset | (1u << f), c) -
                                  conditional_expectation(tree, 0, x, subset, c);
                    // Each tree's contribution is divided by the tree count, matching the forest's
                    // averaged vote.
                    phi[f * n_classes + c] += weight * gain / forest.trees.size();
                }
            }
        }
    }
    return phi;
}

// A random tree in postorder with consistent covers; features repeat along
// paths, so the unwinding of duplicate path entries is exercised.
uint64_t grow_random(Tree& tree, std::mt19937_64& rng, int depth, uint64_t n_features, uint64_t n_classes) {
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Nodes at depth 0 become leaves, others with probability 0.2; leaf covers run from 1 to 9.
    if (depth == 0 || unit(rng) < 0.2) {
        tree.nodes.push_back(TreeNode::leaf(rng() % n_classes, 1 + rng() % 9));
        return tree.nodes.size() - 1;
    }
    uint64_t left = grow_random(tree, rng, depth - 1, n_features, n_classes);
    uint64_t right = grow_random(tree, rng, depth - 1, n_features, n_classes);
    // A split's cover is the sum of its children's covers, keeping the cover-weighted averages
    // exact.
    uint64_t cover = tree.nodes[left].n_node_samples + tree.nodes[right].n_node_samples;
    // Thresholds in [0, 1) match the row values drawn in the test, so both branches get taken.
    tree.nodes.push_back(TreeNode::split(rng() % n_features, unit(rng), 0.1, rng() % 2 == 0, cover, left, right));
    return tree.nodes.size() - 1;
}

TEST(TreeShap, MatchesBruteForceShapleyValues) {
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    for (uint64_t n_features : {3u, 4u}) {
        for (int repeat = 0; repeat < 25; ++repeat) {
            const uint64_t n_classes = 3;
            std::vector<Tree> trees(3);
            for (Tree& tree : trees) tree.root = grow_random(tree, rng, 4, n_features, n_classes);
            FlattenedForest forest = flatten_forest_for_shap(trees);
            std::vector<double> x(n_features);
            // About 15% of values are NaN, exercising the missing direction.
            for (double& v : x) v = unit(rng) < 0.15 ? std::numeric_limits<double>::quiet_NaN() : unit(rng);
            std::vector<double> base;
            std::vector<double> phi = shap_of_row(forest, x, n_classes, &base);
            std::vector<double> expected = brute_force_shap(forest, x, n_classes);
            for (uint64_t i = 0; i < phi.size(); ++i) EXPECT_NEAR(phi[i], expected[i], 1e-12) << "entry " << i;
            // Additivity: base + sum of values = the forest's vote fraction.
            for (uint64_t c = 0; c < n_classes; ++c) {
                double prediction = 0.0;
                // The full mask ~0u follows the row down every split, giving each tree's one-hot
                // prediction.
                for (const auto& tree : forest.trees) prediction += conditional_expectation(tree, 0, x, ~0u, c);
                double total = base[c];
                for (uint64_t f = 0; f < n_features; ++f) total += phi[f * n_classes + c];
                EXPECT_NEAR(total, prediction / trees.size(), 1e-12);
            }
        }
    }
}

TEST(TreeShap, DeepChainUsesNoNativeStack) {
    // 150000 splits alternating features 0 and 1; each split's less-or-equal
    // child is a leaf and its greater-than child the rest of the chain, which
    // the row follows to the bottom (hot path = whole depth) or leaves early.
    const uint64_t depth = 150000;
    Tree chain;
    // Building bottom-up keeps the postorder layout: each new split refers to the chain built so
    // far and to the leaf just pushed.
    chain.nodes.push_back(TreeNode::leaf(1, 1));
    for (uint64_t i = 0; i < depth; ++i) {
        uint64_t below = chain.nodes.size() - 1;
        uint64_t below_cover = chain.nodes[below].n_node_samples;
        chain.nodes.push_back(TreeNode::leaf(0, 1));
        uint64_t leaf = chain.nodes.size() - 1;
        // The chain's cover is one more than the chain below it, matching the extra leaf.
        chain.nodes.push_back(TreeNode::split(i % 2, 0.5, 1.0, false, below_cover + 1, below, leaf));
    }
    chain.root = chain.nodes.size() - 1;
    FlattenedForest forest = flatten_forest_for_shap({chain});
    EXPECT_EQ(forest.max_depth, depth);
    // Feature 1 is always 0.9, so the row passes every feature-1 split; 0.1 on feature 0 leaves at
    // the first feature-0 split and reaches a class-0 leaf.
    for (double value : {0.9, 0.1}) {
        std::vector<double> base;
        std::vector<double> phi = shap_of_row(forest, {value, 0.9}, 2, &base);
        double expected_class1 = value > 0.5 ? 1.0 : 0.0;
        // Only additivity is checked, with a looser tolerance across this depth.
        EXPECT_NEAR(base[1] + phi[1] + phi[3], expected_class1, 1e-9);
        EXPECT_NEAR(base[0] + phi[0] + phi[2], 1.0 - expected_class1, 1e-9);
    }
}

TEST(TreeShap, ImportancesAreNormalisedClassAveragedAbsoluteValues) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const uint64_t n_features = 4, n_classes = 3, rows = 37;
    std::vector<Tree> trees(6);
    // Splits use only features 0 to 2, so feature 3 must get zero importance.
    for (Tree& tree : trees) tree.root = grow_random(tree, rng, 5, n_features - 1, n_classes);  // feature 3 unused
    FlattenedForest forest = flatten_forest_for_shap(trees);
    std::vector<double> x(rows * n_features);
    for (double& v : x) v = unit(rng);
    TrainingData record = shap_record(x, n_features, n_classes);

    TreeShapValues values = tree_shap_values(forest, record, n_features, n_classes);
    std::vector<double> expected(n_features, 0.0);
    for (uint64_t r = 0; r < rows; ++r)
        for (uint64_t f = 0; f < n_features; ++f)
            for (uint64_t c = 0; c < n_classes; ++c)
                expected[f] += std::fabs(values.values[(r * n_features + f) * n_classes + c]) / n_classes;
    double total = 0.0;
    for (double v : expected) total += v;
    for (double& v : expected) v /= total;

    std::vector<double> sequential = shap_importances(forest, record, n_features, n_classes, 1);
    EXPECT_EQ(sequential[3], 0.0);
    for (uint64_t f = 0; f < n_features; ++f) EXPECT_NEAR(sequential[f], expected[f], 1e-12);
    // A job count of 0 gives exactly the sequential result.
    EXPECT_EQ(shap_importances(forest, record, n_features, n_classes, 0), sequential);
    // Parallel runs may sum in another order, hence the tolerance; job counts far above the row
    // count must still work.
    for (uint64_t jobs : {uint64_t{4}, uint64_t{1000}, std::numeric_limits<uint64_t>::max()}) {
        std::vector<double> parallel = shap_importances(forest, record, n_features, n_classes, jobs);
        for (uint64_t f = 0; f < n_features; ++f) EXPECT_NEAR(parallel[f], sequential[f], 1e-14) << jobs;
    }

    Tree leaf;
    leaf.nodes = {TreeNode::leaf(2, 3)};
    // A single-leaf forest has all-zero SHAP values, and the importances come back as zeros.
    EXPECT_EQ(shap_importances(flatten_forest_for_shap({leaf}), record, n_features, n_classes, 2),
              std::vector<double>(n_features, 0.0));
}

TEST(TreeShap, RowsAreReadInTheTreesValueSpace) {
    // Every prediction record kind, read as routing reads it: raw values, bin
    // codes with the missing code as NaN, CSR cells (absent ones as 0.0)
    // re-binned by the edges.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const uint64_t n_rows = 3, n_features = 3;
    std::vector<double> dense = {0.5, 7.0, -0.0, nan, 0.0, 2.0, 1.6, nan, -1.5};
    std::vector<uint64_t> indptr = {0, 2, 3, 5};
    std::vector<uint64_t> indices = {0, 2, 1, 0, 2};
    std::vector<double> data = {1.5, nan, -3.0, 0.5, 0.0};
    BinEdges edges = {{0.5, 1.5}, {}, {-1.0, 0.0, 2.0}};
    std::vector<Outcome<TrainingData>> records;
    // Records built without edges hold raw values; with edges they hold bin codes.
    for (const BinEdges* e : std::vector<const BinEdges*>{nullptr, &edges}) {
        records.push_back(build_dense_prediction_data(dense, n_rows, n_features, 2, e));
        records.push_back(build_sparse_prediction_data(indptr, indices, data, n_rows, n_features, 2, e));
    }
    for (const Outcome<TrainingData>& outcome : records) {
        ASSERT_TRUE(outcome.ok()) << outcome.message();
        const TrainingData& record = outcome.value();
        ShapRowReader reader(record);
        std::vector<double> row(n_features);
        for (uint64_t r = 0; r < n_rows; ++r) {
            reader.read(r, row.data());
            for (uint64_t f = 0; f < n_features; ++f) {
                double expected = feature_value_for_tree(record, r, f);
                // NaN never equals itself, so missing cells are checked with isnan.
                if (std::isnan(expected)) {
                    EXPECT_TRUE(std::isnan(row[f])) << "row " << r << " feature " << f;
                } else {
                    EXPECT_EQ(row[f], expected) << "row " << r << " feature " << f;
                }
            }
        }
    }
}

}  // namespace
}  // namespace mirask
