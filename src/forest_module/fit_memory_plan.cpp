#include "forest_module/fit_memory_plan.hpp"

#include <string>

#include "engine/data/training_data.hpp"
#include "engine/forest/training_memory_plan.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/memory_budget.hpp"
#include "platform/threads.hpp"

namespace mirask::forest_module {

Status check_fit_row_lists(uint64_t n_labels, bool weighted) {
    // At most three lists exist together (the labels, the canonical order and
    // its sort scratch; then the labels, their training-order copy and the
    // order), and one more with weights: the given weights beside the
    // gathered ones, or beside the sort.
    PlannedBytes planned;
    planned.add(n_labels, (weighted ? 4 : 3) * sizeof(uint64_t));
    return check_planned_bytes("y with " + std::to_string(n_labels) + " labels", "the per-row lists", planned);
}

Outcome<TrainingMemoryPlan> check_fit_memory(const FitInput& input, const FitMemorySettings& s) {
    TrainingMemoryRequest r;
    r.n_rows = input.n_rows();
    r.n_features = input.n_cols();
    // A shape beyond the engine's limits is refused by the builder with its
    // own message, before anything is allocated for it.
    if (!check_shape_size(r.n_rows, r.n_features)) return TrainingMemoryPlan{};
    r.n_classes = s.n_classes;
    r.sparse = input.form == FitInput::Form::Converted && input.converted.sparse;
    r.stored_cells = r.sparse ? input.converted.indices.size() : 0;
    // Bytes per cell of the storage the builder and the layout steps add to
    // what the input already holds.
    if (!r.sparse) {
        if (s.histogram_mode) {
            r.storage_cell_bytes = 1;
            r.per_feature_copy = s.extra_trees && s.binned_backend;
        } else if (input.form == FitInput::Form::Float32View) {
            r.storage_cell_bytes = 4;
        } else if (s.extra_trees) {
            // The per-feature copy of the converted values, which it replaces.
            r.storage_cell_bytes = 8;
            r.storage_replaces_input = true;
        }
    }
    r.max_bins = s.max_bins;
    r.workers = fit_tree_workers(s.workers, s.n_estimators);
    r.max_samples = s.max_samples;
    r.bootstrap = s.bootstrap;
    r.extra_trees = s.extra_trees;
    r.per_tree_views = (s.extra_trees && s.bootstrap) || s.balanced_subsample;
    r.oob_votes = s.oob_votes;
    if (s.histogram_mode && !r.sparse) r.binning_bytes = dense_binning_bytes(r.n_rows, r.n_features, s.binning);
    // The per-row lists and the converted input exist already: what the
    // process can still get has them counted.
    return check_training_memory(r);
}

uint64_t fit_tree_workers(uint64_t workers, uint64_t n_estimators) {
    return platform::cap_threads(workers, n_estimators);
}

}  // namespace mirask::forest_module
