#pragma once
// A lazy walk over every node of a forest that a prediction can reach: trees
// in list order, each tree in preorder from its root with the greater-than
// (`left`) child first. Records that pruning detached from the root are never
// visited.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model_records.hpp"

namespace mirask {

struct WalkedNode {
    bool is_split = false;
    // The split's feature, or the leaf's class.
    uint64_t feature_or_class = 0;
    // Unspecified for a leaf.
    double pivot = 0.0;
    // As stored: the sign bit is `missing_left`, the absolute value the gain.
    // Unspecified for a leaf.
    double improvement = 0.0;
};

// The iterator state. The trees are borrowed for the walk's lifetime and must
// not change meanwhile. The stack holds the `right` children still to visit
// in the current tree, so it never holds more entries than the tree's depth.
class NodeWalk {
public:
    explicit NodeWalk(const std::vector<Tree>& trees) : trees_(&trees) {}

    // The next reachable node, or nothing once every tree is exhausted.
    std::optional<WalkedNode> next();

private:
    const std::vector<Tree>* trees_;
    uint64_t next_tree_ = 0;
    const Tree* tree_ = nullptr;
    std::optional<uint64_t> next_node_;
    std::vector<uint64_t> stack_;
};

NodeWalk walk_forest_nodes(const std::vector<Tree>& trees);

}  // namespace mirask
