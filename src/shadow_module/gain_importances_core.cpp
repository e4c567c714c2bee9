#include "shadow_module/gain_importances_core.hpp"

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/layout_conversions.hpp"
#include "engine/data/training_data.hpp"
#include "engine/forest/forest_training.hpp"
#include "engine/forest/training_memory_plan.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/memory_budget.hpp"
#include "platform/clock.hpp"
#include "platform/memory_limit.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"
#include "shadow_module/shadow_binning.hpp"

namespace mirask {

namespace {

// The record for binned, extremely randomised training on unit weights. The
// codes come per feature already, so the layout conversion leaves them be.
TrainingData binned_training_data(uint64_t n_rows, uint64_t n_features, uint64_t n_classes, uint64_t bins,
                                  std::vector<uint64_t> labels, std::vector<double> weights, double total_weight,
                                  ShadowBinning binned) {
    TrainingData data;
    data.max_bins = bins;
    data.storage.kind = StorageKind::Binned;
    data.candidate_features = features_with_edges(binned.edges);
    data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::move(binned.codes));
    data.labels = std::make_shared<const std::vector<uint64_t>>(std::move(labels));
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
    data.n_rows = n_rows;
    data.n_features = n_features;
    data.n_classes = n_classes;
    data.min_leaf_weight = 0.0;
    data.min_samples_split = 2;
    data.min_samples_leaf = 1;
    data.min_impurity_decrease = 0.0;
    data.total_weight = total_weight;
    data.bin_edges = std::make_shared<const BinEdges>(std::move(binned.edges));
    data.ccp_alpha = 0.0;
    data.tree_threads = 1;
    data.criterion = 0;
    data.balanced_subsample = false;
    data.has_missing = binned.scan.saw_nan;
    data.column_major = true;
    return data;
}

}  // namespace

ForestResult train_shadow_forest(const TrainingData& data, uint64_t trees, uint64_t workers, uint64_t seed,
                                 uint64_t depth, uint64_t max_features) {
    // The forest trainer of fit, whose workers all stop at their next tree
    // once one of them fails.
    const ForestSettings settings{.n_estimators = trees,
                                  .max_features = max_features,
                                  .permutation_importance = false,
                                  .oob = false,
                                  .random_state = seed,
                                  .max_depth = depth,
                                  .max_leaves = kNoLeafLimit,
                                  .bootstrap = true,
                                  .max_samples = std::nullopt};
    return train_forest_parallel(data, settings, workers);
}

