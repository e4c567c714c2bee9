#pragma once
// Per-node records that every node decision is computed from: the class
// composition of a node (NodeStats) and, in histogram mode, its per-feature,
// per-bin class weights (NodeHistogram), which also carries the features the
// extremely randomised search found constant in the node or an ancestor.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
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

inline NodeStats node_class_stats(const TrainingData& data, RowSpan rows) {
    NodeStats stats;
    compute_node_stats(data, rows, stats);
    return stats;
}

// Slot-major bin table of one node. Feature f owns slots
// bin_offsets[f] .. bin_offsets[f + 1]: one per bin code 0 .. edge count and,
// when the record has missing values, a last slot for the missing code.
//
// `occupied_slots` is a bit per slot (bit s % 64 of word s / 64), set for
// every slot whose count or any of whose weights may be non-zero: a slot
// without its bit holds only zeros, so building, deriving, clearing and
// searching a table of a small node cost its occupied slots rather than all
// of them. A table whose bit list does not have one bit per slot (made
// without the builders) counts every slot as occupied.
struct BinTable {
    std::shared_ptr<const std::vector<uint64_t>> bin_offsets;  // same for every node of a record
    std::vector<double> bin_class_weights;                     // slot * n_classes + k
    std::vector<uint64_t> bin_counts;                          // per slot
    std::vector<uint64_t> occupied_slots;                      // bit per slot
};

// True when `occupied_slots` has exactly one bit per slot of the table.
inline bool tracks_occupied_slots(const BinTable& table) {
    return table.occupied_slots.size() == (table.bin_counts.size() + 63) / 64;
}

// Two classes with many entries per slot: the weights and count of a slot
// side by side, so that one update touches one cache line.
struct TwoClassSlot {
    double weights[2];
    uint64_t count;
};

// Bin tables of one worker, reused from node to node and tree to tree so
// that steady-state growth allocates no table. Every spare table is all zero
// with no slot marked. Tables of pending nodes can be packed into the three
// stacks as their occupied slots only; packs are taken back in reverse order.
struct BinTablePool {
    const BinEdges* edges = nullptr;  // record the tables are shaped for
    uint64_t n_classes = 0;
    bool has_missing = false;
    std::shared_ptr<const std::vector<uint64_t>> bin_offsets;
    std::vector<BinTable> spare;
    std::vector<TwoClassSlot> two_class_scratch;
    std::vector<uint64_t> packed_slots;
    std::vector<double> packed_weights;  // n_classes per packed slot
    std::vector<uint64_t> packed_counts;
};

// `known_constant_features` lists the features in order of discovery;
// `known_constant_bits` holds the same set as a bit per feature, so the test
// costs one load however many features are constant. Both are written only
// through mark_constant_feature.
struct NodeHistogram {
    std::optional<BinTable> bin_table;                // histogram mode only
    std::vector<uint64_t> known_constant_features;    // extremely randomised mode only
    std::vector<uint64_t> known_constant_bits;        // bit f % 64 of word f / 64
};

bool is_known_constant(const NodeHistogram& histogram, uint64_t feature);

// Appends the feature unless it is already listed.
void mark_constant_feature(NodeHistogram& histogram, uint64_t feature);

// Slot offsets of a binned record: n_features + 1 entries, feature f owning
// edge count + 1 slots plus one missing slot when the record has missing
// values. Fatal without bin edges.
std::vector<uint64_t> bin_slot_offsets(const TrainingData& data);

// True when the record builds node histograms: binned (`max_bins` present)
// and not extremely randomised.
inline bool uses_node_histograms(const TrainingData& data) {
    return data.max_bins.has_value() && !data.extra_trees;
}

// The histogram of the root (or of any row list): a bin table in histogram
// mode, none otherwise; known_constant_features empty.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows);

BinTable build_node_histogram(const TrainingData& data, RowSpan rows);

// As build_node_histogram, with the record's slot offsets already computed.
BinTable build_node_histogram(const TrainingData& data, RowSpan rows,
                              std::shared_ptr<const std::vector<uint64_t>> bin_offsets);

// The entries of `rows` accumulated for features [feature_begin, feature_end)
// into the slices of one feature block: `class_weights` starts at slot
// bin_offsets[feature_begin] (times n_classes) and `counts` at the same slot.
void accumulate_node_histogram_block(const TrainingData& data, RowSpan rows, const uint64_t* bin_offsets,
                                     uint64_t feature_begin, uint64_t feature_end, double* class_weights,
                                     uint64_t* counts);

// Consumes the parent's histogram and returns (left, right): the smaller
// child is scanned, the larger derived by subtraction (ties scan the left).
// `left_rows` go to the greater-than child.
std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows);

// Which children will read their table. A child known to stay a leaf
// without a search needs none: its table is not made, or goes back to the
// pool at once; the table of a child that needs one is the same as without
// this knowledge.
struct ChildTableNeeds {
    bool left = true;
    bool right = true;
};

// The pooled forms: tables come from and go back to `pool`, which must serve
// one record only (it resets itself when handed another). The sibling is
// derived in the parent's table, over the slots the scanned child occupies.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows, BinTablePool& pool);
std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows,
                                                         BinTablePool& pool, ChildTableNeeds needs = {});

// Hands a histogram's table back to the pool (a histogram without one is
// simply dropped).
void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool);

// True when a table occupies so few of its slots that keeping its occupied
// slots only is much smaller than the table.
bool worth_packing(const BinTable& table);

// Moves the occupied slots of `table` onto the pool's pack stacks, releases
// the table and returns the mark to unpack it with.
uint64_t pack_bin_table(BinTable&& table, BinTablePool& pool);

// The table packed at `mark`, which must be the last pack not yet taken
// back; the stacks shrink back to the mark. Cells are copied exactly.
BinTable unpack_bin_table(uint64_t mark, BinTablePool& pool);

}  // namespace mirask
