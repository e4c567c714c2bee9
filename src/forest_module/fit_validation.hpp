#pragma once
// The checks of NativeForest.fit that do not need the built training data,
// and the label and weight lists they produce. Each check returns the message
// of its first failure; fit raises it as ValueError. The checks run in the
// order fit calls them, and that order decides which message a call with
// several faults reports.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "engine/support/outcome.hpp"
#include "numpy_interop/strided_view.hpp"

namespace mirask::forest_module {

// What the settings checks decide for the rest of the fit.
struct FitModes {
    BinningStrategy strategy = BinningStrategy::ExactSort;
    // Histogram (binned) training: max_bins given with the "exact" backend,
    // always with the "binned" one.
    bool histogram_mode = false;
    bool binned_backend = false;
};

struct FitSettingArguments {
    uint64_t n_estimators;
    double ccp_alpha;
    std::string_view binning_strategy;
    uint64_t bin_sample_size;
    std::optional<uint64_t> max_bins;
    std::optional<uint64_t> max_samples;
    bool extra_trees;
    std::string_view extra_trees_backend;
    // Whether x is a two-dimensional NumPy float32 or float64 array.
    bool x_is_dense_float_array;
};

// n_estimators, ccp_alpha, binning_strategy, bin_sample_size, max_bins,
// max_samples, then the extremely randomised backend, in this order.
Outcome<FitModes> check_fit_settings(const FitSettingArguments& settings);

// "y must contain non-negative labels" when some label is negative. Reads y
// without collecting it, each distinct element once, so that a label list is
// only sized once the shape of x is known to be within the engine's limits.
Status check_labels(const numpy::StridedView<int64_t, 1>& y);

// The labels of y in its element order, or "y must contain non-negative
// labels" at the first negative one.
Outcome<std::vector<uint64_t>> collect_labels(const numpy::StridedView<int64_t, 1>& y);

// Entry i is labels[order[i]]; order is a permutation of the label indices.
std::vector<uint64_t> gather_labels_by_order(std::span<const uint64_t> order,
                                             const std::vector<uint64_t>& labels);
// Entry i is weights[order[i]].
std::vector<double> gather_weights_by_order(std::span<const uint64_t> order,
                                            const std::vector<double>& weights);
std::vector<double> unit_sample_weights(uint64_t n);

Failure no_class_error();

Status check_max_features(uint64_t max_features, uint64_t n_features);

// 0 for "gini", 1 for "entropy" and "log_loss", else "unsupported criterion".
Outcome<uint8_t> criterion_code(std::string_view criterion);

// One of -1, 0, +1 per feature, and a binary task.
Status check_monotonic_constraints(const std::vector<int8_t>& constraints, uint64_t n_features,
                                   uint64_t n_classes);

}  // namespace mirask::forest_module
