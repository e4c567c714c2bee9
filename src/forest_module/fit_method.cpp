// NativeForest.fit: call shape, exclusive borrow, argument conversion, the
// checks in their fixed order, the canonical row order of dense arrays, the
// input dispatch, building and preparing the training data, training, the
// fit profile and the store-back.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/native_call.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"
#include "engine/data/training_data.hpp"
#include "engine/forest/forest_training.hpp"
#include "engine/forest/profile_counters.hpp"
#include "forest_module/canonical_row_order.hpp"
#include "forest_module/fit_memory_plan.hpp"
#include "forest_module/fit_preparation.hpp"
#include "forest_module/fit_validation.hpp"
#include "forest_module/input_conversion.hpp"
#include "numpy_interop/array_arguments.hpp"
#include "numpy_interop/resize_guard.hpp"
#include "platform/clock.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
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
// not converted here: the input dispatch examines it. The views of `y` and
// `sample_weight` are re-taken before they are read, since later conversions
// run caller code.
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

// Takes a view of x when it is a float32 or float64 array (at most one of
// the two is set); false with the Python error set.
bool read_dense_x(PyObject* x, std::optional<numpy::ArrayBorrow<float, 2>>& x32,
                  std::optional<numpy::ArrayBorrow<double, 2>>& x64) {
    if (!numpy::try_read_array(x, x32)) return false;
    return x32 || numpy::try_read_array(x, x64);
}

// Raises an engine message as ValueError; returns nullptr.
PyObject* refuse(const std::string& message) { return binding::raise_value_error(message); }

