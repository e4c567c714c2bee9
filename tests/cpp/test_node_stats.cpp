/*
 * Tests the per-node class statistics and bin histograms of a tree node on small hand-built
 * training records. Helpers fill a TrainingData with labels, weights and either dense values or
 * one byte code per cell. Class statistics are checked for counting duplicate entries, following
 * row-list order and deciding when per-row weights are kept. The threaded histogram build must
 * match a plain accumulation loop bit for bit. Child histograms must scan the smaller child and
 * derive the other from the parent, clamped at zero, and known-constant feature marks must pass to
 * both children.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "engine/tree/histogram_accumulation.hpp"
#include "engine/tree/node_histogram.hpp"
#include "engine/tree/node_stats.hpp"
#include "engine/tree/sibling_derivation.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

// total_weight is summed in the order of the weights vector; labels and weights move into shared
// const vectors, and every feature starts as a candidate in index order.
TrainingData training_record(uint64_t n_rows, uint64_t n_features, std::vector<uint64_t> labels,
                             std::vector<double> weights, uint64_t n_classes) {
    TrainingData data;
    data.n_rows = n_rows;
    data.n_features = n_features;
    data.n_classes = n_classes;
    double total = 0.0;
    for (double w : weights) total += w;
    data.total_weight = total;
    data.labels = std::make_shared<const std::vector<uint64_t>>(std::move(labels));
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
    data.candidate_features = identity_order(n_features);
    return data;
}

// Values are row-major, so cell (r, f) sits at r * n_features + f. has_missing is only ever raised
// here, never cleared, so a record already marked missing stays marked.
void set_dense(TrainingData& data, std::vector<double> row_major) {
    auto values = std::make_shared<DenseValues>();
    values->f64 = std::move(row_major);
    for (double v : values->f64) data.has_missing = data.has_missing || std::isnan(v);
    data.storage.kind = StorageKind::Dense;
    data.storage.dense = values;
}

// has_missing comes from the caller and is not derived from the codes, and max_bins is fixed at
// 255 whatever edges are given.
void set_codes(TrainingData& data, std::vector<uint8_t> row_major, BinEdges edges, bool has_missing) {
    data.storage.kind = StorageKind::Binned;
    data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::move(row_major));
    data.bin_edges = std::make_shared<const BinEdges>(std::move(edges));
    data.max_bins = 255;
    data.has_missing = has_missing;
}

TEST(NodeStats, RepeatedEntriesCountAndWeighOncePerOccurrence) {
    TrainingData data = training_record(3, 1, {0, 1, 2}, {0.5, 0.25, 2.0}, 3);
    set_dense(data, {1.0, 2.0, 3.0});
    // Row 1 appears three times, so class 1 gets 3 × 0.25 = 0.75 and the node weight is 0.5 + 0.75
    // + 2.0 = 3.25; row_classes holds one label per entry in list order, duplicates included.
    const std::vector<uint64_t> rows{1, 1, 1, 2, 0};
    NodeStats stats = node_class_stats(data, rows);
    EXPECT_EQ(stats.row_classes, (std::vector<uint64_t>{1, 1, 1, 2, 0}));
    EXPECT_EQ(stats.class_weights, (std::vector<double>{0.5, 0.75, 2.0}));
    EXPECT_EQ(stats.node_weight, 3.25);
    EXPECT_FALSE(stats.has_row_weights);
}

TEST(NodeStats, SumsFollowRowListOrder) {
    // (0.1 + 0.2) + 0.3 and (0.3 + 0.2) + 0.1 differ in the last bit.
    TrainingData data = training_record(3, 1, {1, 1, 1}, {0.1, 0.2, 0.3}, 2);
    set_dense(data, {0.0, 0.0, 0.0});
    NodeStats forward = node_class_stats(data, std::vector<uint64_t>{0, 1, 2});
    NodeStats backward = node_class_stats(data, std::vector<uint64_t>{2, 1, 0});
    EXPECT_EQ(forward.class_weights[1], (0.1 + 0.2) + 0.3);
    EXPECT_EQ(backward.class_weights[1], (0.3 + 0.2) + 0.1);
    EXPECT_EQ(forward.node_weight, (0.1 + 0.2) + 0.3);
    EXPECT_NE(forward.node_weight, backward.node_weight);
    // Class 0 receives no entry, so its sum must stay at positive zero rather than turning into
    // -0.0.
    EXPECT_EQ(forward.class_weights[0], 0.0);
    EXPECT_FALSE(std::signbit(forward.class_weights[0]));
}

TEST(NodeStats, RowWeightsOnlyForTwoClassRandomisedDenseData) {
    struct Case {
        uint64_t n_classes;
        bool extra_trees;
        bool binned;
        bool expected;
    };
    // Only the first case, with two classes, extremely randomised trees and dense values, is
    // expected to keep per-row weights.
    const Case cases[] = {
        {2, true, false, true},
        {2, true, true, false},
        {3, true, false, false},
        {2, false, false, false},
    };
    for (const Case& c : cases) {
        TrainingData data = training_record(2, 1, {0, 1}, {1.5, 2.5}, c.n_classes);
        if (c.binned) set_codes(data, {0, 1}, {{0.5}}, false);
        else set_dense(data, {0.0, 1.0});
        data.extra_trees = c.extra_trees;
        NodeStats stats;
        // A stale vector must be emptied when weights are not kept and overwritten when they are;
        // the expected {2.5, 1.5} follows the row order {1, 0}, not row index order.
        stats.row_weights = {9.0};  // left over from an earlier node
        compute_node_stats(data, std::vector<uint64_t>{1, 0}, stats);
        EXPECT_EQ(stats.has_row_weights, c.expected) << c.n_classes << c.extra_trees << c.binned;
        if (c.expected) EXPECT_EQ(stats.row_weights, (std::vector<double>{2.5, 1.5}));
        else EXPECT_TRUE(stats.row_weights.empty());
    }
}

// The accumulation rule written out plainly: entries in order, features in
// order, one slot per (feature, code).
BinTable reference_histogram(const TrainingData& data, const std::vector<uint64_t>& rows) {
    BinTable table;
    // The last offset is the total slot count; weight cells are laid out as slot * n_classes +
    // class.
    auto offsets = std::make_shared<std::vector<uint64_t>>(bin_slot_offsets(data));
    table.bin_class_weights.assign(offsets->back() * data.n_classes, 0.0);
    table.bin_counts.assign(offsets->back(), 0);
    for (uint64_t row : rows) {
        for (uint64_t f = 0; f < data.n_features; ++f) {
            // A cell's slot is its feature's first slot plus its code, so feature f's codes must
            // stay below offsets[f + 1] - offsets[f].
            uint64_t slot = (*offsets)[f] + (*data.storage.codes)[row * data.n_features + f];
            table.bin_class_weights[slot * data.n_classes + (*data.labels)[row]] += (*data.sample_weight)[row];
            table.bin_counts[slot] += 1;
        }
    }
    table.bin_offsets = offsets;
    return table;
}

using fixtures::bitwise_equal;

// Random codes with up to 7 edges per feature and fractional weights, so any
// change of summation order would show in the last bits.
TrainingData random_binned(uint64_t n_rows, uint64_t n_features, uint64_t n_classes, bool has_missing,
                           uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> labels(n_rows);
    std::vector<double> weights(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        labels[r] = gen() % n_classes;
        weights[r] = std::uniform_real_distribution<double>(0.01, 3.0)(gen);
    }
    TrainingData data = training_record(n_rows, n_features, labels, weights, n_classes);
    BinEdges edges(n_features);
    // Only the number of edges matters here, since codes are drawn directly, so every edge value
    // is 0.0 and each feature gets between 0 and 7 edges.
    for (uint64_t f = 0; f < n_features; ++f) edges[f].assign(gen() % 8, 0.0);
    std::vector<uint8_t> codes(n_rows * n_features);
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t f = 0; f < n_features; ++f) {
            // A feature with e edges has e + 1 value codes, plus one more when missing values are
            // allowed; with 3 edges and missing, codes run 0 to 4.
            codes[r * n_features + f] = static_cast<uint8_t>(gen() % (edges[f].size() + 1 + (has_missing ? 1 : 0)));
        }
    }
    set_codes(data, codes, edges, has_missing);
    return data;
}

std::vector<uint64_t> random_rows(uint64_t n_rows, uint64_t n, uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> rows(n);
    // Rows are drawn with replacement, so the list repeats rows and exercises per-occurrence
    // accumulation.
    for (auto& r : rows) r = gen() % n_rows;
    return rows;
}

class HistogramBuild : public ::testing::TestWithParam<uint64_t> {};

TEST_P(HistogramBuild, SerialAndBlockBuildsMatchThePlainRuleBitForBit) {
    const uint64_t n_classes = GetParam();
    TrainingData data = random_binned(500, 10, n_classes, true, 7);
    // 10 features x 4000 entries is above the threading threshold.
    const std::vector<uint64_t> rows = random_rows(500, 4000, 8);
    const BinTable reference = reference_histogram(data, rows);
    // Each thread count, including 16 on 10 features, must reproduce the reference cells exactly,
    // not just approximately.
    for (uint64_t threads : {1, 3, 4, 16}) {
        data.tree_threads = threads;
        const BinTable built = build_node_histogram(data, rows);
        EXPECT_EQ(*built.bin_offsets, *reference.bin_offsets);
        EXPECT_TRUE(bitwise_equal(built.bin_class_weights, reference.bin_class_weights)) << threads;
        EXPECT_EQ(built.bin_counts, reference.bin_counts) << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(ClassCounts, HistogramBuild, ::testing::Values(2, 3, 4));

TEST(NodeHistogram, SlotsOfFeaturesWithoutEdgesAndMissingSlots) {
    // Feature 0 has no edges, feature 1 has edges [0.5, 1.5].
    for (bool has_missing : {false, true}) {
        TrainingData data = training_record(3, 2, {0, 1, 1}, {1.0, 2.0, 4.0}, 2);
        const uint8_t missing0 = has_missing ? 1 : 0;
        set_codes(data, {0, 2, missing0, 0, 0, 1}, {{}, {0.5, 1.5}}, has_missing);
        const BinTable table = build_node_histogram(data, std::vector<uint64_t>{0, 1, 2});
        if (!has_missing) {
            // Without missing, feature 0 has 1 slot and feature 1 has 3, giving offsets {0, 1, 4};
            // feature 0 takes all three rows, and feature 1 codes 2, 0, 1 fill one slot each.
            EXPECT_EQ(*table.bin_offsets, (std::vector<uint64_t>{0, 1, 4}));
            EXPECT_EQ(table.bin_counts, (std::vector<uint64_t>{3, 1, 1, 1}));
        } else {
            // Each feature gains a missing slot: 2 for feature 0 and 4 for feature 1. Feature 1's
            // missing slot (index 5) stays empty.
            EXPECT_EQ(*table.bin_offsets, (std::vector<uint64_t>{0, 2, 6}));
            // Only row 1 (code 1 of feature 0) is missing there.
            EXPECT_EQ(table.bin_counts, (std::vector<uint64_t>{2, 1, 1, 1, 1, 0}));
            // Slot 1 and class 1 belong to row 1, with label 1 and weight 2.0.
            EXPECT_EQ(table.bin_class_weights[1 * 2 + 1], 2.0);
        }
    }
}

TEST(NodeHistogram, SparseCellsThatAreNotStoredLandInTheSlotOfZero) {
    TrainingData data = training_record(3, 2, {0, 1, 0}, {1.0, 1.0, 1.0}, 2);
    auto csr = std::make_shared<CsrMatrix>();
    // Row 0: (f1 = 5.0); row 1: nothing; row 2: (f0 = NaN).
    csr->indptr = {0, 1, 1, 2};
    csr->indices = {1, 0};
    csr->data = {5.0, NAN};
    data.storage.kind = StorageKind::Csr;
    data.storage.csr = csr;
    data.has_missing = true;
    data.max_bins = 4;
    // Feature 0: two edges below 0.0, so 0.0 takes code 2; feature 1: 0.0
    // equals the edge and stays in the lower bin.
    data.bin_edges = std::make_shared<const BinEdges>(BinEdges{{-2.0, -1.0, 3.0}, {0.0}});
    const BinTable table = build_node_histogram(data, std::vector<uint64_t>{0, 1, 2});
    // Feature 0 has 3 edges, so 4 value slots plus 1 missing slot make 5; feature 1 has 1 edge, so
    // 2 + 1 make 3, starting at 5.
    EXPECT_EQ(*table.bin_offsets, (std::vector<uint64_t>{0, 5, 8}));
    // Feature 0: rows 0 and 1 are unstored zeros in slot 2, and row 2's NaN goes to missing slot
    // 4. Feature 1: rows 1 and 2 give zero in slot 5, and row 0's 5.0 lies above the edge in slot
    // 6.
    EXPECT_EQ(table.bin_counts, (std::vector<uint64_t>{0, 0, 2, 0, 1, 2, 1, 0}));
}

TEST(NodeHistogram, ChildrenScanTheSmallerSideAndDeriveTheOther) {
    TrainingData data = random_binned(50, 3, 2, false, 3);
    const std::vector<uint64_t> parent_rows = random_rows(50, 8, 4);
    const std::vector<uint64_t> left(parent_rows.begin(), parent_rows.begin() + 4);
    const std::vector<uint64_t> right(parent_rows.begin() + 4, parent_rows.end());
    NodeHistogram parent = root_node_histogram(data, parent_rows);
    ASSERT_TRUE(parent.bin_table.has_value());
    const BinTable parent_table = *parent.bin_table;
    // Make one cell come out of the subtraction a rounding step below zero.
    const BinTable left_direct = build_node_histogram(data, left);
    size_t cell = 0;
    while (left_direct.bin_class_weights[cell] == 0.0) ++cell;
    parent.bin_table->bin_class_weights[cell] = std::nextafter(left_direct.bin_class_weights[cell], 0.0);

    auto [left_hist, right_hist] = child_histograms(data, std::move(parent), left, right);
    ASSERT_TRUE(left_hist.bin_table && right_hist.bin_table);
    // 4 and 4 entries: the left child is the scanned one.
    EXPECT_TRUE(bitwise_equal(left_hist.bin_table->bin_class_weights, left_direct.bin_class_weights));
    EXPECT_EQ(left_hist.bin_table->bin_offsets, right_hist.bin_table->bin_offsets);
    const BinTable& derived = *right_hist.bin_table;
    for (size_t i = 0; i < derived.bin_class_weights.size(); ++i) {
        const double w = derived.bin_class_weights[i];
        EXPECT_FALSE(std::signbit(w)) << i;
        if (i == cell) {
            EXPECT_EQ(w, 0.0);
        } else {
            const double d = parent_table.bin_class_weights[i] - left_direct.bin_class_weights[i];
            // Every other derived cell is the parent minus the scanned child with negatives raised
            // to +0.0; the altered cell must likewise come out as exactly zero.
            EXPECT_EQ(w, d > 0.0 ? d : 0.0) << i;
        }
    }
    for (size_t s = 0; s < derived.bin_counts.size(); ++s) {
        EXPECT_EQ(derived.bin_counts[s], parent_table.bin_counts[s] - left_direct.bin_counts[s]);
    }
    // Counts are integers, so the derived counts must equal a direct scan of the right rows
    // exactly.
    EXPECT_EQ(derived.bin_counts, build_node_histogram(data, right).bin_counts);
}

TEST(NodeHistogram, LargerLeftChildIsDerived) {
    TrainingData data = random_binned(40, 2, 3, true, 5);
    const std::vector<uint64_t> rows = random_rows(40, 9, 6);
    // Left gets 5 entries and right 4, so the right child is scanned and must match a direct build
    // bitwise; the derived left is only compared by counts.
    const std::vector<uint64_t> left(rows.begin(), rows.begin() + 5);
    const std::vector<uint64_t> right(rows.begin() + 5, rows.end());
    auto [l, r] = child_histograms(data, root_node_histogram(data, rows), left, right);
    EXPECT_TRUE(bitwise_equal(r.bin_table->bin_class_weights, build_node_histogram(data, right).bin_class_weights));
    EXPECT_EQ(l.bin_table->bin_counts, build_node_histogram(data, left).bin_counts);
}

TEST(NodeHistogram, KnownConstantFeaturesPassToBothChildren) {
    TrainingData data = training_record(2, 70, {0, 1}, {1.0, 1.0}, 2);
    set_dense(data, std::vector<double>(140, 0.0));
    data.extra_trees = true;
    NodeHistogram root = root_node_histogram(data, std::vector<uint64_t>{0, 1});
    // 70 dense features with extremely randomised trees give a root with no bin table.
    EXPECT_FALSE(root.bin_table.has_value());
    mark_constant_feature(root, 66);
    mark_constant_feature(root, 3);
    // Marking 66 twice leaves one mark, and the list comes back in ascending order whatever the
    // marking order.
    mark_constant_feature(root, 66);
    EXPECT_EQ(known_constant_features(root), (std::vector<uint64_t>{3, 66}));
    EXPECT_TRUE(is_known_constant(root, 3));
    EXPECT_FALSE(is_known_constant(root, 4));
    EXPECT_FALSE(is_known_constant(root, 69));
    auto [left, right] = child_histograms(data, std::move(root), std::vector<uint64_t>{0}, std::vector<uint64_t>{1});
    for (const NodeHistogram* child : {&left, &right}) {
        EXPECT_EQ(known_constant_features(*child), (std::vector<uint64_t>{3, 66}));
        EXPECT_TRUE(is_known_constant(*child, 66));
        EXPECT_FALSE(child->bin_table.has_value());
    }
    // After the split, each child's marks are its own: marking the left child does not affect the
    // right.
    mark_constant_feature(left, 5);
    EXPECT_FALSE(is_known_constant(right, 5));
}

}  // namespace
}  // namespace mirask
