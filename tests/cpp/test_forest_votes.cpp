// Forest vote counting over dense values and bin codes walks rows through a
// compact copy of the trees; its votes must equal those of partitioning whole
// row lists through every tree, for every layout and missing-value setting.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/forest/forest_training.hpp"
#include "engine/tree/row_routing.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

// Dense layouts hold doubles or floats by row or by column; the code layouts hold bin codes by row
// or by column, and the last one keeps row codes but clears the missing-value flag.
enum class Layout { RowsF64, RowsF32, ColumnsF64, RowCodes, ColumnCodes, RowCodesMissingFlagClear };

// One parameter of the suite; `name` is printed on failure and also becomes the test name through
// the lambda given to the instantiation.
struct VoteCase {
    std::string name;
    Layout layout;
    bool with_missing;
};

// Lets gtest print a failing parameter by its name instead of as raw bytes.
std::ostream& operator<<(std::ostream& out, const VoteCase& c) { return out << c.name; }

// The rows as a prediction record (no labels, no weights) in `layout`.
TrainingData prediction_view(const TrainingData& rows, Layout layout) {
    // Labels and weights are dropped so the view carries only what prediction reads.
    TrainingData data = rows;
    data.labels.reset();
    data.sample_weight.reset();
    const uint64_t n = data.n_rows, m = data.n_features;
    const bool columns = layout == Layout::ColumnsF64 || layout == Layout::ColumnCodes;
    if (data.storage.kind == StorageKind::Dense) {
        const std::vector<double>& values = data.storage.dense->f64;
        auto dense = std::make_shared<DenseValues>();
        dense->tag = layout == Layout::RowsF32 ? DenseTag::F32 : DenseTag::F64;
        for (uint64_t i = 0; i < n * m; ++i) {
            // Output index i in a column layout belongs to row i % n and feature i / n, read from
            // the row-major source; with n = 3 and m = 2, i = 4 reads source index (1) * 2 + 1 =
            // 3.
            const double v = columns ? values[(i % n) * m + i / n] : values[i];
            if (dense->tag == DenseTag::F32) dense->f32.push_back(static_cast<float>(v));
            else dense->f64.push_back(v);
        }
        // A new buffer is built instead of editing the old one, because the copy made above still
        // shares the storage pointer with `rows`.
        data.storage.dense = std::move(dense);
    } else if (columns) {
        const std::vector<uint8_t>& codes = *data.storage.codes;
        auto transposed = std::make_shared<std::vector<uint8_t>>(n * m);
        for (uint64_t i = 0; i < n * m; ++i) (*transposed)[i] = codes[(i % n) * m + i / n];
        data.storage.codes = std::move(transposed);
    }
    // Set for every layout, so the reader indexes the buffer in the order it was just built.
    data.column_major = columns;
    // Without the flag a missing code reads NaN and goes right, whatever the
    // split's direction.
    if (layout == Layout::RowCodesMissingFlagClear) data.has_missing = false;
    return data;
}

class ForestVotes : public testing::TestWithParam<VoteCase> {};

