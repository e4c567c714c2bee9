#pragma once
// Minimal cost-complexity pruning of a grown tree, in place: every split
// whose subtree does not pay for its leaves under ccp_alpha becomes a leaf.
// The node list is never compacted; collapsed subtrees stay stored but are
// no longer reachable from the root.

#include <cstdint>
#include <vector>

#include "engine/model_records.hpp"
#include "engine/tree/node_stats.hpp"
#include "engine/tree/row_range_partition.hpp"

namespace mirask {

// A node of the post-order pass waiting for its subtrees.
struct PruneFrame {
    enum class Stage : uint8_t { Unvisited, AwaitingLeft, AwaitingRight };

    uint64_t node = 0;
    RowRange rows;
    Stage stage = Stage::Unvisited;
    double risk = 0.0;             // R(t) of the node itself
    uint64_t heaviest_class = 0;   // the class the node takes if it collapses
    RowRange right_rows;
    uint64_t left_leaves = 0;
    double left_risk = 0.0;
};

// Reused by every tree of a worker. The pass copies the tree's entries once
// and partitions them in place, node range by node range, as growth did.
struct PruneScratch {
    NodeStats stats;
    std::vector<uint64_t> rows;
    std::vector<uint64_t> partition_scratch;
    std::vector<PruneFrame> frames;
};

// Leaf count and risk of a pruned subtree.
struct SubtreeCost {
    uint64_t leaves = 0;
    double risk = 0.0;
};

// `data` and `rows` must be those the tree was grown from. Does nothing when
// ccp_alpha <= 0 (or NaN).
void prune_tree(Tree& tree, const TrainingData& data, RowSpan rows, double ccp_alpha, PruneScratch& scratch);

// Prunes the subtree below `node`, whose entries are `rows`, and reports it.
// Post-order with an explicit stack: left subtree, right subtree, then the
// node, so each split is judged against its already pruned subtree.
SubtreeCost prune_subtree(std::vector<TreeNode>& nodes, uint64_t node, const TrainingData& data, RowSpan rows,
                          double root_weight, double ccp_alpha, PruneScratch& scratch);

// gini 1 - sum p_k^2, entropy -sum p_k ln p_k over the classes with weight,
// summed in class order from -0.0; 0.0 for a node without weight.
double node_impurity(const NodeStats& stats);

}  // namespace mirask