uint64_t shadow_max_features(uint64_t n_features) {
    const double root = std::sqrt(static_cast<double>(n_features));
    // 2^64 as a double: every root at or above it saturates.
    if (root >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(root);
}

std::vector<double> tree_normalized_gains(const std::vector<Tree>& trees, uint64_t n_features) {
    std::vector<double> importances(n_features, 0.0);
    std::vector<double> buffer(n_features);
    for (const Tree& tree : trees) {
        std::fill(buffer.begin(), buffer.end(), 0.0);
        for (const TreeNode& node : tree.nodes) {
            if (!node.is_split) continue;
            MIRASK_ASSERT(node.feature < n_features, "split feature outside the shadow matrix");
            buffer[node.feature] += node.gain();
        }
        double total = -0.0;
        for (double gain : buffer) total += gain;
        if (total > 0.0) {
            for (uint64_t j = 0; j < n_features; ++j) importances[j] += buffer[j] / total;
        }
    }
    double sum = -0.0;
    for (double share : importances) sum += share;
    if (sum > 0.0) {
        for (double& share : importances) share /= sum;
    }
    return importances;
}

namespace {

// Bin codes, the edge lists, and `workers` extremely randomised tree
// workers with weighted bootstrap views; no node histograms.
TrainingMemoryRequest shadow_memory_request(uint64_t n_rows, uint64_t n_features, uint64_t x_columns,
                                            uint64_t n_classes, uint64_t bins, uint64_t workers) {
    TrainingMemoryRequest r;
    r.matrix_name = "the shadow matrix";
    r.n_rows = n_rows;
    r.n_features = n_features;
    r.n_classes = n_classes;
    // The codes are binned straight into per-feature order: no copy.
    r.storage_cell_bytes = 1;
    r.max_bins = bins;
    r.workers = workers;
    r.extra_trees = true;
    r.per_tree_views = true;
    r.binning_bytes = shadow_binning_bytes(n_rows, n_features, x_columns,
                                           shadow_binning_threads(n_rows, n_features, platform::processor_count()));
    return r;
}

// The entry's per-row lists with its copies of the column indices and row
// maps, then binning and training beside the lists and copies that outlive
// the entry's preparation; the plan or the first failure.
Outcome<TrainingMemoryPlan> plan_shadow_memory(uint64_t n_rows, uint64_t n_features, uint64_t x_columns,
                                               uint64_t largest_label, uint64_t bins,
                                               uint64_t copied_index_entries, uint64_t workers) {
    // The labels, the canonical order and its sort scratch, the sorted
    // labels, and room for two more lists of the sort.
    constexpr uint64_t kPreparationListBytes = 6 * sizeof(uint64_t);
    // What outlives the preparation: the canonical order, the sorted labels
    // and the unit weights.
    constexpr uint64_t kTrainingListBytes = 3 * sizeof(uint64_t);
    PlannedBytes copies;
    copies.add(copied_index_entries, sizeof(int64_t));
    PlannedBytes row_lists;
    row_lists.add(n_rows, kPreparationListBytes).add(copies.bytes);
    if (Status s = check_planned_bytes("X with " + std::to_string(n_rows) + " rows", "the per-row lists", row_lists);
        !s) {
        return s.failure();
    }
    // Labels of n_rows or more are refused later, so n_rows bounds the class
    // count of every call that trains.
    const uint64_t n_classes = std::min(largest_label, n_rows - 1) + 1;
    TrainingMemoryRequest training = shadow_memory_request(n_rows, n_features, x_columns, n_classes, bins, workers);
    PlannedBytes held;
    held.add(n_rows, kTrainingListBytes).add(copies.bytes);
    training.held_bytes = held.bytes;
    return check_training_memory(training);
}

// Entries of the copies the matrix views look at.
uint64_t copied_index_entries(const ShadowMatrix& matrix) {
    return matrix.active.without_repeats().size() + matrix.sources.without_repeats().size() +
           matrix.permutations.without_repeats().size();
}

}  // namespace

uint64_t shadow_tree_workers(uint64_t trees) { return platform::cap_threads(platform::processor_count(), trees); }

Outcome<TrainingMemoryPlan> check_shadow_memory(uint64_t n_rows, uint64_t n_features, uint64_t x_columns,
                                                uint64_t largest_label, uint64_t bins,
                                                uint64_t copied_index_entries, uint64_t trees) {
    return plan_shadow_memory(n_rows, n_features, x_columns, largest_label, bins, copied_index_entries,
                              shadow_tree_workers(trees));
}

Outcome<TrainingData> shadow_training_data(uint64_t n_rows, uint64_t n_features, std::vector<uint64_t> labels,
                                           uint64_t bins, uint64_t extra_seed, const ShadowMatrix& matrix,
                                           std::span<const uint64_t> row_order, uint64_t n_cpus) {
    if (n_features == 0 || bins < 2 || bins > 255 || labels.size() != n_rows) {
        return Failure{"invalid training settings"};
    }
    MIRASK_ASSERT(n_features == matrix.n_features(), "feature count differs from the shadow matrix");
    MIRASK_ASSERT(row_order.size() == n_rows, "row order of the wrong length");

    uint64_t largest_label = 0;
    for (uint64_t label : labels) largest_label = std::max(largest_label, label);
    if (largest_label == 0 || largest_label >= n_rows) return Failure{"invalid classification labels"};
    const uint64_t n_classes = largest_label + 1;

    // The shape is checked before the weights and codes are allocated.
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    if (!cells) return Failure{cells.message()};
    std::vector<double> weights(n_rows, 1.0);
    Outcome<double> total_weight = validate_sample_weight(weights);
    if (!total_weight) return Failure{total_weight.message()};

    const uint64_t threads = shadow_binning_threads(n_rows, n_features, n_cpus);
    ShadowBinning binned = bin_shadow_matrix(matrix, row_order, bins, threads);
    if (!binned.memory) return binned.memory.failure();
    if (binned.scan.saw_inf) return Failure{"X must not contain infinite values"};

    TrainingData data = binned_training_data(n_rows, n_features, n_classes, bins, std::move(labels),
                                             std::move(weights), total_weight.value(), std::move(binned));
    data = prepare_extra_trees_values(std::move(data), true, extra_seed);
    return prepare_extra_trees_bins(std::move(data), n_cpus);
}

Outcome<GainImportanceResult> gain_importances_core(
    uint64_t n_rows, uint64_t n_features, std::vector<uint64_t> labels, uint64_t trees, uint64_t depth,
    uint64_t seed, uint64_t bins, uint64_t extra_seed, const ShadowMatrix& matrix,
    std::span<const uint64_t> row_order, std::optional<platform::CallerMemoryReads>* reads_until_binned,
    std::optional<TrainingMemoryPlan> memory_plan) {
    const platform::MonotonicInstant prep_start = platform::monotonic_now();
    MIRASK_ASSERT(trees >= 1, "a forest needs at least one tree");
    // Binning runs on every processor, training on one worker per tree at
    // most: the plans count the tables of those workers only.
    const uint64_t n_cpus = platform::processor_count();
    const uint64_t workers = shadow_tree_workers(trees);
    if (!memory_plan) {
        // Planned now, with the caller's lists and copies held already,
        // which its checks count once more.
        uint64_t largest_label = 0;
        for (uint64_t label : labels) largest_label = std::max(largest_label, label);
        Outcome<TrainingMemoryPlan> planned = plan_shadow_memory(
            n_rows, n_features, matrix.x.shape[1], largest_label, bins, copied_index_entries(matrix), workers);
        if (!planned) return planned.failure();
        memory_plan = planned.value();
    }
    const platform::MemoryRoom address_space = platform::address_space_room(workers);
    Outcome<TrainingData> data = [&] {
        // Binning reads x in place; the codes it makes are the call's own.
        platform::CallerMemoryReads reading_x;
        Outcome<TrainingData> built = shadow_training_data(n_rows, n_features, std::move(labels), bins,
                                                           extra_seed, matrix, row_order, n_cpus);
        if (reads_until_binned != nullptr) reads_until_binned->reset();
        return built;
    }();
    if (!data) return data.failure();
    // Growth charges what the trees take to the room left beside the tree
    // workers' tables, measured now that binning has freed its buffers.
    MemoryBudget budget(training_room(*memory_plan, address_space), memory_plan->trainer_bytes, workers);
    data.value().memory_budget = &budget;

    GainImportanceResult result;
    result.prep_seconds = platform::elapsed_seconds(prep_start);
    const platform::MonotonicInstant train_start = platform::monotonic_now();

    ForestResult forest =
        train_shadow_forest(data.value(), trees, workers, seed, depth, shadow_max_features(n_features));
    result.importances = tree_normalized_gains(forest.trees.trees(), n_features);
    result.train_seconds = platform::elapsed_seconds(train_start);
    return result;
}

}  // namespace mirask
