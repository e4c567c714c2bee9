/*
 * Checks matrices given as plain lists before a record is built from them: the dense check covers
 * shape, buffer length and infinities, and the sparse check also covers row pointers and column
 * indices, then moves the three lists into a CsrMatrix. The NaN and infinity scans visit every
 * value without stopping early.
 */
#include "engine/data/matrix_validation.hpp"

#include <cmath>
#include <utility>

namespace mirask {

namespace {

bool contains_infinity(std::span<const double> values) {
    bool found = false;
    // fabs folds negative infinity onto positive, so both signs match; NaN compares unequal to
    // INFINITY and passes.
    for (double v : values) found |= std::fabs(v) == INFINITY;
    return found;
}

}  // namespace

bool contains_nan(std::span<const double> values) {
    bool found = false;
    // Only NaN compares unequal to itself.
    for (double v : values) found |= v != v;
    return found;
}

bool indptr_is_monotone(std::span<const uint64_t> indptr) {
    for (size_t i = 1; i < indptr.size(); ++i) {
        if (indptr[i] < indptr[i - 1]) return false;
    }
    return true;
}

bool rows_sorted_unique(std::span<const uint64_t> indptr, std::span<const uint64_t> indices) {
    for (size_t r = 0; r + 1 < indptr.size(); ++r) {
        for (uint64_t p = indptr[r] + 1; p < indptr[r + 1]; ++p) {
            // Starts at a row's second cell, so rows with zero or one cell pass.
            if (indices[p] <= indices[p - 1]) return false;
        }
    }
    return true;
}

Status validate_dense_matrix(std::span<const double> values, uint64_t n_rows, uint64_t n_features) {
    if (n_rows == 0) return Failure{"X must contain at least one row"};
    if (n_features == 0) return Failure{"X must contain at least one feature"};
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    if (!cells) return Failure{cells.message()};
    // The shape passed check_shape_size first, so cells is the exact product: 3 rows and 4
    // features need 12 values.
    if (values.size() != cells.value()) return Failure{"X buffer length does not match its shape"};
    if (contains_infinity(values)) return Failure{"X must not contain infinite values"};
    return success();
}

Outcome<CsrMatrix> validate_sparse_matrix(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                          std::vector<double> data, uint64_t n_rows, uint64_t n_features) {
    if (n_rows == 0) return Failure{"X must contain at least one row"};
    if (n_features == 0) return Failure{"X must contain at least one feature"};
    // Sparse shapes are held to the same limits as dense ones: the per-feature
    // lists of the record and of node histograms are sized by the shape.
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    if (!cells) return Failure{cells.message()};

    // n_rows below UINT64_MAX keeps n_rows + 1 from wrapping, and the size test runs before
    // indptr[0] and indptr[n_rows] are read. With indptr[0] == 0, the last entry equal to the cell
    // count and monotone entries, every row range lies inside indices, which rows_sorted_unique
    // then reads.
    const bool structure_ok = n_rows != UINT64_MAX && indptr.size() == n_rows + 1 && indptr[0] == 0 &&
                              indptr[n_rows] == data.size() && indices.size() == data.size() &&
                              indptr_is_monotone(indptr);
    if (!structure_ok) return Failure{"invalid CSR matrix structure"};

    bool column_outside = false;
    for (uint64_t column : indices) column_outside |= column >= n_features;
    if (column_outside || !rows_sorted_unique(indptr, indices)) {
        return Failure{"CSR column indices must be sorted and unique"};
    }
    if (contains_infinity(data)) return Failure{"X must not contain infinite values"};

    CsrMatrix matrix;
    matrix.indptr = std::move(indptr);
    matrix.indices = std::move(indices);
    matrix.data = std::move(data);
    return matrix;
}

}  // namespace mirask
