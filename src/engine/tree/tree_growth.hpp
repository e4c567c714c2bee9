#pragma once
// Growing one classification tree from a row list: depth-first growth (nodes
// stored in postorder, root last) and best-first growth under a leaf budget
// (root first, parents before children), with the node rules both share: the
// split conditions, the feature loop with its random tie-break, the leaf value
// rule and the monotone bounds of a split's children.
//
// Growth follows tree depth with explicit stacks, never with native
// recursion, so no max_depth can overflow a worker's stack; the visiting
// order, and with it the order of every generator draw, is that of the
// recursive description.

#include <cstdint>
#include <vector>

#include "engine/forest/tree_rng.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/histogram_packing.hpp"
#include "engine/tree/node_histogram.hpp"
#include "engine/tree/node_stats.hpp"
#include "engine/tree/row_range_partition.hpp"
#include "engine/tree/row_routing.hpp"
#include "engine/tree/sibling_derivation.hpp"
#include "engine/tree/split_search.hpp"

namespace mirask {

// `max_leaves` value meaning "no leaf limit", which selects depth-first growth.
inline constexpr uint64_t kNoLeafLimit = UINT64_MAX;

// The interval the class-1 fraction of a node's leaves must respect.
struct NodeBounds {
    double lower = 0.0;
    double upper = 1.0;
};

struct ChildBounds {
    NodeBounds left;
    NodeBounds right;
};

// One pending node of depth-first growth. A node that splits waits on the
// stack while its left, then its right subtree is grown; its children are
// the two parts of its range after the in-place partition.
struct DepthFirstFrame {
    enum class Stage : uint8_t { Unvisited, AwaitingLeft, AwaitingRight };

    RowRange rows;
    uint64_t remaining_depth = 0;
    NodeHistogram histogram;
    NodeBounds bounds;
    Stage stage = Stage::Unvisited;
    // Set once the node has split.
    uint64_t feature = 0;
    double pivot = 0.0;
    double improvement = 0.0;
    bool missing_left = false;
    RowRange right_rows;
    NodeHistogram right_histogram;
    // A right child's table that occupies few slots waits packed in the bin
    // table pool (the right child is visited after the whole left subtree,
    // so packs are taken back in reverse order), so that a deep chain of
    // pending nodes costs their occupied slots rather than one full table
    // per level.
    bool right_table_packed = false;
    uint64_t right_table_pack = 0;
    NodeBounds right_bounds;
    uint64_t left_index = 0;
};

// A created node of best-first growth that has a best split and waits for it.
struct HeapCandidate {
    RowRange rows;
    NodeHistogram histogram;
    uint64_t node_index = 0;
    double improvement = 0.0;
    uint64_t feature = 0;
    double pivot = 0.0;
    uint64_t remaining_depth = 0;
    NodeBounds bounds;
    bool missing_left = false;
};

// Heap order of best-first growth: true when `a` is split after `b`. A
// larger improvement (IEEE total order, so -0.0 ranks below +0.0) comes
// first, then the smaller node index; node indices are unique, so the order
// is total and the pop sequence does not depend on the heap's layout.
bool split_later(const HeapCandidate& a, const HeapCandidate& b);

// Everything one worker needs to grow trees, made once per training run and
// worker and reused by every tree and node, so steady-state growth allocates
// nothing but the trees themselves.
struct GrowthWorkspace {
    FeaturePool feature_pool;
    RowBufferPool row_pool;
    SplitScratch split_scratch;
    BinTablePool bin_tables;
    NodeStats node_stats;
    std::vector<uint64_t> row_lanes;          // by row: lanes of the tree's entries (build_row_lane_table)
    std::vector<uint64_t> tree_rows;          // the tree's entries, partitioned in place
    std::vector<uint64_t> partition_scratch;  // right entries during a partition
    std::vector<DepthFirstFrame> depth_first_frames;
    std::vector<HeapCandidate> candidates;
    std::vector<uint64_t> predicted_features;  // a node's coming draws, for per-feature tables
    // Charged to the record's budget: the capacity of the frame stack and the
    // candidate heap, and the node list of the tree being grown.
    MemoryCharge waiting_nodes{nullptr, GrowthMemory::WaitingNodes};
    MemoryCharge tree_nodes{nullptr, GrowthMemory::NodeRecords};
};

// A workspace whose feature pool holds the record's candidate features,
// drawn without replacement exactly in the extremely randomised mode.
GrowthWorkspace make_growth_workspace(const TrainingData& data);

// Grows one tree on `rows` (the tree's in-bag entries, kept by the caller).
// `max_leaves` = kNoLeafLimit grows depth-first, any other value best-first.
// The memory growth takes is charged to the record's budget; the tree's nodes
// stay charged until the call ends, as the call's result.
Tree grow_tree(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
               uint64_t max_leaves, GrowthWorkspace& workspace, TreeRng& rng);

Tree grow_tree_depth_first(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
                           GrowthWorkspace& workspace, TreeRng& rng);

Tree grow_tree_best_first(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
                          uint64_t max_leaves, GrowthWorkspace& workspace, TreeRng& rng);

// min(2m - 1, 8191) node slots for m entries (m = 0 reserves nothing).
uint64_t node_reservation(uint64_t entries);

// The class of a leaf: for two classes the bounded class-1 fraction decides
// (exactly 0.5 gives class 0, no draw); otherwise the heaviest class with
// reservoir draws between ties; class 0 with fewer than two classes.
uint64_t leaf_class(const NodeStats& stats, uint64_t n_classes, NodeBounds bounds, TreeRng& rng);

// Every split condition but the remaining depth: two classes with positive
// weight, min_samples_split, 2 x min_samples_leaf in the extremely randomised
// mode, and at least one candidate feature.
bool passes_split_conditions(const TrainingData& data, const NodeStats& stats, uint64_t entries);

struct ChosenSplit {
    bool found = false;
    uint64_t feature = 0;
    SplitResult split;
};

// The feature loop of a node that passed the split conditions: draws
// candidate features and keeps the best split, equal improvements decided by
// reservoir draws.
ChosenSplit choose_split(const TrainingData& data, RowSpan rows, const NodeStats& stats, NodeHistogram& histogram,
                         NodeBounds bounds, uint64_t max_features, GrowthWorkspace& workspace, TreeRng& rng);

// Children's bounds from the two children's class-1 fractions (v_left falls
// back to lower, v_right to upper when a side has no weight or the task is
// not binary). Their midpoint is clamped into the parent's interval, so a
// midpoint that rounding pushed outside it can never produce crossed bounds.
ChildBounds split_child_bounds(NodeBounds parent, double v_left, double v_right, int8_t constraint);

// The children's bounds of a split on `feature`: the parent's own when the
// feature is unconstrained, else from fresh statistics of the two row lists
// (computed into `scratch`).
ChildBounds monotone_child_bounds(const TrainingData& data, uint64_t feature, RowSpan left_rows, RowSpan right_rows,
                                  NodeBounds parent, NodeStats& scratch);

// False only for a node that certainly stays a leaf without a search: no
// remaining depth, fewer entries than min_samples_split, or fewer than two
// classes with positive weight (a class sum of non-negative weights is
// positive exactly when one of its entries is). Its histogram is not needed.
bool may_be_searched(const TrainingData& data, RowSpan rows, uint64_t remaining_depth);

inline int8_t monotone_direction(const TrainingData& data, uint64_t feature) {
    return data.monotonic_cst ? (*data.monotonic_cst)[feature] : int8_t{0};
}

}  // namespace mirask
