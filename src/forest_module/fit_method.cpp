// NativeForest.fit: call shape, exclusive borrow and argument conversion.
// Validation, training and the store-back follow the conversion.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"
#include "numpy_interop/array_arguments.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<28> kFitSignature{
    "NativeForest.fit()",
    {{
        {"x", true},
        {"y", true},
        {"n_estimators", true},
        {"max_features", true},
        {"random_state", true},
        {"sample_weight", false},
        {"min_leaf_weight", false},
        {"criterion", false},
        {"max_depth", false},
        {"max_leaves", false},
        {"min_samples_split", false},
        {"min_samples_leaf", false},
        {"min_impurity_decrease", false},
        {"bootstrap", false},
        {"max_samples", false},
        {"oob", false},
        {"permutation_importance", false},
        {"n_jobs", false},
        {"max_bins", false},
        {"balanced_subsample", false},
        {"ccp_alpha", false},
        {"monotonic_cst", false},
        {"binning_strategy", false},
        {"bin_sample_size", false},
        {"binning_seed", false},
        {"extra_trees", false},
        {"extra_seed", false},
        {"extra_trees_backend", false},
    }}};

// The converted arguments of one fit, initialised with the defaults. `x` is
// not converted here: the input dispatch examines it.
struct FitArguments {
    PyObject* x = nullptr;
    numpy::ArrayBorrow<int64_t, 1> y;
    uint64_t n_estimators = 0;
    uint64_t max_features = 0;
    uint64_t random_state = 0;
    std::optional<numpy::ArrayBorrow<double, 1>> sample_weight;
    double min_leaf_weight = 0.0;
    std::string criterion = "gini";
    uint64_t max_depth = 512;
    std::optional<uint64_t> max_leaves;
    uint64_t min_samples_split = 2;
    uint64_t min_samples_leaf = 1;
    double min_impurity_decrease = 0.0;
    bool bootstrap = true;
    std::optional<uint64_t> max_samples;
    bool oob = false;
    bool permutation_importance = false;
    uint64_t n_jobs = 1;
    std::optional<uint64_t> max_bins;
    bool balanced_subsample = false;
    double ccp_alpha = 0.0;
    std::optional<std::vector<int8_t>> monotonic_cst;
    std::string binning_strategy = "exact_sort";
    uint64_t bin_sample_size = 200000;
    uint64_t binning_seed = 6;
    bool extra_trees = false;
    uint64_t extra_seed = 6;
    std::string extra_trees_backend = "exact";
};

// Converts in parameter order; the first failure ends the conversion.
bool convert_fit_arguments(const binding::MatchedArguments<28>& a, FitArguments& out) {
    using namespace binding;
    out.x = a[0];
    return numpy::convert_array(a[1], "y", out.y) &&
           convert_u64(a[2], "n_estimators", out.n_estimators) &&
           convert_u64(a[3], "max_features", out.max_features) &&
           convert_u64(a[4], "random_state", out.random_state) &&
           numpy::convert_optional_array(a[5], "sample_weight", out.sample_weight) &&
           convert_f64(a[6], "min_leaf_weight", out.min_leaf_weight) &&
           convert_text(a[7], "criterion", out.criterion) &&
           convert_u64(a[8], "max_depth", out.max_depth) &&
           convert_optional_u64(a[9], "max_leaves", out.max_leaves) &&
           convert_u64(a[10], "min_samples_split", out.min_samples_split) &&
           convert_u64(a[11], "min_samples_leaf", out.min_samples_leaf) &&
           convert_f64(a[12], "min_impurity_decrease", out.min_impurity_decrease) &&
           convert_bool(a[13], "bootstrap", out.bootstrap) &&
           convert_optional_u64(a[14], "max_samples", out.max_samples) &&
           convert_bool(a[15], "oob", out.oob) &&
           convert_bool(a[16], "permutation_importance", out.permutation_importance) &&
           convert_u64(a[17], "n_jobs", out.n_jobs) &&
           convert_optional_u64(a[18], "max_bins", out.max_bins) &&
           convert_bool(a[19], "balanced_subsample", out.balanced_subsample) &&
           convert_f64(a[20], "ccp_alpha", out.ccp_alpha) &&
           convert_optional_i8_sequence(a[21], "monotonic_cst", out.monotonic_cst) &&
           convert_text(a[22], "binning_strategy", out.binning_strategy) &&
           convert_u64(a[23], "bin_sample_size", out.bin_sample_size) &&
           convert_u64(a[24], "binning_seed", out.binning_seed) &&
           convert_bool(a[25], "extra_trees", out.extra_trees) &&
           convert_u64(a[26], "extra_seed", out.extra_seed) &&
           convert_text(a[27], "extra_trees_backend", out.extra_trees_backend);
}

}  // namespace

PyObject* native_forest_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<28> matched;
        if (!binding::match_arguments(kFitSignature, args, nargs, kwnames, matched)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::ExclusiveBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        FitArguments arguments;
        if (!convert_fit_arguments(matched, arguments)) return nullptr;
        return raise_not_implemented(kFitSignature.label);
    });
}

}  // namespace mirask::forest_module
