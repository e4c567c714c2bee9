// The column index of CSR training data and the searches and partitions that
// read it: every tree grown from a record with the index is the tree of the
// same record read row by row, to the bit, in every value-based mode, weight
// form and row list.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/data/sparse_columns.hpp"
#include "engine/data/training_data_builders.hpp"
#include "engine/tree/row_routing.hpp"
#include "engine/tree/sparse_node_cells.hpp"
#include "engine/tree/tree_growth.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

// Unit leaves every weight at 1.0, Whole draws integers 0 to 3 so some rows weigh nothing, and
// Fractional draws from 0.1 up to 1.1.
enum class Weights { Unit, Whole, Fractional };

// One parametrised mode; each name must be unique and made of letters, digits and underscores,
// since gtest uses it as the test name.
struct SparseCase {
    const char* name;
    uint64_t n_classes = 2;
    // Chance that a cell is stored; the rest are absent from the CSR rows.
    double density = 0.2;
    bool missing = false;
    bool signed_zeros = false;
    Weights weights = Weights::Unit;
    bool extra_trees = false;
    bool monotone = false;
    uint64_t min_samples_leaf = 1;
    uint64_t max_leaves = kNoLeafLimit;
    // Features per record; the wide case raises it so most rows store few of them.
    uint64_t n_features = 12;
};

// A CSR record from the sparse builder, so it carries the column index. Few
// distinct values, so nodes hold ties; stored cells may be -0.0, +0.0 or NaN.
TrainingData sparse_record(const SparseCase& c, uint64_t seed, uint64_t n_rows, uint64_t n_features,
                           std::optional<uint64_t> max_bins = std::nullopt) {
    // All draws come from the seed, so the same arguments give the same record.
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<uint64_t> indptr{0}, indices;
    std::vector<double> values;
    std::vector<uint64_t> labels(n_rows);
    std::vector<double> weights(n_rows, 1.0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        double score = 0.0;
        for (uint64_t f = 0; f < n_features; ++f) {
            if (unit(gen) >= c.density) continue;
            // (u - 0.4) * 8 lies in [-3.2, 4.8); rounding and halving leave -1.5 to 2.5 in steps
            // of 0.5. That gives nine levels, with 0.0 stored among them, so nodes see many ties.
            double v = std::round((unit(gen) - 0.4) * 8.0) / 2.0;
            // About 30% of stored cells become -0.0 or +0.0, each equally likely, and stay stored.
            if (c.signed_zeros && unit(gen) < 0.3) v = unit(gen) < 0.5 ? -0.0 : 0.0;
            // About 10% become NaN when missing values are asked for; they are still stored cells.
            if (c.missing && unit(gen) < 0.1) v = NAN;
            indices.push_back(f);
            values.push_back(v);
            // The score uses the first three features, weighted 1, 2 and 3, and skips NaN, so
            // labels depend on the data.
            if (f < 3 && !std::isnan(v)) score += v * static_cast<double>(f + 1);
        }
        indptr.push_back(indices.size());
        // Label = floor(|score| * 2 + noise) mod n_classes, where noise is 1 for about a fifth of
        // rows: score 1.5 without noise gives 3, class 1 of 2.
        labels[r] = static_cast<uint64_t>(std::fabs(score) * 2.0 + (unit(gen) < 0.2 ? 1.0 : 0.0)) % c.n_classes;
        if (c.weights == Weights::Whole) weights[r] = static_cast<double>(gen() % 4);
        if (c.weights == Weights::Fractional) weights[r] = 0.1 + unit(gen);
    }
    // Row 0 gets weight 1.0 if it drew 0, so at least one row carries weight.
    weights[0] = weights[0] == 0.0 ? 1.0 : weights[0];
    NodeSettings node;
    node.n_classes = c.n_classes;
    node.min_samples_leaf = c.min_samples_leaf;
    // max_bins passes through unchanged; the routing test uses both none and 4.
    Outcome<TrainingData> built = build_sparse_training_data(indptr, indices, values, n_rows, n_features, labels,
                                                             weights, node, max_bins, BinningSettings{});
    // EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
    // void.
    EXPECT_TRUE(built.ok()) << built.message();
    TrainingData data = built.take();
    data.extra_trees = c.extra_trees;
    // The extra-trees seed follows the record seed.
    data.extra_seed = seed;
    if (c.monotone) {
        std::vector<int8_t> constraints(n_features, 0);
        // f % 3 - 1 cycles -1, 0, 1 over the features: feature 0 gets -1, feature 1 none, feature
        // 2 +1.
        for (uint64_t f = 0; f < n_features; ++f) constraints[f] = static_cast<int8_t>(static_cast<int>(f % 3) - 1);
        data = set_monotonic_constraints(std::move(data), std::move(constraints));
    }
    return data;
}

