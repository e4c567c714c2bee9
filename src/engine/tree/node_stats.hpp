#pragma once
// The class composition of a node, which every node decision is computed
// from: class of every entry, weight per class, total weight.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/training_data.hpp"

namespace mirask {

using RowSpan = std::span<const uint64_t>;

// Packed per-entry record of the two-class bin-code search: the entry count
// in bits 0..20, the entry's weight in bits 21..41 (class 0) or 42..63
// (class 1). Adding lanes adds all three fields at once and never carries
// from one field into the next while every total stays below 2^21.
inline constexpr uint64_t kLaneFieldBits = 21;
inline constexpr uint64_t kLaneFieldLimit = uint64_t{1} << kLaneFieldBits;
inline constexpr uint64_t kLaneFieldMask = kLaneFieldLimit - 1;

// The lane of one entry of class k (0 or 1) carrying `units` of weight.
inline uint64_t lane_of(uint64_t k, uint64_t units) {
    return 1 + (units << (k == 0 ? kLaneFieldBits : 2 * kLaneFieldBits));
}
inline uint64_t lane_count(uint64_t lanes) { return lanes & kLaneFieldMask; }
inline uint64_t lane_weight(uint64_t lanes, uint64_t k) {
    return k == 0 ? (lanes >> kLaneFieldBits) & kLaneFieldMask : lanes >> (2 * kLaneFieldBits);
}

struct NodeStats {
    std::vector<uint64_t> row_classes;   // class of each row-list entry
    std::vector<double> class_weights;   // n_classes sums, +0.0 start, row-list order
    std::vector<double> row_weights;     // weight of each entry, only when has_row_weights
    bool has_row_weights = false;        // two classes, extra_trees, dense values
    // One lane per entry, only when has_row_lanes: two classes,
    // extra_trees, bin codes, every weight a whole number and fewer than
    // 2^21 entries and units of weight in the node. Every weight sum over
    // such entries is a whole number below 2^21, formed exactly in any
    // order, so integer sums of lanes give the bits of the f64 sums.
    std::vector<uint64_t> row_lanes;
    bool has_row_lanes = false;
    double node_weight = 0.0;
    uint8_t criterion = 0;
};

// Fills `stats` for the entries of `rows`, reusing its buffers.
void compute_node_stats(const TrainingData& data, RowSpan rows, NodeStats& stats);

// The lane of every entry of a tree's row list, indexed by row, when each
// node of the tree can carry lanes: two classes, extra_trees, bin codes,
// fewer than 2^21 entries, every weight a whole number of at least 1 (so the
// lane also tells the class) and a total below 2^21. Returns false, leaving
// the table in no particular state, when they cannot. Entries of rows outside
// the list are left as they were.
bool build_row_lane_table(const TrainingData& data, RowSpan rows, std::vector<uint64_t>& table);

// compute_node_stats for rows of a list whose lane table was built: the same
// stats, read from one table entry per row instead of a label and a weight.
void compute_node_stats_from_lanes(const TrainingData& data, RowSpan rows, const std::vector<uint64_t>& table,
                                   NodeStats& stats);

// compute_node_stats into a new record. Kept for the tests, which need the
// stats of a row list without the buffers growth reuses.
inline NodeStats node_class_stats(const TrainingData& data, RowSpan rows) {
    NodeStats stats;
    compute_node_stats(data, rows, stats);
    return stats;
}

}  // namespace mirask
