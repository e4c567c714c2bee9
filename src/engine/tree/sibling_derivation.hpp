#pragma once
// The children's histograms of a split: the smaller child is scanned and the
// larger one is the parent minus the scanned child.

#include <utility>

#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/node_histogram.hpp"

namespace mirask {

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

// The pooled form: tables come from and go back to `pool`, which must serve
// one record only (it resets itself when handed another). The sibling is
// derived in the parent's table, over the slots the scanned child occupies.
std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows,
                                                         BinTablePool& pool, ChildTableNeeds needs = {});

}  // namespace mirask
