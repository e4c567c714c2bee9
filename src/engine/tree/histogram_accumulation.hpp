#pragma once
// Accumulating a node's entries into a bin table: per entry, per feature,
// the entry's weight into its class cell of the feature's slot and 1 into
// the slot's count, entries in row-list order; large builds split over
// feature blocks.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tree/bin_table.hpp"
#include "engine/tree/node_stats.hpp"

namespace mirask {

BinTable build_node_histogram(const TrainingData& data, RowSpan rows);

// As build_node_histogram, with the record's slot offsets already computed.
BinTable build_node_histogram(const TrainingData& data, RowSpan rows,
                              std::shared_ptr<const std::vector<uint64_t>> bin_offsets);

// Accumulates `rows` into an all-zero table with no slot marked and marks
// the slots it wrote.
void fill_table(const TrainingData& data, RowSpan rows, BinTable& table,
                std::vector<TwoClassSlot>& two_class_scratch);

}  // namespace mirask
