// Vote counting: whole row lists are sent down each tree, one partition per
// split, and every entry that reaches a leaf adds one vote for its class.

#include <utility>
#include <vector>

#include "engine/support/fatal.hpp"
#include "engine/tree/row_routing.hpp"

namespace mirask {

namespace {

// A subtree still to visit with the rows that reach it. The walk keeps its
// own stack, so no tree depth can overflow the native one; pushing the right
// child before the left visits every left subtree completely first, as the
// recursive walk does.
struct PendingNode {
    uint64_t node;
    std::vector<uint64_t> rows;
};

void add_leaf_votes(RowSpan rows, uint64_t class_index, VoteTable& votes) {
    MIRASK_ASSERT(class_index < votes.n_classes, "index out of range: leaf class beyond the vote table");
    const uint64_t n_classes = votes.n_classes;
    uint64_t* counts = votes.counts.data();
    for (const uint64_t row : rows) {
        MIRASK_ASSERT(row < votes.n_rows, "index out of range: row beyond the vote table");
        counts[row * n_classes + class_index] += 1;
    }
}

// Visits `node` with `rows`: a leaf votes, a split partitions the rows into
// two pooled lists and stacks the children that receive any.
void visit_node(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows, VoteTable& votes,
                RowBufferPool& pool, std::vector<PendingNode>& pending) {
    MIRASK_ASSERT(node < tree.nodes.size(), "index out of range: node beyond the tree");
    const TreeNode& record = tree.nodes[node];
    if (!record.is_split) {
        add_leaf_votes(rows, record.class_index, votes);
        return;
    }
    std::vector<uint64_t> left = pool.pop();
    std::vector<uint64_t> right = pool.pop();
    partition_rows(rows, goes_left_mask(data, rows, record.feature, record.pivot, record.missing_left()), left,
                   right);
    if (right.empty()) pool.push(std::move(right));
    else pending.push_back(PendingNode{record.right, std::move(right)});
    if (left.empty()) pool.push(std::move(left));
    else pending.push_back(PendingNode{record.left, std::move(left)});
}

void walk_tree(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows, VoteTable& votes,
               RowBufferPool& pool, std::vector<PendingNode>& pending) {
    pending.clear();
    visit_node(tree, node, data, rows, votes, pool, pending);
    while (!pending.empty()) {
        PendingNode next = std::move(pending.back());
        pending.pop_back();
        visit_node(tree, next.node, data, next.rows, votes, pool, pending);
        pool.push(std::move(next.rows));
    }
}

}  // namespace

void tree_partition_votes(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows,
                          VoteTable& votes, RowBufferPool& pool) {
    std::vector<PendingNode> pending;
    walk_tree(tree, node, data, rows, votes, pool, pending);
}

VoteTable count_forest_votes(const std::vector<Tree>& trees, const TrainingData& data) {
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    VoteTable votes(data.n_rows, data.n_classes);
    RowBufferPool pool;
    std::vector<PendingNode> pending;
    for (const Tree& tree : trees) walk_tree(tree, tree.root, data, rows, votes, pool, pending);
    return votes;
}

}  // namespace mirask
