#pragma once
// The planned memory of one fit, from the input form and the settings,
// checked before the training data is built (see training_memory_plan.hpp).

#include <cstdint>
#include <optional>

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
    uint64_t min_samples_split = 2;
    uint64_t min_samples_leaf = 1;
    uint64_t max_leaves = UINT64_MAX;
    std::optional<uint64_t> max_samples;
    bool bootstrap = true;
    bool balanced_subsample = false;
    bool oob_votes = false;
};

// The per-row lists fit makes before the input's shape is known (labels,
// their training-order copy, the canonical order and its sort scratch, given
// and gathered weights), for y's declared length.
Status check_fit_row_lists(uint64_t n_labels);

// A memory failure naming the declared count that made the plan exceed the
// process's memory limit.
Status check_fit_memory(const FitInput& input, const FitMemorySettings& settings);

}  // namespace mirask::forest_module
