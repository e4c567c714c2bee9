#pragma once
// The histogram record that travels with a node: its bin table in histogram
// mode, and the features the extremely randomised search found constant in
// the node or an ancestor.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/tree/bin_table.hpp"
#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/node_stats.hpp"
#include "engine/tree/sparse_node_cells.hpp"

namespace mirask {

// `known_constant_bits` holds the features the extremely randomised search
// found constant in the node or an ancestor, a bit per feature (bit f % 64 of
// word f / 64), so the test costs one load however many are constant and a
// child inherits the set as one copy of n_features / 8 bytes. It is written
// only through mark_constant_feature.
//
// With `per_feature` set the node's table is made on demand and holds only
// the features accumulated for the node's own searches (see
// per_feature_tables.hpp); its children do the same from their rows.
struct NodeHistogram {
    std::optional<BinTable> bin_table;             // histogram mode only
    std::vector<uint64_t> known_constant_bits;     // extremely randomised mode only
    bool per_feature = false;
    // The node's parent walked its CSR rows for its searches (extremely
    // randomised mode): a hint that this smaller node will too. Depth-first
    // growth hands the node its share of the parent's bucketed cells
    // instead, so that it need not walk at all.
    bool parent_walked_rows = false;
    std::optional<InheritedNodeCells> inherited_cells;
};

// Inline: the extremely randomised feature loop asks once per draw, and most
// draws of a small node are features an ancestor already found constant.
inline bool is_known_constant(const NodeHistogram& histogram, uint64_t feature) {
    const std::vector<uint64_t>& bits = histogram.known_constant_bits;
    const uint64_t word = feature >> 6;
    return word < bits.size() && ((bits[word] >> (feature & 63)) & 1u) != 0;
}

// Adds the feature to the set (marking it again changes nothing).
inline void mark_constant_feature(NodeHistogram& histogram, uint64_t feature) {
    std::vector<uint64_t>& bits = histogram.known_constant_bits;
    const uint64_t word = feature >> 6;
    if (word >= bits.size()) bits.resize(word + 1, 0);
    bits[word] |= uint64_t{1} << (feature & 63);
}

// The features of the set, ascending. Kept for the tests, which compare the
// set with a list; growth asks is_known_constant.
std::vector<uint64_t> known_constant_features(const NodeHistogram& histogram);

// The histogram of the root (or of any row list): a bin table in histogram
// mode, none otherwise; no feature known constant.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows);

// The pooled form: the table comes from `pool`.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows, BinTablePool& pool);

// Hands a histogram's table back to the pool (a histogram without one is
// simply dropped).
void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool);

}  // namespace mirask
