#pragma once
// Checks of a matrix that arrives as plain lists, before any record is built
// from it. NaN is accepted everywhere (a missing value); infinities are not.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/support/outcome.hpp"

namespace mirask {

// values is row-major: row r, feature f at r * n_features + f.
Status validate_dense_matrix(std::span<const double> values, uint64_t n_rows, uint64_t n_features);

// Takes the three lists over: on success they become the matrix unchanged.
// The shape must also pass check_shape_size, as dense shapes do.
Outcome<CsrMatrix> validate_sparse_matrix(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                          std::vector<double> data, uint64_t n_rows, uint64_t n_features);

// Whether no entry of indptr is smaller than the one before it.
bool indptr_is_monotone(std::span<const uint64_t> indptr);

// Whether every row's column indices strictly increase. indptr must already be
// a valid, monotone row-pointer list for `indices`.
bool rows_sorted_unique(std::span<const uint64_t> indptr, std::span<const uint64_t> indices);

bool contains_nan(std::span<const double> values);

}  // namespace mirask
