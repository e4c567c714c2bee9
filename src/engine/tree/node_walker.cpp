/*
 * Steps through a forest one node per call. next moves to the next tree once the current one is
 * done. On a split it descends left and stacks the right child, and on a leaf it resumes from the
 * most recently stacked right child.
 */
#include "engine/tree/node_walker.hpp"

#include "engine/support/fatal.hpp"

namespace mirask {

std::optional<WalkedNode> NodeWalk::next() {
    // A tree without a root leaves next_node_ empty, so the loop moves on to the next tree.
    while (tree_ == nullptr || !next_node_) {
        if (next_tree_ >= trees_->size()) return std::nullopt;
        tree_ = &(*trees_)[next_tree_++];
        next_node_ = tree_->root;
        // The capacity stays for the next tree; only the entries go.
        stack_.clear();
    }
    uint64_t index = *next_node_;
    MIRASK_ASSERT(index < tree_->nodes.size(), "node index outside its tree");
    const TreeNode& node = tree_->nodes[index];
    if (node.is_split) {
        stack_.push_back(node.right);
        next_node_ = node.left;
        return WalkedNode{true, node.feature, node.pivot, node.improvement};
    }
    if (stack_.empty()) {
        next_node_.reset();
    } else {
        next_node_ = stack_.back();
        stack_.pop_back();
    }
    return WalkedNode{false, node.class_index, 0.0, 0.0};
}

NodeWalk walk_forest_nodes(const std::vector<Tree>& trees) { return NodeWalk(trees); }

}  // namespace mirask