TrainingData row_wise(const TrainingData& data) {
    // The clone keeps every field; dropping only the column index makes growth read the CSR rows.
    TrainingData copy = clone_training_data(data);
    copy.storage.csc.reset();
    return copy;
}

// Ascending lists with and without repeats (as bootstrap and training order
// make them) and a shuffled one (read row by row either way).
std::vector<std::vector<uint64_t>> row_lists(uint64_t n_rows, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::vector<uint64_t> all = identity_order(n_rows);
    std::vector<uint64_t> drawn(n_rows);
    // Draws with replacement, then sorted, like a bootstrap sample.
    for (uint64_t& row : drawn) row = gen() % n_rows;
    std::sort(drawn.begin(), drawn.end());
    std::vector<uint64_t> shuffled = all;
    std::shuffle(shuffled.begin(), shuffled.end(), gen);
    // Returned in the order identity, ascending with repeats, shuffled.
    return {all, drawn, shuffled};
}

class SparseColumnSearch : public ::testing::TestWithParam<SparseCase> {};

TEST_P(SparseColumnSearch, GrowsTheTreesOfTheRowWiseRead) {
    const SparseCase& c = GetParam();
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        const TrainingData indexed = sparse_record(c, seed, 300, c.n_features);
        // The builder must have made a column index, or the comparison would test nothing.
        ASSERT_NE(indexed.storage.csc, nullptr);
        const TrainingData rows_only = row_wise(indexed);
        for (const std::vector<uint64_t>& rows : row_lists(indexed.n_rows, seed)) {
            for (uint64_t max_features : {uint64_t{1}, uint64_t{4}, uint64_t{12}}) {
                // Fresh workspaces for each pair, so neither growth reuses state from an earlier
                // tree.
                GrowthWorkspace a = make_growth_workspace(indexed);
                GrowthWorkspace b = make_growth_workspace(rows_only);
                TreeRng rng_a = seed_tree_rng(seed, max_features);
                // A copy, so both growths start from the same random state.
                TreeRng rng_b = rng_a;
                // Both sides get the same rows, max_features, 40 and leaf limit; only the storage
                // differs.
                const Tree with_index = grow_tree(indexed, rows, max_features, 40, c.max_leaves, a, rng_a);
                const Tree by_rows = grow_tree(rows_only, rows, max_features, 40, c.max_leaves, b, rng_b);
                // Serialised trees are compared, so any differing node, threshold or bit shows up.
                ASSERT_EQ(fixtures::serialize_tree(with_index), fixtures::serialize_tree(by_rows))
                    << c.name << " seed " << seed << " max_features " << max_features;
                // Equal end states show that both reads consumed the same random draws, not just
                // that they reached the same tree.
                ASSERT_EQ(rng_a.state, rng_b.state);
            }
        }
    }
}

