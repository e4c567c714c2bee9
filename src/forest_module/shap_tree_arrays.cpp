#include "forest_module/shap_tree_arrays.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

// A node still to append, and where its position must be recorded.
struct PendingNode {
    uint64_t node;
    uint64_t parent;  // position of the parent in `out`; unused for the start node
    bool has_parent;
    bool less_or_equal;  // the parent's `right` (<= pivot) child
};

// floor(x) as u64, saturating: NaN and negatives give 0.
uint64_t saturating_floor_u64(double x) {
    if (!(x >= 0.0)) return 0;
    double floored = std::floor(x);
    // 2^64 is exactly representable; every double below it converts safely.
    if (floored >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(floored);
}

}  // namespace

uint64_t flatten_tree_for_shap(const Tree& tree, uint64_t node, std::vector<ShapNode>& out) {
    uint64_t start = out.size();
    // The reachable nodes are at most the stored ones.
    out.reserve(start + tree.nodes.size());
    std::vector<PendingNode> stack;
    stack.push_back(PendingNode{node, 0, false, false});
    while (!stack.empty()) {
        PendingNode pending = stack.back();
        stack.pop_back();
        MIRASK_ASSERT(pending.node < tree.nodes.size(), "node index outside its tree");
        uint64_t position = out.size();
        if (pending.has_parent) {
            if (pending.less_or_equal) out[pending.parent].right = position;
            else out[pending.parent].left = position;
        }
        const TreeNode& source = tree.nodes[pending.node];
        ShapNode flat;
        flat.cover = static_cast<double>(source.n_node_samples);
        if (source.is_split) {
            flat.kind = kShapSplit;
            flat.threshold = source.pivot;
            flat.feature = static_cast<int32_t>(static_cast<uint32_t>(source.feature));
            flat.missing_left = source.missing_left() ? 1 : 0;
            out.push_back(flat);
            // The greater-than child is popped first, so it comes right after
            // its parent, and the less-or-equal child after that subtree.
            stack.push_back(PendingNode{source.right, position, true, true});
            stack.push_back(PendingNode{source.left, position, true, false});
        } else {
            flat.kind = kShapLeaf;
            flat.class_index = source.class_index;
            out.push_back(flat);
        }
    }
    return start;
}

uint64_t flattened_tree_depth(const std::vector<ShapNode>& nodes) {
    if (nodes.empty()) return 0;
    struct Entry {
        uint64_t position;
        uint64_t depth;
    };
    std::vector<Entry> stack;
    stack.push_back(Entry{0, 0});
    uint64_t deepest = 0;
    while (!stack.empty()) {
        Entry top = stack.back();
        MIRASK_ASSERT(top.position < nodes.size(), "flattened node position outside its tree");
        const ShapNode& node = nodes[top.position];
        if (node.kind == kShapLeaf) {
            stack.pop_back();
            continue;
        }
        stack.back() = Entry{node.left, top.depth + 1};
        stack.push_back(Entry{node.right, top.depth + 1});
        deepest = std::max(deepest, top.depth + 1);
    }
    return deepest;
}

double export_threshold(double threshold, int32_t feature, const BinEdges& edges) {
    uint64_t f = feature < 0 ? 0 : static_cast<uint64_t>(feature);
    if (f >= edges.size()) return threshold;
    uint64_t code = saturating_floor_u64(threshold);
    const std::vector<double>& feature_edges = edges[f];
    return code < feature_edges.size() ? feature_edges[code] : threshold;
}

ShapTreeArrays shap_tree_arrays(const Tree& tree, uint64_t n_classes, const BinEdges* edges) {
    std::vector<ShapNode> nodes;
    flatten_tree_for_shap(tree, tree.root, nodes);
    uint64_t n = nodes.size();
    ShapTreeArrays arrays;
    arrays.children_left.resize(n);
    arrays.children_right.resize(n);
    arrays.feature.resize(n);
    arrays.threshold.resize(n);
    arrays.cover.resize(n);
    arrays.missing_goes_left.resize(n);
    uint64_t values;
    if (__builtin_mul_overflow(n, n_classes, &values)) throw std::bad_alloc();
    arrays.node_values.assign(values, 0.0);
    for (uint64_t i = 0; i < n; ++i) {
        const ShapNode& node = nodes[i];
        bool leaf = node.kind == kShapLeaf;
        // A tree that fits in memory has far fewer than 2^31 nodes; the check
        // guards the narrowing to the export's 32-bit child indices.
        MIRASK_ASSERT(leaf || (node.left <= 0x7fffffffu && node.right <= 0x7fffffffu),
                      "flattened tree too large for 32-bit child indices");
        arrays.children_left[i] = leaf ? -1 : static_cast<int32_t>(node.right);
        arrays.children_right[i] = leaf ? -1 : static_cast<int32_t>(node.left);
        arrays.feature[i] = node.feature;
        arrays.threshold[i] = edges ? export_threshold(node.threshold, node.feature, *edges) : node.threshold;
        arrays.cover[i] = node.cover;
        arrays.missing_goes_left[i] = leaf ? 1 : 1 - static_cast<int32_t>(node.missing_left);
        if (leaf) {
            MIRASK_ASSERT(node.class_index < n_classes, "leaf class outside the model");
            arrays.node_values[i * n_classes + node.class_index] = 1.0;
        }
    }
    return arrays;
}

}  // namespace mirask
