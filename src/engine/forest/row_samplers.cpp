/*
 * Decides which rows each tree sees and with what weights. Draws are tallied per row in
 * scratch.counts, and lists_from_counts turns the tallies into ascending in-bag and out-of-bag
 * lists. weighted_bootstrap writes draw counts, and balanced_reweight writes class-scaled weights,
 * into one reusable weight block. reweighted_view wraps that block in a cloned record, so the
 * shared record keeps its weights. Scratch buffers persist across trees.
 */
#include "engine/forest/row_samplers.hpp"

#include <algorithm>
#include <memory>

#include "engine/support/fatal.hpp"
#include "engine/support/headroom_growth.hpp"
#include "platform/clock.hpp"

namespace mirask {

namespace {

void reset_counts(std::vector<uint64_t>& counts, uint64_t n) { counts.assign(n, 0); }

// For example, counts {2,0,1} give in_bag {0,0,2} with repeat_drawn and {0,2} without it;
// out_of_bag is {1} either way.
void lists_from_counts(const std::vector<uint64_t>& counts, bool repeat_drawn, RowSample& sample) {
    sample.in_bag.clear();
    sample.out_of_bag.clear();
    const uint64_t n = counts.size();
    // Both lists at their final size at once: grown by doubling, a first
    // tree's lists would move and fault in their pages several times.
    uint64_t unsampled = 0, drawn = 0;
    for (const uint64_t c : counts) {
        unsampled += c == 0 ? 1 : 0;
        drawn += c;
    }
    reserve_with_headroom(sample.in_bag, repeat_drawn ? drawn : n - unsampled);
    reserve_with_headroom(sample.out_of_bag, unsampled);
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t c = counts[i];
        if (c == 0) {
            sample.out_of_bag.push_back(i);
        } else if (repeat_drawn) {
            sample.in_bag.insert(sample.in_bag.end(), c, i);
        } else {
            sample.in_bag.push_back(i);
        }
    }
}

const std::vector<uint64_t>& training_labels(const TrainingData& data) {
    if (!data.labels) fatal("prediction input cannot be used for training");
    return *data.labels;
}

// Number of classes with a non-zero count.
uint64_t present_classes(const std::vector<uint64_t>& class_counts) {
    uint64_t present = 0;
    for (uint64_t c : class_counts) present += c != 0 ? 1 : 0;
    return present;
}

// The block the next view's weights are written to: the last view's, once
// that view is gone.
std::vector<double>& next_tree_weights(SamplerScratch& scratch) {
    // The block is reused only when scratch is its sole owner. While a previous view still holds
    // it, a fresh block is made, so that view's weights are never overwritten.
    if (!scratch.tree_weights || scratch.tree_weights.use_count() != 1) {
        scratch.tree_weights = std::make_shared<std::vector<double>>();
    }
    return *scratch.tree_weights;
}

TrainingData reweighted_view(const TrainingData& data, std::shared_ptr<const std::vector<double>> weights,
                             double total, double min_leaf_weight) {
    TrainingData view = clone_training_data(data);
    view.sample_weight = std::move(weights);
    view.total_weight = total;
    view.min_leaf_weight = min_leaf_weight;
    // The view's weights already carry the class factors, so it is marked unbalanced and
    // balanced_reweight returns nothing for it.
    view.balanced_subsample = false;
    return view;
}

}  // namespace

void bootstrap_sample(uint64_t n, uint64_t draws, TreeRng& rng, RowSample& sample, SamplerScratch& scratch) {
    reset_counts(scratch.counts, n);
    for (uint64_t d = 0; d < draws; ++d) scratch.counts[below(rng, n)] += 1;
    lists_from_counts(scratch.counts, true, sample);
}

