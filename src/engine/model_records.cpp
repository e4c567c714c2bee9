/*
 * Implements the bin-code lookup, the tree container's push and access, and the vote table's
 * allocation.
 */
#include "engine/model_records.hpp"

#include <new>

#include "engine/support/fatal.hpp"

namespace mirask {

uint8_t bin_code(const std::vector<double>& edges, double x) {
    if (std::isnan(x)) return static_cast<uint8_t>(edges.size() + 1);
    // First edge that is not below x.
    size_t lo = 0, hi = edges.size();
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (edges[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return static_cast<uint8_t>(lo);
}

void MaybeVec::push(Tree&& tree) {
    if (has_list_) trees_.push_back(std::move(tree));
    else ++count_;
}

std::vector<Tree>& MaybeVec::trees() {
    if (!has_list_) fatal("Iterating over trees non existing");
    return trees_;
}

const std::vector<Tree>& MaybeVec::trees() const {
    if (!has_list_) fatal("Iterating over trees non existing");
    return trees_;
}

VoteTable::VoteTable(uint64_t rows, uint64_t classes) : n_rows(rows), n_classes(classes) {
    uint64_t cells;
    // An overflowing rows times classes throws bad_alloc, surfacing as a memory failure.
    if (__builtin_mul_overflow(rows, classes, &cells)) throw std::bad_alloc();
    counts.assign(cells, 0);
}

}  // namespace mirask