// The lambda names each instance after its case, so failures are readable.
INSTANTIATE_TEST_SUITE_P(
    Modes, SparseColumnSearch,
    ::testing::Values(SparseCase{.name = "exact"}, SparseCase{.name = "exact_three_classes", .n_classes = 3},
                      SparseCase{.name = "exact_whole_weights", .weights = Weights::Whole},
                      SparseCase{.name = "exact_fractional", .weights = Weights::Fractional},
                      SparseCase{.name = "exact_fractional_three", .n_classes = 3, .weights = Weights::Fractional},
                      SparseCase{.name = "exact_signed_zeros_missing", .missing = true, .signed_zeros = true},
                      SparseCase{.name = "exact_signed_zeros_fractional",
                                 .missing = true,
                                 .signed_zeros = true,
                                 .weights = Weights::Fractional},
                      SparseCase{.name = "exact_dense_cells", .density = 0.9, .weights = Weights::Fractional},
                      SparseCase{.name = "exact_monotone", .weights = Weights::Fractional, .monotone = true},
                      SparseCase{.name = "exact_best_first", .missing = true, .max_leaves = 9},
                      SparseCase{.name = "extra", .extra_trees = true},
                      SparseCase{.name = "extra_three_classes", .n_classes = 3, .extra_trees = true},
                      SparseCase{.name = "extra_fractional", .weights = Weights::Fractional, .extra_trees = true},
                      SparseCase{.name = "extra_signed_zeros_missing",
                                 .missing = true,
                                 .signed_zeros = true,
                                 .weights = Weights::Fractional,
                                 .extra_trees = true},
                      SparseCase{.name = "extra_whole_leaf_limits",
                                 .signed_zeros = true,
                                 .weights = Weights::Whole,
                                 .extra_trees = true,
                                 .min_samples_leaf = 4},
                      // Wide and sparse: small nodes walk their rows and hand
                      // their cells down to their children.
                      SparseCase{.name = "extra_wide_handed_down",
                                 .density = 0.03,
                                 .missing = true,
                                 .signed_zeros = true,
                                 .weights = Weights::Whole,
                                 .extra_trees = true,
                                 .n_features = 400},
                      SparseCase{.name = "extra_monotone_best_first",
                                 .density = 0.05,
                                 .extra_trees = true,
                                 .monotone = true,
                                 .max_leaves = 12}),
    [](const ::testing::TestParamInfo<SparseCase>& info) { return std::string(info.param.name); });

// Partitions merge a sorted list with the column; they send every entry
// where the row-wise read does, raw values and re-binned ones alike.
TEST(SparseColumnRouting, MasksMatchTheRowWiseRead) {
    // Once on raw values and once with values re-binned to at most 4 bins.
    for (std::optional<uint64_t> max_bins : {std::optional<uint64_t>{}, std::optional<uint64_t>{4}}) {
        const SparseCase c{.name = "routing", .density = 0.3, .missing = true, .signed_zeros = true};
        const TrainingData indexed = sparse_record(c, 5, 200, 6, max_bins);
        const TrainingData rows_only = row_wise(indexed);
        for (const std::vector<uint64_t>& rows : row_lists(indexed.n_rows, 9)) {
            for (uint64_t feature = 0; feature < indexed.n_features; ++feature) {
                // -0.0 and 0.0 check which side signed zeros take, 0.75 falls between the
                // half-step levels, and -1.0 and 1.5 sit on levels.
                for (double pivot : {-1.0, -0.0, 0.0, 0.75, 1.5}) {
                    for (bool missing_left : {false, true}) {
                        PartitionPlan a = goes_left_mask(indexed, rows, feature, pivot, missing_left);
                        PartitionPlan b = goes_left_mask(rows_only, rows, feature, pivot, missing_left);
                        // Both plans are materialised so their masks can be compared entry by
                        // entry.
                        materialize_mask(a);
                        materialize_mask(b);
                        ASSERT_EQ(a.mask, b.mask) << "feature " << feature << " pivot " << pivot;
                    }
                }
            }
        }
    }
}

