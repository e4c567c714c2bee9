/*
 * Grows one tree without recursion, using a stack of frames that each move from Unvisited to
 * AwaitingLeft to AwaitingRight, with finished_index carrying a finished subtree's node index up
 * to the frame below it. Child histograms come from the parent's through child_histograms. A right
 * child's bin table waits on its parent's frame until the left subtree is done. Once
 * kFullPendingTables whole tables are waiting, further right tables worth packing are packed and
 * unpacked just before their child is pushed. may_be_searched predicts which children will search
 * a split, so bin tables and bucketed cells are prepared only for those.
 */
#include <utility>

#include "engine/support/headroom_growth.hpp"
#include "engine/tree/per_feature_tables.hpp"
#include "engine/tree/tree_growth.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

using Frame = DepthFirstFrame;

// Right children that may wait with a whole bin table before further ones
// that occupy few slots are packed: typical trees never reach it, and beyond
// it pending tables cost their occupied slots.
constexpr uint64_t kFullPendingTables = 32;

Frame unvisited_frame(RowRange rows, uint64_t remaining_depth, NodeHistogram&& histogram, NodeBounds bounds) {
    Frame frame;
    frame.rows = rows;
    frame.remaining_depth = remaining_depth;
    frame.histogram = std::move(histogram);
    frame.bounds = bounds;
    return frame;
}

// Only histogram mode looks at the children first: elsewhere child
// histograms carry no table and cost nothing.
ChildTableNeeds child_table_needs(const TrainingData& data, const Frame& frame, RowSpan left_rows) {
    if (!frame.histogram.bin_table) return ChildTableNeeds{};
    // Only reached after a split was chosen, which needs remaining_depth != 0, so the subtraction
    // cannot wrap.
    const uint64_t depth = frame.remaining_depth - 1;
    return ChildTableNeeds{may_be_searched(data, left_rows, depth), may_be_searched(data, frame.right_rows, depth)};
}

}  // namespace

// True only when depth remains, there are at least min_samples_split rows, and two different
// labels occur among rows with positive weight. For example, labels {0,0,1} with weights {1,1,0}
// give false, because the only class-1 row weighs nothing.
bool may_be_searched(const TrainingData& data, RowSpan rows, uint64_t remaining_depth) {
    if (remaining_depth == 0 || rows.size() < data.min_samples_split) return false;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    size_t i = 0;
    while (i < rows.size() && !(weights[rows[i]] > 0.0)) ++i;
    if (i == rows.size()) return false;
    const uint64_t first_class = labels[rows[i]];
    for (++i; i < rows.size(); ++i) {
        const uint64_t row = rows[i];
        if (labels[row] != first_class && weights[row] > 0.0) return true;
    }
    return false;
}

