#pragma once
// The class's canonical row order: the stable sort of the rows of a dense
// matrix by (x[r][0], ..., x[r][n_cols - 1], label[r]), compared
// lexicographically. Values compare numerically (-0.0 equals 0.0), NaN comes
// after every number and equals NaN, labels compare as integers. Entry i of
// the order is the caller's row that becomes training row i, so the same rows
// supplied in another order train the same forest.
//
// No Python in here: the fit entry picks the view and calls this.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/matrix_view.hpp"

namespace mirask {

// `labels` holds one entry per row of `x` and `x.rows` is below 2^32.
template <class T>
std::vector<uint64_t> canonical_row_order(const MatrixView<T>& x,
                                          std::span<const uint64_t> labels);

extern template std::vector<uint64_t> canonical_row_order<float>(const MatrixView<float>&,
                                                                 std::span<const uint64_t>);
extern template std::vector<uint64_t> canonical_row_order<double>(const MatrixView<double>&,
                                                                  std::span<const uint64_t>);

}  // namespace mirask
