#pragma once
// The `x` argument of a NativeForest method as an owned matrix that the
// engine's builders validate: dense float64 values in row-major order, or the
// three lists of a compressed-sparse-rows matrix. Two-dimensional NumPy
// float64 and float32 arrays are read with any strides; any other object with
// `indptr`, `indices`, `data` and `shape` is treated as a sparse matrix and
// converted through its own `tocsr`, `sum_duplicates`, `sort_indices` and
// `astype` methods. Only what building the lists needs is checked here, and
// that no value is infinite; structure and shape belong to the builders.

#include "binding/python.hpp"

#include <cstdint>
#include <vector>

namespace mirask::forest_module {

struct ConvertedMatrix {
    bool sparse = false;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    // Dense: row 0, then row 1, ...; n_rows x n_cols values.
    std::vector<double> row_major_values;
    // Sparse: the lists as the object delivered them after `tocsr`.
    std::vector<uint64_t> indptr;
    std::vector<uint64_t> indices;
    std::vector<double> data;
};

// Converts `x`; with `row_order` (a permutation of the rows of a dense `x`),
// row i of the result is row row_order[i] of `x`, and sparse input ignores
// it. Returns false with the Python error set when `x` is not acceptable: an
// engine-style ValueError for the known cases, or whatever a method or
// attribute of `x` raised.
bool convert_input_matrix(PyObject* x, const std::vector<uint64_t>* row_order, ConvertedMatrix& out);

}  // namespace mirask::forest_module
