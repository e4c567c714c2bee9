#pragma once
// Forest training: per tree its own generator (from the forest seed and the
// tree index), row sample, growth, pruning and out-of-bag work, either on the
// calling thread (train_forest_sequential) or on worker threads that claim
// tree indices from one atomic counter and each send one partial result
// (train_forest_parallel, fit_trees_worker), merged by merge_forest_result.
// A tree depends only on the record, the settings and its index, so the set
// of trees does not depend on the number of threads.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/data/training_data.hpp"
#include "engine/forest/oob_permutation.hpp"
#include "engine/forest/row_samplers.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/pruning.hpp"
#include "engine/tree/tree_growth.hpp"

namespace mirask {

struct ForestSettings {
    uint64_t n_estimators = 1;
    uint64_t max_features = 1;
    bool permutation_importance = false;
    bool oob = false;
    uint64_t random_state = 0;
    uint64_t max_depth = 512;
    uint64_t max_leaves = kNoLeafLimit;  // kNoLeafLimit grows depth-first
    bool bootstrap = true;
    std::optional<uint64_t> max_samples;  // bootstrap draws per tree; absent: n_rows
};

// Unbounded first-in-first-out channel of partial results: many senders (the
// workers), one receiver that drains it after every worker has finished.
class ForestResultChannel {
public:
    void send(ForestResult&& message);
    // The oldest waiting message, or nothing when the channel is empty.
    std::optional<ForestResult> receive();

private:
    std::mutex mutex_;
    std::deque<ForestResult> messages_;
};

// What one worker thread receives; it stays valid until the worker returns.
struct TreeWorkerTask {
    std::shared_ptr<ForestResultChannel> result_sender;
    const TrainingData* data = nullptr;
    std::shared_ptr<std::atomic<uint64_t>> next_tree;
    ForestSettings settings;
};

// The scratch of one worker for a whole training run: growth, sampling,
// pruning and permutation buffers, reused by every tree it grows.
struct TreeWorkerState {
    GrowthWorkspace growth;
    SamplerScratch sampler;
    RowSample sample;
    PruneScratch prune;
    PermutationScratch permutation;
};

TreeWorkerState make_tree_worker_state(const TrainingData& data);

// A partial result as a worker starts it: an empty tree list, and zeroed
// votes and empty statistics when they are requested.
ForestResult empty_forest_result(const TrainingData& data, const ForestSettings& settings);

// The per-tree steps for tree index k: seeding, row sample, per-tree view,
// growth, pruning and out-of-bag work into `partial`, then the tree is pushed.
void train_one_tree(const TrainingData& data, const ForestSettings& settings, uint64_t k, TreeWorkerState& state,
                    ForestResult& partial);

ForestResult train_forest_sequential(const TrainingData& data, const ForestSettings& settings);

// `threads` >= 1 is the requested worker count; at most min(threads,
// n_estimators, processors) workers start. A std::bad_alloc in a worker is
// rethrown here after every worker has been joined.
ForestResult train_forest_parallel(const TrainingData& data, const ForestSettings& settings, uint64_t threads);

// A worker's body: claims tree indices until they run out, grows each claimed
// tree into one partial result and sends it, exactly once, also when it
// claimed no tree.
void fit_trees_worker(TreeWorkerTask task);

// Merges one message into the accumulator: while the accumulator holds no
// tree the message replaces it whole; otherwise trees are appended, votes
// added and statistics merged by the parallel-variance rule.
void merge_forest_result(ForestResult& accumulator, ForestResult&& message);

// The parallel-variance merge of one feature's statistics.
void merge_running_stats(RunningStats& into, const RunningStats& other);

}  // namespace mirask
