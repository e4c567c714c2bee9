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
#include "platform/memory_limit.hpp"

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

// The steps of run_fit return false with the Python error set.

// Raises an engine message as ValueError; returns false.
bool refuse(const std::string& message) {
    binding::raise_value_error(message);
    return false;
}

// Raises an engine failure (MemoryError for the memory kind); returns false.
template <class T>
bool refuse_outcome(const Outcome<T>& outcome) {
    binding::raise_outcome(outcome);
    return false;
}

// x as fit reads it: a view of a float32 or float64 array (at most one of the
// two), whose buffer is held in place; neither for any other x, which the
// input conversion copies.
struct DenseX {
    // Binned and randomised fits read a dense x in place on worker threads,
    // until the training data is built: no interpreter code may run then.
    std::optional<platform::CallerMemoryReads> reading_x;
    std::optional<numpy::ArrayBorrow<float, 2>> x32;
    std::optional<numpy::ArrayBorrow<double, 2>> x64;
    numpy::ResizeGuard in_place;

    bool dense() const { return x32 || x64; }
};

bool read_x(PyObject* object, DenseX& x) {
    x.reading_x.emplace();
    if (!read_dense_x(object, x.x32, x.x64)) return false;
    if (x.dense()) {
        // Making the weak reference can run a collection, and with it a
        // __del__: the views are taken again after it.
        if (!x.in_place.hold({object})) return false;
        x.x32.reset();
        x.x64.reset();
        if (!read_dense_x(object, x.x32, x.x64)) return false;
    } else {
        x.reading_x.reset();
    }
    return true;
}

bool check_settings_and_labels(FitArguments& a, const DenseX& x, FitModes& modes) {
    Outcome<FitModes> checked_modes = check_fit_settings(
        {a.n_estimators, a.ccp_alpha, a.binning_strategy, a.bin_sample_size, a.max_bins, a.max_samples,
         a.extra_trees, a.extra_trees_backend, x.dense()});
    if (!checked_modes) return refuse(checked_modes.message());
    modes = checked_modes.value();

    // Conversion ran caller code after y and sample_weight were taken, and the
    // sparse conversion below runs more: each view is re-taken before it is
    // read, with no caller code in between.
    if (!numpy::retake_view(a.y, "y")) return false;
    if (Status s = check_labels(a.y.view); !s) return refuse(s.message());
    return true;
}

// The labels and canonical row order of a dense x; other input keeps its
// order, and its labels wait for the shape the conversion finds.
struct OrderedRows {
    std::optional<std::vector<uint64_t>> labels;
    std::optional<std::vector<uint64_t>> canonical_order;
};

// Canonical row order of dense arrays. The labels, and everything else
// sized by the shape, wait until the shape is within the engine's limits
// (a broadcast view can claim any); the rows are compared first, so that a
// y of another length reports that. A shape beyond the limits is reported
// after the sort's profile entry.
bool order_rows(const FitArguments& a, const DenseX& x, bool profiling, FitProfileMap& profile,
                OrderedRows& rows) {
    const platform::MonotonicInstant sort_start = platform::monotonic_now();
    Status dense_shape = success();
    if (x.dense()) {
        const auto& shape = x.x32 ? x.x32->view.shape : x.x64->view.shape;
        if (shape[0] != a.y.view.shape[0]) return refuse("X and y must contain the same number of rows");
        if (Outcome<uint64_t> cells = check_shape_size(shape[0], shape[1]); !cells) {
            dense_shape = Failure{cells.message()};
        } else {
            if (Status s = check_fit_row_lists(a.y.view.shape[0], a.sample_weight.has_value()); !s) {
                return refuse_outcome(s);
            }
            rows.labels = collect_labels(a.y.view).take();
            // Weights that no longer fit or have the wrong length fail the fit
            // below; until then the rows are ordered as if unweighted.
            std::vector<double> weights;
            if (a.sample_weight) {
                std::optional<numpy::StridedView<double, 1>> given = numpy::current_view(*a.sample_weight);
                if (given && given->shape[0] == rows.labels->size()) weights = given->to_vector();
            }
            rows.canonical_order = x.x32 ? canonical_row_order(numpy::matrix_view(x.x32->view), *rows.labels, weights)
                                         : canonical_row_order(numpy::matrix_view(x.x64->view), *rows.labels, weights);
        }
    }
    if (profiling) profile["canonical_sort_seconds"] = platform::elapsed_seconds(sort_start);
    if (!dense_shape) return refuse(dense_shape.message());
    return true;
}

// The input in training order: x as the builders read it, and the labels and
// weights of its rows; row i is row order[i] of the caller's x.
struct TrainingInput {
    FitInput matrix;
    uint64_t n_rows = 0;
    uint64_t n_cols = 0;
    std::vector<uint64_t> order;
    std::vector<uint64_t> labels;
    std::vector<double> weights;
};

