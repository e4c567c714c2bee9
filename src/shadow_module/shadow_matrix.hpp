#pragma once
// The virtual matrix of the shadow-feature module: real columns of `x` chosen
// by `active`, followed by shadow columns, each a source column of `x` read
// through one row map of `permutations`. It is never materialised: every value
// is read from the caller's `x` through the views, which stay valid for the
// duration of one call and are only ever read. The entry point hands in
// checked copies of `active`, `sources` and `permutations`, since their
// entries index x and the code tables of binning.
//
// Also here: the canonical row order in which the module reads every training
// row, and the labels gathered into that order.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/support/fatal.hpp"
#include "numpy_interop/strided_view.hpp"

namespace mirask {

struct ShadowMatrix {
    numpy::StridedView<int64_t, 1> active;        // column of x behind real column c
    numpy::StridedView<double, 2> x;              // rows x cols feature matrix
    numpy::StridedView<int64_t, 2> permutations;  // row k: the row map of shadow column k
    numpy::StridedView<int64_t, 1> sources;       // column of x behind shadow column k

    uint64_t n_active() const { return active.shape[0]; }
    uint64_t n_shadow() const { return sources.shape[0]; }
    uint64_t n_features() const { return n_active() + n_shadow(); }
};

// One virtual column resolved to addresses once, so that loops over its rows
// skip the column look-ups. Every index is still checked: the entry's
// validation makes them all valid, so a failed check is an invariant
// violation.
struct ShadowColumn {
    const char* x_column = nullptr;  // x at (0, column of x)
    int64_t x_row_stride = 0;
    uint64_t x_rows = 0;
    const char* row_map = nullptr;  // permutations at (k, 0); nullptr for a real column
    int64_t row_map_stride = 0;
    uint64_t row_map_length = 0;

    // The value of input row `row` (a row of x, not a training position).
    double value(uint64_t row) const {
        uint64_t source_row = row;
        if (row_map != nullptr) {
            MIRASK_ASSERT(row < row_map_length, "shadow row outside the row map");
            int64_t mapped = numpy::StridedView<int64_t, 1>::load(
                row_map + static_cast<int64_t>(row) * row_map_stride);
            MIRASK_ASSERT(mapped >= 0 && static_cast<uint64_t>(mapped) < x_rows,
                          "row map entry outside the rows of x");
            source_row = static_cast<uint64_t>(mapped);
        } else {
            MIRASK_ASSERT(row < x_rows, "row outside the rows of x");
        }
        return numpy::StridedView<double, 1>::load(x_column +
                                                   static_cast<int64_t>(source_row) * x_row_stride);
    }
};

ShadowColumn shadow_column(const ShadowMatrix& matrix, uint64_t c);

// x[row, active[c]] for a real column, x[permutations[k, row], sources[k]]
// for shadow column k = c - n_active. Kept for the tests, which check the
// value rule cell by cell; the builders read a column through shadow_column.
inline double shadow_matrix_value(const ShadowMatrix& matrix, uint64_t row, uint64_t c) {
    return shadow_column(matrix, c).value(row);
}

std::vector<uint64_t> identity_row_order(uint64_t n);

// What the canonical order compares: the virtual columns, then the label of
// each input row (indexed by input row).
struct ShadowRowContext {
    uint64_t n_features = 0;
    const ShadowMatrix* matrix = nullptr;
    std::span<const uint64_t> labels;
};

// Whether input row a sorts strictly before input row b: the virtual values
// compared numerically from column 0 (-0.0 equals 0.0), then the labels.
// Values must be finite.
bool shadow_row_precedes(const ShadowRowContext& context, uint64_t a, uint64_t b);

// Sorts row_order stably under shadow_row_precedes. Column by column: a stable
// radix sort on column c orders a range, and each run of equal values goes on
// to column c + 1 (after the last column, to the labels), so each value is
// read once per range it still ties in.
void sort_rows_canonically(std::vector<uint64_t>& row_order, const ShadowRowContext& context);

// labels_sorted[i] = labels[row_order[i]].
std::vector<uint64_t> permute_labels(std::span<const uint64_t> row_order, std::span<const uint64_t> labels);

}  // namespace mirask
