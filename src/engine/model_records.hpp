#pragma once
// The records of a trained model, shared by the engine's producers and the two
// modules' readers: bin edges and the bin-code rule, trees and their nodes,
// the forest result with its tree container, out-of-bag votes and
// permutation statistics.

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "engine/support/random_keyed_hash.hpp"

namespace mirask {

// Per feature an increasing list of f64 thresholds (at most max_bins - 1).
using BinEdges = std::vector<std::vector<double>>;

// Number of edges strictly below x; NaN takes edges.size() + 1. A value equal
// to an edge takes the lower bin; -0.0 and +0.0 take the same code.
uint8_t bin_code(const std::vector<double>& edges, double x);

// One node of a tree. A leaf holds `class_index`; a split holds `feature`,
// `pivot`, `improvement` (its absolute value is the gain, its sign bit is
// `missing_left`) and the two children: `left` for values > pivot, `right`
// for values <= pivot.
struct TreeNode {
    bool is_split = false;
    uint64_t feature = 0;
    uint64_t class_index = 0;
    double pivot = 0.0;
    double improvement = 0.0;
    uint64_t n_node_samples = 0;
    uint64_t left = 0;
    uint64_t right = 0;

    static TreeNode leaf(uint64_t class_index, uint64_t n_node_samples) {
        TreeNode node;
        node.class_index = class_index;
        node.n_node_samples = n_node_samples;
        return node;
    }
    static TreeNode split(uint64_t feature, double pivot, double improvement, bool missing_left,
                          uint64_t n_node_samples, uint64_t left, uint64_t right) {
        TreeNode node;
        node.is_split = true;
        node.feature = feature;
        node.pivot = pivot;
        node.improvement = std::copysign(std::fabs(improvement), missing_left ? -1.0 : 1.0);
        node.n_node_samples = n_node_samples;
        node.left = left;
        node.right = right;
        return node;
    }
    double gain() const { return std::fabs(improvement); }
    bool missing_left() const { return std::signbit(improvement); }
};

// Depth-first trees stand in postorder with the root last; best-first trees
// have the root at 0 with parents before children. Pruning may leave records
// that are not reachable from `root`.
struct Tree {
    std::vector<TreeNode> nodes;
    uint64_t root = 0;
};

// The trees of a forest, or only their count.
class MaybeVec {
public:
    static MaybeVec list() { return MaybeVec(true); }
    static MaybeVec count_only() { return MaybeVec(false); }

    void push(Tree&& tree);
    uint64_t len() const { return has_list_ ? trees_.size() : count_; }
    bool has_list() const { return has_list_; }
    // Fatal for the count-only form.
    std::vector<Tree>& trees();
    const std::vector<Tree>& trees() const;
    void add_count(uint64_t count) { count_ += count; }

private:
    explicit MaybeVec(bool has_list) : has_list_(has_list) {}
    bool has_list_;
    std::vector<Tree> trees_;
    uint64_t count_ = 0;
};

// n_rows lists of n_classes counters, stored flat: entry [r][k] at
// r * n_classes + k. Used for out-of-bag votes and prediction votes.
struct VoteTable {
    uint64_t n_rows = 0;
    uint64_t n_classes = 0;
    std::vector<uint64_t> counts;

    VoteTable() = default;
    VoteTable(uint64_t rows, uint64_t classes);
    uint64_t* row(uint64_t r) { return counts.data() + r * n_classes; }
    const uint64_t* row(uint64_t r) const { return counts.data() + r * n_classes; }
};

using OobVotes = VoteTable;

struct RunningStats {
    uint64_t n = 0;
    double mean = 0.0;
    double m2 = 0.0;
};

// Feature index -> statistics; only features that received a value.
using PermutationStats = RandomOrderMap<uint64_t, RunningStats>;

struct ForestResult {
    MaybeVec trees = MaybeVec::list();
    std::optional<OobVotes> oob_votes;
    std::optional<PermutationStats> permutation_stats;
};

}  // namespace mirask