// The input dispatch, then the checks that need the shape it finds, and the
// labels and weights in training order.
bool convert_input(FitArguments& a, const FitModes& modes, const DenseX& x, OrderedRows& rows,
                   TrainingInput& input) {
    if ((modes.histogram_mode || a.extra_trees) && x.x32) {
        input.matrix.form = FitInput::Form::Float32View;
        input.matrix.f32 = numpy::matrix_view(x.x32->view);
    } else if (modes.histogram_mode && x.x64) {
        input.matrix.form = FitInput::Form::Float64View;
        input.matrix.f64 = numpy::matrix_view(x.x64->view);
    } else if (!convert_input_matrix(a.x, rows.canonical_order ? &*rows.canonical_order : nullptr,
                                     input.matrix.converted)) {
        return false;
    }
    const uint64_t n_rows = input.n_rows = input.matrix.n_rows();
    const uint64_t n_cols = input.n_cols = input.matrix.n_cols();

    // Sparse input has its shape from the conversion, which ran caller code.
    std::optional<std::vector<uint64_t>>& labels = rows.labels;
    if (!labels && !numpy::retake_view(a.y, "y")) return false;
    if (n_rows != (labels ? labels->size() : a.y.view.shape[0])) {
        return refuse("X and y must contain the same number of rows");
    }
    if (!labels) {
        if (Outcome<uint64_t> cells = check_shape_size(n_rows, n_cols); !cells) return refuse(cells.message());
        if (Status s = check_fit_row_lists(n_rows, a.sample_weight.has_value()); !s) return refuse_outcome(s);
        Outcome<std::vector<uint64_t>> collected = collect_labels(a.y.view);
        if (!collected) return refuse(collected.message());
        labels = collected.take();
    }
    if (Status s = check_max_features(a.max_features, n_cols); !s) return refuse(s.message());
    input.order = rows.canonical_order ? std::move(*rows.canonical_order) : identity_order(n_rows);
    input.labels = gather_labels_by_order(input.order, *labels);
    labels.reset();
    if (a.sample_weight) {
        if (!numpy::retake_view(*a.sample_weight, "sample_weight")) return false;
        if (a.sample_weight->view.shape[0] != n_rows) {
            return refuse("sample_weight must have the same length as X");
        }
        input.weights = gather_weights_by_order(input.order, a.sample_weight->view.to_vector());
    } else {
        input.weights = unit_sample_weights(n_rows);
    }
    return true;
}

// What the plan decides for building and training.
struct FitPlan {
    uint64_t n_classes = 0;
    FitThreadPlan threads;
    NodeSettings node;
    BinningSettings binning;
    // The memory plan of building and training.
    TrainingMemoryPlan memory;
};

// The class count and criterion, the thread counts and the memory check.
bool plan_fit(const FitArguments& a, const FitModes& modes, const TrainingInput& input, FitPlan& plan) {
    if (input.labels.empty()) return refuse(no_class_error().message);
    const uint64_t n_classes = *std::max_element(input.labels.begin(), input.labels.end()) + 1;
    Outcome<uint8_t> criterion = criterion_code(a.criterion);
    if (!criterion) return refuse(criterion.message());

    plan.n_classes = n_classes;
    plan.threads = plan_fit_threads(a.n_jobs, a.n_estimators, input.n_rows, input.n_cols, modes.histogram_mode);
    plan.node = {.n_classes = n_classes,
                 .min_leaf_weight = a.min_leaf_weight,
                 .criterion = criterion.value(),
                 .min_samples_split = a.min_samples_split,
                 .min_samples_leaf = a.min_samples_leaf,
                 .min_impurity_decrease = a.min_impurity_decrease};
    plan.binning = {.threads = plan.threads.threads,
                    .strategy = modes.strategy,
                    .bin_sample_size = a.bin_sample_size,
                    .binning_seed = a.binning_seed};
    Outcome<TrainingMemoryPlan> memory = check_fit_memory(
        input.matrix, {.n_classes = n_classes, .histogram_mode = modes.histogram_mode, .max_bins = a.max_bins,
                       .extra_trees = a.extra_trees, .binned_backend = modes.binned_backend,
                       .workers = plan.threads.workers, .n_estimators = a.n_estimators,
                       .max_samples = a.max_samples, .bootstrap = a.bootstrap,
                       .balanced_subsample = a.balanced_subsample, .oob_votes = a.oob || a.permutation_importance,
                       .binning = plan.binning});
    if (!memory) return refuse_outcome(memory);
    plan.memory = memory.value();
    return true;
}

