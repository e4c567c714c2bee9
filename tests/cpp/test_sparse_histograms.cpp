#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/sparse_columns.hpp"
#include "engine/data/training_data_builders.hpp"
#include "engine/forest/forest_training.hpp"
#include "engine/tree/histogram_accumulation.hpp"
#include "engine/tree/per_feature_tables.hpp"
#include "engine/tree/sibling_derivation.hpp"
#include "forest_fixtures.hpp"
#include "pool_fixtures.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"
#include "table_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::same_feature_slots;
using fixtures::table_case_name;
using fixtures::TableForestCase;
using fixtures::TableWeights;

// A binned CSR record from the sparse builder: columns from nearly full to
// nearly empty (so that nodes take their cells by walking rows, by column and
// by searching rows), a few levels of values with stored zeros among them, a
// negative level that codes below 0.0, and NaN when asked.
TrainingData binned_sparse_record(uint64_t seed, uint64_t n_rows, uint64_t n_classes, bool missing,
                                  TableWeights weights, uint64_t max_bins = 8) {
    constexpr uint64_t n_features = 40;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<uint64_t> indptr{0}, indices, labels(n_rows);
    std::vector<double> values, w(n_rows, 1.0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        double score = 0.0;
        for (uint64_t f = 0; f < n_features; ++f) {
            const double density = f < 4 ? 0.9 : f < 12 ? 0.3 : 0.03;
            if (unit(gen) >= density) continue;
            double v = std::round(unit(gen) * 6.0) - 1.0;  // -1 .. 5, 0 stored too
            if (missing && unit(gen) < 0.05) v = NAN;
            indices.push_back(f);
            values.push_back(v);
            if (f < 3 && !std::isnan(v)) score += v * static_cast<double>(f + 1);
        }
        indptr.push_back(indices.size());
        labels[r] = static_cast<uint64_t>(std::fabs(score)) % n_classes;
        if (unit(gen) < 0.15) labels[r] = gen() % n_classes;
        if (weights == TableWeights::Whole) w[r] = static_cast<double>(gen() % 4);
        if (weights == TableWeights::Fractional) w[r] = 0.25 + unit(gen);
    }
    w[0] = weights == TableWeights::Fractional ? 0.5 : 1.0;
    if (weights == TableWeights::Whole) w[3] = -0.0;
    NodeSettings node;
    node.n_classes = n_classes;
    Outcome<TrainingData> data = build_sparse_training_data(std::move(indptr), std::move(indices), std::move(values),
                                                            n_rows, n_features, std::move(labels), std::move(w),
                                                            node, max_bins, BinningSettings{});
    EXPECT_TRUE(data) << (data ? "" : data.message());
    return data.take();
}

// The table as a walk over every feature of every entry gives it: the slot
// of each cell's code (a binary search of the row, absent cells 0.0), the
// entry's weight added in entry order.
BinTable reference_table(const TrainingData& data, const std::vector<uint64_t>& rows) {
    BinTable table;
    table.bin_offsets = std::make_shared<const std::vector<uint64_t>>(bin_slot_offsets(data));
    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    table.bin_class_weights.assign(offsets.back() * data.n_classes, 0.0);
    table.bin_counts.assign(offsets.back(), 0);
    for (const uint64_t row : rows) {
        const uint64_t k = (*data.labels)[row];
        const double w = (*data.sample_weight)[row];
        for (uint64_t f = 0; f < data.n_features; ++f) {
            const uint64_t slot = offsets[f] + bin_code((*data.bin_edges)[f], sparse_cell_value(*data.storage.csr, row, f));
            table.bin_class_weights[slot * data.n_classes + k] += w;
            table.bin_counts[slot] += 1;
        }
    }
    return table;
}

// Every marked slot set is a superset of the slots that hold anything.
bool marks_cover_contents(const BinTable& table, uint64_t n_classes) {
    for (uint64_t s = 0; s < table.bin_counts.size(); ++s) {
        const bool marked = ((table.occupied_slots[s >> 6] >> (s & 63)) & 1) != 0;
        if (!marked && slot_has_content(table.bin_class_weights.data() + s * n_classes, n_classes, table.bin_counts[s])) {
            return false;
        }
    }
    return true;
}

