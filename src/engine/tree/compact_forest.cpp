#include "engine/tree/compact_forest.hpp"

#include <algorithm>
#include <cmath>

#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

constexpr uint64_t kNoParent = ~uint64_t{0};
constexpr uint64_t kMaxReference = kCompactLeafBit - 1;

// A node still to copy and the child reference of its parent (record index
// and side) that will point at it.
struct PendingNode {
    uint64_t node;
    uint64_t parent;
    uint32_t side;
};

uint16_t missing_code_of(const TrainingData& data, uint64_t feature) {
    if (data.storage.kind != StorageKind::Binned || !data.bin_edges) return 0xFFFF;
    MIRASK_ASSERT(feature < data.bin_edges->size(), "index out of range: feature beyond bin edges");
    // Codes are u8, so any code above 255 never matches one.
    return static_cast<uint16_t>(std::min<uint64_t>((*data.bin_edges)[feature].size() + 1, 0xFFFF));
}

// The reference to a leaf, or false when its class does not fit one.
bool leaf_reference(const TreeNode& leaf, const TrainingData& data, uint32_t& reference) {
    MIRASK_ASSERT(leaf.class_index < data.n_classes, "index out of range: leaf class beyond the vote table");
    if (leaf.class_index > kMaxReference) return false;
    reference = kCompactLeafBit | static_cast<uint32_t>(leaf.class_index);
    return true;
}

// Copies the splits reachable from the tree's root in preorder, the left
// child first, so a left step usually lands next to its parent. The walk
// keeps its own stack, so no tree depth can overflow the native one.
bool flatten_tree(const Tree& tree, const TrainingData& data, CompactForest& forest,
                  std::vector<PendingNode>& pending) {
    const size_t first = forest.nodes.size();
    forest.roots.push_back(0);
    pending.clear();
    pending.push_back(PendingNode{tree.root, kNoParent, 0});
    while (!pending.empty()) {
        const PendingNode next = pending.back();
        pending.pop_back();
        MIRASK_ASSERT(next.node < tree.nodes.size(), "index out of range: node beyond the tree");
        const TreeNode& record = tree.nodes[next.node];
        uint32_t reference = 0;
        if (!record.is_split) {
            if (!leaf_reference(record, data, reference)) return false;
        } else {
            // A tree copies each of its splits at most once; more means a cycle.
            MIRASK_ASSERT(forest.nodes.size() - first < tree.nodes.size(), "tree nodes form a cycle");
            if (forest.nodes.size() > kMaxReference) return false;
            reference = static_cast<uint32_t>(forest.nodes.size());
        }
        if (next.parent == kNoParent) forest.roots.back() = reference;
        else forest.nodes[next.parent].child[next.side] = reference;
        if (!record.is_split) continue;

        const uint64_t index = forest.nodes.size();
        CompactNode node{};
        MIRASK_ASSERT(record.feature < data.n_features, "index out of range: split feature beyond the record");
        node.pivot = record.pivot;
        node.feature = static_cast<uint32_t>(record.feature);
        node.missing_code = missing_code_of(data, record.feature);
        node.missing_left = data.has_missing && record.missing_left() ? 1 : 0;
        forest.nodes.push_back(node);
        pending.push_back(PendingNode{record.right, index, 0});
        pending.push_back(PendingNode{record.left, index, 1});
    }
    return true;
}

}  // namespace

std::optional<CompactForest> build_compact_forest(const std::vector<Tree>& trees, const TrainingData& data) {
    CompactForest forest;
    size_t total = 0;
    for (const Tree& tree : trees) total += tree.nodes.size();
    forest.nodes.reserve(total / 2 + 1);
    forest.roots.reserve(trees.size());
    std::vector<PendingNode> pending;
    for (const Tree& tree : trees) {
        if (!flatten_tree(tree, data, forest, pending)) return std::nullopt;
    }
    return forest;
}

}  // namespace mirask