// Everything after the argument conversion. Returns None, or nullptr with the
// Python error set. The object's model fields change only in the store-back
// at the end, all of them together.
PyObject* run_fit(NativeForestState& state, FitArguments& a) {
    using platform::elapsed_seconds;
    using platform::monotonic_now;

    const bool profiling = std::getenv("MIRASK_PROFILE_FIT") != nullptr;
    state.profile.clear();
    const platform::MonotonicInstant fit_start = monotonic_now();

    // Binned and randomised fits read a dense x in place on worker threads,
    // until the training data is built: no interpreter code may run then.
    std::optional<platform::CallerMemoryReads> reading_x(std::in_place);
    std::optional<numpy::ArrayBorrow<float, 2>> x32;
    std::optional<numpy::ArrayBorrow<double, 2>> x64;
    if (!read_dense_x(a.x, x32, x64)) return nullptr;
    numpy::ResizeGuard in_place;
    if (x32 || x64) {
        // Making the weak reference can run a collection, and with it a
        // __del__: the views are taken again after it.
        if (!in_place.hold({a.x})) return nullptr;
        x32.reset();
        x64.reset();
        if (!read_dense_x(a.x, x32, x64)) return nullptr;
    } else {
        reading_x.reset();
    }

    Outcome<FitModes> checked_modes = check_fit_settings(
        {a.n_estimators, a.ccp_alpha, a.binning_strategy, a.bin_sample_size, a.max_bins, a.max_samples,
         a.extra_trees, a.extra_trees_backend, x32.has_value() || x64.has_value()});
    if (!checked_modes) return refuse(checked_modes.message());
    const FitModes modes = checked_modes.value();

    // Conversion ran caller code after y and sample_weight were taken, and the
    // sparse conversion below runs more: each view is re-taken before it is
    // read, with no caller code in between.
    if (!numpy::retake_view(a.y, "y")) return nullptr;
    if (Status s = check_labels(a.y.view); !s) return refuse(s.message());

    // Canonical row order of dense arrays. The labels, and everything else
    // sized by the shape, wait until the shape is within the engine's limits
    // (a broadcast view can claim any); the rows are compared first, so that a
    // y of another length reports that.
    const platform::MonotonicInstant sort_start = monotonic_now();
    std::optional<std::vector<uint64_t>> labels;
    std::optional<std::vector<uint64_t>> canonical_order;
    Status dense_shape = success();
    if (x32 || x64) {
        const auto& shape = x32 ? x32->view.shape : x64->view.shape;
        if (shape[0] != a.y.view.shape[0]) return refuse("X and y must contain the same number of rows");
        if (Outcome<uint64_t> cells = check_shape_size(shape[0], shape[1]); !cells) {
            dense_shape = Failure{cells.message()};
        } else {
            if (Status s = check_fit_row_lists(a.y.view.shape[0]); !s) return binding::raise_outcome(s);
            labels = collect_labels(a.y.view).take();
            // Weights that no longer fit or have the wrong length fail the fit
            // below; until then the rows are ordered as if unweighted.
            std::vector<double> weights;
            if (a.sample_weight) {
                std::optional<numpy::StridedView<double, 1>> given = numpy::current_view(*a.sample_weight);
                if (given && given->shape[0] == labels->size()) weights = given->to_vector();
            }
            canonical_order = x32 ? canonical_row_order(numpy::matrix_view(x32->view), *labels, weights)
                                  : canonical_row_order(numpy::matrix_view(x64->view), *labels, weights);
        }
    }
    if (profiling) state.profile["canonical_sort_seconds"] = elapsed_seconds(sort_start);
    if (!dense_shape) return refuse(dense_shape.message());

    const platform::MonotonicInstant preparation_start = monotonic_now();
    FitInput input;
    if ((modes.histogram_mode || a.extra_trees) && x32) {
        input.form = FitInput::Form::Float32View;
        input.f32 = numpy::matrix_view(x32->view);
    } else if (modes.histogram_mode && x64) {
        input.form = FitInput::Form::Float64View;
        input.f64 = numpy::matrix_view(x64->view);
    } else if (!convert_input_matrix(a.x, canonical_order ? &*canonical_order : nullptr, input.converted)) {
        return nullptr;
    }
    const uint64_t n_rows = input.n_rows();
    const uint64_t n_cols = input.n_cols();

    // Sparse input has its shape from the conversion, which ran caller code.
    if (!labels && !numpy::retake_view(a.y, "y")) return nullptr;
    if (n_rows != (labels ? labels->size() : a.y.view.shape[0])) {
        return refuse("X and y must contain the same number of rows");
    }
    if (!labels) {
        if (Outcome<uint64_t> cells = check_shape_size(n_rows, n_cols); !cells) return refuse(cells.message());
        if (Status s = check_fit_row_lists(n_rows); !s) return binding::raise_outcome(s);
        Outcome<std::vector<uint64_t>> collected = collect_labels(a.y.view);
        if (!collected) return refuse(collected.message());
        labels = collected.take();
    }
    if (Status s = check_max_features(a.max_features, n_cols); !s) return refuse(s.message());
    std::vector<uint64_t> order = canonical_order ? std::move(*canonical_order) : identity_order(n_rows);
    std::vector<uint64_t> ordered_labels = gather_labels_by_order(order, *labels);
    labels.reset();
    std::vector<double> weights;
    if (a.sample_weight) {
        if (!numpy::retake_view(*a.sample_weight, "sample_weight")) return nullptr;
        if (a.sample_weight->view.shape[0] != n_rows) {
            return refuse("sample_weight must have the same length as X");
        }
        weights = gather_weights_by_order(order, a.sample_weight->view.to_vector());
    } else {
        weights = unit_sample_weights(n_rows);
    }
    if (ordered_labels.empty()) return refuse(no_class_error().message);
    const uint64_t n_classes = *std::max_element(ordered_labels.begin(), ordered_labels.end()) + 1;
    Outcome<uint8_t> criterion = criterion_code(a.criterion);
    if (!criterion) return refuse(criterion.message());

    const FitThreadPlan plan = plan_fit_threads(a.n_jobs, a.n_estimators, n_rows, n_cols, modes.histogram_mode);
    const NodeSettings node{.n_classes = n_classes,
                            .min_leaf_weight = a.min_leaf_weight,
                            .criterion = criterion.value(),
                            .min_samples_split = a.min_samples_split,
                            .min_samples_leaf = a.min_samples_leaf,
                            .min_impurity_decrease = a.min_impurity_decrease};
    const BinningSettings binning{.threads = plan.threads,
                                  .strategy = modes.strategy,
                                  .bin_sample_size = a.bin_sample_size,
                                  .binning_seed = a.binning_seed};
    const Outcome<uint64_t> memory = check_fit_memory(
        input, {.n_classes = n_classes, .histogram_mode = modes.histogram_mode, .max_bins = a.max_bins,
                .extra_trees = a.extra_trees, .binned_backend = modes.binned_backend, .workers = plan.workers,
                .n_estimators = a.n_estimators, .max_samples = a.max_samples, .bootstrap = a.bootstrap,
                .balanced_subsample = a.balanced_subsample, .oob_votes = a.oob || a.permutation_importance});
    if (!memory) return binding::raise_outcome(memory);
    // Growth charges what the trees take to what the plan leaves.
    MemoryBudget budget(memory.value(), fit_tree_workers(plan.workers, a.n_estimators));
    Outcome<TrainingData> built = build_fit_training_data(input, std::move(ordered_labels), std::move(weights),
                                                          node, modes.histogram_mode, a.max_bins, binning, order);
    reading_x.reset();
    if (!built) return refuse(built.message());
    TrainingData data = built.take();

    if (a.extra_trees && x32) data = ensure_float32_values(std::move(data), plan.threads);
    if (a.balanced_subsample) data.balanced_subsample = true;
    if (a.monotonic_cst) {
        Status s = check_monotonic_constraints(*a.monotonic_cst, n_cols, n_classes);
        if (!s) return refuse(s.message());
        // A copy: the fit starts again from the arguments after a handled
        // interrupt.
        data = set_monotonic_constraints(std::move(data), *a.monotonic_cst);
    }
    // No check can fail from here on.
    std::shared_ptr<ProfileCounters> counters;
    if (profiling) {
        counters = new_profile_counters();
        data.profile_counters = counters;
    }
    data = prepare_for_training(std::move(data), plan, a.extra_trees, a.extra_seed, a.ccp_alpha,
                                modes.binned_backend);
    double preparation_seconds = elapsed_seconds(preparation_start);
    if (profiling) state.profile["data_preparation_seconds"] = preparation_seconds;

    const platform::MonotonicInstant training_start = monotonic_now();
    const ForestSettings settings{.n_estimators = a.n_estimators,
                                  .max_features = a.max_features,
                                  .permutation_importance = a.permutation_importance,
                                  .oob = a.oob,
                                  .random_state = a.random_state,
                                  .max_depth = a.max_depth,
                                  .max_leaves = a.max_leaves.value_or(kNoLeafLimit),
                                  .bootstrap = a.bootstrap,
                                  .max_samples = a.max_samples};
    data.memory_budget = &budget;
    ForestResult forest = train_fit_forest(data, settings, plan.workers);

    // Store-back: everything that can allocate is made first, the profile
    // entries included (their two durations are written into the entries once
    // the model is stored), so that the moves below replace the whole model
    // and profile or, on a failure, nothing.
    std::shared_ptr<const BinEdges> edges = data.bin_edges;
    std::optional<FitProfileMap> profile;
    double* tree_build_seconds = nullptr;
    double* native_fit_seconds = nullptr;
    if (profiling) {
        profile.emplace(state.profile);
        tree_build_seconds = &(*profile)["tree_build_seconds"];
        for (auto& [key, value] : build_fit_profile_map(*counters)) (*profile)[key] = value;
        counters.reset();
        native_fit_seconds = &(*profile)["native_fit_seconds"];
    }
    static_assert(std::is_nothrow_move_constructible_v<ForestResult> &&
                  std::is_nothrow_move_assignable_v<std::shared_ptr<const BinEdges>> &&
                  std::is_nothrow_move_assignable_v<FitProfileMap>);
    state.forest.reset();
    state.forest.emplace(std::move(forest));
    if (profiling) *tree_build_seconds = elapsed_seconds(training_start);
    state.bin_edges = std::move(edges);
    state.sparse_walk = SparseWalkCache{};
    state.training_order = std::move(order);
    state.n_classes = n_classes;
    state.n_features = n_cols;
    state.n_rows = n_rows;
    if (profiling) {
        *native_fit_seconds = elapsed_seconds(fit_start);
        state.profile = std::move(*profile);
    }
    Py_RETURN_NONE;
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
        binding::NativeCall call(arguments.n_jobs);
        return call.run([&] { return run_fit(state, arguments); });
    });
}

}  // namespace mirask::forest_module
