#pragma once
// The five builders that turn a fit's converted inputs into a TrainingData
// record, and the two patches applied before training. Every builder checks
// its inputs in a fixed order and returns the message of the first failed
// check; on failure the lists it took over are released. Views are only read
// during the call.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/matrix_view.hpp"
#include "engine/data/training_data.hpp"
#include "engine/support/outcome.hpp"

namespace mirask {

// The node controls every builder checks and stores.
struct NodeSettings {
    uint64_t n_classes = 0;
    double min_leaf_weight = 0.0;
    uint8_t criterion = 0;  // 0 gini, 1 entropy
    uint64_t min_samples_split = 2;
    uint64_t min_samples_leaf = 1;
    double min_impurity_decrease = 0.0;
};

// View builders: n_rows x n_features is the view's shape, and row r of the
// record is row order[r] of the view (order: a permutation of its rows).
// labels and sample_weight are in training order, one per row.

// Binned, row-major codes from histogramize_view_f32.
Outcome<TrainingData> build_binned_training_data_f32(uint64_t n_rows, uint64_t n_features,
                                                     std::vector<uint64_t> labels,
                                                     std::vector<double> sample_weight, const NodeSettings& node,
                                                     uint64_t max_bins, const BinningSettings& binning,
                                                     const MatrixView<float>& x, std::span<const uint64_t> order);

// Binned, row-major codes from histogramize_view_f64.
Outcome<TrainingData> build_binned_training_data_f64(uint64_t n_rows, uint64_t n_features,
                                                     std::vector<uint64_t> labels,
                                                     std::vector<double> sample_weight, const NodeSettings& node,
                                                     uint64_t max_bins, const BinningSettings& binning,
                                                     const MatrixView<double>& x, std::span<const uint64_t> order);

// Dense f32 values copied per feature in training order on up to `threads`
// threads (one below 32768 cells).
Outcome<TrainingData> build_exact_training_data_f32(uint64_t n_rows, uint64_t n_features,
                                                    std::vector<uint64_t> labels, std::vector<double> sample_weight,
                                                    const NodeSettings& node, uint64_t threads,
                                                    const MatrixView<float>& x, std::span<const uint64_t> order);

// CSR storage in the given (training) row order; with max_bins, edges from
// bin_edges_sparse and only the features with edges as candidates. Checks the
// labels against n_classes before the other node controls.
Outcome<TrainingData> build_sparse_training_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                 std::vector<double> data, uint64_t n_rows, uint64_t n_features,
                                                 std::vector<uint64_t> labels, std::vector<double> sample_weight,
                                                 const NodeSettings& node, std::optional<uint64_t> max_bins,
                                                 const BinningSettings& binning);

// values: row-major f64 in training order. With max_bins the record holds the
// codes of histogramize_contiguous_f64 and the values are released; without,
// it holds the values themselves.
Outcome<TrainingData> build_dense_training_data_f64(std::vector<double> values, uint64_t n_rows,
                                                    uint64_t n_features, std::vector<uint64_t> labels,
                                                    std::vector<double> sample_weight, const NodeSettings& node,
                                                    std::optional<uint64_t> max_bins,
                                                    const BinningSettings& binning);

// Replaces the record's constraints (one of -1, 0, +1 per feature; the caller
// has validated them).
TrainingData set_monotonic_constraints(TrainingData data, std::vector<int8_t> constraints);

// Dense f64 values become per-feature f32 values (nearest rounding) on up to
// max(threads, 1) threads; any other storage passes unchanged.
TrainingData ensure_float32_values(TrainingData data, uint64_t threads);

}  // namespace mirask