// Builds the record (which ends the in-place reads of x), applies the
// settings the builders do not take, and prepares it for training; with
// `profiling`, the record counts into new `counters`.
bool build_training_data(const FitArguments& a, const FitModes& modes, DenseX& x, TrainingInput& input,
                         const FitPlan& plan, bool profiling, std::shared_ptr<ProfileCounters>& counters,
                         TrainingData& data) {
    Outcome<TrainingData> built =
        build_fit_training_data(input.matrix, std::move(input.labels), std::move(input.weights), plan.node,
                                modes.histogram_mode, a.max_bins, plan.binning, input.order);
    x.reading_x.reset();
    if (!built) return refuse(built.message());
    data = built.take();

    if (a.extra_trees && x.x32) data = ensure_float32_values(std::move(data), plan.threads.threads);
    if (a.balanced_subsample) data.balanced_subsample = true;
    if (a.monotonic_cst) {
        Status s = check_monotonic_constraints(*a.monotonic_cst, input.n_cols, plan.n_classes);
        if (!s) return refuse(s.message());
        // A copy: the fit starts again from the arguments after a handled
        // interrupt.
        data = set_monotonic_constraints(std::move(data), *a.monotonic_cst);
    }
    // No check can fail from here on.
    if (profiling) {
        counters = new_profile_counters();
        data.profile_counters = counters;
    }
    data = prepare_for_training(std::move(data), plan.threads, a.extra_trees, a.extra_seed, a.ccp_alpha,
                                modes.binned_backend);
    return true;
}

ForestSettings forest_settings(const FitArguments& a) {
    return {.n_estimators = a.n_estimators,
            .max_features = a.max_features,
            .permutation_importance = a.permutation_importance,
            .oob = a.oob,
            .random_state = a.random_state,
            .max_depth = a.max_depth,
            .max_leaves = a.max_leaves.value_or(kNoLeafLimit),
            .bootstrap = a.bootstrap,
            .max_samples = a.max_samples};
}

// Everything that can allocate is made first, the profile entries included
// (their two durations are written into the entries once the model is
// stored), so that the moves below replace the whole model and profile or, on
// a failure, nothing. `counters` is null when the fit is not profiled.
void store_back(NativeForestState& state, ForestResult forest, std::shared_ptr<const BinEdges> edges,
                TrainingInput& input, uint64_t n_classes, const ProfileCounters* counters,
                platform::MonotonicInstant training_start, platform::MonotonicInstant fit_start) {
    using platform::elapsed_seconds;

    const bool profiling = counters != nullptr;
    std::optional<FitProfileMap> profile;
    double* tree_build_seconds = nullptr;
    double* native_fit_seconds = nullptr;
    if (profiling) {
        profile.emplace(state.profile);
        tree_build_seconds = &(*profile)["tree_build_seconds"];
        for (auto& [key, value] : build_fit_profile_map(*counters)) (*profile)[key] = value;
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
    state.training_order = std::move(input.order);
    state.n_classes = n_classes;
    state.n_features = input.n_cols;
    state.n_rows = input.n_rows;
    if (profiling) {
        *native_fit_seconds = elapsed_seconds(fit_start);
        state.profile = std::move(*profile);
    }
}

// Everything after the argument conversion. Returns None, or nullptr with the
// Python error set. The object's model fields change only in the store-back
// at the end, all of them together.
PyObject* run_fit(NativeForestState& state, FitArguments& a) {
    using platform::elapsed_seconds;
    using platform::monotonic_now;

    const bool profiling = std::getenv("MIRASK_PROFILE_FIT") != nullptr;
    state.profile.clear();
    const platform::MonotonicInstant fit_start = monotonic_now();

    DenseX x;
    if (!read_x(a.x, x)) return nullptr;
    FitModes modes;
    if (!check_settings_and_labels(a, x, modes)) return nullptr;
    OrderedRows rows;
    if (!order_rows(a, x, profiling, state.profile, rows)) return nullptr;

    const platform::MonotonicInstant preparation_start = monotonic_now();
    TrainingInput input;
    if (!convert_input(a, modes, x, rows, input)) return nullptr;
    FitPlan plan;
    if (!plan_fit(a, modes, input, plan)) return nullptr;
    const uint64_t tree_workers = fit_tree_workers(plan.threads.workers, a.n_estimators);
    const platform::MemoryRoom address_space = platform::address_space_room(tree_workers);
    TrainingData data;
    std::shared_ptr<ProfileCounters> counters;
    if (!build_training_data(a, modes, x, input, plan, profiling, counters, data)) return nullptr;
    double preparation_seconds = elapsed_seconds(preparation_start);
    if (profiling) state.profile["data_preparation_seconds"] = preparation_seconds;

    const platform::MonotonicInstant training_start = monotonic_now();
    // Growth charges what the trees take to the room left beside the tree
    // workers' tables, measured now that the training data is built.
    MemoryBudget budget(training_room(plan.memory, address_space), plan.memory.trainer_bytes,
                        tree_workers);
    data.memory_budget = &budget;
    ForestResult forest = train_fit_forest(data, forest_settings(a), plan.threads.workers);
    store_back(state, std::move(forest), data.bin_edges, input, plan.n_classes, counters.get(), training_start,
               fit_start);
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
