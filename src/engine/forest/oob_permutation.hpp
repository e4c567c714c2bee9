#pragma once
// Out-of-bag votes and permutation statistics of one tree in one walk: every
// out-of-bag row is routed by its own values (its direct prediction) and, at
// the first node of each path that splits on a feature e, the subtree is
// walked again with e taken from the row's donor, a row of a shuffled copy of
// the out-of-bag list. Per feature the tree yields the drop in out-of-bag
// accuracy, folded into running statistics.

#include <cstdint>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/forest/tree_rng.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/row_range_partition.hpp"

namespace mirask {

// A split node of the walk waiting for its own-value or its permuted
// subtrees. Its rows and donors are two parallel ranges, partitioned in place
// as pairs; the walk's results are integer counts per row and feature, so
// they do not depend on the order inside a range.
struct PermutationFrame {
    // What the frame does when it is next on top of the stack.
    enum class Stage : uint8_t { Unvisited, OwnRight, OwnDone, Permuted, PermutedRight, Done };

    uint64_t node = 0;
    RowRange rows;
    RowRange donors;
    bool permuted = false;
    uint64_t permuted_slot = 0;   // feature slot of the permuted feature
    Stage stage = Stage::Unvisited;
    uint64_t n_left = 0;          // entries of the current partition that went left
};

// Per-worker state of the walk, reused by every tree. Features are mapped to
// dense slots per tree (the sorted distinct split features), so the sums and
// the ancestor counts take memory in proportion to the tree, not to the
// number of features.
struct PermutationScratch {
    std::vector<uint64_t> direct_votes;     // per training row; kNoVote when empty
    std::vector<uint64_t> rows;
    std::vector<uint64_t> donors;
    std::vector<uint64_t> partition_scratch;
    std::vector<uint64_t> slot_features;    // slot -> feature, ascending
    std::vector<uint64_t> node_slots;       // node -> slot of its feature
    std::vector<int64_t> drop_sums;         // per slot
    std::vector<uint8_t> drop_touched;      // per slot: the sum has an entry
    std::vector<uint64_t> ancestor_counts;  // per slot: splits on it above the node
    std::vector<PermutationFrame> frames;
};

inline constexpr uint64_t kNoVote = UINT64_MAX;

// `data` is the record itself (not a per-tree view); `oob_votes` may be null.
void tree_oob_permutation(const Tree& tree, const TrainingData& data, RowSpan out_of_bag, TreeRng& rng,
                          PermutationStats& stats, OobVotes* oob_votes, PermutationScratch& scratch);

// Welford update of one feature's statistics with one tree's value.
void add_running_value(RunningStats& stats, double value);

}  // namespace mirask
