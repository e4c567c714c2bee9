/*
 * Helpers for records: cell lookup in a CSR row, record copies, identity orders, and shape and
 * sample-weight checks that return failures as messages.
 */
#include "engine/data/training_data.hpp"

#include "engine/support/checked_math.hpp"

namespace mirask {

double sparse_cell_value(const CsrMatrix& csr, uint64_t row, uint64_t column) {
    uint64_t lo = csr.indptr[row];
    uint64_t hi = csr.indptr[row + 1];
    // Binary search over the row's strictly increasing column indices: with columns [1, 4, 7],
    // column 4 hits at mid = 1, while column 5 narrows to an empty range and reads 0.0.
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        uint64_t c = csr.indices[mid];
        if (c == column) return csr.data[mid];
        if (c < column) lo = mid + 1;
        else hi = mid;
    }
    return 0.0;
}

// Copies the record; its shared_ptr members point to the same blocks rather than duplicates.
TrainingData clone_training_data(const TrainingData& data) { return data; }

std::vector<uint64_t> identity_order(uint64_t n) {
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

std::string x_shape_too_large_error() { return "X shape is too large"; }

Outcome<uint64_t> check_shape_size(uint64_t n_rows, uint64_t n_features) {
    uint64_t cells;
    if (!checked_mul(n_rows, n_features, &cells) || n_rows >= (uint64_t{1} << 32) ||
        n_features >= (uint64_t{1} << 31)) {
        return Failure{x_shape_too_large_error()};
    }
    return cells;
}

Outcome<double> validate_sample_weight(const std::vector<double>& weights) {
    bool any_nonzero = false;
    for (double w : weights) {
        if (!std::isfinite(w) || w < 0.0) {
            return Failure{"sample_weight must contain finite non-negative values"};
        }
        if (w != 0.0) any_nonzero = true;
    }
    // Empty weights also fail here.
    if (!any_nonzero) return Failure{"sample_weight cannot be all zero"};
    double sum = -0.0;
    for (double w : weights) sum += w;
    // Finite weights can still overflow: 1e308 + 1e308 is infinite.
    if (!std::isfinite(sum)) return Failure{"sample_weight sum must be finite"};
    return sum;
}

}  // namespace mirask
