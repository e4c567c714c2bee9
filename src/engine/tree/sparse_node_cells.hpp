#pragma once
// The stored cells of one CSR feature among a node's entries. The feature
// loop marks the node's rows once (begin_sparse_node); every search of the
// node then collects a feature's stored cells either by scanning the
// feature's column and keeping the marked rows, or, when the column is long
// next to the node, by searching each node row's CSR row. Both give the same
// cells in the same order, so the choice is by cost alone.
//
// The node's row list must be ascending (a row repeated by the bootstrap then
// stands in adjacent entries): training order makes every tree's list so and
// the stable partition keeps it so. Other lists leave the node unprepared and
// the searches read row by row.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/tree/node_stats.hpp"

namespace mirask {

// A stored cell of the node: its value and the entries of its row, entries
// first .. first + count - 1 of the row list.
struct SparseNodeCell {
    double value;
    uint32_t first;
    uint32_t count;
};

// One feature's cells in a bucketed list: cells start .. start + count - 1.
struct SparseFeatureRun {
    uint32_t feature;
    uint32_t start;
    uint32_t count;
};

// A node's stored cells bucketed by feature, handed down by its parent so
// that the node need not walk its CSR rows: each feature's cells in entry
// order (entries of the node's own list), the features in `runs`.
struct InheritedNodeCells {
    std::vector<SparseNodeCell> cells;
    std::vector<SparseFeatureRun> runs;
    uint64_t n_entries = 0;
};

// Per worker, reused by every node.
struct SparseNodeScratch {
    // One bit per row, set for the rows of the marked node only.
    std::vector<uint64_t> row_bits;
    // By row, for the rows of the marked node (stale elsewhere): the first
    // entry of the row in the node's list (low 32 bits) and its entries
    // (high 32 bits), so that a column scan places a cell in one load.
    std::vector<uint64_t> row_entries;
    // The marked node's row list, null when no node is marked; `ready` when
    // its searches may read by column.
    const uint64_t* rows = nullptr;
    uint64_t n_entries = 0;
    bool ready = false;
    // Every entry weighs a whole number and the node weighs less than 2^53:
    // every sum of the node's weights is then exact in any order.
    bool whole_weights = false;
    // The cells of the last feature gathered from the column or the rows.
    std::vector<SparseNodeCell> cells;
    // By feature: the stamp of the last node whose CSR rows were walked, and
    // there the feature's cells in `bucketed`, in entry order. A node walks
    // its rows once its searches have cost about as much as the walk; from
    // then on a feature costs its own cells only, one load when the node
    // stores none of it (the extremely randomised search can draw every
    // feature of a small node).
    // One record per feature, so that bucketing a cell touches one cache
    // line of it rather than three.
    struct FeatureBucket {
        uint32_t mark = 0;
        uint32_t start = 0;
        uint32_t count = 0;
    };
    std::vector<FeatureBucket> feature_buckets;
    // The same cells as runs, feature after feature from the start of
    // `bucketed`, for reads of all of them in order.
    std::vector<SparseFeatureRun> runs;
    // The same features as a bit per feature (bit f % 64 of word f / 64), set
    // only while the node that bucketed them is marked: the feature loop asks
    // about every draw, and a few kilobytes of bits stay in the first cache.
    std::vector<uint64_t> stored_bits;
    // The node's stored features less those known constant when its
    // bucketed draws began (the caller's scratch for them).
    std::vector<uint64_t> drawable_bits;
    std::vector<SparseNodeCell> bucketed;
    uint32_t stamp = 0;
    bool features_marked = false;
    // The node whose bucketed cells stay in `bucketed` after its feature
    // loop, for its children (keep_walked_cells); null when none.
    const uint64_t* kept_rows = nullptr;
    uint64_t kept_entries = 0;
    // By entry of the kept node: its side and its entry in that child.
    std::vector<uint8_t> entry_sides;
    std::vector<uint32_t> child_entries;
    uint64_t search_cost = 0;
    uint64_t walk_cost = 0;
};

// Whether the searches of this record read stored cells by column: CSR
// storage with its column index, searched by value (exact or randomised).
bool searches_sparse_columns(const TrainingData& data);

// Marks the node of `rows` (with its statistics); its row list must stay
// unchanged until end_sparse_node.
void begin_sparse_node(const TrainingData& data, RowSpan rows, const NodeStats& stats, SparseNodeScratch& scratch);

// Clears the marks of the marked node.
void end_sparse_node(SparseNodeScratch& scratch);

inline bool sparse_node_ready(const SparseNodeScratch& scratch, RowSpan rows) {
    return scratch.ready && scratch.rows == rows.data() && scratch.n_entries == rows.size();
}

// Whether the ready node is known to store no cell of `feature` (every entry
// reads +0.0), from its feature marks; false when it is not known.
inline bool sparse_feature_unstored(const SparseNodeScratch& scratch, RowSpan rows, uint64_t feature) {
    return scratch.features_marked && sparse_node_ready(scratch, rows) &&
           ((scratch.stored_bits[feature >> 6] >> (feature & 63)) & 1u) == 0;
}

// Walks the ready node's CSR rows now, when the node is small enough to be
// walked, as the searches would once their column reads cost as much.
// Returns whether the node's cells are bucketed.
bool walk_sparse_node(const TrainingData& data, RowSpan rows, SparseNodeScratch& scratch);

// Takes the cells a parent handed down as the ready node's bucketed cells.
// Returns false, taking nothing, when they were made for another node.
bool adopt_inherited_cells(InheritedNodeCells&& inherited, RowSpan rows, SparseNodeScratch& scratch);

// Keeps the bucketed cells of the marked node of `rows` for its children,
// until the next node is marked.
void keep_walked_cells(RowSpan rows, SparseNodeScratch& scratch);

// After the kept node of `rows` split at `pivot` of `feature` (its list
// partitioned in place since: left entries first, each side in its previous
// order), hands the children flagged its cells, bucketed as the child's own
// walk would bucket them. Returns false, handing nothing, when no cells of
// the node were kept, the record is binned, neither child is flagged or the
// node holds too many cells to hand down (its children then walk).
bool hand_down_sparse_cells(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                            bool missing_left, bool to_left, bool to_right, SparseNodeScratch& scratch,
                            InheritedNodeCells& left, InheritedNodeCells& right);

// The stored cells of `feature` among the ready node's entries, in entry
// order (NaN and zero values included); valid until the next call.
std::span<const SparseNodeCell> gather_sparse_cells(const TrainingData& data, RowSpan rows, uint64_t feature,
                                                    SparseNodeScratch& scratch);

}  // namespace mirask
