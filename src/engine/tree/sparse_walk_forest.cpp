#include "engine/tree/sparse_walk_forest.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "engine/support/fatal.hpp"
#include "engine/tree/sparse_row_scatter.hpp"

namespace mirask {

namespace {

constexpr uint32_t kUnusedSlot = UINT32_MAX;
constexpr uint64_t kNoParent = ~uint64_t{0};
constexpr uint64_t kMaxReference = kSparseWalkLeafBit - 1;

// A node still to copy; `parent` is the record whose far reference will
// point at it (kNoParent for a root or a near child, which needs none).
struct PendingNode {
    uint64_t node;
    uint64_t parent;
    bool near;
};

// A record that every row leaves through `far`: its slot reads 0.0 and
// -inf < 0.0 sends the row left, while its near side is the right.
SparseWalkNode leaf_record(uint32_t leaf_reference) {
    return SparseWalkNode{-std::numeric_limits<double>::infinity(), 0, leaf_reference};
}

class WalkForestBuilder {
public:
    WalkForestBuilder(uint64_t n_features, uint64_t n_classes, const BinEdges* edges)
        : n_classes_(n_classes), edges_(edges), slot_of_(n_features, kUnusedSlot) {
        forest_.slot_features.push_back(0);
        forest_.absent.push_back(0.0);
    }

    // Copies the splits reachable from the tree's root in preorder, the near
    // child first. The walk keeps its own stack, so no tree depth can
    // overflow the native one.
    bool add_tree(const Tree& tree) {
        const size_t first = forest_.nodes.size();
        forest_.roots.push_back(0);
        pending_.clear();
        pending_.push_back(PendingNode{tree.root, kNoParent, false});
        while (!pending_.empty()) {
            const PendingNode next = pending_.back();
            pending_.pop_back();
            MIRASK_ASSERT(next.node < tree.nodes.size(), "index out of range: node beyond the tree");
            const TreeNode& record = tree.nodes[next.node];
            const bool is_root = next.parent == kNoParent && !next.near;
            // A tree copies each of its nodes at most once; more means a cycle.
            MIRASK_ASSERT(forest_.nodes.size() - first < tree.nodes.size(), "tree nodes form a cycle");
            if (!record.is_split) {
                MIRASK_ASSERT(record.class_index < n_classes_, "index out of range: leaf class beyond the vote table");
                if (record.class_index > kMaxReference) return false;
                const uint32_t reference = kSparseWalkLeafBit | static_cast<uint32_t>(record.class_index);
                if (is_root) forest_.roots.back() = reference;
                else if (next.near) forest_.nodes.push_back(leaf_record(reference));
                else forest_.nodes[next.parent].far = reference;
                continue;
            }
            if (forest_.nodes.size() > kMaxReference) return false;
            const uint64_t index = forest_.nodes.size();
            if (is_root) forest_.roots.back() = static_cast<uint32_t>(index);
            else if (!next.near) forest_.nodes[next.parent].far = static_cast<uint32_t>(index);

            uint32_t slot = 0;
            if (!slot_for(record.feature, slot)) return false;
            const bool near_left = record.pivot < forest_.absent[slot];
            uint32_t word = slot;
            if (near_left) word |= kSparseWalkNearLeft;
            if (record.missing_left()) word |= kSparseWalkMissingLeft;
            forest_.nodes.push_back(SparseWalkNode{record.pivot, word, 0});
            const uint64_t near = near_left ? record.left : record.right;
            const uint64_t far = near_left ? record.right : record.left;
            pending_.push_back(PendingNode{far, index, false});
            pending_.push_back(PendingNode{near, kNoParent, true});
        }
        return true;
    }

    SparseWalkForest finish() {
        for (uint64_t k = 0; k < kSparseWalkScan; ++k) forest_.nodes.push_back(leaf_record(kSparseWalkLeafBit));
        return std::move(forest_);
    }

private:
    bool slot_for(uint64_t feature, uint32_t& slot) {
        MIRASK_ASSERT(feature < slot_of_.size(), "index out of range: split feature beyond the record");
        if (slot_of_[feature] == kUnusedSlot) {
            if (forest_.slot_features.size() > kSparseWalkSlotMask) return false;
            slot_of_[feature] = static_cast<uint32_t>(forest_.slot_features.size());
            forest_.slot_features.push_back(feature);
            forest_.absent.push_back(edges_ ? sparse_value_in_tree_space((*edges_)[feature], 0.0) : 0.0);
        }
        slot = slot_of_[feature];
        return true;
    }

