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

namespace mirask {

// `known_constant_features` lists the features in order of discovery;
// `known_constant_bits` holds the same set as a bit per feature, so the test
// costs one load however many features are constant. Both are written only
// through mark_constant_feature.
//
// With `per_feature` set the node's table is made on demand and holds only
// the features accumulated for the node's own searches (see
// per_feature_tables.hpp); its children do the same from their rows.
struct NodeHistogram {
    std::optional<BinTable> bin_table;                // histogram mode only
    std::vector<uint64_t> known_constant_features;    // extremely randomised mode only
    std::vector<uint64_t> known_constant_bits;        // bit f % 64 of word f / 64
    bool per_feature = false;
};

bool is_known_constant(const NodeHistogram& histogram, uint64_t feature);

// Appends the feature unless it is already listed.
void mark_constant_feature(NodeHistogram& histogram, uint64_t feature);

// The histogram of the root (or of any row list): a bin table in histogram
// mode, none otherwise; known_constant_features empty.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows);

// The pooled form: the table comes from `pool`.
NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows, BinTablePool& pool);

// Hands a histogram's table back to the pool (a histogram without one is
// simply dropped).
void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool);

}  // namespace mirask
