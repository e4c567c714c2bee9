#pragma once
// The trees of a forest flattened for routing rows one at a time: every split
// reachable from a root becomes one 24-byte record in a single array, in
// preorder per tree, and a leaf is folded into the child reference of its
// parent, so a walk reads one record per split it passes and no leaf record.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/model_records.hpp"

namespace mirask {

// A child reference with this bit set is a leaf whose class is the remaining
// bits; without it, the index of a split record.
inline constexpr uint32_t kCompactLeafBit = 0x8000'0000u;

// One split. A row goes to `child[1]` when it goes left (pivot < value, or a
// missing value with `missing_left` set) and to `child[0]` otherwise. For bin
// codes, `missing_code` is the code that reads as missing (above 255 when
// none does).
struct CompactNode {
    double pivot;
    uint32_t feature;
    uint16_t missing_code;
    uint8_t missing_left;
    uint8_t unused;
    uint32_t child[2];
};
static_assert(sizeof(CompactNode) == 24, "a compact split record is 24 bytes");

struct CompactForest {
    std::vector<CompactNode> nodes;
    // Per tree, the reference to its root (a leaf when the root is one).
    std::vector<uint32_t> roots;
};

// Flattens `trees` for routing rows of `data` (dense values or bin codes).
// `missing_left` is kept only when the record has missing values, so a split
// decides by the pivot alone otherwise. Absent when a record index or a class
// does not fit 31 bits.
std::optional<CompactForest> build_compact_forest(const std::vector<Tree>& trees, const TrainingData& data);

}  // namespace mirask
