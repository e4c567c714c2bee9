#pragma once
// The trees of a forest flattened for routing rows in lockstep: every node
// reachable from a root becomes one 24-byte record in a single array, in
// preorder per tree. A leaf routes every row back to itself, so a group of
// rows can take the same number of steps through a tree whatever depth each
// row's leaf has.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/model_records.hpp"

namespace mirask {

// One node. A row goes to `child[1]` when it goes left (pivot < value, or a
// missing value with `missing_left` set) and to `child[0]` otherwise. For bin
// codes, `missing_code` is the code that reads as missing (above 255 when
// none does). A leaf has a NaN pivot and no missing direction, so every row
// takes `child[0]`, the leaf itself; its `child[1]` holds the class.
struct CompactNode {
    double pivot;
    uint32_t feature;
    uint16_t missing_code;
    uint8_t missing_left;
    uint8_t unused;
    uint32_t child[2];
};
static_assert(sizeof(CompactNode) == 24, "a compact node record is 24 bytes");

struct CompactForest {
    std::vector<CompactNode> nodes;
    // Per tree, the index of its root record.
    std::vector<uint32_t> roots;
};

// Flattens `trees` for routing rows of `data` (dense values or bin codes).
// `missing_left` is kept only when the record has missing values, so a split
// decides by the pivot alone otherwise. Absent when a record index or a class
// does not fit 32 bits.
std::optional<CompactForest> build_compact_forest(const std::vector<Tree>& trees, const TrainingData& data);

// The class of a leaf record.
inline uint32_t compact_leaf_class(const CompactNode& leaf) { return leaf.child[1]; }

}  // namespace mirask