// The cells a split node hands down are those each child's own walk of its
// CSR rows buckets, in the same order with the same entries, whichever side
// zeros, negative zeros and NaN go to.
TEST(SparseNodeCells, HandedDownCellsAreTheChildsOwn) {
    const SparseCase c{.name = "hand_down", .density = 0.3, .missing = true, .signed_zeros = true};
    TrainingData data = sparse_record(c, 7, 200, 6);
    data.extra_trees = true;
    // Renders each cell as its value's bits, first and count; bits rather than values, so -0.0,
    // +0.0 and NaN stay distinct.
    auto cells_of = [](std::span<const SparseNodeCell> cells) {
        std::string out;
        for (const SparseNodeCell& cell : cells) {
            out += fixtures::hex_bits(cell.value) + ":" + std::to_string(cell.first) + "x" +
                   std::to_string(cell.count) + " ";
        }
        return out;
    };
    // The second list from row_lists: ascending with repeats.
    const std::vector<uint64_t> list = row_lists(data.n_rows, 3)[1];  // ascending with repeats
    for (uint64_t feature = 0; feature < data.n_features; ++feature) {
        for (double pivot : {-1.0, -0.0, 0.0, 0.75}) {
            for (bool missing_left : {false, true}) {
                // A fresh copy each time, because the partition below reorders it.
                std::vector<uint64_t> rows = list;
                NodeStats stats;
                SparseNodeScratch parent;
                // The parent goes through stats, begin, walk, keep and end, in that order, before
                // its cells are handed down.
                compute_node_stats(data, rows, stats);
                begin_sparse_node(data, rows, stats, parent);
                ASSERT_TRUE(walk_sparse_node(data, rows, parent));
                keep_walked_cells(rows, parent);
                end_sparse_node(parent);
                // Left rows move to the front in their original relative order;
                // hand_down_sparse_cells gets that layout and reports how many entries went left.
                std::stable_partition(rows.begin(), rows.end(), [&](uint64_t row) {
                    return goes_left_single(data, row, feature, pivot, missing_left);
                });
                InheritedNodeCells handed[2];
                ASSERT_TRUE(hand_down_sparse_cells(data, rows, feature, pivot, missing_left, true, true, parent,
                                                   handed[0], handed[1]));
                const uint64_t n_left = handed[0].n_entries;
                // Every entry goes to exactly one child.
                ASSERT_EQ(n_left + handed[1].n_entries, rows.size());
                const std::span<const uint64_t> sides[2] = {std::span<const uint64_t>(rows).first(n_left),
                                                            std::span<const uint64_t>(rows).subspan(n_left)};
                for (int s = 0; s < 2; ++s) {
                    // A side with no rows has nothing to compare.
                    if (sides[s].empty()) continue;
                    // adopted takes the handed-down cells and walked builds its own from the same
                    // rows; the two must agree feature by feature.
                    SparseNodeScratch adopted, walked;
                    // Stats are recomputed for this side before either scratch is begun.
                    compute_node_stats(data, sides[s], stats);
                    begin_sparse_node(data, sides[s], stats, adopted);
                    begin_sparse_node(data, sides[s], stats, walked);
                    ASSERT_TRUE(adopt_inherited_cells(std::move(handed[s]), sides[s], adopted));
                    ASSERT_TRUE(walk_sparse_node(data, sides[s], walked));
                    for (uint64_t f = 0; f < data.n_features; ++f) {
                        ASSERT_EQ(cells_of(gather_sparse_cells(data, sides[s], f, adopted)),
                                  cells_of(gather_sparse_cells(data, sides[s], f, walked)))
                            << "split " << feature << " at " << pivot << " side " << s << " feature " << f;
                        // The count of unstored entries must match too, not only the stored cells.
                        ASSERT_EQ(sparse_feature_unstored(adopted, sides[s], f),
                                  sparse_feature_unstored(walked, sides[s], f));
                    }
                }
            }
        }
    }
}