std::optional<TrainingData> weighted_bootstrap(const TrainingData& data, uint64_t draws, TreeRng& rng,
                                               RowSample& sample, SamplerScratch& scratch) {
    // Outside the extremely randomised mode it returns before the timer starts. Without sample
    // weights it stops the timer and returns, again without drawing.
    if (!data.extra_trees) return std::nullopt;
    std::optional<platform::MonotonicInstant> started;
    if (data.profile_counters) started = platform::monotonic_now();
    auto stop_timer = [&] {
        if (started) profile_add(data.profile_counters->bootstrap_ns, platform::elapsed_ns(*started));
    };
    if (!data.sample_weight) {
        stop_timer();
        return std::nullopt;
    }
    const std::vector<double>& weights = *data.sample_weight;
    const uint64_t n = data.n_rows;

    std::vector<double>& cumulative = scratch.cumulative_weights;
    cumulative.resize(n);
    double running = +0.0;
    // Holds only while every weight is 1, since any other weight breaks running == i + 1 at that
    // row and after it.
    bool unit_steps = true;  // cumulative[i] == i + 1 for every i
    for (uint64_t i = 0; i < n; ++i) {
        running += weights[i];
        cumulative[i] = running;
        unit_steps &= running == static_cast<double>(i + 1);
    }
    const double sum = n > 0 ? cumulative[n - 1] : 0.0;

    reset_counts(scratch.counts, n);
    uint64_t* counts = scratch.counts.data();
    if (unit_steps && n > 0) {
        // Entry i is i + 1, so the entries at most x (0 <= x < n) are the
        // floor(x) first ones: the search's answer without the search.
        for (uint64_t d = 0; d < draws; ++d) {
            const double x = unit_f64(next_u64(rng)) * sum;
            const uint64_t k = static_cast<uint64_t>(x);
            counts[std::min(k, n - 1)] += 1;
        }
    } else {
        for (uint64_t d = 0; d < draws; ++d) {
            // For example, weights {1,0,2} give cumulative {1,1,3} and sum 3. Then x=0.5 picks row
            // 0, and x=1.0 picks row 2, the first entry above 1.0.
            double x = unit_f64(next_u64(rng)) * sum;
            // First entry above x; a zero-weight row repeats its
            // predecessor's entry and so is never drawn.
            uint64_t k = static_cast<uint64_t>(std::upper_bound(cumulative.begin(), cumulative.end(), x) -
                                               cumulative.begin());
            // The clamp keeps an x at or rounding past the last entry inside row n - 1.
            counts[std::min(k, n - 1)] += 1;
        }
    }
    lists_from_counts(scratch.counts, false, sample);

    std::vector<double>& tree_weights = next_tree_weights(scratch);
    tree_weights.resize(n);
    for (uint64_t i = 0; i < n; ++i) tree_weights[i] = static_cast<double>(scratch.counts[i]);
    if (data.balanced_subsample) {
        const std::vector<uint64_t>& labels = training_labels(data);
        reset_counts(scratch.class_counts, data.n_classes);
        // Class draws are summed over draw counts, so a row drawn twice counts twice.
        for (uint64_t i = 0; i < n; ++i) scratch.class_counts[labels[i]] += scratch.counts[i];
        const uint64_t present = present_classes(scratch.class_counts);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t class_draws = scratch.class_counts[labels[i]];
            // A class with no draws has only rows of count 0, so skipping it leaves them at weight
            // 0 and avoids dividing by zero.
            if (class_draws == 0) continue;
            // For example, with 10 draws, two classes present and class draws of 8 and 2, the
            // factors are 10/16 and 10/4. Each class's total weight is then 5.
            tree_weights[i] =
                (static_cast<double>(draws) / static_cast<double>(present * class_draws)) * tree_weights[i];
        }
    }
    double total = -0.0;
    for (double w : tree_weights) total += w;
    // The leaf minimum keeps its share of the total weight. For example, 2 out of 100 in the
    // record becomes 1 in a view totalling 50.
    double min_leaf_weight = (data.min_leaf_weight / data.total_weight) * total;
    TrainingData view = reweighted_view(data, scratch.tree_weights, total, min_leaf_weight);
    stop_timer();
    return view;
}

void training_rows(const TrainingData& data, std::vector<uint64_t>& rows) {
    rows.clear();
    if (!data.extra_trees) {
        rows.reserve(data.n_rows);
        for (uint64_t i = 0; i < data.n_rows; ++i) rows.push_back(i);
        return;
    }
    // This mode reads weights to skip rows of weight 0 or less, so a record without weights stops
    // here.
    if (!data.sample_weight) fatal("prediction input cannot be used for training");
    const std::vector<double>& weights = *data.sample_weight;
    for (uint64_t i = 0; i < data.n_rows; ++i) {
        if (weights[i] > 0.0) rows.push_back(i);
    }
}

std::optional<TrainingData> balanced_reweight(const TrainingData& data, RowSpan rows, SamplerScratch& scratch) {
    if (!data.balanced_subsample) return std::nullopt;
    const std::vector<uint64_t>& labels = training_labels(data);
    if (!data.sample_weight) fatal("balanced bootstrap requires training weights");
    reset_counts(scratch.class_counts, data.n_classes);
    // Entries are counted with repeats, since rows may list a row several times.
    for (uint64_t row : rows) scratch.class_counts[labels[row]] += 1;
    const uint64_t present = present_classes(scratch.class_counts);
    const double entries = static_cast<double>(rows.size());

    std::vector<double>& tree_weights = next_tree_weights(scratch);
    tree_weights.assign(data.sample_weight->begin(), data.sample_weight->end());
    for (uint64_t i = 0; i < data.n_rows; ++i) {
        uint64_t class_entries = scratch.class_counts[labels[i]];
        // Weight is scaled by entries / (present * class_entries). For example, 6 entries with
        // classes of 4 and 2 give factors 6/8 and 6/4, so each class's entries total 3 at unit
        // weight. Rows of classes absent from rows get 0.
        tree_weights[i] = class_entries > 0
                              ? (tree_weights[i] * entries) / static_cast<double>(present * class_entries)
                              : 0.0;
    }
    double total = -0.0;
    // The total runs over entries, so a repeated row adds its weight once per repeat.
    for (uint64_t row : rows) total += tree_weights[row];
    double min_leaf_weight =
        data.total_weight > 0.0 ? (data.min_leaf_weight / data.total_weight) * total : 0.0 * total;
    return reweighted_view(data, scratch.tree_weights, total, min_leaf_weight);
}

}  // namespace mirask
