/*
 * Trains a forest on several threads and folds the workers' partial results into one. Every worker
 * runs fit_trees_worker with the same atomic tree counter and the same result channel, a
 * mutex-guarded queue it pushes finished results into. Once run_scoped_threads has returned, the
 * driver drains the channel and merges each message into one accumulator. Tree lists are appended
 * or tree counts added, out-of-bag vote tables are summed, and per-feature permutation statistics
 * are combined with the pairwise form of Welford's update.
 */
#include <algorithm>
#include <utility>

#include "engine/forest/forest_training.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"

namespace mirask {

void ForestResultChannel::send(ForestResult&& message) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(std::move(message));
}

// Returns nothing as soon as the queue is empty. The drain loop in train_forest_parallel stops at
// that point, after every worker has sent its results.
std::optional<ForestResult> ForestResultChannel::receive() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (messages_.empty()) return std::nullopt;
    ForestResult message = std::move(messages_.front());
    messages_.pop_front();
    return message;
}

// Combines two running summaries into the one that all their values together would give. For
// example, into holds n=2, mean 1, m2 0 (values 1 and 1) and other holds n=1, mean 4, m2 0. Then
// n=3, d=3, mean=(4+2)/3=2 and m2=0+(1*2*9)/3+0=6. That is the squared deviation of 1, 1 and 4
// from 2 (1+1+4).
void merge_running_stats(RunningStats& into, const RunningStats& other) {
    // An empty side leaves the other unchanged, and with both sides empty the division by a zero
    // total is never reached.
    if (other.n == 0) return;
    if (into.n == 0) {
        into = other;
        return;
    }
    const uint64_t n = into.n + other.n;
    const double total = static_cast<double>(n);
    const double a_n = static_cast<double>(into.n);
    const double b_n = static_cast<double>(other.n);
    const double d = other.mean - into.mean;
    into.mean = (other.mean * b_n + into.mean * a_n) / total;
    into.m2 = (other.m2 + (b_n * a_n) * (d * d) / total) + into.m2;
    into.n = n;
}

void merge_forest_result(ForestResult& accumulator, ForestResult&& message) {
    // The accumulator starts with no trees, so the first message replaces it whole, along with its
    // votes, its statistics and its choice of a tree list or a bare count.
    if (accumulator.trees.len() == 0) {
        accumulator = std::move(message);
        return;
    }
    if (accumulator.trees.has_list() != message.trees.has_list()) fatal("Merging forests with and without trees");
    if (accumulator.trees.has_list()) {
        std::vector<Tree>& into = accumulator.trees.trees();
        std::vector<Tree>& from = message.trees.trees();
        into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
    } else {
        accumulator.trees.add_count(message.trees.len());
    }

    // Votes are summed over the rows and classes both tables cover. If either side lacks a table,
    // the accumulator drops its own, and from then on it stays without votes.
    if (accumulator.oob_votes && message.oob_votes) {
        OobVotes& a = *accumulator.oob_votes;
        const OobVotes& m = *message.oob_votes;
        const uint64_t rows = std::min(a.n_rows, m.n_rows);
        const uint64_t classes = std::min(a.n_classes, m.n_classes);
        for (uint64_t r = 0; r < rows; ++r) {
            uint64_t* into = a.row(r);
            const uint64_t* from = m.row(r);
            for (uint64_t k = 0; k < classes; ++k) into[k] += from[k];
        }
    } else {
        accumulator.oob_votes.reset();
    }

    // A feature that is new to the accumulator is copied in, and one it already has is merged.
    if (accumulator.permutation_stats && message.permutation_stats) {
        PermutationStats& a = *accumulator.permutation_stats;
        for (const auto& [feature, stats] : *message.permutation_stats) {
            auto found = a.find(feature);
            if (found == a.end()) {
                a.emplace(feature, stats);
            } else {
                merge_running_stats(found->second, stats);
            }
        }
    } else {
        accumulator.permutation_stats.reset();
    }
}

ForestResult train_forest_parallel(const TrainingData& data, const ForestSettings& settings, uint64_t threads) {
    MIRASK_ASSERT(threads >= 1, "parallel training needs at least one worker");
    auto channel = std::make_shared<ForestResultChannel>();
    auto next_tree = std::make_shared<std::atomic<uint64_t>>(0);
    // The worker count is capped against the number of trees, so no thread is started without a
    // tree to claim.
    const uint64_t workers = platform::cap_threads(threads, settings.n_estimators);

    // The lambda captures by reference and ignores the worker index; work is split only through
    // the shared tree counter.
    platform::run_scoped_threads(workers, [&](uint64_t) {
        TreeWorkerTask task{.result_sender = channel, .data = &data, .next_tree = next_tree, .settings = settings};
        try {
            fit_trees_worker(std::move(task));
        } catch (...) {
            // Training is abandoned: the other workers stop at their next
            // claim, and the driver rethrows once all have been joined.
            next_tree->store(settings.n_estimators, std::memory_order_relaxed);
            throw;
        }
    });

    ForestResult accumulator;
    accumulator.trees = MaybeVec::count_only();
    // Messages are merged in the order they were sent, so the tree list follows send order.
    while (std::optional<ForestResult> message = channel->receive()) {
        merge_forest_result(accumulator, std::move(*message));
    }
    return accumulator;
}

}  // namespace mirask
