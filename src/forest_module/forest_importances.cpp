/*
 * Computes per-feature importances and out-of-bag class probabilities from already fitted trees.
 * Split-count and raw-gain importances read the splits yielded by walk_forest_nodes. The
 * tree-normalised variant marks each tree's reachable nodes with an explicit stack and sums gains
 * in node-list order. Permutation importances scale the stored running means by tree coverage, and
 * out-of-bag probabilities divide each row's vote counts by their total.
 */
#include "forest_module/forest_importances.hpp"

#include <cmath>

#include "engine/support/fatal.hpp"
#include "engine/support/random_keyed_hash.hpp"
#include "engine/tree/node_walker.hpp"

namespace mirask {

namespace {

// A plain left-to-right sum, so the rounding is the same on every call with the same list.
double sum_in_order(const std::vector<double>& values) {
    double total = 0.0;
    for (double value : values) total += value;
    return total;
}

void normalise(std::vector<double>& values) {
    double total = sum_in_order(values);
    // The list is divided only when its total is positive, so an all-zero list stays zeros instead
    // of turning to NaN; e.g. {1, 3} becomes {0.25, 0.75}.
    if (total > 0.0) {
        for (double& value : values) value /= total;
    }
}

// Marks every node reachable from the tree's root; `reachable` is resized to
// the node count and reused across trees.
void mark_reachable(const Tree& tree, std::vector<uint8_t>& reachable, std::vector<uint64_t>& stack) {
    reachable.assign(tree.nodes.size(), 0);
    stack.clear();
    stack.push_back(tree.root);
    while (!stack.empty()) {
        uint64_t index = stack.back();
        stack.pop_back();
        MIRASK_ASSERT(index < tree.nodes.size(), "node index outside its tree");
        // A node shared by two parents, or a cycle, trips this assertion instead of being counted
        // twice or looping forever.
        MIRASK_ASSERT(reachable[index] == 0, "tree node reached twice");
        reachable[index] = 1;
        const TreeNode& node = tree.nodes[index];
        if (node.is_split) {
            // Right is pushed before left, so left is popped first.
            stack.push_back(node.right);
            stack.push_back(node.left);
        }
    }
}

}  // namespace

std::vector<double> feature_importances(const std::vector<Tree>& trees, uint64_t n_features) {
    std::vector<double> counts(n_features, 0.0);
    NodeWalk walk = walk_forest_nodes(trees);
    while (std::optional<WalkedNode> node = walk.next()) {
        if (!node->is_split) continue;
        MIRASK_ASSERT(node->feature_or_class < n_features, "split feature outside the model");
        // Each split adds 1.0 to its feature; e.g. three splits on feature 0 and one on feature 2
        // give {0.75, 0, 0.25} after normalising.
        counts[node->feature_or_class] += 1.0;
    }
    normalise(counts);
    return counts;
}

std::vector<double> gain_importances(const std::vector<Tree>& trees, uint64_t n_features) {
    RandomOrderMap<uint64_t, double> gains;
    NodeWalk walk = walk_forest_nodes(trees);
    while (std::optional<WalkedNode> node = walk.next()) {
        if (!node->is_split) continue;
        MIRASK_ASSERT(node->feature_or_class < n_features, "split feature outside the model");
        // The absolute value is used, so a negative improvement still adds to the feature's share.
        double gain = std::fabs(node->improvement);
        // The first gain for a feature inserts its entry, and later gains add to it.
        auto [entry, inserted] = gains.try_emplace(node->feature_or_class, gain);
        if (!inserted) entry->second += gain;
    }
    double total = 0.0;
    for (const auto& entry : gains) total += entry.second;
    std::vector<double> result(n_features, 0.0);
    // When the total is not positive, the result stays all zeros.
    if (total > 0.0) {
        for (const auto& [feature, gain] : gains) result[feature] = gain / total;
    }
    return result;
}

std::vector<double> tree_normalized_gain_importances(const std::vector<Tree>& trees, uint64_t n_features) {
    std::vector<double> weights(n_features, 0.0);
    std::vector<double> tree_gains(n_features);
    std::vector<uint8_t> reachable;
    std::vector<uint64_t> stack;
    for (const Tree& tree : trees) {
        mark_reachable(tree, reachable, stack);
        // Reset for each tree, so one tree's sums never carry into the next.
        tree_gains.assign(n_features, 0.0);
        // Node-list order, not walk order: the order of the additions into
        // one feature's entry is part of the result.
        for (uint64_t i = 0; i < tree.nodes.size(); ++i) {
            const TreeNode& node = tree.nodes[i];
            // Leaves are skipped, as are records that mark_reachable did not reach from this
            // tree's root.
            if (reachable[i] == 0 || !node.is_split) continue;
            MIRASK_ASSERT(node.feature < n_features, "split feature outside the model");
            tree_gains[node.feature] += node.gain();
        }
        double tree_total = sum_in_order(tree_gains);
        // A tree whose gains sum to zero, such as a lone leaf, adds nothing and so does not dilute
        // the other trees' shares.
        if (tree_total > 0.0) {
            for (uint64_t f = 0; f < n_features; ++f) weights[f] += tree_gains[f] / tree_total;
        }
    }
    normalise(weights);
    return weights;
}

std::vector<double> permutation_importances(const std::optional<PermutationStats>& stats, uint64_t n_trees,
                                            uint64_t n_features) {
    std::vector<double> result(n_features, 0.0);
    // Without statistics, the result is n_features zeros.
    if (!stats) return result;
    double tree_count = static_cast<double>(n_trees);
    for (const auto& [feature, running] : *stats) {
        MIRASK_ASSERT(feature < n_features, "permutation statistics for a feature outside the model");
        MIRASK_ASSERT(running.n <= n_trees, "permutation statistics count more trees than the forest holds");
        // Trees that did not measure the feature count as zero; e.g. n = 3 of 4 trees with mean
        // 0.02 gives 0.75 x 0.02 = 0.015. Features absent from stats stay 0.
        result[feature] = (static_cast<double>(running.n) / tree_count) * running.mean;
    }
    return result;
}

std::vector<double> oob_probabilities(const OobVotes& votes) {
    // Sized like votes.counts, so the output has the same row-major layout, and rows that get no
    // votes keep their zeros.
    std::vector<double> result(votes.counts.size(), 0.0);
    for (uint64_t r = 0; r < votes.n_rows; ++r) {
        const uint64_t* counts = votes.row(r);
        uint64_t total = 0;
        for (uint64_t k = 0; k < votes.n_classes; ++k) total += counts[k];
        // Skipping rows with no votes avoids dividing by zero; e.g. counts {1, 3} give {0.25,
        // 0.75}.
        if (total == 0) continue;
        double denominator = static_cast<double>(total);
        double* out = result.data() + r * votes.n_classes;
        for (uint64_t k = 0; k < votes.n_classes; ++k) out[k] = static_cast<double>(counts[k]) / denominator;
    }
    return result;
}

}  // namespace mirask
