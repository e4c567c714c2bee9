#include <algorithm>

#include "engine/tree/tree_growth.hpp"

namespace mirask {

ChildBounds split_child_bounds(NodeBounds parent, double v_left, double v_right, int8_t constraint) {
    if (constraint == 0) return ChildBounds{parent, parent};
    double mid = (v_left + v_right) * 0.5;
    // The split search accepted both fractions inside the parent's bounds,
    // but it summed the weights in another order than the children's
    // statistics; clamping keeps the children nested in the parent, so
    // predictions stay monotone even when rounding moved the midpoint out.
    mid = std::min(parent.upper, std::max(parent.lower, mid));
    if (constraint > 0) return ChildBounds{{mid, parent.upper}, {parent.lower, mid}};
    return ChildBounds{{parent.lower, mid}, {mid, parent.upper}};
}

namespace {

double class_one_fraction(const NodeStats& stats, uint64_t n_classes, double fallback) {
    if (n_classes == 2 && stats.node_weight > 0.0) return stats.class_weights[1] / stats.node_weight;
    return fallback;
}

}  // namespace

ChildBounds monotone_child_bounds(const TrainingData& data, uint64_t feature, RowSpan left_rows, RowSpan right_rows,
                                  NodeBounds parent, NodeStats& scratch) {
    int8_t constraint = monotone_direction(data, feature);
    if (constraint == 0) return ChildBounds{parent, parent};
    compute_node_stats(data, left_rows, scratch);
    double v_left = class_one_fraction(scratch, data.n_classes, parent.lower);
    compute_node_stats(data, right_rows, scratch);
    double v_right = class_one_fraction(scratch, data.n_classes, parent.upper);
    return split_child_bounds(parent, v_left, v_right, constraint);
}

}  // namespace mirask
