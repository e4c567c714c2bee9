/*
 * Prunes a grown classification tree in place by minimal cost-complexity pruning. A node's risk is
 * its weight, as a share of the root's weight, times its gini or entropy impurity. prune_subtree
 * walks the tree post-order on an explicit frame stack and partitions a copy of the entries down
 * each split. Each child's cost reaches its parent through the shared `finished` value. A split
 * whose strength is at most ccp_alpha becomes a leaf.
 */
#include "engine/tree/pruning.hpp"

#include <cmath>
#include <utility>

#include "engine/support/headroom_growth.hpp"

namespace mirask {

double node_impurity(const NodeStats& stats) {
    const double total = stats.node_weight;
    // A weightless node would divide by zero, so it scores zero impurity.
    if (total == 0.0) return 0.0;
    // Criterion 0 is gini; any other value is entropy. Gini example: weights 3 and 1 give 1 -
    // (0.5625 + 0.0625) = 0.375.
    if (stats.criterion == 0) {
        double s = -0.0;
        for (double w : stats.class_weights) {
            double p = w / total;
            s += p * p;
        }
        return 1.0 - s;
    }
    double h = -0.0;
    for (double w : stats.class_weights) {
        // Zero weights are skipped because 0 * log(0) would be NaN. Weights 1 and 1 give ln 2.
        if (w > 0.0) {
            double p = w / total;
            h -= p * std::log(p);
        }
    }
    return h;
}

namespace {

// First largest class weight; ties go to the lowest class index.
uint64_t heaviest_class(const NodeStats& stats) {
    uint64_t best = 0;
    for (uint64_t k = 1; k < stats.class_weights.size(); ++k) {
        if (stats.class_weights[k] > stats.class_weights[best]) best = k;
    }
    return best;
}

}  // namespace

SubtreeCost prune_subtree(std::vector<TreeNode>& nodes, uint64_t node, const TrainingData& data, RowSpan rows,
                          double root_weight, double ccp_alpha, PruneScratch& scratch) {
    using Frame = PruneFrame;
    std::vector<Frame>& frames = scratch.frames;
    frames.clear();
    assign_with_headroom(scratch.rows, rows.begin(), rows.end());
    Frame root;
    root.node = node;
    root.rows = scratch.rows;
    frames.push_back(std::move(root));
    SubtreeCost finished;  // cost of the subtree that just finished

    while (!frames.empty()) {
        // In each case the frame is last used before push_back, since a reallocation would leave
        // this reference dangling.
        Frame& frame = frames.back();
        switch (frame.stage) {
            case Frame::Stage::Unvisited: {
                compute_node_stats(data, frame.rows, scratch.stats);
                // A root weight of zero makes every risk zero instead of dividing by it.
                frame.risk = root_weight > 0.0
                                 ? scratch.stats.node_weight * node_impurity(scratch.stats) / root_weight
                                 : 0.0;
                const TreeNode& record = nodes[frame.node];
                if (!record.is_split) {
                    finished = SubtreeCost{1, frame.risk};
                    frames.pop_back();
                    break;
                }
                frame.heaviest_class = heaviest_class(scratch.stats);
                // Left entries are moved to the front of the node's range, and the rest stays
                // behind for the right child.
                const uint64_t n_left = partition_rows_in_place(
                    frame.rows, goes_left_mask(data, frame.rows, record.feature, record.pivot, record.missing_left()),
                    scratch.partition_scratch);
                frame.right_rows = frame.rows.subspan(n_left);
                frame.stage = Frame::Stage::AwaitingLeft;
                Frame left;
                left.node = record.left;
                left.rows = frame.rows.first(n_left);
                frames.push_back(std::move(left));
                break;
            }
            case Frame::Stage::AwaitingLeft: {
                // `finished` holds the cost of the left child, which was just popped.
                frame.left_leaves = finished.leaves;
                frame.left_risk = finished.risk;
                frame.stage = Frame::Stage::AwaitingRight;
                Frame right;
                right.node = nodes[frame.node].right;
                right.rows = frame.right_rows;
                frames.push_back(std::move(right));
                break;
            }
            case Frame::Stage::AwaitingRight: {
                const SubtreeCost right_cost = finished;
                const uint64_t leaves = frame.left_leaves + right_cost.leaves;
                // A split has at least two leaves, so the divisor is positive. Example: risk 0.3
                // with children 0.1 and 0.1 over 2 leaves gives 0.1.
                const double strength =
                    ((frame.risk - frame.left_risk) - right_cost.risk) / static_cast<double>(leaves - 1);
                if (ccp_alpha >= strength) {
                    // The children stay in `nodes` but can no longer be reached from here.
                    nodes[frame.node] = TreeNode::leaf(frame.heaviest_class, frame.rows.size());
                    finished = SubtreeCost{1, frame.risk};
                } else {
                    finished = SubtreeCost{leaves, frame.left_risk + right_cost.risk};
                }
                frames.pop_back();
                break;
            }
        }
    }
    return finished;
}

void prune_tree(Tree& tree, const TrainingData& data, RowSpan rows, double ccp_alpha, PruneScratch& scratch) {
    // Written as a negated test, so NaN also returns here.
    if (!(ccp_alpha > 0.0)) return;
    compute_node_stats(data, rows, scratch.stats);
    const double root_weight = scratch.stats.node_weight;
    prune_subtree(tree.nodes, tree.root, data, rows, root_weight, ccp_alpha, scratch);
}

}  // namespace mirask
