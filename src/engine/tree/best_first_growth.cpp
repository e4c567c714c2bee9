/*
 * Grows one decision tree best-first: each node gets its leaf value when it is created, and a node
 * that may split and has a best split waits in a heap of candidates ordered by improvement. The
 * loop pops the best candidate, partitions its rows in place into the children's ranges, derives
 * or releases their histograms, creates both children through push_node, and only then rewrites
 * the parent as a split. Growth stops when the heap empties or the leaf count reaches max_leaves,
 * and every node still waiting stays a leaf. The row array, heap, node stats and bin tables belong
 * to the caller's workspace and are reused from tree to tree.
 */
#include <algorithm>
#include <bit>
#include <utility>

#include "engine/support/headroom_growth.hpp"
#include "engine/tree/per_feature_tables.hpp"
#include "engine/tree/tree_growth.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

// Key whose signed order is the IEEE 754 total order of doubles (-0.0 below
// +0.0, NaNs at the ends by sign).
int64_t total_order_key(double x) {
    // Flipping every bit except the sign of a negative double makes more negative values compare
    // lower: -0.0 has bits INT64_MIN and gets key -1, just below +0.0's key 0, while positive
    // values keep their bits unchanged.
    int64_t bits = std::bit_cast<int64_t>(x);
    return bits ^ static_cast<int64_t>(static_cast<uint64_t>(bits >> 63) >> 1);
}

// Input of push_node for one node; when has_histogram is false and the node may split, push_node
// builds the full root histogram itself.
struct NodeRequest {
    RowRange rows;
    NodeHistogram histogram;
    bool has_histogram = false;
    // Levels still allowed below this node; zero makes the node a leaf.
    uint64_t remaining_depth = 0;
    NodeBounds bounds;
    bool may_split = false;
};

// Creates one node: its leaf value (with its tie draws) first, then, when it
// may split, its feature loop; a node with a best split waits in the heap.
uint64_t push_node(Tree& tree, const TrainingData& data, NodeRequest&& request, uint64_t max_features,
                   GrowthWorkspace& workspace, TreeRng& rng) {
    NodeStats& stats = workspace.node_stats;
    const RowRange rows = request.rows;
    compute_node_stats(data, rows, stats);
    uint64_t leaf = leaf_class(stats, data.n_classes, request.bounds, rng);
    // Index of the node about to be appended, returned so that the caller can link it as a child.
    uint64_t index = tree.nodes.size();
    push_charged(tree.nodes, TreeNode::leaf(leaf, rows.size()), workspace.tree_nodes);

    BinTablePool& tables = workspace.bin_tables;
    // A node that cannot split hands its histogram back to the pool at once, so finished leaves
    // hold no table.
    if (!request.may_split || request.remaining_depth == 0 || !passes_split_conditions(data, stats, rows.size())) {
        release_node_histogram(std::move(request.histogram), tables);
        return index;
    }
    NodeHistogram histogram =
        request.has_histogram ? std::move(request.histogram) : root_node_histogram(data, rows, tables);
    ChosenSplit chosen = choose_split(data, rows, stats, histogram, request.bounds, max_features, workspace, rng);
    // A per-feature table serves its node's search only: the children
    // accumulate their own, so the waiting candidate keeps none.
    if (!chosen.found || histogram.per_feature) release_node_histogram(std::move(histogram), tables);
    if (!chosen.found) return index;
    HeapCandidate candidate;
    candidate.rows = rows;
    candidate.histogram = std::move(histogram);
    candidate.node_index = index;
    candidate.improvement = chosen.split.improvement;
    candidate.feature = chosen.feature;
    candidate.pivot = chosen.split.pivot;
    candidate.remaining_depth = request.remaining_depth;
    candidate.bounds = request.bounds;
    candidate.missing_left = chosen.split.missing_left();
    // push_heap with split_later keeps the candidate with the highest improvement at the front.
    push_charged(workspace.candidates, std::move(candidate), workspace.waiting_nodes);
    std::push_heap(workspace.candidates.begin(), workspace.candidates.end(), split_later);
    return index;
}

}  // namespace

// The std heap functions pop the largest element, so the greater improvement splits first, and
// among equal improvements the smaller node index, that is, the node created earlier.
bool split_later(const HeapCandidate& a, const HeapCandidate& b) {
    int64_t ka = total_order_key(a.improvement);
    int64_t kb = total_order_key(b.improvement);
    if (ka != kb) return ka < kb;
    return a.node_index > b.node_index;
}

