/*
 * Validates fit settings and label arrays before training data is built, and turns labels and
 * weights into the lists the engine uses. check_fit_settings tests the settings in a fixed order
 * and returns the first Failure. When every setting passes, it returns a FitModes holding the
 * parsed binning strategy and whether histogram training and the binned backend are on. The label
 * helpers either scan y's distinct values for a negative one or copy y into unsigned form. The
 * gather helpers reorder labels or weights by a training order.
 */
#include "forest_module/fit_validation.hpp"

#include <cmath>

#include "engine/support/fatal.hpp"

namespace mirask::forest_module {
namespace {

constexpr uint64_t kMaxSampleDraws = (uint64_t{1} << 32) - 1;
// Shared by check_labels and collect_labels, so both paths report the same text for a negative
// label.
constexpr const char* kNegativeLabels = "y must contain non-negative labels";

// Entry i of the result copies values[order[i]], and an entry past the end of values stops at the
// assertion instead of being read; e.g. order {2, 0} over values {a, b, c} gives {c, a}.
template <class T>
std::vector<T> gather_by_order(std::span<const uint64_t> order, const std::vector<T>& values) {
    std::vector<T> gathered(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        MIRASK_ASSERT(order[i] < values.size(), "training order entry outside the rows");
        gathered[i] = values[order[i]];
    }
    return gathered;
}

}  // namespace

Outcome<FitModes> check_fit_settings(const FitSettingArguments& s) {
    // Checked first, so a call with zero n_estimators and a bad ccp_alpha reports only the
    // n_estimators message.
    if (s.n_estimators == 0) return Failure{"n_estimators must be at least 1"};
    // -0.0 passes; every negative number, subnormals included, does not.
    if (!std::isfinite(s.ccp_alpha) || s.ccp_alpha < 0.0) {
        return Failure{"ccp_alpha must be a finite non-negative number"};
    }
    FitModes modes;
    // An unrecognised name yields an empty optional; modes.strategy is set only after parsing
    // succeeds.
    std::optional<BinningStrategy> strategy = parse_binning_strategy(s.binning_strategy);
    if (!strategy) {
        return Failure{
            "binning_strategy must be 'exact_sort', 'sampled_sort', 'exact_select', or 'sampled_select'"};
    }
    modes.strategy = *strategy;
    if (s.bin_sample_size == 0) return Failure{"bin_sample_size must be a positive integer"};
    // Bootstrap draws are bounded by 32-bit random outputs.
    if (s.max_samples && (*s.max_samples == 0 || *s.max_samples > kMaxSampleDraws)) {
        return Failure{"max_samples must be None or an integer in [1, 4294967295]"};
    }
    // The range is inclusive, so 255 passes and 256 or 1 fails; a missing max_bins skips the test.
    if (s.max_bins && (*s.max_bins < 2 || *s.max_bins > 255)) {
        return Failure{"max_bins must be None or an integer in [2, 255]"};
    }
    if (s.extra_trees_backend == "exact") {
        if (s.extra_trees && s.max_bins) {
            return Failure{
                "max_bins must be None when extra_trees=True; use extra_trees_backend='binned' to enable "
                "experimental binning"};
        }
        // Extra trees with max_bins was refused just above, so with this backend histogram mode
        // comes only from max_bins without extra_trees.
        modes.histogram_mode = s.max_bins.has_value();
    } else if (s.extra_trees_backend == "binned") {
        // Both extra_trees and max_bins are required; if either is missing, the call fails here
        // before the input type is looked at.
        if (!(s.extra_trees && s.max_bins)) {
            return Failure{"extra_trees_backend='binned' requires extra_trees=True and integer max_bins"};
        }
        if (!s.x_is_dense_float_array) {
            return Failure{"extra_trees_backend='binned' supports dense float32/float64 input only"};
        }
        modes.histogram_mode = true;
        modes.binned_backend = true;
    } else {
        return Failure{"extra_trees_backend must be 'exact' or 'binned'"};
    }
    return modes;
}

Status check_labels(const numpy::StridedView<int64_t, 1>& y) {
    const numpy::StridedView<int64_t, 1> distinct = y.without_repeats();
    bool negative = false;
    // The sign tests are ORed over every distinct value rather than stopping early; e.g. y = {3,
    // -1, 3} has a distinct set holding 3 and -1, so it fails.
    for (uint64_t i = 0; i < distinct.shape[0]; ++i) negative |= distinct[i] < 0;
    if (negative) return Failure{kNegativeLabels};
    return success();
}

Outcome<std::vector<uint64_t>> collect_labels(const numpy::StridedView<int64_t, 1>& y) {
    // y is copied to a vector first; the first negative value returns the shared message and the
    // partly filled list is dropped.
    std::vector<int64_t> values = y.to_vector();
    std::vector<uint64_t> labels(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 0) return Failure{kNegativeLabels};
        labels[i] = static_cast<uint64_t>(values[i]);
    }
    return labels;
}

std::vector<uint64_t> gather_labels_by_order(std::span<const uint64_t> order,
                                             const std::vector<uint64_t>& labels) {
    return gather_by_order(order, labels);
}

std::vector<double> gather_weights_by_order(std::span<const uint64_t> order,
                                            const std::vector<double>& weights) {
    return gather_by_order(order, weights);
}

// n copies of 1.0; n = 0 gives an empty list.
std::vector<double> unit_sample_weights(uint64_t n) { return std::vector<double>(n, 1.0); }

Failure no_class_error() { return Failure{"y must contain at least one class"}; }

Status check_max_features(uint64_t max_features, uint64_t n_features) {
    // Accepts 1 through n_features inclusive, so with n_features = 0 every value fails.
    if (max_features == 0 || max_features > n_features) {
        return Failure{"max_features must be between 1 and the number of features"};
    }
    return success();
}

Outcome<uint8_t> criterion_code(std::string_view criterion) {
    // Names are compared exactly, so letter case matters.
    if (criterion == "gini") return uint8_t{0};
    if (criterion == "entropy" || criterion == "log_loss") return uint8_t{1};
    return Failure{"unsupported criterion"};
}

Status check_monotonic_constraints(const std::vector<int8_t>& constraints, uint64_t n_features,
                                   uint64_t n_classes) {
    // Size is tested before values, and the loop keeps valid false once any value leaves -1..1.
    // The shape message wins over the class-count one, e.g. for a wrong-size list in a three-class
    // task.
    bool valid = constraints.size() == n_features;
    for (int8_t c : constraints) valid = valid && c >= -1 && c <= 1;
    if (!valid) return Failure{"monotonic_cst must contain one value from {-1, 0, 1} per feature"};
    if (n_classes != 2) return Failure{"monotonic_cst is supported only for binary classification"};
    return success();
}

}  // namespace mirask::forest_module
