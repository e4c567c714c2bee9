/*
 * Runs the search for one node on one feature. A feature already known constant in randomised mode
 * returns at once, and a feature with no stored CSR cell in the node is treated as constant. Any
 * other feature goes to one of the three searches. When a profile is attached, each search is
 * counted and timed. The best candidate's score is then converted into the improvement the caller
 * compares across features.
 */
#include "engine/tree/split_search.hpp"

#include "engine/tree/split_evaluation.hpp"
#include "platform/clock.hpp"

namespace mirask {

double impurity(const double* class_weights, uint64_t n_classes, double total, uint8_t criterion) {
    return split_evaluation::impurity_of<0>(class_weights, n_classes, total, criterion);
}

// Growth doubles the capacity, saturating at UINT64_MAX, then raises it to n and to at least 4.
// For example, capacity 3 and n 5 gives 6, and capacity 0 and n 1 gives 4.
uint64_t grown_feature_buffer_capacity(uint64_t capacity, uint64_t n) {
    if (n <= capacity) return capacity;
    uint64_t grown = capacity > UINT64_MAX / 2 ? UINT64_MAX : 2 * capacity;
    if (grown < n) grown = n;
    return grown < 4 ? 4 : grown;
}

SplitResult find_split(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       NodeHistogram& histogram, int8_t c, double lower, double upper, TreeRng& rng,
                       SplitScratch& scratch) {
    using namespace split_evaluation;
    // A feature an ancestor (or an earlier search here) found constant is
    // neither counted nor timed nor drawn for.
    if (data.extra_trees && is_known_constant(histogram, feature)) return SplitResult{};
    if (!data.sample_weight || !data.labels) fatal("prediction input cannot be used for training");

    ProfileCounters* counters = data.profile_counters.get();
    platform::MonotonicInstant started{};
    if (counters != nullptr) {
        started = platform::monotonic_now();
        profile_add(counters->feature_visits, 1);
    }

    Candidate best;
    if (sparse_feature_unstored(scratch.sparse, rows, feature)) {
        // Every entry reads +0.0: a constant feature, no candidate.
        if (data.extra_trees) mark_constant_feature(histogram, feature);
    } else {
        const NodeContext ctx = make_node_context(data, stats, c, lower, upper);
        // Randomised mode wins over a bin count; the histogram search runs only when max_bins is
        // set and extra trees is off.
        if (data.extra_trees) {
            best = search_randomised(data, rows, feature, stats, histogram, ctx, rng, scratch);
        } else if (data.max_bins.has_value()) {
            best = search_histogram(data, feature, stats, histogram, ctx, scratch);
        } else {
            best = search_exact(data, rows, feature, stats, ctx, scratch);
        }
    }

    SplitResult result;
    if (best.found) {
        result.pivot = best.pivot;
        result.split_kind = best.missing_flag;
        // The score is relative to the node's weight, so it is scaled to the whole sample. For
        // example, score 0.1, node weight 50 and total 200 give 0.025.
        result.improvement = (best.score * stats.node_weight) / data.total_weight;
    }
    if (counters != nullptr) profile_add(counters->split_search_ns, platform::elapsed_ns(started));
    return result;
}

}  // namespace mirask
