#pragma once
// The back half of NativeForest.fit between the checks and the store-back:
// the training-data builder for the input form and mode, the thread counts,
// the preparation steps that patch the built record, and training.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/matrix_view.hpp"
#include "engine/data/training_data.hpp"
#include "engine/data/training_data_builders.hpp"
#include "engine/forest/forest_training.hpp"
#include "engine/support/outcome.hpp"
#include "forest_module/input_conversion.hpp"

namespace mirask::forest_module {

// How x reaches the builders: read in place through a view (float32 arrays
// in histogram mode or with extra_trees, float64 arrays in histogram mode),
// or copied by the input conversion, already in training order.
struct FitInput {
    enum class Form : uint8_t { Float32View, Float64View, Converted };
    Form form = Form::Converted;
    MatrixView<float> f32;
    MatrixView<double> f64;
    ConvertedMatrix converted;

    uint64_t n_rows() const;
    uint64_t n_cols() const;
};

// Builds the record with the builder of the input form and mode; the
// builder's message on failure. labels and weights are in training order;
// order is the training order of the view forms.
Outcome<TrainingData> build_fit_training_data(FitInput& input, std::vector<uint64_t> labels,
                                              std::vector<double> weights, const NodeSettings& node,
                                              bool histogram_mode, std::optional<uint64_t> max_bins,
                                              const BinningSettings& binning,
                                              std::span<const uint64_t> order);

struct FitThreadPlan {
    uint64_t threads = 1;  // max(n_jobs, 1)
    uint64_t workers = 1;  // min(n_estimators, threads)
    // Node-histogram threads of one tree (the whole pool), reserved for large
    // binned data.
    uint64_t tree_threads_per_tree = 1;
};

FitThreadPlan plan_fit_threads(uint64_t n_jobs, uint64_t n_estimators, uint64_t n_rows, uint64_t n_cols,
                               bool histogram_mode);

// The extremely randomised layout steps and the tree settings of the record,
// in the order training needs them: the value transposition runs on all
// threads, node histograms later on the per-tree count.
TrainingData prepare_for_training(TrainingData data, const FitThreadPlan& plan, bool extra_trees,
                                  uint64_t extra_seed, double ccp_alpha, bool binned_backend);

// One worker trains sequentially; more train in parallel.
ForestResult train_fit_forest(const TrainingData& data, const ForestSettings& settings, uint64_t workers);

}  // namespace mirask::forest_module