// Complete tables of CSR rows (fractional weights, repeated rows, NaN,
// stored zeros) have the bits of the walk over every feature, at the root
// and at children built from their own rows.
TEST(SparseHistograms, CompleteTablesKeepTheOrderOfEveryAddition) {
    for (const uint64_t n_classes : {2u, 3u}) {
        for (const bool missing : {false, true}) {
            const TrainingData data =
                binned_sparse_record(5 + n_classes, 300, n_classes, missing, TableWeights::Fractional);
            ASSERT_TRUE(data.storage.csr_codes);
            std::mt19937_64 gen(9);
            std::vector<uint64_t> rows;
            for (uint64_t i = 0; i < 500; ++i) rows.push_back(gen() % data.n_rows);
            for (const std::vector<uint64_t>& node :
                 {rows, std::vector<uint64_t>(rows.begin(), rows.begin() + 7), std::vector<uint64_t>{}}) {
                const BinTable built = build_node_histogram(data, node);
                const BinTable expected = reference_table(data, node);
                EXPECT_EQ(std::memcmp(built.bin_class_weights.data(), expected.bin_class_weights.data(),
                                      expected.bin_class_weights.size() * sizeof(double)),
                          0);
                EXPECT_EQ(built.bin_counts, expected.bin_counts);
                EXPECT_TRUE(marks_cover_contents(built, n_classes));
            }
        }
    }
}

// A complete table of a large node built in feature blocks while three pool
// threads wait for work (a pool of four on any machine) has the bits and
// marks of the one-thread build.
TEST(SparseHistograms, FeatureBlocksOnWaitingThreadsGiveTheOneThreadBits) {
    TrainingData data = binned_sparse_record(13, 3000, 2, true, TableWeights::Fractional);
    std::vector<uint64_t> rows;
    std::mt19937_64 gen(5);
    for (uint64_t i = 0; i < 4000; ++i) rows.push_back(gen() % data.n_rows);
    data.tree_threads = 1;
    const BinTable alone = build_node_histogram(data, rows);

    data.tree_threads = 4;
    const fixtures::ProcessorCount cpus(4);
    platform::CallThreads call(4, platform::InterruptHook{});
    platform::run_scoped_threads(4, [](uint64_t) {});
    ASSERT_EQ(platform::active_pool_threads(), 4u);
    ASSERT_TRUE(fixtures::pool_threads_wait(3));
    const BinTable blocked = build_node_histogram(data, rows);
    EXPECT_EQ(std::memcmp(alone.bin_class_weights.data(), blocked.bin_class_weights.data(),
                          alone.bin_class_weights.size() * sizeof(double)),
              0);
    EXPECT_EQ(alone.bin_counts, blocked.bin_counts);
    EXPECT_EQ(alone.occupied_slots, blocked.occupied_slots);
}

// Random splits five levels deep, complete tables by the subtraction rule
// next to per-feature tables from each node's own rows (with features that
// nearly every row stores, so small nodes walk or search their rows and
// large ones read columns): every held feature has the complete table's bits.
TEST(SparseHistograms, HeldFeaturesEqualTheSubtractionRuleAtEveryNode) {
    for (const bool missing : {false, true}) {
        for (const TableWeights weights : {TableWeights::Ones, TableWeights::Whole}) {
            const TrainingData data = binned_sparse_record(17, 400, 3, missing, weights);
            std::vector<uint64_t> root_rows;
            std::mt19937_64 gen(3);
            for (uint64_t i = 0; i < 2 * data.n_rows; ++i) root_rows.push_back(gen() % data.n_rows);
            ASSERT_TRUE(per_feature_tables_exact(data, root_rows, 6));
            BinTablePool pool;
            uint64_t compared = 0;
            std::function<void(std::vector<uint64_t>, NodeHistogram, int)> visit =
                [&](std::vector<uint64_t> rows, NodeHistogram complete, int depth) {
                    NodeHistogram held = per_feature_root_histogram();
                    const std::vector<uint64_t> first{gen() % 4, gen() % 12, gen() % 40, 1};
                    hold_features(data, rows, first, held, pool);
                    hold_features(data, rows, std::vector<uint64_t>{gen() % 40, 1, gen() % 40}, held, pool);
                    for (const uint64_t f : held.bin_table->held_features) {
                        EXPECT_TRUE(same_feature_slots(*complete.bin_table, *held.bin_table, f, data.n_classes)) << f;
                        ++compared;
                    }
                    EXPECT_TRUE(marks_cover_contents(*held.bin_table, data.n_classes));
                    release_node_histogram(std::move(held), pool);
                    if (depth == 0 || rows.size() < 4) return;
                    const uint64_t feature = gen() % 12;
                    std::vector<uint64_t> left, right;
                    for (const uint64_t r : rows) {
                        (sparse_cell_value(*data.storage.csr, r, feature) > 1.5 ? left : right).push_back(r);
                    }
                    auto [lh, rh] = child_histograms(data, std::move(complete), left, right, pool);
                    visit(std::move(left), std::move(lh), depth - 1);
                    visit(std::move(right), std::move(rh), depth - 1);
                };
            visit(root_rows, root_node_histogram(data, root_rows, pool), 5);
            EXPECT_GT(compared, 100u);
        }
    }
}

