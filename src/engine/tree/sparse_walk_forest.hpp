#pragma once
// The trees of a forest flattened for walking CSR rows. Most cells of a
// sparse row are not stored, and a split on a feature the row does not store
// always sends it the same way, so the path of a row is mostly a run of such
// steps. Every split's child on that side (its near child) is copied right
// after it, so a run of near steps is a run of consecutive records that a walk
// scans several at a time, and only a step to the other (far) child jumps. A
// near child that is a leaf becomes a leaf record, which every row leaves
// through its far reference; so every run of near steps ends at a record
// that stops the scan.
//
// Split features are renumbered to dense slots (slot 0 is reserved for leaf
// records and always reads 0.0), so a walk reads a row spread over the
// forest's slots rather than over the record's features. The form depends
// only on the trees and the fitted edges, so a model builds it once
// (`SparseWalkCache`) and every later prediction of CSR rows reuses it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/model_records.hpp"

namespace mirask {

// `slot_word` holds the slot in its low 30 bits, the near side (1: the near
// child is the one for pivot < value, the left) in bit 31 and the split's
// missing direction (1: NaN goes left) in bit 30. `far` is the reference of
// the far child: a record index, or with `kSparseWalkLeafBit` set a leaf and
// its class.
struct SparseWalkNode {
    double pivot;
    uint32_t slot_word;
    uint32_t far;
};
static_assert(sizeof(SparseWalkNode) == 16, "a sparse walk record is 16 bytes");

inline constexpr uint32_t kSparseWalkLeafBit = 0x8000'0000u;
inline constexpr uint32_t kSparseWalkSlotMask = 0x3FFF'FFFFu;
inline constexpr uint32_t kSparseWalkNearLeft = 0x8000'0000u;
inline constexpr uint32_t kSparseWalkMissingLeft = 0x4000'0000u;
// Records a walk may read past the end of a run; the node list carries as
// many spare leaf records at its end.
inline constexpr uint64_t kSparseWalkScan = 4;

struct SparseWalkForest {
    std::vector<SparseWalkNode> nodes;
    // Per tree, the reference to its root (a leaf when the root is one).
    std::vector<uint32_t> roots;
    // Per slot, its feature (slot 0: none) and the tree-space value of a cell
    // of it that is not stored.
    std::vector<uint64_t> slot_features;
    std::vector<double> absent;
};

// The model's walk form once built; `unavailable` when the forest has none
// (a record index, class or slot beyond its field), so no later call retries.
struct SparseWalkCache {
    std::shared_ptr<const SparseWalkForest> forest;
    bool unavailable = false;
};

// Flattens `trees` (leaf classes below `n_classes`) for CSR rows of
// `n_features` features; `edges` are the fitted bin edges (thresholds in code
// space) or nullptr. Absent when a record index, a class or a slot does not
// fit its field.
std::optional<SparseWalkForest> build_sparse_walk_forest(const std::vector<Tree>& trees, uint64_t n_features,
                                                         uint64_t n_classes, const BinEdges* edges);

// Adds every tree's vote for every row of the CSR record `data` to `votes`.
void count_sparse_walk_votes(const SparseWalkForest& forest, const TrainingData& data, VoteTable& votes);

}  // namespace mirask