Tree grow_tree_best_first(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
                          uint64_t max_leaves, GrowthWorkspace& workspace, TreeRng& rng) {
    Tree tree;
    reserve_charged(tree.nodes, node_reservation(std::min<uint64_t>(max_leaves, rows.size())), workspace.tree_nodes);
    std::vector<HeapCandidate>& heap = workspace.candidates;
    // Growth starts from an empty heap whatever the workspace held before.
    heap.clear();
    // Waiting candidates own disjoint ranges of the tree's row array; a split
    // partitions its candidate's range in place into the children's ranges.
    std::vector<uint64_t>& tree_rows = workspace.tree_rows;
    // Working on a copy lets splits reorder rows without touching the caller's span.
    assign_with_headroom(tree_rows, rows.begin(), rows.end());

    NodeRequest root;
    root.rows = tree_rows;
    root.remaining_depth = max_depth;
    // A cap of one leaf keeps the root a leaf, so the split loop below never runs.
    root.may_split = max_leaves >= 2;
    // When per-feature tables are exact for this data, the root starts with a per-feature
    // histogram; otherwise push_node builds a full root histogram.
    if (per_feature_tables_exact(data, rows, max_features)) {
        root.histogram = per_feature_root_histogram();
        root.has_histogram = true;
    }
    push_node(tree, data, std::move(root), max_features, workspace, rng);
    // The root is the first node appended to the empty tree, so its index is 0.
    tree.root = 0;

    uint64_t leaf_count = 1;
    while (max_leaves >= 2 && !heap.empty()) {
        platform::interruption_point();
        std::pop_heap(heap.begin(), heap.end(), split_later);
        HeapCandidate candidate = std::move(heap.back());
        heap.pop_back();

        NodeRequest left;
        NodeRequest right;
        // Rows going left are moved to the front of the candidate's range and n_left counts them,
        // so the two children get disjoint, adjacent subranges.
        const uint64_t n_left = partition_rows_in_place(
            candidate.rows,
            goes_left_mask(data, candidate.rows, candidate.feature, candidate.pivot, candidate.missing_left),
            workspace.partition_scratch);
        left.rows = candidate.rows.first(n_left);
        right.rows = candidate.rows.subspan(n_left);
        // Bounds are derived before the children are created: this call is handed
        // workspace.node_stats, which each push_node overwrites.
        ChildBounds bounds = monotone_child_bounds(data, candidate.feature, left.rows, right.rows, candidate.bounds,
                                                   workspace.node_stats);
        // A split turns one leaf into two, a net gain of one. With max_leaves 3, the first split
        // makes 2 and its children may split; the second makes 3, its children stay leaves and the
        // loop ends.
        leaf_count += 1;
        bool children_may_split = leaf_count < max_leaves;
        if (children_may_split) {
            ChildTableNeeds needs;
            // Child needs are only worked out when the parent holds a bin table; the children's
            // depth cannot underflow, since push_node never queues a node whose remaining depth is
            // zero.
            if (candidate.histogram.bin_table) {
                const uint64_t depth = candidate.remaining_depth - 1;
                needs = ChildTableNeeds{may_be_searched(data, left.rows, depth), may_be_searched(data, right.rows, depth)};
            }
            auto [left_histogram, right_histogram] = child_histograms(data, std::move(candidate.histogram), left.rows,
                                                                      right.rows, workspace.bin_tables, needs);
            left.histogram = std::move(left_histogram);
            right.histogram = std::move(right_histogram);
            left.has_histogram = right.has_histogram = true;
        } else {
            // Children that may not split need no histogram, so the parent's table goes back to
            // the pool.
            release_node_histogram(std::move(candidate.histogram), workspace.bin_tables);
        }
        const uint64_t n_node_samples = candidate.rows.size();

        left.remaining_depth = right.remaining_depth = candidate.remaining_depth - 1;
        left.bounds = bounds.left;
        right.bounds = bounds.right;
        left.may_split = right.may_split = children_may_split;
        // Left is created before right, so it gets the smaller index and wins improvement ties
        // against its sibling; the rng draws follow the same order.
        uint64_t left_index = push_node(tree, data, std::move(left), max_features, workspace, rng);
        uint64_t right_index = push_node(tree, data, std::move(right), max_features, workspace, rng);
        // The parent is addressed by index and rewritten only after both pushes, because appending
        // children can reallocate tree.nodes and the split needs their indices.
        tree.nodes[candidate.node_index] =
            TreeNode::split(candidate.feature, candidate.pivot, candidate.improvement, candidate.missing_left,
                            n_node_samples, left_index, right_index);
        // Stops as soon as the cap is reached, even with candidates still waiting.
        if (leaf_count == max_leaves) break;
    }
    // Waiting nodes stay leaves.
    for (HeapCandidate& waiting : heap) release_node_histogram(std::move(waiting.histogram), workspace.bin_tables);
    heap.clear();
    return tree;
}

}  // namespace mirask
