#include "engine/forest/forest_training.hpp"

namespace mirask {

ForestResult train_forest_sequential(const TrainingData& data, const ForestSettings& settings) {
    ForestResult result = empty_forest_result(data, true, settings.oob, settings.permutation_importance);
    TreeWorkerState state = make_tree_worker_state(data);
    for (uint64_t k = 0; k < settings.n_estimators; ++k) train_one_tree(data, settings, k, state, result);
    return result;
}

ForestResult train_forest_sequential(const TrainingData& data, uint64_t n_estimators, uint64_t max_features,
                                     bool permutation_importance, bool oob, uint64_t random_state, uint64_t max_depth,
                                     uint64_t max_leaves, bool bootstrap, std::optional<uint64_t> max_samples) {
    ForestSettings settings;
    settings.n_estimators = n_estimators;
    settings.max_features = max_features;
    settings.permutation_importance = permutation_importance;
    settings.oob = oob;
    settings.random_state = random_state;
    settings.max_depth = max_depth;
    settings.max_leaves = max_leaves;
    settings.bootstrap = bootstrap;
    settings.max_samples = max_samples;
    settings.keep_trees = true;
    return train_forest_sequential(data, settings);
}

}  // namespace mirask
