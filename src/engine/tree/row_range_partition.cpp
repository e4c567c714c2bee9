#include "engine/tree/row_range_partition.hpp"

#include <algorithm>

#include "engine/support/fatal.hpp"
#include "engine/support/headroom_growth.hpp"

namespace mirask {

namespace {

// Left entries are written in place: the write position never passes the
// read position, so no unread entry is overwritten. Both destinations are
// written for every entry and only the chosen one advances, which keeps the
// loop free of unpredictable branches.
uint64_t scatter_in_place(RowRange range, const uint8_t* mask, std::vector<uint64_t>& right) {
    const uint64_t n = range.size();
    if (right.size() < n) resize_with_headroom(right, n);  // only grows, so steady state writes no zeros
    uint64_t* rows = range.data();
    uint64_t* rights = right.data();
    uint64_t n_left = 0;
    uint64_t n_right = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t row = rows[i];
        const uint64_t goes_left = mask[i] != 0 ? 1 : 0;
        rows[n_left] = row;
        rights[n_right] = row;
        n_left += goes_left;
        n_right += 1 - goes_left;
    }
    std::copy(rights, rights + n_right, rows + n_left);
    return n_left;
}

}  // namespace

uint64_t partition_rows_in_place(RowRange range, PartitionPlan&& plan, std::vector<uint64_t>& scratch) {
    materialize_mask(plan);
    MIRASK_ASSERT(plan.mask.size() == range.size(), "partition mask does not match its row range");
    const uint64_t left = scatter_in_place(range, plan.mask.data(), scratch);
    finish_partition(std::move(plan));
    return left;
}

uint64_t partition_pair_by_mask(RowRange rows, RowRange donors, PartitionPlan&& plan, std::vector<uint64_t>& scratch) {
    MIRASK_ASSERT(rows.size() == donors.size(), "row and donor lists differ in length");
    materialize_mask(plan);
    MIRASK_ASSERT(plan.mask.size() == rows.size(), "partition mask does not match its row range");
    const uint64_t left = scatter_in_place(rows, plan.mask.data(), scratch);
    scatter_in_place(donors, plan.mask.data(), scratch);
    finish_partition(std::move(plan));
    return left;
}

}  // namespace mirask
