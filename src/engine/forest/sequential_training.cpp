/*
 * Grows every tree one after another on the calling thread, in index order, reusing a single
 * worker state.
 */
#include "engine/forest/forest_training.hpp"

namespace mirask {

ForestResult train_forest_sequential(const TrainingData& data, const ForestSettings& settings) {
    ForestResult result = empty_forest_result(data, settings);
    TreeWorkerState state = make_tree_worker_state(data);
    for (uint64_t k = 0; k < settings.n_estimators; ++k) train_one_tree(data, settings, k, state, result);
    return result;
}

}  // namespace mirask
