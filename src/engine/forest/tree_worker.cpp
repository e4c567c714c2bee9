/*
 * Worker threads claim tree indices from a shared atomic counter until n_estimators is reached,
 * each growing its trees into its own partial result and sending it once the counter runs out.
 * Each tree's generator is seeded from its index, so a tree does not depend on which worker grows
 * it. A tree is grown on its in-bag rows, from a per-tree view where one is made, then pruned, and
 * its out-of-bag votes or permutation statistics are added from the record.
 */
#include <utility>

#include "engine/forest/forest_training.hpp"
#include "engine/support/fatal.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

TreeWorkerState make_tree_worker_state(const TrainingData& data) {
    TreeWorkerState state;
    state.growth = make_growth_workspace(data);
    return state;
}

ForestResult empty_forest_result(const TrainingData& data, const ForestSettings& settings) {
    ForestResult result;
    result.trees = MaybeVec::list();
    if (settings.permutation_importance) result.permutation_stats.emplace();
    if (settings.oob) result.oob_votes.emplace(data.n_rows, data.n_classes);
    return result;
}

// Reuses the worker's sample, sampler and growth buffers from tree to tree, so the worker
// allocates them once rather than for every tree.
void train_one_tree(const TrainingData& data, const ForestSettings& settings, uint64_t k, TreeWorkerState& state,
                    ForestResult& partial) {
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");
    platform::interruption_point();
    TreeRng rng = seed_tree_rng(settings.random_state, k);
    // Without max_samples a tree draws as many rows as the record has: 1000 rows give 1000 draws.
    const uint64_t draws = settings.max_samples.value_or(data.n_rows);
    RowSample& sample = state.sample;

    std::optional<TrainingData> view;
    if (settings.bootstrap) {
        view = weighted_bootstrap(data, draws, rng, sample, state.sampler);
        // No weighted view was made, so the plain bootstrap fills the in-bag and out-of-bag lists
        // instead.
        if (!view) bootstrap_sample(data.n_rows, draws, rng, sample, state.sampler);
    } else {
        training_rows(data, sample.in_bag);
        sample.out_of_bag.clear();
    }
    // Reached only when the weighted bootstrap made no view, or when bootstrap is off.
    if (!view) view = balanced_reweight(data, sample.in_bag, state.sampler);
    const TrainingData& tree_data = view ? *view : data;

    Tree tree = grow_tree(tree_data, sample.in_bag, settings.max_features, settings.max_depth, settings.max_leaves,
                          state.growth, rng);
    prune_tree(tree, tree_data, sample.in_bag, tree_data.ccp_alpha, state.prune);

    // Out-of-bag work reads the record itself, never the per-tree view.
    if (settings.permutation_importance) {
        tree_oob_permutation(tree, data, sample.out_of_bag, rng, *partial.permutation_stats,
                             partial.oob_votes ? &*partial.oob_votes : nullptr, state.permutation);
    } else if (settings.oob) {
        tree_partition_votes(tree, tree.root, data, sample.out_of_bag, *partial.oob_votes, state.growth.row_pool);
    }
    partial.trees.push(std::move(tree));
}

void fit_trees_worker(TreeWorkerTask task) {
    const TrainingData& data = *task.data;
    const ForestSettings& settings = task.settings;
    ForestResult partial = empty_forest_result(data, settings);
    TreeWorkerState state = make_tree_worker_state(data);
    for (;;) {
        // Relaxed order is enough, since only each index's uniqueness matters: each of 0 ..
        // n_estimators - 1 goes to one worker, and a worker drawing past the end stops.
        uint64_t k = task.next_tree->fetch_add(1, std::memory_order_relaxed);
        if (k >= settings.n_estimators) break;
        train_one_tree(data, settings, k, state, partial);
    }
    // Sent even when the worker claimed no tree.
    task.result_sender->send(std::move(partial));
}

}  // namespace mirask
