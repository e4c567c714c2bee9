#pragma once
// Evaluation of split candidates, shared by the three search modes: the node
// settings every test reads, the impurity functions, the rejection tests of a
// placement, the two associations of the score, and the acceptance rule. The
// mode searches themselves are declared at the end; find_split picks one.
//
// KS template parameters fix the class count at compile time (2) or leave it
// to the runtime value (0); both forms compute the same sums in the same
// order.

#include <cmath>
#include <cstdint>

#include "engine/forest/tree_rng.hpp"
#include "engine/support/fatal.hpp"
#include "engine/tree/node_histogram.hpp"
#include "engine/tree/split_search.hpp"

namespace mirask::split_evaluation {

struct Candidate {
    bool found = false;
    double score = 0.0;
    double pivot = 0.0;
    uint8_t missing_flag = kSplitMissingLesser;
};

struct NodeContext {
    uint64_t n_classes = 0;
    uint8_t criterion = 0;
    uint64_t min_samples_leaf = 1;
    double min_leaf_weight = 0.0;
    double min_impurity_decrease = 0.0;
    double node_weight = 0.0;      // W
    double parent_impurity = 0.0;  // from class_weights and W; 0.0 when W is 0.0
    int8_t constraint = 0;
    double lower = 0.0;
    double upper = 1.0;
};

template <uint64_t KS>
inline double impurity_of(const double* w, uint64_t n_classes_dynamic, double total, uint8_t criterion) {
    const uint64_t n_classes = KS != 0 ? KS : n_classes_dynamic;
    if (criterion == 0) {
        double s = -0.0;
        for (uint64_t k = 0; k < n_classes; ++k) {
            const double p = w[k] / total;
            s += p * p;
        }
        return 1.0 - s;
    }
    double h = -0.0;
    for (uint64_t k = 0; k < n_classes; ++k) {
        if (w[k] > 0.0) {
            const double p = w[k] / total;
            h -= std::log(p) * p;
        }
    }
    return h;
}

inline NodeContext make_node_context(const TrainingData& data, const NodeStats& stats, int8_t c, double lower,
                                     double upper) {
    NodeContext ctx;
    ctx.n_classes = data.n_classes;
    ctx.criterion = data.criterion;
    ctx.min_samples_leaf = data.min_samples_leaf;
    ctx.min_leaf_weight = data.min_leaf_weight;
    ctx.min_impurity_decrease = data.min_impurity_decrease;
    ctx.node_weight = stats.node_weight;
    ctx.constraint = c;
    ctx.lower = lower;
    ctx.upper = upper;
    MIRASK_ASSERT(c == 0 || data.n_classes >= 2, "index out of range: monotonic constraint needs two classes");
    MIRASK_ASSERT(stats.class_weights.size() == data.n_classes, "slice length mismatch: node class weights");
    ctx.parent_impurity = stats.node_weight == 0.0
                              ? 0.0
                              : impurity_of<0>(stats.class_weights.data(), data.n_classes, stats.node_weight,
                                               data.criterion);
    return ctx;
}

// The rejection tests of one placement. `Randomised` selects the side-weight
// test of the randomised mode (<= 0.0) over the exact equality with 0.0 of
// the exact and histogram modes. NaN weights and fractions never reject.
template <bool Randomised>
inline bool placement_allowed(const NodeContext& ctx, uint64_t count_lesser, uint64_t count_greater,
                              double weight_lesser, double weight_greater, const double* lesser,
                              const double* greater) {
    if (count_lesser < ctx.min_samples_leaf || count_greater < ctx.min_samples_leaf) return false;
    if (ctx.min_leaf_weight > weight_lesser || ctx.min_leaf_weight > weight_greater) return false;
    if constexpr (Randomised) {
        if (weight_lesser <= 0.0 || weight_greater <= 0.0) return false;
    } else {
        if (weight_lesser == 0.0 || weight_greater == 0.0) return false;
    }
    if (ctx.constraint != 0) {
        const double p_lesser = lesser[1] / weight_lesser;
        const double p_greater = greater[1] / weight_greater;
        if (p_lesser > ctx.upper || p_greater > ctx.upper) return false;
        if (p_lesser < ctx.lower || p_greater < ctx.lower) return false;
        if ((p_lesser - p_greater) * static_cast<double>(ctx.constraint) > 0.0) return false;
    }
    return true;
}

// imp - ((W_G / W) x imp_G + (W_L / W) x imp_L): exact, histogram and the
// randomised two-class paths.
template <uint64_t KS>
inline double nested_score(const NodeContext& ctx, double weight_lesser, double weight_greater,
                           const double* lesser, const double* greater) {
    const double imp_lesser = impurity_of<KS>(lesser, ctx.n_classes, weight_lesser, ctx.criterion);
    const double imp_greater = impurity_of<KS>(greater, ctx.n_classes, weight_greater, ctx.criterion);
    const double W = ctx.node_weight;
    return ctx.parent_impurity - ((weight_greater / W) * imp_greater + (weight_lesser / W) * imp_lesser);
}

// (imp - (W_L / W) x imp_L) - (W_G / W) x imp_G: the general randomised path.
inline double sequential_score(const NodeContext& ctx, double weight_lesser, double weight_greater,
                               const double* lesser, const double* greater) {
    const double imp_lesser = impurity_of<0>(lesser, ctx.n_classes, weight_lesser, ctx.criterion);
    const double imp_greater = impurity_of<0>(greater, ctx.n_classes, weight_greater, ctx.criterion);
    const double W = ctx.node_weight;
    return (ctx.parent_impurity - (weight_lesser / W) * imp_lesser) - (weight_greater / W) * imp_greater;
}

// Accepted when score >= min_impurity_decrease (NaN never); best when first
// or strictly greater, so among equal scores the first visited stays.
inline void offer_candidate(Candidate& best, const NodeContext& ctx, double score, double pivot, uint8_t flag) {
    if (!(score >= ctx.min_impurity_decrease)) return;
    if (best.found && !(score > best.score)) return;
    best.found = true;
    best.score = score;
    best.pivot = pivot;
    best.missing_flag = flag;
}

// Missing entries of a node for one feature: count, class weights, weight.
struct MissingSide {
    uint64_t count = 0;
    const double* class_weights = nullptr;
    double weight = 0.0;
};

// The placements of one exact or histogram candidate with lesser side
// (count_lesser, lesser, weight_lesser) and greater side (count_greater,
// greater); the greater side's weight is always W minus the lesser side's.
// Without missing entries one placement whose flag follows the larger side
// (greater on a tie); with them, missing-greater first, then missing-lesser.
// `placed` holds n_classes doubles of scratch.
//
// Always inlined: a sweep calls it at every boundary, and with more than one
// sweep in a file the compiler would otherwise keep it out of line, whose
// call (arguments passed, the context reloaded) costs the dense exact
// search about a tenth of its instructions.
template <uint64_t KS>
[[gnu::always_inline]] inline void evaluate_placements(const NodeContext& ctx, Candidate& best, double pivot,
                                                       uint64_t count_lesser, uint64_t count_greater,
                                                       const double* lesser, const double* greater,
                                                       double weight_lesser, const MissingSide& missing,
                                                       double* placed) {
    const uint64_t n_classes = KS != 0 ? KS : ctx.n_classes;
    const double W = ctx.node_weight;
    if (missing.count == 0) {
        const double weight_greater = W - weight_lesser;
        if (placement_allowed<false>(ctx, count_lesser, count_greater, weight_lesser, weight_greater, lesser,
                                     greater)) {
            const uint8_t flag = count_lesser <= count_greater ? kSplitMissingGreater : kSplitMissingLesser;
            offer_candidate(best, ctx, nested_score<KS>(ctx, weight_lesser, weight_greater, lesser, greater),
                            pivot, flag);
        }
        return;
    }
    {
        const double weight_greater = W - weight_lesser;
        for (uint64_t k = 0; k < n_classes; ++k) placed[k] = missing.class_weights[k] + greater[k];
        if (placement_allowed<false>(ctx, count_lesser, count_greater + missing.count, weight_lesser,
                                     weight_greater, lesser, placed)) {
            offer_candidate(best, ctx, nested_score<KS>(ctx, weight_lesser, weight_greater, lesser, placed), pivot,
                            kSplitMissingGreater);
        }
    }
    {
        const double weight_placed = missing.weight + weight_lesser;
        const double weight_greater = W - weight_placed;
        for (uint64_t k = 0; k < n_classes; ++k) placed[k] = missing.class_weights[k] + lesser[k];
        if (placement_allowed<false>(ctx, count_lesser + missing.count, count_greater, weight_placed,
                                     weight_greater, placed, greater)) {
            offer_candidate(best, ctx, nested_score<KS>(ctx, weight_placed, weight_greater, placed, greater), pivot,
                            kSplitMissingLesser);
        }
    }
}

Candidate search_exact(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       const NodeContext& ctx, SplitScratch& scratch);

Candidate search_histogram(const TrainingData& data, uint64_t feature, const NodeStats& stats,
                           const NodeHistogram& histogram, const NodeContext& ctx, SplitScratch& scratch);

// Randomised mode after the known-constant check; marks constant features.
Candidate search_randomised(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                            NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng, SplitScratch& scratch);

// The lesser, greater and placement sides of one boundary sweep: fixed
// arrays for the two-class loop, the worker's scratch lists otherwise. The
// greater side starts as the node's class weights without its missing entries.
template <uint64_t KS>
struct SweepSides {
    double lesser_fixed[2] = {0.0, 0.0};
    double greater_fixed[2];
    double placed_fixed[2];
    double* lesser = lesser_fixed;
    double* greater = greater_fixed;
    double* placed = placed_fixed;

    SweepSides(uint64_t n_classes, const double* class_weights, const MissingSide& missing, SplitScratch& scratch) {
        if constexpr (KS == 0) {
            scratch.lesser_weights.assign(n_classes, 0.0);
            scratch.greater_weights.resize(n_classes);
            scratch.placed_lesser.resize(n_classes);
            lesser = scratch.lesser_weights.data();
            greater = scratch.greater_weights.data();
            placed = scratch.placed_lesser.data();
        }
        for (uint64_t k = 0; k < n_classes; ++k) {
            greater[k] = missing.class_weights != nullptr ? class_weights[k] - missing.class_weights[k]
                                                          : class_weights[k];
        }
    }
    SweepSides(const SweepSides&) = delete;
    SweepSides& operator=(const SweepSides&) = delete;
};

}  // namespace mirask::split_evaluation
