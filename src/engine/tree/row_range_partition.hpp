#pragma once
// Stable in-place partition of a node's range of one row array: the entries
// going to `left` move to the front, the others after them, each side in its
// previous order. Children are then subranges of their parent, so a walk down
// a tree needs one row array however deep the tree is, and every child sees
// its entries in the order a partition into two new lists would give.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/tree/row_routing.hpp"

namespace mirask {

using RowRange = std::span<uint64_t>;

// `plan` must have been made over `range`. Returns the number of left
// entries; `scratch` holds the right entries meanwhile.
uint64_t partition_rows_in_place(RowRange range, PartitionPlan&& plan, std::vector<uint64_t>& scratch);

// The same for a row range and a donor range of equal length moved as pairs;
// the plan was made over one of the two ranges.
uint64_t partition_pair_by_mask(RowRange rows, RowRange donors, PartitionPlan&& plan, std::vector<uint64_t>& scratch);

}  // namespace mirask
