#pragma once
// The stored cells of a compressed-sparse-row matrix indexed by column: per
// column, the rows that store a cell (ascending) and their values. Built once
// per fit, so the split search and the partition of a node can visit the
// stored cells of one feature instead of searching every node row's CSR row.
// Memory: one row index and one value per stored cell plus one start per
// column.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/training_data.hpp"

namespace mirask {

struct SparseColumns {
    // Column f owns positions starts[f] .. starts[f + 1] of `rows` and `values`.
    std::vector<uint64_t> starts;
    // Row indices fit 32 bits: training rows stay below 2^32.
    std::vector<uint32_t> rows;
    std::vector<double> values;
};

// The first position in values[from .. n) (ascending) holding at least
// `target`, by doubling steps and a binary search in the last step: a merge of
// a short list into a long one costs the short list's length times the
// logarithm of the gaps.
template <class T>
uint64_t gallop_lower_bound(const T* values, uint64_t from, uint64_t n, uint64_t target) {
    uint64_t low = from;
    uint64_t high = from;
    uint64_t step = 1;
    while (high < n && values[high] < target) {
        low = high + 1;
        high = low + step;
        step *= 2;
    }
    if (high > n) high = n;
    return static_cast<uint64_t>(std::lower_bound(values + low, values + high, target) - values);
}

// The column index of `csr` (n_rows rows below 2^32, n_features columns);
// large matrices are indexed by row blocks on up to `threads` threads, with
// the same result. Given `positions`, it also receives each stored cell's
// position in the index, in the matrix's cell order, while the cells are
// fewer than 2^32 (it is left empty otherwise).
std::shared_ptr<const SparseColumns> build_sparse_columns(const CsrMatrix& csr, uint64_t n_rows,
                                                          uint64_t n_features, uint64_t threads,
                                                          std::vector<uint32_t>* positions = nullptr);

}  // namespace mirask
