#include <gtest/gtest.h>

#include <vector>

#include "engine/tree/node_walker.hpp"

namespace mirask {
namespace {

// Root on feature 3: left (> pivot) leaf of class 1; right a split on
// feature 0 with a left leaf of class 1 and a right leaf of class 0. Stored
// in postorder, root last, as depth-first growth leaves it.
Tree example_tree() {
    Tree tree;
    tree.nodes = {
        TreeNode::leaf(1, 4),
        TreeNode::leaf(1, 3),
        TreeNode::leaf(0, 2),
        TreeNode::split(0, 0.5, 0.2, false, 5, 1, 2),
        TreeNode::split(3, 1.5, 0.4, true, 9, 0, 3),
    };
    tree.root = 4;
    return tree;
}

struct Item {
    bool is_split;
    uint64_t feature_or_class;
    bool operator==(const Item&) const = default;
};

std::vector<Item> walk_items(const std::vector<Tree>& trees) {
    std::vector<Item> items;
    NodeWalk walk = walk_forest_nodes(trees);
    while (std::optional<WalkedNode> node = walk.next()) items.push_back({node->is_split, node->feature_or_class});
    EXPECT_FALSE(walk.next().has_value()) << "an exhausted walk stays exhausted";
    return items;
}

TEST(NodeWalker, PreorderWithGreaterThanChildFirst) {
    std::vector<Item> expected = {{true, 3}, {false, 1}, {true, 0}, {false, 1}, {false, 0}};
    EXPECT_EQ(walk_items({example_tree()}), expected);
}

TEST(NodeWalker, YieldsSplitFieldsAsStored) {
    std::vector<Tree> trees = {example_tree()};
    NodeWalk walk = walk_forest_nodes(trees);
    std::optional<WalkedNode> root = walk.next();
    ASSERT_TRUE(root && root->is_split);
    EXPECT_EQ(root->pivot, 1.5);
    // The sign bit carries missing_left and is passed through untouched.
    EXPECT_EQ(root->improvement, -0.4);
}

TEST(NodeWalker, SingleLeafTreeYieldsOneLeaf) {
    Tree leaf;
    leaf.nodes = {TreeNode::leaf(2, 7)};
    std::vector<Item> expected = {{false, 2}};
    EXPECT_EQ(walk_items({leaf}), expected);
}

TEST(NodeWalker, SkipsRecordsDetachedByPruning) {
    Tree tree = example_tree();
    tree.nodes[3] = TreeNode::leaf(0, 5);
    std::vector<Item> expected = {{true, 3}, {false, 1}, {false, 0}};
    EXPECT_EQ(walk_items({tree}), expected);
}

TEST(NodeWalker, FinishesEachTreeBeforeTheNext) {
    Tree best_first;  // root at 0, children after it
    best_first.nodes = {TreeNode::split(5, 0.0, 1.0, false, 6, 2, 1), TreeNode::leaf(0, 3), TreeNode::leaf(1, 3)};
    Tree leaf;
    leaf.nodes = {TreeNode::leaf(4, 1)};
    std::vector<Item> expected = {{true, 3}, {false, 1}, {true, 0}, {false, 1}, {false, 0},
                                  {true, 5}, {false, 1}, {false, 0},
                                  {false, 4}};
    EXPECT_EQ(walk_items({example_tree(), best_first, leaf}), expected);
    EXPECT_TRUE(walk_items({}).empty());
}

TEST(NodeWalker, DeepChainNeedsNoNativeStack) {
    // Every split's greater-than child is a leaf and its other child the next
    // split, so the walk's own stack stays at one entry; the opposite chain
    // (splits on the greater-than side) grows it to the full depth.
    for (bool splits_on_left : {false, true}) {
        const uint64_t depth = 200000;
        Tree tree;
        tree.nodes.push_back(TreeNode::leaf(0, 1));
        for (uint64_t i = 0; i < depth; ++i) {
            uint64_t below = tree.nodes.size() - 1;
            tree.nodes.push_back(TreeNode::leaf(1, 1));
            uint64_t leaf = tree.nodes.size() - 1;
            tree.nodes.push_back(splits_on_left ? TreeNode::split(0, 0.0, 1.0, false, i + 2, below, leaf)
                                                : TreeNode::split(0, 0.0, 1.0, false, i + 2, leaf, below));
        }
        tree.root = tree.nodes.size() - 1;
        std::vector<Tree> trees = {tree};
        uint64_t splits = 0, leaves = 0;
        NodeWalk walk = walk_forest_nodes(trees);
        while (std::optional<WalkedNode> node = walk.next()) (node->is_split ? splits : leaves) += 1;
        EXPECT_EQ(splits, depth);
        EXPECT_EQ(leaves, depth + 1);
    }
}

}  // namespace
}  // namespace mirask
