// Vote counting. A row list given to one tree is sent down it whole, one
// partition per split, and every entry that reaches a leaf adds one vote for
// its class. A whole forest is counted row by row instead: blocks of rows walk
// a compact copy of every tree in turn, so the rows of a block stay in cache
// while the trees pass over them. CSR rows walk the forest's walk form
// (sparse_walk_forest.hpp), each spread into a dense row of slots first, so no
// split searches a row for its cell. Votes are integers, so neither the order
// of the trees nor that of the rows matters.

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "engine/support/fatal.hpp"
#include "engine/tree/compact_forest.hpp"
#include "engine/tree/row_routing.hpp"
#include "engine/tree/sparse_row_scatter.hpp"
#include "engine/tree/sparse_walk_forest.hpp"

namespace mirask {

namespace {

// A subtree still to visit with the rows that reach it. The walk keeps its
// own stack, so no tree depth can overflow the native one; pushing the right
// child before the left visits every left subtree completely first, as the
// recursive walk does.
struct PendingNode {
    uint64_t node;
    std::vector<uint64_t> rows;
};

void add_leaf_votes(RowSpan rows, uint64_t class_index, VoteTable& votes) {
    MIRASK_ASSERT(class_index < votes.n_classes, "index out of range: leaf class beyond the vote table");
    const uint64_t n_classes = votes.n_classes;
    uint64_t* counts = votes.counts.data();
    for (const uint64_t row : rows) {
        MIRASK_ASSERT(row < votes.n_rows, "index out of range: row beyond the vote table");
        counts[row * n_classes + class_index] += 1;
    }
}

// Visits `node` with `rows`: a leaf votes, a split partitions the rows into
// two pooled lists and stacks the children that receive any.
void visit_node(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows, VoteTable& votes,
                RowBufferPool& pool, std::vector<PendingNode>& pending) {
    MIRASK_ASSERT(node < tree.nodes.size(), "index out of range: node beyond the tree");
    const TreeNode& record = tree.nodes[node];
    if (!record.is_split) {
        add_leaf_votes(rows, record.class_index, votes);
        return;
    }
    std::vector<uint64_t> left = pool.pop();
    std::vector<uint64_t> right = pool.pop();
    partition_rows(rows, goes_left_mask(data, rows, record.feature, record.pivot, record.missing_left()), left,
                   right);
    if (right.empty()) pool.push(std::move(right));
    else pending.push_back(PendingNode{record.right, std::move(right)});
    if (left.empty()) pool.push(std::move(left));
    else pending.push_back(PendingNode{record.left, std::move(left)});
}

void walk_tree(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows, VoteTable& votes,
               RowBufferPool& pool, std::vector<PendingNode>& pending) {
    pending.clear();
    visit_node(tree, node, data, rows, votes, pool, pending);
    while (!pending.empty()) {
        PendingNode next = std::move(pending.back());
        pending.pop_back();
        visit_node(tree, next.node, data, next.rows, votes, pool, pending);
        pool.push(std::move(next.rows));
    }
}

// Bytes of cells in one block of rows: every tree walks a block before the
// next block starts, so a tree's nodes are fetched once per block while the
// block's rows stay in the second cache level.
constexpr uint64_t kRowBlockBytes = uint64_t{1} << 21;

uint64_t rows_per_block(uint64_t row_bytes) {
    return std::clamp<uint64_t>(kRowBlockBytes / std::max<uint64_t>(row_bytes, 1), 256, uint64_t{1} << 16);
}

// Rows that walk one tree in lockstep: their steps are independent, so the
// node and cell reads of one row overlap those of the others.
constexpr uint64_t kLockstepRows = 8;

// Reads the cells of one row of dense values (f64 or f32, widened).
template <class Value, bool ColumnMajor>
struct DenseRowCells {
    const Value* values;
    uint64_t n_rows;
    uint64_t n_features;
    const Value* row(uint64_t r) const { return ColumnMajor ? values + r : values + r * n_features; }
    const Value* load(uint64_t, uint64_t r) const { return row(r); }
    void release(uint64_t, uint64_t) const {}
    const Value* idle(uint64_t, uint64_t r) const { return row(r); }
    uint64_t row_bytes() const { return n_features * sizeof(Value); }
    bool goes_left(const Value* row, const CompactNode& node) const {
        const double v = static_cast<double>(ColumnMajor ? row[node.feature * n_rows] : row[node.feature]);
        // NaN fails the comparison; it goes left only by its split's
        // direction, which is clear when the record has no missing values.
        return (node.pivot < v) | ((node.missing_left != 0) & std::isnan(v));
    }
};

// Reads the bin codes of one row; a code equal to the split's missing code
// follows its direction.
template <bool ColumnMajor>
struct CodeRowCells {
    const uint8_t* codes;
    uint64_t n_rows;
    uint64_t n_features;
    const uint8_t* row(uint64_t r) const { return ColumnMajor ? codes + r : codes + r * n_features; }
    const uint8_t* load(uint64_t, uint64_t r) const { return row(r); }
    void release(uint64_t, uint64_t) const {}
    const uint8_t* idle(uint64_t, uint64_t r) const { return row(r); }
    uint64_t row_bytes() const { return n_features; }
    bool goes_left(const uint8_t* row, const CompactNode& node) const {
        const uint32_t code = ColumnMajor ? row[node.feature * n_rows] : row[node.feature];
        const bool missing = code == node.missing_code;
        return missing ? node.missing_left != 0 : node.pivot < static_cast<double>(code);
    }
};

// Walks rows begin .. end - 1 through the tree at `root` (a split), W at a
// time: each lane loads its own row and steps it, and a lane whose row
// reaches a leaf votes, releases the row and loads the next. Lanes left
// without a row walk an idle row and vote into `sink`.
template <uint64_t W, class Cells>
void walk_rows_in_lanes(const CompactNode* nodes, uint32_t root, const Cells& cells, uint64_t begin,
                        uint64_t end, uint64_t* counts, uint64_t n_classes, uint64_t* sink) {
    decltype(cells.idle(0, 0)) rows[W];
    uint64_t* targets[W];
    uint64_t loaded[W];
    uint32_t at[W];
    uint64_t next_row = begin;
    uint64_t live = 0;
    for (uint64_t k = 0; k < W; ++k) {
        at[k] = root;
        if (next_row < end) {
            rows[k] = cells.load(k, next_row);
            targets[k] = counts + next_row * n_classes;
            loaded[k] = next_row;
            ++next_row;
            ++live;
        } else {
            rows[k] = cells.idle(k, begin);
            targets[k] = sink;
        }
    }
    while (live > 0) {
        for (uint64_t k = 0; k < W; ++k) {
            const CompactNode& node = nodes[at[k]];
            const uint32_t next = node.child[cells.goes_left(rows[k], node) ? 1 : 0];
            if ((next & kCompactLeafBit) == 0) {
                at[k] = next;
                continue;
            }
            at[k] = root;
            if (targets[k] == sink) continue;
            targets[k][next & ~kCompactLeafBit] += 1;
            cells.release(k, loaded[k]);
            if (next_row < end) {
                rows[k] = cells.load(k, next_row);
                targets[k] = counts + next_row * n_classes;
                loaded[k] = next_row;
                ++next_row;
            } else {
                rows[k] = cells.idle(k, begin);
                targets[k] = sink;
                --live;
            }
        }
    }
}

template <uint64_t W = kLockstepRows, class Cells>
void count_votes_by_row(const CompactForest& forest, const Cells& cells, VoteTable& votes) {
    const uint64_t block = rows_per_block(cells.row_bytes());
    const CompactNode* nodes = forest.nodes.data();
    const uint64_t n_classes = votes.n_classes;
    uint64_t* counts = votes.counts.data();
    std::vector<uint64_t> sink(n_classes);
    for (uint64_t begin = 0; begin < votes.n_rows; begin += block) {
        const uint64_t end = std::min(votes.n_rows, begin + block);
        for (const uint32_t root : forest.roots) {
            if (root & kCompactLeafBit) {
                for (uint64_t r = begin; r < end; ++r) counts[r * n_classes + (root & ~kCompactLeafBit)] += 1;
            } else {
                walk_rows_in_lanes<W>(nodes, root, cells, begin, end, counts, n_classes, sink.data());
            }
        }
    }
}

// The slot table of a CSR walk holds one entry per feature: records far wider
// than their stored cells and rows are routed by partitioning instead, so the
// call's memory stays in proportion to its input.
bool sparse_slot_table_fits(const TrainingData& data) {
    const uint64_t input = data.storage.csr->data.size() + data.n_rows;
    const uint64_t limit = input > UINT64_MAX / 4 ? UINT64_MAX : input * 4;
    return data.n_features <= std::max<uint64_t>(uint64_t{1} << 20, limit);
}

// Counts the votes of CSR rows through the forest's walk form, taken from
// `cache` or built into it (or only for this call without one); false when
// the forest has no walk form.
bool count_sparse_votes_by_row(const std::vector<Tree>& trees, const TrainingData& data, VoteTable& votes,
                               SparseWalkCache* cache) {
    if (!sparse_slot_table_fits(data)) return false;
    if (cache && cache->unavailable) return false;
    std::shared_ptr<const SparseWalkForest> forest = cache ? cache->forest : nullptr;
    if (!forest) {
        std::optional<SparseWalkForest> built =
            build_sparse_walk_forest(trees, data.n_features, data.n_classes, data.bin_edges.get());
        if (!built) {
            if (cache) cache->unavailable = true;
            return false;
        }
        forest = std::make_shared<const SparseWalkForest>(std::move(*built));
        if (cache) cache->forest = forest;
    }
    count_sparse_walk_votes(*forest, data, votes);
    return true;
}

// Counts every tree's votes row by row; false when the record or the forest
// has no compact form (timed records, oversized references).
bool count_votes_compact(const std::vector<Tree>& trees, const TrainingData& data, VoteTable& votes,
                         SparseWalkCache* cache) {
    // Timed records count partition time, which only the partition path has.
    if (data.profile_counters) return false;
    if (data.storage.kind == StorageKind::Csr) return count_sparse_votes_by_row(trees, data, votes, cache);
    std::optional<CompactForest> forest = build_compact_forest(trees, data);
    if (!forest) return false;
    const uint64_t n_rows = data.n_rows, n_features = data.n_features;
    if (data.storage.kind == StorageKind::Binned) {
        const uint8_t* codes = data.storage.codes->data();
        if (data.column_major) count_votes_by_row(*forest, CodeRowCells<true>{codes, n_rows, n_features}, votes);
        else count_votes_by_row(*forest, CodeRowCells<false>{codes, n_rows, n_features}, votes);
        return true;
    }
    const DenseValues& dense = *data.storage.dense;
    if (dense.tag == DenseTag::F64) {
        const double* values = dense.f64.data();
        if (data.column_major) {
            count_votes_by_row(*forest, DenseRowCells<double, true>{values, n_rows, n_features}, votes);
        } else {
            count_votes_by_row(*forest, DenseRowCells<double, false>{values, n_rows, n_features}, votes);
        }
    } else {
        const float* values = dense.f32.data();
        if (data.column_major) {
            count_votes_by_row(*forest, DenseRowCells<float, true>{values, n_rows, n_features}, votes);
        } else {
            count_votes_by_row(*forest, DenseRowCells<float, false>{values, n_rows, n_features}, votes);
        }
    }
    return true;
}

// One tree's votes for CSR rows, row by row through a dense scratch row (the
// pool thread's spare value buffer, or one of its own outside a pool).
void sparse_tree_votes(const Tree& tree, uint64_t start, const TrainingData& data, RowSpan rows,
                       VoteTable& votes) {
    if (rows.empty()) return;
    const SparseTreeCells cells = sparse_tree_cells(data);
    std::vector<double> own;
    double* row_values = sparse_scratch_row(cells, own);
    const TreeNode* nodes = tree.nodes.data();
    const uint64_t n_nodes = tree.nodes.size();
    const bool has_missing = data.has_missing;
    const uint64_t n_classes = votes.n_classes;
    uint64_t* counts = votes.counts.data();
    for (const uint64_t row : rows) {
        MIRASK_ASSERT(row < votes.n_rows, "index out of range: row beyond the vote table");
        scatter_sparse_row(cells, row, row_values);
        uint64_t node = start;
        // Every step goes to a child; a path longer than the node count means
        // the tree's references form a cycle.
        for (uint64_t steps = 0;; ++steps) {
            MIRASK_ASSERT(node < n_nodes && steps < n_nodes, "index out of range: node beyond the tree");
            const TreeNode& record = nodes[node];
            if (!record.is_split) break;
            MIRASK_ASSERT(record.feature < data.n_features, "index out of range: split feature beyond the record");
            const double v = row_values[record.feature];
            const bool left = (has_missing && std::isnan(v)) ? record.missing_left() : record.pivot < v;
            node = left ? record.left : record.right;
        }
        MIRASK_ASSERT(nodes[node].class_index < n_classes, "index out of range: leaf class beyond the vote table");
        counts[row * n_classes + nodes[node].class_index] += 1;
        clear_sparse_row(cells, row, row_values);
    }
}

}  // namespace

void tree_partition_votes(const Tree& tree, uint64_t node, const TrainingData& data, RowSpan rows,
                          VoteTable& votes, RowBufferPool& pool) {
    if (data.storage.kind == StorageKind::Csr && !data.profile_counters) {
        sparse_tree_votes(tree, node, data, rows, votes);
        return;
    }
    std::vector<PendingNode> pending;
    walk_tree(tree, node, data, rows, votes, pool, pending);
}

VoteTable count_forest_votes(const std::vector<Tree>& trees, const TrainingData& data, SparseWalkCache* cache) {
    VoteTable votes(data.n_rows, data.n_classes);
    if (count_votes_compact(trees, data, votes, cache)) return votes;
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    RowBufferPool pool;
    std::vector<PendingNode> pending;
    for (const Tree& tree : trees) walk_tree(tree, tree.root, data, rows, votes, pool, pending);
    return votes;
}

}  // namespace mirask
