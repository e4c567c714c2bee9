#pragma once
// The compact form of a tree that TreeSHAP reads, and its export as the flat
// per-node arrays of sklearn's tree layout.
//
// A flattened tree lists the nodes reachable from the engine tree's root in
// preorder: position 0 is the root and every split is followed by its whole
// greater-than subtree, then its whole less-or-equal subtree. Flattening and
// measuring use explicit stacks, so a chain of any depth is safe.

#include <cstdint>
#include <vector>

#include "engine/model_records.hpp"

namespace mirask {

struct ShapNode {
    uint64_t kind = 0;  // 0 split, 1 leaf
    uint64_t class_index = 0;  // leaves only
    double threshold = 0.0;    // the split's pivot, in the trees' value space
    uint64_t left = 0;         // position of the greater-than child
    uint64_t right = 0;        // position of the less-or-equal child
    double cover = 0.0;        // n_node_samples
    int32_t feature = -1;
    uint8_t missing_left = 0;  // 1: NaN goes to the greater-than child
};

inline constexpr uint64_t kShapSplit = 0;
inline constexpr uint64_t kShapLeaf = 1;

// Appends the subtree of `node` to `out` in preorder and returns the node's
// position in `out`.
uint64_t flatten_tree_for_shap(const Tree& tree, uint64_t node, std::vector<ShapNode>& out);

// The largest depth of any node (the root has depth 0).
uint64_t flattened_tree_depth(const std::vector<ShapNode>& nodes);

// One tree in sklearn's orientation: `children_left` is the child for
// value <= threshold. All lists have one entry per flattened node, except
// node_values with n_classes entries per node.
struct ShapTreeArrays {
    std::vector<int32_t> children_left;
    std::vector<int32_t> children_right;
    std::vector<int32_t> feature;
    std::vector<double> threshold;
    std::vector<double> cover;
    std::vector<double> node_values;
    std::vector<int32_t> missing_goes_left;
};

// A threshold in bin-code space mapped to the raw edge whose bin it closes:
// code pivots in [b, b + 1) map to edges[feature][b]. A leaf (feature -1)
// looks at feature 0. Thresholds with no such edge stay as they are.
double export_threshold(double threshold, int32_t feature, const BinEdges& edges);

// `edges` is the model's bin edges after a binned fit, nullptr otherwise.
ShapTreeArrays shap_tree_arrays(const Tree& tree, uint64_t n_classes, const BinEdges* edges);

}  // namespace mirask