// Postorder with an explicit stack. A node's feature loop runs when its frame
// is first visited; its left subtree is then grown completely before its
// right one, and the split record is appended after both, so node order and
// draw order are those of the recursive formulation. A split partitions its
// range in place; a subtree only reorders its own range, so the right
// child's entries wait untouched while the left subtree grows.
Tree grow_tree_depth_first(const TrainingData& data, RowSpan rows, uint64_t max_features, uint64_t max_depth,
                           GrowthWorkspace& workspace, TreeRng& rng) {
    Tree tree;
    // The reservation is charged to workspace.tree_nodes, as is every later node push.
    reserve_charged(tree.nodes, node_reservation(rows.size()), workspace.tree_nodes);
    std::vector<uint64_t>& tree_rows = workspace.tree_rows;
    // Splits partition this workspace copy in place, so the caller's `rows` keep their order.
    assign_with_headroom(tree_rows, rows.begin(), rows.end());
    std::vector<Frame>& frames = workspace.depth_first_frames;
    frames.clear();
    BinTablePool& tables = workspace.bin_tables;
    // When per-feature tables are exact, the root carries no bin table and draws nothing from
    // `tables`.
    NodeHistogram root = per_feature_tables_exact(data, rows, max_features) ? per_feature_root_histogram()
                                                                            : root_node_histogram(data, rows, tables);
    MemoryCharge& waiting = workspace.waiting_nodes;
    push_charged(frames, unvisited_frame(tree_rows, max_depth, std::move(root), NodeBounds{}), waiting);

    NodeStats& stats = workspace.node_stats;
    // When the lane table can be built, node stats are read from it instead of the row list.
    const bool lanes = build_row_lane_table(data, rows, workspace.row_lanes);
    // The root frame is popped last, so after the loop this holds the root's index.
    uint64_t finished_index = 0;  // node index of the subtree that just finished
    uint64_t full_pending_tables = 0;  // right children waiting with a whole table

    while (!frames.empty()) {
        Frame& frame = frames.back();
        switch (frame.stage) {
            case Frame::Stage::Unvisited: {
                platform::interruption_point();
                if (lanes) compute_node_stats_from_lanes(data, frame.rows, workspace.row_lanes, stats);
                else compute_node_stats(data, frame.rows, stats);
                ChosenSplit chosen;
                // At zero depth, or when the node fails the split conditions, no search runs and
                // `chosen` stays not found, so the node becomes a leaf.
                if (frame.remaining_depth != 0 && passes_split_conditions(data, stats, frame.rows.size())) {
                    chosen = choose_split(data, frame.rows, stats, frame.histogram, frame.bounds, max_features,
                                          workspace, rng);
                }
                if (!chosen.found) {
                    // The histogram is returned to the pool before the frame is popped, so a leaf
                    // keeps no table.
                    release_node_histogram(std::move(frame.histogram), tables);
                    uint64_t leaf = leaf_class(stats, data.n_classes, frame.bounds, rng);
                    finished_index = tree.nodes.size();
                    push_charged(tree.nodes, TreeNode::leaf(leaf, frame.rows.size()), workspace.tree_nodes);
                    frames.pop_back();
                    break;
                }
                frame.feature = chosen.feature;
                frame.pivot = chosen.split.pivot;
                frame.improvement = chosen.split.improvement;
                frame.missing_left = chosen.split.missing_left();
                // The mask moves the rows going left to the front of frame.rows. Entries [0,
                // n_left) are the left child and the rest the right.
                const uint64_t n_left = partition_rows_in_place(
                    frame.rows, goes_left_mask(data, frame.rows, frame.feature, frame.pivot, frame.missing_left),
                    workspace.partition_scratch);
                const RowRange left_rows = frame.rows.first(n_left);
                frame.right_rows = frame.rows.subspan(n_left);
                const ChildTableNeeds needs = child_table_needs(data, frame, left_rows);
                auto [left_histogram, right_histogram] =
                    child_histograms(data, std::move(frame.histogram), left_rows, frame.right_rows, tables, needs);
                // Only histograms built by walking the parent's rows have bucketed cells to hand
                // down. Each child gets its share only when it may search and the hand-down
                // succeeds.
                if (left_histogram.parent_walked_rows) {
                    // The children that will search get their share of the
                    // node's bucketed cells; leaves need none.
                    const uint64_t depth = frame.remaining_depth - 1;
                    InheritedNodeCells left_cells;
                    InheritedNodeCells right_cells;
                    const bool to_left = may_be_searched(data, left_rows, depth);
                    const bool to_right = may_be_searched(data, frame.right_rows, depth);
                    if (hand_down_sparse_cells(data, frame.rows, frame.feature, frame.pivot, frame.missing_left,
                                               to_left, to_right, workspace.split_scratch.sparse, left_cells,
                                               right_cells)) {
                        if (to_left) left_histogram.inherited_cells = std::move(left_cells);
                        if (to_right) right_histogram.inherited_cells = std::move(right_cells);
                    }
                }
                ChildBounds bounds =
                    monotone_child_bounds(data, frame.feature, left_rows, frame.right_rows, frame.bounds, stats);
                if (right_histogram.bin_table) {
                    // Packing starts only once 32 whole tables are waiting. For example, with 32
                    // waiting, a 33rd right table that is worth packing is packed and the counter
                    // stays 32. A table not worth packing stays whole and raises the counter to
                    // 33.
                    frame.right_table_packed = full_pending_tables >= kFullPendingTables &&
                                               worth_packing(*right_histogram.bin_table);
                    if (frame.right_table_packed) {
                        frame.right_table_pack = pack_bin_table(std::move(*right_histogram.bin_table), tables);
                        right_histogram.bin_table.reset();
                    } else {
                        ++full_pending_tables;
                    }
                }
                // The frame keeps a reference into `frames`. It is finished before push_charged
                // below, which may reallocate the vector.
                frame.right_histogram = std::move(right_histogram);
                frame.right_bounds = bounds.right;
                frame.stage = Frame::Stage::AwaitingLeft;
                Frame left =
                    unvisited_frame(left_rows, frame.remaining_depth - 1, std::move(left_histogram), bounds.left);
                push_charged(frames, std::move(left), waiting);
                break;
            }
            case Frame::Stage::AwaitingLeft: {
                // The left child's frame was popped just before, so finished_index is the root of
                // the left subtree.
                frame.left_index = finished_index;
                frame.stage = Frame::Stage::AwaitingRight;
                if (frame.right_table_packed) {
                    // A packed table is restored from `tables` before the right child is pushed. A
                    // whole table leaves the waiting count here instead.
                    frame.right_histogram.bin_table = unpack_bin_table(frame.right_table_pack, tables);
                    frame.right_table_packed = false;
                } else if (frame.right_histogram.bin_table) {
                    --full_pending_tables;
                }
                Frame right = unvisited_frame(frame.right_rows, frame.remaining_depth - 1,
                                              std::move(frame.right_histogram), frame.right_bounds);
                push_charged(frames, std::move(right), waiting);
                break;
            }
            case Frame::Stage::AwaitingRight: {
                // The split is appended after both subtrees, so its index is greater than both
                // child indices, and it becomes the finished index for its own parent.
                uint64_t right_index = finished_index;
                finished_index = tree.nodes.size();
                push_charged(tree.nodes,
                             TreeNode::split(frame.feature, frame.pivot, frame.improvement, frame.missing_left,
                                             frame.rows.size(), frame.left_index, right_index),
                             workspace.tree_nodes);
                frames.pop_back();
                break;
            }
        }
    }
    tree.root = finished_index;
    return tree;
}

}  // namespace mirask
