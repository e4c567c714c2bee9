#include "engine/tree/row_range_partition.hpp"

#include <algorithm>

#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

// Left entries are written in place: the write position never passes the
// read position, so no unread entry is overwritten.
uint64_t scatter_in_place(RowRange range, const uint8_t* mask, std::vector<uint64_t>& right) {
    uint64_t write = 0;
    for (uint64_t i = 0; i < range.size(); ++i) {
        const uint64_t row = range[i];
        if (mask[i] != 0) {
            range[write++] = row;
        } else {
            right.push_back(row);
        }
    }
    std::copy(right.begin(), right.end(), range.begin() + write);
    return write;
}

}  // namespace

uint64_t partition_rows_in_place(RowRange range, PartitionPlan&& plan, std::vector<uint64_t>& scratch) {
    materialize_mask(plan);
    MIRASK_ASSERT(plan.mask.size() == range.size(), "partition mask does not match its row range");
    scratch.clear();
    const uint64_t left = scatter_in_place(range, plan.mask.data(), scratch);
    finish_partition(std::move(plan));
    return left;
}

uint64_t partition_pair_by_mask(RowRange rows, RowRange donors, PartitionPlan&& plan, std::vector<uint64_t>& scratch) {
    MIRASK_ASSERT(rows.size() == donors.size(), "row and donor lists differ in length");
    materialize_mask(plan);
    MIRASK_ASSERT(plan.mask.size() == rows.size(), "partition mask does not match its row range");
    scratch.clear();
    const uint64_t left = scatter_in_place(rows, plan.mask.data(), scratch);
    scratch.clear();
    scatter_in_place(donors, plan.mask.data(), scratch);
    finish_partition(std::move(plan));
    return left;
}

}  // namespace mirask
