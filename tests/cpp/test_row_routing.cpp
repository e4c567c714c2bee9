/*
 * Checks how rows are routed at a split on feature 1 across six storage layouts, and how trees
 * count votes. routing_record builds a two-feature record in the chosen layout, and route_all_ways
 * checks that per-row routing, the mask plan and the partition agree. The parameterised tests run
 * each case on every layout, with training and non-training records. Later tests cover re-binning
 * of sparse cells, stable partitions with repeated rows, profiling time, and forest vote counts,
 * including a 100000-split chain.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "engine/tree/row_routing.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::kNaN;

// Layouts under test: row-major doubles, row-major floats, column-major doubles, one byte bin code
// per cell, CSR, and CSR with bin edges for feature 1.
enum class Kind { DenseF64, DenseF32, DenseColumns, Codes, Sparse, SparseBinned };

// A two-feature record whose feature 1 holds `values` (bin codes for Codes)
// and whose feature 0 is filler, so feature indexing is exercised too.
TrainingData routing_record(Kind kind, const std::vector<double>& values, bool training,
                            std::vector<double> edges = {}) {
    TrainingData data;
    const uint64_t n = values.size();
    data.n_rows = n;
    data.n_features = 2;
    data.n_classes = 2;
    // has_missing comes from NaN cells here; the Codes case overrides it, since its values are
    // codes rather than NaN.
    for (double v : values) data.has_missing = data.has_missing || std::isnan(v);
    // Only training records get labels and weights: all label 0, weight 1, total weight n.
    if (training) {
        data.labels = std::make_shared<const std::vector<uint64_t>>(n, 0);
        data.sample_weight = std::make_shared<const std::vector<double>>(n, 1.0);
        data.total_weight = static_cast<double>(n);
    }
    switch (kind) {
        case Kind::DenseF64:
        case Kind::DenseF32:
        case Kind::DenseColumns: {
            auto dense = std::make_shared<DenseValues>();
            std::vector<double> cells(2 * n);
            for (uint64_t r = 0; r < n; ++r) {
                // Row-major keeps row r's cells at 2r and 2r+1; column-major puts feature 0's
                // column first, then feature 1 at n + r. For n = 3, row 1's value lands at index 3
                // row-major and at index 4 column-major.
                if (kind == Kind::DenseColumns) cells[r] = 7.0, cells[n + r] = values[r];
                else cells[2 * r] = 7.0, cells[2 * r + 1] = values[r];
            }
            if (kind == Kind::DenseF32) {
                dense->tag = DenseTag::F32;
                for (double v : cells) dense->f32.push_back(static_cast<float>(v));
            } else {
                dense->f64 = cells;
            }
            data.column_major = kind == Kind::DenseColumns;
            data.storage.kind = StorageKind::Dense;
            data.storage.dense = dense;
            break;
        }
        case Kind::Codes: {
            std::vector<uint8_t> codes(2 * n);
            // Feature 0's code stays 0; each value is cast to a byte, so codes must lie in 0..255.
            for (uint64_t r = 0; r < n; ++r) codes[2 * r + 1] = static_cast<uint8_t>(values[r]);
            data.storage.kind = StorageKind::Binned;
            data.storage.codes = std::make_shared<const std::vector<uint8_t>>(codes);
            data.bin_edges = std::make_shared<const BinEdges>(BinEdges{{}, edges});
            data.has_missing = false;
            // Code edges.size() + 1 marks a missing cell. With 254 edges, code 255 is missing and
            // code 254 is not.
            for (double v : values) data.has_missing = data.has_missing || v == edges.size() + 1;
            break;
        }
        case Kind::Sparse:
        case Kind::SparseBinned: {
            auto csr = std::make_shared<CsrMatrix>();
            csr->indptr.push_back(0);
            for (double v : values) {
                csr->indices.push_back(0);
                csr->data.push_back(7.0);
                // Zero values, including -0.0 (which compares equal to 0.0), are left out of the
                // row. NaN compares unequal to zero, so it is stored.
                if (!(v == 0.0)) {
                    csr->indices.push_back(1);
                    csr->data.push_back(v);
                }
                // Each indptr entry marks the end of the row's cells; every row holds feature 0's
                // 7.0 first.
                csr->indptr.push_back(csr->indices.size());
            }
            data.storage.kind = StorageKind::Csr;
            data.storage.csr = csr;
            // Feature 0 gets an empty edge list and feature 1 the given edges.
            if (kind == Kind::SparseBinned) data.bin_edges = std::make_shared<const BinEdges>(BinEdges{{}, edges});
            break;
        }
    }
    return data;
}

// Every way of routing a row list: per row, the plan's mask, the partition.
std::vector<uint8_t> route_all_ways(const TrainingData& data, double pivot, bool missing_left) {
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    std::vector<uint8_t> single;
    for (uint64_t r : rows) single.push_back(goes_left_single(data, r, 1, pivot, missing_left) ? 1 : 0);

    std::vector<uint64_t> left, right;
    partition_rows(rows, goes_left_mask(data, rows, 1, pivot, missing_left), left, right);
    std::vector<uint8_t> partitioned(rows.size(), 0);
    // Rows are in identity order, so a row number is also its position in partitioned.
    for (uint64_t r : left) partitioned[r] = 1;
    EXPECT_EQ(left.size() + right.size(), rows.size());
    EXPECT_EQ(partitioned, single);

    // A second plan is built because partition_rows consumed the first. This one is materialized
    // so its mask can be compared, then handed to finish_partition.
    PartitionPlan plan = goes_left_mask(data, rows, 1, pivot, missing_left);
    materialize_mask(plan);
    EXPECT_EQ(plan.mask, single);
    finish_partition(std::move(plan));
    return single;
}

class RoutingByKind : public ::testing::TestWithParam<Kind> {};

TEST_P(RoutingByKind, ValueEqualToThePivotGoesRight) {
    const Kind kind = GetParam();
    // Bin codes are routed in code space; the others by value (the sparse
    // record without edges).
    const bool codes = kind == Kind::Codes || kind == Kind::SparseBinned;
    // The third value lies only just above the pivot. It still goes left in the DenseF32 record,
    // which shares this expectation, so it stays above 2.0 after conversion to float.
    const std::vector<double> values =
        codes ? std::vector<double>{2, 3, 1, 2} : std::vector<double>{2.0, 2.5, 2.0000002384185791, 1.0};
    const std::vector<double> edges{0.5, 1.5, 2.5};
    std::vector<double> raw = values;
    // SparseBinned routes by code, so its raw values are chosen to bin, under edges 0.5, 1.5, 2.5,
    // to the same codes as the Codes case.
    if (kind == Kind::SparseBinned) raw = {2.0, 2.7, 1.0, 1.6};  // codes 2, 3, 1, 2
    for (bool training : {true, false}) {
        TrainingData data = routing_record(kind, raw, training, edges);
        const std::vector<uint8_t> expected =
            codes ? std::vector<uint8_t>{0, 1, 0, 0} : std::vector<uint8_t>{0, 1, 1, 0};
        EXPECT_EQ(route_all_ways(data, 2.0, true), expected) << training;
    }
}

TEST_P(RoutingByKind, PositiveZeroIsNotAboveANegativeZeroPivot) {
    const Kind kind = GetParam();
    // Code space has no signed zero, so the coded layouts are skipped.
    if (kind == Kind::Codes || kind == Kind::SparseBinned) return;
    TrainingData data = routing_record(kind, {0.0, -0.0, 1e-300}, true);
    // 0.0 and -0.0 both equal the -0.0 pivot and go right; the sparse layouts do not store them
    // and read them as zero. 1e-300 goes left, except in floats, where it becomes 0.
    const std::vector<uint8_t> expected = kind == Kind::DenseF32 ? std::vector<uint8_t>{0, 0, 0}  // 1e-300f is 0
                                                                  : std::vector<uint8_t>{0, 0, 1};
    EXPECT_EQ(route_all_ways(data, -0.0, false), expected);
}

TEST_P(RoutingByKind, MissingValuesFollowTheSplitsDirection) {
    const Kind kind = GetParam();
    std::vector<double> edges;
    std::vector<double> values{kNaN, 5.0, 1.0};
    if (kind == Kind::Codes) {
        // 254 edges: code 255 is missing, code 254 an ordinary value.
        edges.assign(254, 0.0);
        values = {255, 254, 1};
    }
    // With the single edge 2.0, 5.0 bins above the 0.5 pivot and 1.0 bins to code 0.
    if (kind == Kind::SparseBinned) edges = {2.0};
    // Each pivot sends 5.0 (or code 254) left and 1.0 (or code 1) right, so only the missing first
    // cell depends on missing_left.
    const double pivot = kind == Kind::Codes ? 200.5 : kind == Kind::SparseBinned ? 0.5 : 3.0;
    for (bool training : {true, false}) {
        TrainingData data = routing_record(kind, values, training, edges);
        ASSERT_TRUE(data.has_missing);
        EXPECT_EQ(route_all_ways(data, pivot, true), (std::vector<uint8_t>{1, 1, 0}));
        EXPECT_EQ(route_all_ways(data, pivot, false), (std::vector<uint8_t>{0, 1, 0}));
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, RoutingByKind,
                         ::testing::Values(Kind::DenseF64, Kind::DenseF32, Kind::DenseColumns, Kind::Codes,
                                           Kind::Sparse, Kind::SparseBinned));

TEST(FeatureValueForTree, SparseCellsAreReBinnedByTheEdges) {
    // Row 0 stores nothing for feature 1, row 1 stores 5.0, row 2 NaN.
    TrainingData binned = routing_record(Kind::SparseBinned, {0.0, 5.0, kNaN}, false, {-1.0, 0.0, 4.0});
    // Row 0 stores nothing for feature 1, so it reads as 0.0. With edges -1, 0, 4 that is bin 1,
    // and 5.0, above every edge, is bin 3.
    EXPECT_EQ(feature_value_for_tree(binned, 0, 1), 1.0);  // 0.0 equals an edge: lower bin
    EXPECT_EQ(feature_value_for_tree(binned, 1, 1), 3.0);
    EXPECT_TRUE(std::isnan(feature_value_for_tree(binned, 2, 1)));
    // With no edges, feature 0's stored 7.0 falls in bin 0.
    EXPECT_EQ(feature_value_for_tree(binned, 0, 0), 0.0);  // feature 0 has no edges
    EXPECT_EQ(feature_value_for_tree(binned, 1, 0), 0.0);

    TrainingData raw = routing_record(Kind::Sparse, {0.0, 5.0, kNaN}, false);
    EXPECT_EQ(feature_value_for_tree(raw, 0, 1), 0.0);
    EXPECT_EQ(feature_value_for_tree(raw, 1, 1), 5.0);
    EXPECT_EQ(feature_value_for_tree(raw, 1, 0), 7.0);

    TrainingData codes = routing_record(Kind::Codes, {3, 2}, false, {1.0, 2.0});
    // Two edges make code 3 the missing code, so it reads back as NaN.
    EXPECT_TRUE(std::isnan(feature_value_for_tree(codes, 0, 1)));
    EXPECT_EQ(feature_value_for_tree(codes, 1, 1), 2.0);
}

TEST(PartitionRows, IsStableAndKeepsRepeatedRows) {
    std::mt19937_64 gen(2);
    std::vector<double> values(1000);
    for (double& v : values) v = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    for (bool training : {true, false}) {
        TrainingData data = routing_record(Kind::DenseF64, values, training);
        std::vector<uint64_t> rows;
        // 3000 rows drawn from 1000 with the fixed seed, so many rows repeat.
        for (int i = 0; i < 3000; ++i) rows.push_back(gen() % 1000);
        PartitionPlan plan = goes_left_mask(data, rows, 1, 0.5, false);
        // The test expects a direct plan exactly when the record is a training record.
        EXPECT_EQ(plan.direct, training);
        std::vector<uint64_t> left{99, 98}, right{97};  // stale contents are discarded
        partition_rows(rows, std::move(plan), left, right);
        std::vector<uint64_t> expected_left, expected_right;
        // The expected lists follow the row list's order, so a match shows the partition is stable
        // and each repeat is placed.
        for (uint64_t r : rows) (values[r] > 0.5 ? expected_left : expected_right).push_back(r);
        EXPECT_EQ(left, expected_left);
        EXPECT_EQ(right, expected_right);
    }
}

TEST(PartitionRows, EmptyRowListGivesEmptyLists) {
    TrainingData data = routing_record(Kind::DenseF64, {kNaN, 1.0}, false);
    std::vector<uint64_t> left{1}, right{2};
    // An empty span must also clear the stale contents of both outputs.
    partition_rows(RowSpan{}, goes_left_mask(data, RowSpan{}, 1, 0.0, true), left, right);
    EXPECT_TRUE(left.empty());
    EXPECT_TRUE(right.empty());
}

TEST(PartitionRows, ProfiledPartitionAddsItsTime) {
    // 20000 rows give the partition measurable time; every value, 1.0, goes left of pivot 0.0.
    TrainingData data = routing_record(Kind::DenseF64, std::vector<double>(20000, 1.0), true);
    data.profile_counters = new_profile_counters();
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    PartitionPlan plan = goes_left_mask(data, rows, 1, 0.0, false);
    // started_at is only set while profile counters are attached, as the reset below shows.
    EXPECT_TRUE(plan.started_at.has_value());
    std::vector<uint64_t> left, right;
    partition_rows(rows, std::move(plan), left, right);
    EXPECT_GT(data.profile_counters->partition_ns.load(), 0u);

    data.profile_counters.reset();
    EXPECT_FALSE(goes_left_mask(data, rows, 1, 0.0, false).started_at.has_value());
}

// ------------------------------------------------------------- vote counting

Tree single_leaf_of_class(uint64_t class_index) {
    Tree tree;
    tree.nodes.push_back(TreeNode::leaf(class_index, 0));
    return tree;
}

TEST(VoteCounting, EveryRowVotesOncePerTree) {
    TrainingData data = routing_record(Kind::DenseF64, {0.5, 2.0, 3.5}, false);
    std::vector<Tree> trees;
    trees.push_back(single_leaf_of_class(1));
    for (double pivot : {1.0, 3.0, 10.0, -1.0}) {
        Tree tree;
        // Node 0 is a leaf of class 1 and node 1 a leaf of class 0. The split at node 2, the root,
        // sends rows above the pivot to node 0 and the rest to node 1. Row 1 (2.0) thus gets 3
        // class-1 votes.
        tree.nodes.push_back(TreeNode::leaf(1, 0));
        tree.nodes.push_back(TreeNode::leaf(0, 0));
        tree.nodes.push_back(TreeNode::split(1, pivot, 0.1, false, 3, 0, 1));
        tree.root = 2;
        trees.push_back(tree);
    }
    const VoteTable votes = count_forest_votes(trees, data);
    ASSERT_EQ(votes.n_rows, 3u);
    // Five trees give five votes per row.
    for (uint64_t r = 0; r < 3; ++r) EXPECT_EQ(votes.row(r)[0] + votes.row(r)[1], 5u) << r;
    // Row 0 (0.5) is above only the pivot -1.0; row 2 (3.5) above 1.0, 3.0, -1.0.
    EXPECT_EQ(votes.row(0)[1], 2u);
    EXPECT_EQ(votes.row(2)[1], 4u);
}

TEST(VoteCounting, ChildWithoutRowsIsNotVisited) {
    // The right child's index is outside the tree: visiting it would be fatal.
    TrainingData data = routing_record(Kind::DenseF64, {5.0, 6.0}, false);
    Tree tree;
    tree.nodes.push_back(TreeNode::leaf(1, 0));
    // The left child is node 0 and the right child is 999. Both values, 5 and 6, are above 1.0, so
    // no row reaches the right child.
    tree.nodes.push_back(TreeNode::split(1, 1.0, 0.1, false, 2, 0, 999));
    tree.root = 1;
    VoteTable votes(2, 2);
    RowBufferPool pool;
    // Row 1 appears twice and so votes twice.
    const std::vector<uint64_t> rows{0, 1, 1};
    tree_partition_votes(tree, tree.root, data, rows, votes, pool);
    // Counts run row by row, class by class: row 0 has one vote for class 1, row 1 two.
    EXPECT_EQ(votes.counts, (std::vector<uint64_t>{0, 1, 0, 2}));
}

TEST(VoteCounting, ChainHundredThousandSplitsDeepDoesNotExhaustTheStack) {
    // Split d sends values above d + 0.5 left to split d + 1 and the rest
    // right to a leaf of class d % 2; the last split's left child is a leaf
    // of class 1. A row of value v stops at depth v.
    const uint64_t depth = 100000;
    Tree tree;
    tree.nodes.resize(2 * depth + 1);
    for (uint64_t d = 0; d < depth; ++d) {
        // Split d sits at node 2d, its right leaf at 2d + 1 and its left child, the next split, at
        // 2d + 2.
        tree.nodes[2 * d] = TreeNode::split(1, static_cast<double>(d) + 0.5, 0.0, false, 0, 2 * d + 2, 2 * d + 1);
        tree.nodes[2 * d + 1] = TreeNode::leaf(d % 2, 0);
    }
    tree.nodes[2 * depth] = TreeNode::leaf(1, 0);
    TrainingData data = routing_record(Kind::DenseF64, {0.0, 5.0, 99998.0, 250000.0}, false);
    std::vector<Tree> trees;
    trees.push_back(std::move(tree));
    const VoteTable votes = count_forest_votes(trees, data);
    // 0.0 fails split 0 and votes class 0. 5.0 stops at split 5 and votes class 1. 99998 stops at
    // split 99998 and votes class 0. 250000 passes every split to the final class-1 leaf.
    EXPECT_EQ(votes.counts, (std::vector<uint64_t>{1, 0, 0, 1, 1, 0, 0, 1}));
}

}  // namespace
}  // namespace mirask
