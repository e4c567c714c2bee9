#pragma once
// The planned memory of one fit, from the input form and the settings,
// checked before the training data is built (see training_memory_plan.hpp).
// What the plan leaves is the budget that growth charges as the trees take
// memory (see memory_budget.hpp).

#include <cstdint>
#include <optional>

#include "engine/data/binning_drivers.hpp"
#include "engine/forest/training_memory_plan.hpp"
#include "engine/support/memory_budget.hpp"
#include "engine/support/outcome.hpp"
#include "forest_module/fit_preparation.hpp"

namespace mirask::forest_module {

struct FitMemorySettings {
    uint64_t n_classes = 0;
    bool histogram_mode = false;
    std::optional<uint64_t> max_bins;
    bool extra_trees = false;
    bool binned_backend = false;
    uint64_t workers = 1;
    uint64_t n_estimators = 1;
    std::optional<uint64_t> max_samples;
    bool bootstrap = true;
    bool balanced_subsample = false;
    bool oob_votes = false;
    BinningSettings binning;
};

// The per-row lists fit makes before the input's shape is known (labels,
// their training-order copy, the canonical order and its sort scratch, given
// and gathered weights), for y's declared length.
Status check_fit_row_lists(uint64_t n_labels, bool weighted);

// The plan of building and training, made once the per-row lists and the
// converted input exist, or a memory failure naming the declared count or
// the phase that the process could not hold. An empty plan for a shape the
// builder refuses.
Outcome<TrainingMemoryPlan> check_fit_memory(const FitInput& input, const FitMemorySettings& settings);

// The tree workers that train a fit of `workers` requested workers.
uint64_t fit_tree_workers(uint64_t workers, uint64_t n_estimators);

}  // namespace mirask::forest_module
