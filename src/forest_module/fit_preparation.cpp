#include "forest_module/fit_preparation.hpp"

#include <algorithm>

#include "engine/data/layout_conversions.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/worker_pool.hpp"

namespace mirask::forest_module {
namespace {

// Node histograms split over features pay for their extra passes over the
// rows only on wide, large binned data.
constexpr uint64_t kTreeThreadMinFeatures = 64;
constexpr uint64_t kTreeThreadMinCells = 131072;

}  // namespace

uint64_t FitInput::n_rows() const {
    switch (form) {
        case Form::Float32View: return f32.rows;
        case Form::Float64View: return f64.rows;
        case Form::Converted: return converted.n_rows;
    }
    return 0;
}

uint64_t FitInput::n_cols() const {
    switch (form) {
        case Form::Float32View: return f32.cols;
        case Form::Float64View: return f64.cols;
        case Form::Converted: return converted.n_cols;
    }
    return 0;
}

Outcome<TrainingData> build_fit_training_data(FitInput& input, std::vector<uint64_t> labels,
                                              std::vector<double> weights, const NodeSettings& node,
                                              bool histogram_mode, std::optional<uint64_t> max_bins,
                                              const BinningSettings& binning,
                                              std::span<const uint64_t> order) {
    const uint64_t rows = input.n_rows();
    const uint64_t cols = input.n_cols();
    switch (input.form) {
        case FitInput::Form::Float32View:
            if (histogram_mode) {
                return build_binned_training_data_f32(rows, cols, std::move(labels), std::move(weights), node,
                                                      *max_bins, binning, input.f32, order);
            }
            return build_exact_training_data_f32(rows, cols, std::move(labels), std::move(weights), node,
                                                 binning.threads, input.f32, order);
        case FitInput::Form::Float64View:
            MIRASK_ASSERT(histogram_mode, "float64 arrays are read in place only in histogram mode");
            return build_binned_training_data_f64(rows, cols, std::move(labels), std::move(weights), node,
                                                  *max_bins, binning, input.f64, order);
        case FitInput::Form::Converted: break;
    }
    ConvertedMatrix& matrix = input.converted;
    if (matrix.sparse) {
        return build_sparse_training_data(std::move(matrix.indptr), std::move(matrix.indices),
                                          std::move(matrix.data), rows, cols, std::move(labels),
                                          std::move(weights), node, max_bins, binning);
    }
    // Dense arrays reach the conversion only outside histogram mode.
    return build_dense_training_data_f64(std::move(matrix.row_major_values), rows, cols, std::move(labels),
                                         std::move(weights), node, std::nullopt, binning);
}

FitThreadPlan plan_fit_threads(uint64_t n_jobs, uint64_t n_estimators, uint64_t n_rows, uint64_t n_cols,
                               bool histogram_mode) {
    FitThreadPlan plan;
    plan.threads = std::max<uint64_t>(n_jobs, 1);
    plan.workers = std::min(n_estimators, plan.threads);
    uint64_t cells = 0;
    bool large = !checked_mul(n_rows, n_cols, &cells) || cells >= kTreeThreadMinCells;
    if (histogram_mode && n_cols >= kTreeThreadMinFeatures && large) {
        // Every tree's histograms may use the whole pool: while all workers
        // are busy each builds its own blocks, and once fewer trees than
        // workers remain the idle ones take blocks of the busy trees.
        plan.tree_threads_per_tree = plan.threads;
    }
    return plan;
}

TrainingData prepare_for_training(TrainingData data, const FitThreadPlan& plan, bool extra_trees,
                                  uint64_t extra_seed, double ccp_alpha, bool binned_backend) {
    data.tree_threads = plan.threads;
    data = prepare_extra_trees_values(std::move(data), extra_trees, extra_seed);
    data.ccp_alpha = ccp_alpha;
    data.tree_threads = plan.tree_threads_per_tree;
    if (binned_backend) data = prepare_extra_trees_bins(std::move(data), plan.threads);
    return data;
}

ForestResult train_fit_forest(const TrainingData& data, const ForestSettings& settings, uint64_t workers) {
    ForestResult forest =
        workers <= 1 ? train_forest_sequential(data, settings) : train_forest_parallel(data, settings, workers);
    // A last check before the store-back: an interrupt that came during the
    // final trees leaves the object as it was.
    platform::interruption_point(true);
    return forest;
}

}  // namespace mirask::forest_module
