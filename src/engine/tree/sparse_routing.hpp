#pragma once
// Routing decisions of a row list on one CSR feature from the column index
// of the training record: the unstored cells of the list all take the side
// of 0.0, and only the list's stored cells of the feature are read, found by
// merging the ascending list with the feature's ascending column.

#include <cstdint>

#include "engine/data/training_data.hpp"
#include "engine/tree/node_stats.hpp"

namespace mirask {

// Writes mask[i] = 1 when entry i goes to the greater (left) side: pivot <
// its value in the trees' threshold space (its bin code when the record
// carries edges), NaN to `missing_left` when `has_missing`. Returns false,
// writing nothing, when the record has no column index or `rows` is not
// ascending.
bool fill_sparse_routing_mask(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                              bool missing_left, bool has_missing, uint8_t* mask);

}  // namespace mirask
