#pragma once
// The native core of gain_importances: bins the virtual shadow matrix in
// canonical row order, trains one extremely randomised forest on it with the
// engine's tree workers and returns one per-tree-normalised gain importance
// per virtual column with the preparation and training times.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/forest/training_memory_plan.hpp"
#include "engine/model_records.hpp"
#include "engine/support/outcome.hpp"
#include "platform/worker_pool.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask {

struct GainImportanceResult {
    std::vector<double> importances;  // index = virtual column: real columns, then shadows
    double prep_seconds = 0.0;
    double train_seconds = 0.0;
};

// labels are in training order (labels[i] belongs to input row row_order[i])
// and pass into the training data. The caller has validated the matrix views
// (every index in range, every value finite) and passes trees >= 1 and
// n_rows >= 1. Fails with "invalid training settings", "invalid
// classification labels", "X shape is too large" or "X must not contain
// infinite values". `reads_until_binned`, when given, marks the caller's
// reads of memory the matrix views; the core ends it once x is binned, so
// that no stretch between the two markings lets interpreter code run.
// `memory_plan` is the plan of check_shadow_memory for these counts, made
// before the call allocated for it; the core plans itself when not given.
Outcome<GainImportanceResult> gain_importances_core(
    uint64_t n_rows, uint64_t n_features, std::vector<uint64_t> labels, uint64_t trees, uint64_t depth,
    uint64_t seed, uint64_t bins, uint64_t extra_seed, const ShadowMatrix& matrix,
    std::span<const uint64_t> row_order, std::optional<platform::CallerMemoryReads>* reads_until_binned = nullptr,
    std::optional<TrainingMemoryPlan> memory_plan = std::nullopt);

// The planned memory of one call for a declared shape, before anything is
// sized by it: the entry's per-row lists (labels, the canonical order and its
// sort scratch, the sorted labels) with its copies of the column indices and
// row maps (copied_index_entries int64 entries), then the codes, binning's
// buffers over the x_columns columns of x, the edge lists and the tree
// workers of training (see training_memory_plan.hpp), one per tree up to the
// processor count. The plan, or a memory failure that names what
// the process could not hold. n_rows >= 1, trees >= 1.
Outcome<TrainingMemoryPlan> check_shadow_memory(uint64_t n_rows, uint64_t n_features, uint64_t x_columns,
                                                uint64_t largest_label, uint64_t bins,
                                                uint64_t copied_index_entries, uint64_t trees);

// The tree workers of a call of `trees` trees: one per tree, at most one per
// processor.
uint64_t shadow_tree_workers(uint64_t trees);

// Steps of gain_importances_core, each callable on its own.

// The checks on settings and labels, then the binned, extremely randomised
// training record with unit weights, its codes per feature in training order.
Outcome<TrainingData> shadow_training_data(uint64_t n_rows, uint64_t n_features, std::vector<uint64_t> labels,
                                           uint64_t bins, uint64_t extra_seed, const ShadowMatrix& matrix,
                                           std::span<const uint64_t> row_order, uint64_t n_cpus);

// `trees` bootstrap trees grown depth-first on `workers` threads running the
// engine's worker loop, merged in the order the workers sent their results.
ForestResult train_shadow_forest(const TrainingData& data, uint64_t trees, uint64_t workers, uint64_t seed,
                                 uint64_t depth, uint64_t max_features);

// floor(sqrt(n_features)), saturating at the u64 range.
uint64_t shadow_max_features(uint64_t n_features);

// Per tree, the absolute improvements of every stored split node summed per
// feature and divided by the tree's total; the shares of all trees summed in
// list order and normalised to sum 1. Trees without a split add nothing; with
// no split anywhere every entry stays 0.0.
std::vector<double> tree_normalized_gains(const std::vector<Tree>& trees, uint64_t n_features);

}  // namespace mirask
