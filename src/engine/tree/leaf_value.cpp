#include "engine/tree/tree_growth.hpp"

#include <algorithm>

namespace mirask {

uint64_t leaf_class(const NodeStats& stats, uint64_t n_classes, NodeBounds bounds, TreeRng& rng) {
    if (n_classes == 2 && stats.node_weight > 0.0) {
        double p = stats.class_weights[1] / stats.node_weight;
        p = std::min(bounds.upper, std::max(bounds.lower, p));
        return p > 0.5 ? 1 : 0;
    }
    if (n_classes < 2) return 0;
    // Reservoir over the classes sharing the largest weight: the t-th tie
    // replaces the current class when a draw below t gives 0, so each of
    // them wins with equal probability.
    uint64_t best = 0;
    double best_weight = stats.class_weights[0];
    uint64_t ties = 1;
    for (uint64_t k = 1; k < n_classes; ++k) {
        double w = stats.class_weights[k];
        if (w > best_weight) {
            best = k;
            best_weight = w;
            ties = 1;
        } else if (w == best_weight) {
            ++ties;
            if (below(rng, ties) == 0) best = k;
        }
    }
    return best;
}

}  // namespace mirask
