#pragma once
// The class composition of a node, which every node decision is computed
// from: class of every entry, weight per class, total weight.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/training_data.hpp"

namespace mirask {

using RowSpan = std::span<const uint64_t>;

struct NodeStats {
    std::vector<uint64_t> row_classes;   // class of each row-list entry
    std::vector<double> class_weights;   // n_classes sums, +0.0 start, row-list order
    std::vector<double> row_weights;     // weight of each entry, only when has_row_weights
    bool has_row_weights = false;        // two classes, extra_trees, dense values
    double node_weight = 0.0;
    uint8_t criterion = 0;
};

// Fills `stats` for the entries of `rows`, reusing its buffers.
void compute_node_stats(const TrainingData& data, RowSpan rows, NodeStats& stats);

inline NodeStats node_class_stats(const TrainingData& data, RowSpan rows) {
    NodeStats stats;
    compute_node_stats(data, rows, stats);
    return stats;
}

}  // namespace mirask
