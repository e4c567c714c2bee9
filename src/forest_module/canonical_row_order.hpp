#pragma once
// The class's canonical row order: the stable sort of the rows of a dense
// matrix by (x[r][0], ..., x[r][n_cols - 1], label[r], weight[r]), compared
// lexicographically. Values and weights compare numerically (-0.0 equals
// 0.0), NaN comes after every number and equals NaN, labels compare as
// integers. Entry i of the order is the caller's row that becomes training
// row i, so the same rows supplied in another order train the same forest;
// the weight key keeps that true for rows that differ only in their weight.
//
// No Python in here: the fit entry picks the view and calls this.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/matrix_view.hpp"

namespace mirask {

// `labels` holds one entry per row of `x` and `x.rows` is below 2^32.
// `weights` is empty for an unweighted fit (no weight key at all) or holds
// one entry per row; it may hold any value, NaN and negatives included.
template <class T>
std::vector<uint64_t> canonical_row_order(const MatrixView<T>& x, std::span<const uint64_t> labels,
                                          std::span<const double> weights = {});

extern template std::vector<uint64_t> canonical_row_order<float>(const MatrixView<float>&,
                                                                 std::span<const uint64_t>,
                                                                 std::span<const double>);
extern template std::vector<uint64_t> canonical_row_order<double>(const MatrixView<double>&,
                                                                  std::span<const uint64_t>,
                                                                  std::span<const double>);

}  // namespace mirask
