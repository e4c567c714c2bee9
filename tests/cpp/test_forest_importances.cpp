#include <gtest/gtest.h>

#include <vector>

#include "forest_module/forest_importances.hpp"

namespace mirask {
namespace {

// A tree whose splits (preorder, greater-than child first) are the given
// (feature, gain) pairs along a chain; every other child is a leaf.
Tree chain_tree(const std::vector<std::pair<uint64_t, double>>& splits) {
    Tree tree;
    tree.nodes.push_back(TreeNode::leaf(0, 1));
    for (auto it = splits.rbegin(); it != splits.rend(); ++it) {
        uint64_t below = tree.nodes.size() - 1;
        tree.nodes.push_back(TreeNode::leaf(1, 1));
        tree.nodes.push_back(TreeNode::split(it->first, 0.5, it->second, false, 2, tree.nodes.size() - 1, below));
    }
    tree.root = tree.nodes.size() - 1;
    return tree;
}

Tree single_leaf() {
    Tree tree;
    tree.nodes = {TreeNode::leaf(0, 5)};
    return tree;
}

TEST(ForestImportances, SplitCountsAreNormalised) {
    std::vector<Tree> trees = {chain_tree({{0, 1.0}, {2, 1.0}, {0, 1.0}}), chain_tree({{0, 3.0}})};
    EXPECT_EQ(feature_importances(trees, 4), (std::vector<double>{0.75, 0.0, 0.25, 0.0}));
}

TEST(ForestImportances, GainsSummedThenNormalisedOrPerTree) {
    // Missing directions live in the sign bit and never count.
    Tree first = chain_tree({{0, 8.0}});
    Tree second;
    second.nodes = {TreeNode::leaf(0, 1), TreeNode::leaf(1, 1), TreeNode::leaf(0, 1),
                    TreeNode::split(1, 0.5, 3.0, true, 2, 1, 2), TreeNode::split(0, 0.5, 1.0, true, 3, 0, 3)};
    second.root = 4;
    std::vector<Tree> trees = {first, second};
    EXPECT_EQ(gain_importances(trees, 2), (std::vector<double>{0.75, 0.25}));
    EXPECT_EQ(tree_normalized_gain_importances(trees, 2), (std::vector<double>{0.625, 0.375}));
}

TEST(ForestImportances, ForestWithoutSplitsGivesZeros) {
    std::vector<Tree> leaves = {single_leaf(), single_leaf()};
    std::vector<double> zeros(3, 0.0);
    EXPECT_EQ(feature_importances(leaves, 3), zeros);
    EXPECT_EQ(gain_importances(leaves, 3), zeros);
    EXPECT_EQ(tree_normalized_gain_importances(leaves, 3), zeros);
    // Only zero gains: the splits count, the gains do not.
    std::vector<Tree> zero_gain = {chain_tree({{1, 0.0}})};
    EXPECT_EQ(feature_importances(zero_gain, 3), (std::vector<double>{0.0, 1.0, 0.0}));
    EXPECT_EQ(gain_importances(zero_gain, 3), zeros);
    EXPECT_EQ(tree_normalized_gain_importances(zero_gain, 3), zeros);
}

TEST(ForestImportances, DetachedSplitsNeverCount) {
    // Pruning turned the feature-1 split into a leaf in place; its record and
    // its children stay in the node list.
    Tree pruned = chain_tree({{0, 2.0}, {1, 5.0}});
    ASSERT_EQ(pruned.nodes[2].feature, 1u);
    pruned.nodes[2] = TreeNode::leaf(0, 2);
    std::vector<Tree> trees = {pruned};
    std::vector<double> only_feature_0 = {1.0, 0.0};
    EXPECT_EQ(feature_importances(trees, 2), only_feature_0);
    EXPECT_EQ(gain_importances(trees, 2), only_feature_0);
    EXPECT_EQ(tree_normalized_gain_importances(trees, 2), only_feature_0);
}

TEST(ForestImportances, PermutationScalesMeanByContributingTrees) {
    EXPECT_EQ(permutation_importances(std::nullopt, 10, 3), std::vector<double>(3, 0.0));
    PermutationStats stats;
    stats[1] = RunningStats{2, 0.5, 0.0};
    stats[2] = RunningStats{10, -0.25, 1.0};
    EXPECT_EQ(permutation_importances(stats, 10, 4), (std::vector<double>{0.0, 0.1, -0.25, 0.0}));
}

TEST(ForestImportances, OobProbabilitiesDivideByRowVotes) {
    OobVotes votes(3, 3);
    uint64_t counts[] = {1, 2, 1, 0, 0, 0, 0, 3, 0};
    std::copy(std::begin(counts), std::end(counts), votes.counts.begin());
    EXPECT_EQ(oob_probabilities(votes), (std::vector<double>{0.25, 0.5, 0.25, 0.0, 0.0, 0.0, 0.0, 1.0, 0.0}));
}

}  // namespace
}  // namespace mirask