TEST_P(ForestVotes, EqualTheVotesOfWholeRowListPartitions) {
    const VoteCase& c = GetParam();
    // Any layout other than the three dense ones reads bin codes.
    const bool binned = c.layout != Layout::RowsF64 && c.layout != Layout::RowsF32 && c.layout != Layout::ColumnsF64;
    TrainingData train = fixtures::random_record(11, 600, 5, 3, c.with_missing);
    // A different seed from the training record, so the voted rows are not the rows the trees were
    // grown on.
    TrainingData rows = fixtures::random_record(12, 700, 5, 3, c.with_missing);
    if (binned) {
        train = fixtures::binned_record(train, 12);
        // Used only for its binned shape; its codes and edges are replaced below.
        TrainingData coded = fixtures::binned_record(rows, 12);
        // The new rows are coded by the training edges, as prediction does.
        auto codes = std::make_shared<std::vector<uint8_t>>(rows.n_rows * rows.n_features);
        // The buffer is row-major, so i % n_features picks the feature whose edges code the value;
        // with 5 features, i = 7 is row 1, feature 2.
        for (uint64_t i = 0; i < codes->size(); ++i) {
            (*codes)[i] = bin_code((*train.bin_edges)[i % rows.n_features], rows.storage.dense->f64[i]);
        }
        coded.storage.codes = std::move(codes);
        coded.bin_edges = train.bin_edges;
        rows = std::move(coded);
    }
    // A fixed random_state keeps the forest, and so the expected votes, the same on every run.
    ForestSettings settings;
    settings.n_estimators = 6;
    settings.max_features = 2;
    settings.random_state = 5;
    const ForestResult forest = train_forest_sequential(train, settings);
    const std::vector<Tree>& trees = forest.trees.trees();
    const TrainingData data = prediction_view(rows, c.layout);

    const VoteTable votes = count_forest_votes(trees, data);
    EXPECT_EQ(votes.counts, fixtures::votes_by_partition(trees, data).counts);
    // Each tree casts exactly one vote per row, so a row whose counts do not sum to the tree count
    // was dropped or counted twice.
    for (uint64_t r = 0; r < votes.n_rows; ++r) {
        uint64_t total = 0;
        for (uint64_t k = 0; k < votes.n_classes; ++k) total += votes.row(r)[k];
        ASSERT_EQ(total, trees.size()) << "row " << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ForestVotes,
    testing::Values(VoteCase{"RowsF64", Layout::RowsF64, false}, VoteCase{"RowsF64Missing", Layout::RowsF64, true},
                    VoteCase{"RowsF32Missing", Layout::RowsF32, true},
                    VoteCase{"ColumnsF64Missing", Layout::ColumnsF64, true},
                    VoteCase{"RowCodes", Layout::RowCodes, false},
                    VoteCase{"RowCodesMissing", Layout::RowCodes, true},
                    VoteCase{"ColumnCodesMissing", Layout::ColumnCodes, true},
                    VoteCase{"RowCodesMissingFlagClear", Layout::RowCodesMissingFlagClear, true}),
    [](const testing::TestParamInfo<VoteCase>& info) { return info.param.name; });

TEST(ForestVotes, RecordsDetachedFromTheRootAreNeverRead) {
    // Record 0 is a pruned split whose children lie outside the tree; only
    // the root (a leaf of class 1) is reachable.
    TrainingData data = fixtures::random_record(3, 9, 2, 2);
    Tree tree;
    tree.nodes.push_back(TreeNode::split(0, 1.0, 0.5, false, 9, 777, 888));
    tree.nodes.push_back(TreeNode::leaf(1, 9));
    tree.root = 1;
    // The same tree twice, so each reachable row should collect two votes for the leaf's class.
    const VoteTable votes = count_forest_votes({tree, tree}, data);
    for (uint64_t r = 0; r < data.n_rows; ++r) EXPECT_EQ(votes.row(r)[1], 2u) << r;
}

TEST(ForestVotes, ProfiledRecordStillTimesItsPartitions) {
    TrainingData data = fixtures::random_record(4, 300, 4, 2);
    ForestSettings settings;
    settings.n_estimators = 3;
    settings.max_features = 2;
    const ForestResult forest = train_forest_sequential(data, settings);
    // Attached only after training, so any recorded partition time comes from the vote counting
    // below.
    data.profile_counters = std::make_shared<ProfileCounters>();
    const VoteTable votes = count_forest_votes(forest.trees.trees(), data);
    EXPECT_GT(data.profile_counters->partition_ns.load(), 0u);
    data.profile_counters.reset();
    // Profiling must not change the result: counting again without counters gives the same table.
    EXPECT_EQ(votes.counts, count_forest_votes(forest.trees.trees(), data).counts);
}

}  // namespace
}  // namespace mirask