class SparseSchemesAgree : public ::testing::TestWithParam<TableForestCase> {};

// Whole CSR forests with per-feature tables where they apply and with
// complete tables everywhere: the same trees, votes, permutation statistics
// and search counts.
TEST_P(SparseSchemesAgree, ForestsAreBitForBitTheSame) {
    const TableForestCase& c = GetParam();
    for (const uint64_t seed : {21, 22}) {
        TrainingData per_feature = binned_sparse_record(seed, 700, c.n_classes, c.missing, c.weights, 32);
        TrainingData complete = per_feature;
        complete.complete_bin_tables = true;
        ASSERT_EQ(per_feature_tables_exact(per_feature, identity_order(per_feature.n_rows), 6),
                  c.weights != TableWeights::Fractional);
        ForestSettings settings;
        settings.n_estimators = 5;
        settings.max_features = 6;
        settings.random_state = seed;
        settings.max_leaves = c.max_leaves;
        settings.bootstrap = c.bootstrap;
        settings.oob = c.bootstrap;
        settings.permutation_importance = c.bootstrap;
        SCOPED_TRACE("seed " + std::to_string(seed));
        EXPECT_GE(fixtures::expect_same_forests(per_feature, complete, settings), 5u * 8);
    }
}

INSTANTIATE_TEST_SUITE_P(Forests, SparseSchemesAgree,
                         ::testing::Values(TableForestCase{2, false, TableWeights::Ones, kNoLeafLimit, true},
                                           TableForestCase{2, true, TableWeights::Whole, kNoLeafLimit, true},
                                           TableForestCase{3, true, TableWeights::Whole, kNoLeafLimit, false},
                                           TableForestCase{4, false, TableWeights::Ones, 9, true},
                                           TableForestCase{2, true, TableWeights::Fractional, kNoLeafLimit, true}),
                         table_case_name);

// The codes of the stored cells follow the bin-code rule, and the column
// regrouping lists every stored cell once, rows ascending.
TEST(SparseHistograms, StoredCellCodesFollowTheEdges) {
    const TrainingData data = binned_sparse_record(4, 200, 2, true, TableWeights::Ones);
    const CsrMatrix& csr = *data.storage.csr;
    const SparseBinCodes& codes = *data.storage.csr_codes;
    const SparseColumns& columns = *data.storage.csc;
    const BinEdges& edges = *data.bin_edges;
    uint64_t seen = 0;
    for (uint64_t f = 0; f < data.n_features; ++f) {
        EXPECT_EQ(codes.zero_codes[f], bin_code(edges[f], 0.0));
        for (uint64_t p = columns.starts[f]; p < columns.starts[f + 1]; ++p, ++seen) {
            const uint32_t row = columns.rows[p];
            if (p > columns.starts[f]) {
                EXPECT_LT(columns.rows[p - 1], row);
            }
            EXPECT_EQ(codes.column_codes[p], bin_code(edges[f], sparse_cell_value(csr, row, f)));
        }
    }
    EXPECT_EQ(seen, csr.indices.size());
    for (uint64_t p = 0; p < csr.indices.size(); ++p) {
        EXPECT_EQ(codes.cell_codes[p], bin_code(edges[csr.indices[p]], csr.data[p]));
    }
}

}  // namespace
}  // namespace mirask
