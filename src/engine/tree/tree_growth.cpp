#include "engine/tree/tree_growth.hpp"

#include "engine/support/checked_math.hpp"

namespace mirask {

GrowthWorkspace make_growth_workspace(const TrainingData& data) {
    GrowthWorkspace workspace;
    workspace.feature_pool = FeaturePool(data.candidate_features, data.extra_trees);
    return workspace;
}

uint64_t node_reservation(uint64_t entries) {
    constexpr uint64_t kMaxReservation = 8191;
    if (entries == 0) return 0;
    if (entries > kMaxReservation) return kMaxReservation;
    return 2 * entries - 1 < kMaxReservation ? 2 * entries - 1 : kMaxReservation;
}

Tree grow_tree(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
               uint64_t max_leaves, GrowthWorkspace& workspace, TreeRng& rng) {
    workspace.feature_pool.start_tree();
    workspace.waiting_nodes.draw_on(data.memory_budget);
    workspace.tree_nodes.draw_on(data.memory_budget);
    Tree tree = max_leaves == kNoLeafLimit
                    ? grow_tree_depth_first(data, rows, max_features, max_depth, workspace, rng)
                    : grow_tree_best_first(data, rows, max_features, max_depth, max_leaves, workspace, rng);
    // The reservation was sized for the largest tree the rows allow; most
    // trees use a fraction of it. The stored tree keeps only its nodes, and
    // the charge only what they hold.
    tree.nodes.shrink_to_fit();
    workspace.tree_nodes.settle(saturating_mul(tree.nodes.capacity(), sizeof(TreeNode)));
    workspace.tree_nodes.keep_until_call_ends();
    return tree;
}

}  // namespace mirask