TEST(SparseColumns, ListEachColumnsRowsAscendingWithTheirValues) {
    // Rows: [a . b], [. . c], [d e .]
    CsrMatrix csr;
    // Three rows and four features, where the last column stores nothing; the final argument asks
    // for one thread.
    csr.indptr = {0, 2, 3, 5};
    csr.indices = {0, 2, 2, 0, 1};
    csr.data = {1.0, -0.0, 3.0, NAN, 5.0};
    const auto columns = build_sparse_columns(csr, 3, 4, 1);
    // Column 0 holds rows 0 and 2, column 1 row 2, column 2 rows 0 and 1, and column 3 none, hence
    // starts 0, 2, 3, 5, 5.
    EXPECT_EQ(columns->starts, (std::vector<uint64_t>{0, 2, 3, 5, 5}));
    EXPECT_EQ(columns->rows, (std::vector<uint32_t>{0, 2, 2, 0, 1}));
    // -0.0 equals 0.0 under ==, so the bits are compared to check that the sign survives; it is
    // column 2's first value.
    EXPECT_EQ(fixtures::hex_bits(columns->values[3]), fixtures::hex_bits(-0.0));
    // Position 1 is column 0's second cell, row 2's NaN.
    EXPECT_TRUE(std::isnan(columns->values[1]));
    // Position 4 is column 2's second cell, row 1's 3.0.
    EXPECT_EQ(columns->values[4], 3.0);
}

TEST(SparseColumns, RowBlocksOnSeveralThreadsBuildTheSameIndex) {
    std::mt19937_64 gen(3);
    const uint64_t n_rows = 40000, n_features = 700;
    CsrMatrix csr;
    csr.indptr.push_back(0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t f = 0; f < n_features; ++f) {
            // Each cell is kept with chance 1 in 25, about 28 per row and 1.12 million in all.
            if (gen() % 25 != 0) continue;
            csr.indices.push_back(f);
            // r + f / 1000 differs for every cell, so a cell placed at the wrong row or column
            // shows in the values.
            csr.data.push_back(static_cast<double>(r) + static_cast<double>(f) / 1000.0);
        }
        csr.indptr.push_back(csr.indices.size());
    }
    ASSERT_GE(csr.indices.size(), uint64_t{1} << 20);  // large enough for row blocks
    // The one-thread build is the reference for the four-thread build.
    const auto one = build_sparse_columns(csr, n_rows, n_features, 1);
    std::vector<uint32_t> positions;
    // positions receives, for each CSR position, where that cell lands in the column arrays.
    const auto several = build_sparse_columns(csr, n_rows, n_features, 4, &positions);
    EXPECT_EQ(one->starts, several->starts);
    EXPECT_EQ(one->rows, several->rows);
    EXPECT_EQ(one->values, several->values);
    // Each cell's position holds its row and value, within its column.
    ASSERT_EQ(positions.size(), csr.indices.size());
    for (uint64_t r = 0; r < n_rows; ++r) {
        for (uint64_t p = csr.indptr[r]; p < csr.indptr[r + 1]; ++p) {
            // The cell's position in the column arrays must fall inside its column's range and
            // carry its row and value.
            const uint64_t at = positions[p];
            ASSERT_GE(at, one->starts[csr.indices[p]]);
            ASSERT_LT(at, one->starts[csr.indices[p] + 1]);
            ASSERT_EQ(one->rows[at], r);
            ASSERT_EQ(one->values[at], csr.data[p]);
        }
    }
    for (uint64_t f = 0; f < n_features; ++f) {
        // Rows strictly increase within each column: ascending, with no row stored twice.
        for (uint64_t p = one->starts[f] + 1; p < one->starts[f + 1]; ++p) ASSERT_LT(one->rows[p - 1], one->rows[p]);
    }
}

}  // namespace
}  // namespace mirask
