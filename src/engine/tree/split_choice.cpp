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

// Whether an extremely randomised draw of `feature` ends without a search:
// a feature known constant, whose search would return at once counting
// nothing, or (when no profile counts the search) one that the node's
// bucketed CSR rows show unstored, whose search would only find it constant
// and mark it. Either way the draw moves only the pool and the generator.
// One test covers both, so that in a small node, where nearly every draw
// ends so, the branch is predictable.
inline bool skip_without_search(NodeHistogram& histogram, const SparseNodeScratch& sparse, RowSpan rows,
                                uint64_t feature, bool untimed) {
    const bool known = is_known_constant(histogram, feature);
    const bool unstored = untimed && sparse_feature_unstored(sparse, rows, feature);
    if (!(known | unstored)) return false;
    mark_constant_feature(histogram, feature);
    return true;
}

// Draws whose slots draw_until_stored works out before it reads any of them.
constexpr uint64_t kDrawBatch = 16;

// The draws of a node whose CSR rows were bucketed, when no profile counts
// searches: draws features until one in `drawable` (stored in the node and
// not known constant when the node's bucketed draws began). Returns false
// when the candidates run out first. Every other draw is of a feature known
// constant or unstored, whose search would only mark it constant; the node
// marks every unstored feature constant when its draws end
// (mark_unstored_constant), and draws without replacement never see a
// feature twice, so the loop marks nothing. A small node draws thousands of
// features, nearly all ending here, so the draws go in batches: a draw's
// slot depends on the generator alone, so the slots of a batch are worked
// out first (a chain of generator steps only), then the pool is read and
// swapped at them (independent reads the processor overlaps). The generator
// is left at the state after the last draw made. The pool must hold
// n_candidates - draws undrawn features, and `drawable` cover every
// candidate.
bool draw_until_stored(FeaturePool& pool, TreeRng& rng, const uint64_t* drawable, uint64_t n_candidates,
                       uint64_t& draws, uint64_t& feature) {
    MIRASK_ASSERT(pool.without_replacement && pool.remaining == n_candidates - draws &&
                      pool.reciprocals.size() > pool.remaining,
                  "bucketed draws outside a fresh pool without replacement");
    TreeRng ahead = rng;
    uint64_t remaining = pool.remaining;
    uint32_t* slots = pool.pool.data();
    const uint64_t* reciprocals = pool.reciprocals.data();
    uint32_t picks[kDrawBatch];
    uint64_t states_after[kDrawBatch];
    while (remaining > 0) {
        const uint64_t batch = std::min(kDrawBatch, remaining);
        for (uint64_t b = 0; b < batch; ++b) {
            const uint64_t n = remaining - b;
            picks[b] = static_cast<uint32_t>(below_with_reciprocal(ahead, n, reciprocals[n]));
            states_after[b] = ahead.state;
        }
        for (uint64_t b = 0; b < batch; ++b) {
            const uint32_t k = picks[b];
            remaining -= 1;
            const uint32_t f = slots[k];
            slots[k] = slots[remaining];
            slots[remaining] = f;
            if ((drawable[f >> 6] >> (f & 63)) & 1u) {
                rng.state = states_after[b];
                pool.remaining = remaining;
                draws = n_candidates - remaining - 1;
                feature = f;
                return true;
            }
        }
    }
    rng = ahead;
    pool.remaining = 0;
    draws = n_candidates;
    return false;
}

// Marks constant every feature that the node's bucketed CSR rows store no
// cell of, drawn or not: every entry of it reads +0.0 in the node and so in
// both children, whose searches would only find it constant and mark it.
// The children's draws then skip it before their own rows are bucketed. No
// draw's outcome changes; only a profile, which counts each search, could
// tell, so the caller does this only when none does.
void mark_unstored_constant(std::vector<uint64_t>& known, const std::vector<uint64_t>& stored, uint64_t n_features) {
    const uint64_t words = n_features / 64 + 1;
    MIRASK_ASSERT(known.size() >= words && stored.size() >= words, "constant marks narrower than the features");
    for (uint64_t w = 0; w + 1 < words; ++w) known[w] |= ~stored[w];
    // Bits past the last feature stay clear.
    const uint64_t tail = n_features % 64;
    if (tail != 0) known[words - 1] |= ~stored[words - 1] & ((uint64_t{1} << tail) - 1);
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
    const bool untimed = data.profile_counters == nullptr;
    bool drawable_ready = false;
    const bool bucketed_draws = data.extra_trees && untimed && pool.without_replacement &&
                                pool.reciprocals.size() == n_candidates + 1 && pool.pool.size() == n_candidates &&
                                searches_sparse_columns(data);
    if (bucketed_draws) {
        // Every candidate's bit exists, so the bucketed draws never grow the set.
        std::vector<uint64_t>& bits = histogram.known_constant_bits;
        if (bits.size() < data.n_features / 64 + 1) bits.resize(data.n_features / 64 + 1, 0);
        // A node whose parent walked its rows is smaller and would draw as
        // many features: it takes the cells its parent handed down, or else
        // walks at once, sparing the column reads that would come first.
        if (histogram.inherited_cells) adopt_inherited_cells(std::move(*histogram.inherited_cells), rows, sparse);
        if (histogram.parent_walked_rows) walk_sparse_node(data, rows, sparse);
    }
    histogram.inherited_cells.reset();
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
        uint64_t feature = 0;
        if (bucketed_draws && sparse.features_marked && sparse_node_ready(sparse, rows)) {
            if (!drawable_ready) {
                const uint64_t words = data.n_features / 64 + 1;
                sparse.drawable_bits.resize(words);
                for (uint64_t w = 0; w < words; ++w) {
                    sparse.drawable_bits[w] = sparse.stored_bits[w] & ~histogram.known_constant_bits[w];
                }
                drawable_ready = true;
            }
            if (!draw_until_stored(pool, rng, sparse.drawable_bits.data(), n_candidates, draws, feature)) break;
        } else {
            feature = draw_feature(pool, rng);
        }
        if (data.extra_trees && skip_without_search(histogram, sparse, rows, feature, untimed)) {
            ++draws;
            continue;
        }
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
    // From here on the record is what the children inherit.
    histogram.parent_walked_rows = false;
    if (bucketed_draws && sparse.features_marked && sparse_node_ready(sparse, rows)) {
        mark_unstored_constant(histogram.known_constant_bits, sparse.stored_bits, data.n_features);
        histogram.parent_walked_rows = true;
        keep_walked_cells(rows, sparse);
    }
    end_sparse_node(sparse);
    return best;
}

}  // namespace mirask