    uint64_t n_classes_;
    const BinEdges* edges_;
    std::vector<uint32_t> slot_of_;
    std::vector<PendingNode> pending_;
    SparseWalkForest forest_;
};

// The stored cells of CSR rows that the forest's splits read, in slot
// space: row r owns positions starts[r] .. starts[r + 1], each a slot and the
// cell's value in tree space (re-binned once here when the record carries
// edges).
struct SlottedRows {
    std::vector<uint64_t> starts;
    std::vector<uint32_t> slots;
    std::vector<double> values;
};

SlottedRows slotted_rows(const SparseWalkForest& forest, const TrainingData& data) {
    const CsrMatrix& csr = *data.storage.csr;
    const BinEdges* edges = data.bin_edges.get();
    std::vector<uint32_t> slot_of(data.n_features, kUnusedSlot);
    for (uint64_t slot = 1; slot < forest.slot_features.size(); ++slot) {
        MIRASK_ASSERT(forest.slot_features[slot] < data.n_features, "index out of range: slot beyond the record");
        slot_of[forest.slot_features[slot]] = static_cast<uint32_t>(slot);
    }
    SlottedRows rows;
    rows.starts.resize(data.n_rows + 1);
    rows.slots.reserve(csr.data.size());
    rows.values.reserve(csr.data.size());
    for (uint64_t r = 0; r < data.n_rows; ++r) {
        rows.starts[r] = rows.slots.size();
        for (uint64_t p = csr.indptr[r]; p < csr.indptr[r + 1]; ++p) {
            const uint64_t feature = csr.indices[p];
            const uint32_t slot = slot_of[feature];
            if (slot == kUnusedSlot) continue;
            rows.slots.push_back(slot);
            rows.values.push_back(edges ? sparse_value_in_tree_space((*edges)[feature], csr.data[p]) : csr.data[p]);
        }
    }
    rows.starts[data.n_rows] = rows.slots.size();
    return rows;
}

// One dense row of slot values that holds every slot's absent value between
// rows; a row's cells are written in before its walks and reset after them.
struct SlotRow {
    const SlottedRows& cells;
    const double* absent;
    double* values;
    void load(uint64_t r) const {
        for (uint64_t p = cells.starts[r]; p < cells.starts[r + 1]; ++p) values[cells.slots[p]] = cells.values[p];
    }
    void release(uint64_t r) const {
        for (uint64_t p = cells.starts[r]; p < cells.starts[r + 1]; ++p) {
            values[cells.slots[p]] = absent[cells.slots[p]];
        }
    }
};

// 1 when the row leaves the run of near steps at `node`: it goes to the far
// child (a leaf record always does).
template <bool HasMissing>
inline uint32_t leaves_run(const SparseWalkNode& node, const double* row) {
    const uint32_t word = node.slot_word;
    const double v = row[word & kSparseWalkSlotMask];
    uint32_t left = node.pivot < v ? 1 : 0;
    if constexpr (HasMissing) left |= ((word & kSparseWalkMissingLeft) != 0) & std::isnan(v);
    return left ^ (word >> 31);
}

// The leaf reference that a row of slot values reaches from the split at
// `at`. A run of near steps is scanned four records at a time without a
// branch per record; the run's end (a far step or a leaf record) is the
// first record that stops.
template <bool HasMissing>
inline uint32_t leaf_reached(const SparseWalkNode* nodes, uint32_t at, const double* row) {
    static_assert(kSparseWalkScan == 4);
    for (;;) {
        const SparseWalkNode* run = nodes + at;
        const uint32_t stops = leaves_run<HasMissing>(run[0], row) | leaves_run<HasMissing>(run[1], row) << 1 |
                               leaves_run<HasMissing>(run[2], row) << 2 | leaves_run<HasMissing>(run[3], row) << 3;
        if (stops == 0) {
            at += 4;
            continue;
        }
        const uint32_t next = run[std::countr_zero(stops)].far;
        if (next & kSparseWalkLeafBit) return next & ~kSparseWalkLeafBit;
        at = next;
    }
}

// Walks every row through every split-rooted tree: a row is spread into the
// slot row once and passes all trees before the next one. For forests small
// enough to stay in cache while each row passes all of them.
template <bool HasMissing>
void walk_rows_through_forest(const SparseWalkForest& forest, const std::vector<uint32_t>& roots,
                              const SlotRow& row, VoteTable& votes) {
    const SparseWalkNode* nodes = forest.nodes.data();
    for (uint64_t r = 0; r < votes.n_rows; ++r) {
        row.load(r);
        uint64_t* target = votes.row(r);
        for (const uint32_t root : roots) target[leaf_reached<HasMissing>(nodes, root, row.values)] += 1;
        row.release(r);
    }
}

// Walks blocks of rows tree by tree, so that a tree's records stay in cache
// while the rows of a block pass it; a row is spread once per tree.
template <bool HasMissing>
void walk_rows_by_tree(const SparseWalkForest& forest, const std::vector<uint32_t>& roots, const SlotRow& row,
                       VoteTable& votes, uint64_t block) {
    const SparseWalkNode* nodes = forest.nodes.data();
    for (uint64_t begin = 0; begin < votes.n_rows; begin += block) {
        const uint64_t end = std::min(votes.n_rows, begin + block);
        for (const uint32_t root : roots) {
            for (uint64_t r = begin; r < end; ++r) {
                row.load(r);
                votes.row(r)[leaf_reached<HasMissing>(nodes, root, row.values)] += 1;
                row.release(r);
            }
        }
    }
}

// Walk forms up to this size are walked whole by each row; larger ones tree
// by tree. (Measured on one core: 20 trees of 90,000 splits, 2.1 MB, 30 %
// faster whole; 50 trees of 1.1 million splits, 17 MB, 45 % faster tree by
// tree.)
constexpr uint64_t kCachedForestBytes = uint64_t{1} << 22;

// Bytes of slotted cells in one block of rows walked tree by tree: a block
// larger than the second cache level still streams its cells once per tree,
// while each smaller block would fetch every tree's records again. (Measured:
// 5,000 rows of 9 cells walk the 17 MB form 45 % faster in one block than in
// blocks of 256.)
constexpr uint64_t kRowBlockCellBytes = uint64_t{1} << 22;

template <bool HasMissing>
void walk_rows(const SparseWalkForest& forest, const std::vector<uint32_t>& roots, const SlotRow& row,
               VoteTable& votes) {
    if (forest.nodes.size() <= kCachedForestBytes / sizeof(SparseWalkNode)) {
        walk_rows_through_forest<HasMissing>(forest, roots, row, votes);
        return;
    }
    const uint64_t cells = row.cells.slots.size();
    const uint64_t bytes_per_row = (cells / std::max<uint64_t>(votes.n_rows, 1) + 1) * (sizeof(uint32_t) + sizeof(double));
    const uint64_t block = std::max<uint64_t>(kRowBlockCellBytes / bytes_per_row, 256);
    walk_rows_by_tree<HasMissing>(forest, roots, row, votes, block);
}

}  // namespace

std::optional<SparseWalkForest> build_sparse_walk_forest(const std::vector<Tree>& trees, uint64_t n_features,
                                                         uint64_t n_classes, const BinEdges* edges) {
    MIRASK_ASSERT(!edges || edges->size() == n_features, "bin edges do not cover the record's features");
    WalkForestBuilder builder(n_features, n_classes, edges);
    for (const Tree& tree : trees) {
        if (!builder.add_tree(tree)) return std::nullopt;
    }
    return builder.finish();
}

void count_sparse_walk_votes(const SparseWalkForest& forest, const TrainingData& data, VoteTable& votes) {
    MIRASK_ASSERT(data.storage.kind == StorageKind::Csr, "sparse walk of a record without CSR storage");
    std::vector<uint32_t> roots;
    for (const uint32_t root : forest.roots) {
        if ((root & kSparseWalkLeafBit) == 0) {
            roots.push_back(root);
            continue;
        }
        const uint64_t class_index = root & ~kSparseWalkLeafBit;
        MIRASK_ASSERT(class_index < votes.n_classes, "index out of range: leaf class beyond the vote table");
        for (uint64_t r = 0; r < votes.n_rows; ++r) votes.row(r)[class_index] += 1;
    }
    if (roots.empty()) return;
    const SlottedRows cells = slotted_rows(forest, data);
    std::vector<double> scratch = forest.absent;
    const SlotRow row{cells, forest.absent.data(), scratch.data()};
    if (data.has_missing) walk_rows<true>(forest, roots, row, votes);
    else walk_rows<false>(forest, roots, row, votes);
}

}  // namespace mirask
