#include <algorithm>
#include <span>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "engine/tree/per_feature_tables.hpp"
#include "engine/tree/tree_growth.hpp"

namespace mirask {

bool passes_split_conditions(const TrainingData& data, const NodeStats& stats, uint64_t entries) {
    uint64_t weighted_classes = 0;
    for (double w : stats.class_weights) {
        if (w > 0.0 && ++weighted_classes == 2) break;
    }
    if (weighted_classes < 2) return false;
    if (entries < data.min_samples_split) return false;
    if (data.extra_trees && entries < saturating_mul(2, data.min_samples_leaf)) return false;
    return !data.candidate_features.empty();
}

namespace {

bool holds_feature(const NodeHistogram& histogram, uint64_t feature) {
    return histogram.bin_table && first_feature_slot(*histogram.bin_table, feature) != kFeatureNotHeld;
}

}  // namespace

ChosenSplit choose_split(const TrainingData& data, RowSpan rows, const NodeStats& stats, NodeHistogram& histogram,
                         NodeBounds bounds, uint64_t max_features, GrowthWorkspace& workspace, TreeRng& rng) {
    FeaturePool& pool = workspace.feature_pool;
    pool.start_node();
    const uint64_t n_candidates = data.candidate_features.size();
    ChosenSplit best;
    uint64_t draws = 0;
    uint64_t non_constant_seen = 0;
    uint64_t ties = 0;
    SparseNodeScratch& sparse = workspace.split_scratch.sparse;
    begin_sparse_node(data, rows, stats, sparse);
    if (histogram.per_feature) {
        // The features the loop draws unless a tie draw comes between them,
        // from a copy of the generator: holding them all at once reads each
        // row once. A feature drawn otherwise is added when it is drawn.
        MIRASK_ASSERT(!pool.without_replacement, "per-feature tables need draws with replacement");
        std::vector<uint64_t>& predicted = workspace.predicted_features;
        predicted.clear();
        TreeRng ahead = rng;
        for (uint64_t d = 0; d < max_features; ++d) predicted.push_back(draw_feature(pool, ahead));
        std::sort(predicted.begin(), predicted.end());
        hold_features(data, rows, predicted, histogram, workspace.bin_tables);
    }
    for (;;) {
        if (data.extra_trees) {
            // Without replacement until max_features non-constant features
            // were seen and a split was found, or every candidate was drawn.
            if (draws >= n_candidates || (non_constant_seen >= max_features && best.found)) break;
        } else if (draws >= max_features) {
            break;
        }
        uint64_t feature = draw_feature(pool, rng);
        if (histogram.per_feature) {
            if (data.storage.kind == StorageKind::Csr && !holds_feature(histogram, feature)) {
                // A sparse pass reads every stored cell of the node whatever
                // the number of features it adds: after a tie draw moved the
                // stream, the draws still to come are predicted again and
                // held with this one.
                std::vector<uint64_t>& predicted = workspace.predicted_features;
                predicted.assign(1, feature);
                TreeRng ahead = rng;
                for (uint64_t d = draws + 1; d < max_features; ++d) predicted.push_back(draw_feature(pool, ahead));
                std::sort(predicted.begin(), predicted.end());
                hold_features(data, rows, predicted, histogram, workspace.bin_tables);
            } else {
                hold_features(data, rows, std::span<const uint64_t>(&feature, 1), histogram, workspace.bin_tables);
            }
        }
        SplitResult split = find_split(data, rows, feature, stats, histogram, monotone_direction(data, feature),
                                       bounds.lower, bounds.upper, rng, workspace.split_scratch);
        if (split.found()) {
            if (!best.found || split.improvement > best.split.improvement) {
                best.found = true;
                best.feature = feature;
                best.split = split;
                ties = 1;
            } else if (split.improvement == best.split.improvement) {
                ++ties;
                if (below(rng, ties) == 0) {
                    best.feature = feature;
                    best.split = split;
                }
            }
        }
        ++draws;
        if (data.extra_trees && !is_known_constant(histogram, feature)) ++non_constant_seen;
    }
    end_sparse_node(sparse);
    return best;
}

}  // namespace mirask
