/*
 * Tests the per-feature bin tables, where a node accumulates tables only for the features it
 * holds, against complete tables that cover every feature. One test walks random splits and
 * compares each held feature with the complete table derived by subtraction. A case table pins
 * down when per_feature_tables_exact accepts a record, and a parameterised test trains whole
 * forests both ways and requires identical results.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

#include "engine/forest/forest_training.hpp"
#include "engine/tree/histogram_accumulation.hpp"
#include "engine/tree/per_feature_tables.hpp"
#include "engine/tree/sibling_derivation.hpp"
#include "forest_fixtures.hpp"
#include "table_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::same_feature_slots;
using fixtures::table_case_name;
using fixtures::TableForestCase;
using fixtures::TableWeights;

// A binned record with 40 features, so that a few drawn per node leave most
// of them unread; whole weights include 0.0 and -0.0.
TrainingData wide_record(uint64_t seed, uint64_t n_classes, bool missing, TableWeights weights) {
    TrainingData data = fixtures::binned_record(
        fixtures::random_record(seed, 260, 40, n_classes, missing, weights == TableWeights::Fractional), 24);
    // Ones and fractional weights come from random_record; whole weights replace them with
    // integers 0 to 3 and row 3 set to -0.0, and total_weight is summed again so it matches the
    // new weights.
    if (weights == TableWeights::Whole) {
        std::mt19937_64 gen(seed);
        std::vector<double> whole(data.n_rows);
        for (double& w : whole) w = static_cast<double>(gen() % 4);
        whole[3] = -0.0;
        double total = -0.0;
        for (double w : whole) total += w;
        data.sample_weight = std::make_shared<const std::vector<double>>(std::move(whole));
        data.total_weight = total;
    }
    return data;
}

// Random splits four levels deep, complete tables by the subtraction rule
// next to per-feature tables accumulated at each node from its own rows,
// both from one pool: every held feature has the bits of the complete
// table, derived children and zero weights included.
TEST(PerFeatureTables, HeldFeaturesEqualTheSubtractionRuleAtEveryNode) {
    for (const bool missing : {false, true}) {
        const TrainingData data = wide_record(7, 3, missing, TableWeights::Whole);
        std::vector<uint64_t> root_rows;
        std::mt19937_64 gen(3);
        // Twice n_rows entries drawn with replacement put duplicate rows into the root.
        for (uint64_t i = 0; i < 2 * data.n_rows; ++i) root_rows.push_back(gen() % data.n_rows);
        // The scheme must be accepted for 4 drawn features, or the comparison below would not test
        // per-feature tables.
        ASSERT_TRUE(per_feature_tables_exact(data, root_rows, 4));
        BinTablePool pool;
        uint64_t compared = 0;
        std::function<void(std::vector<uint64_t>, NodeHistogram, int)> visit =
            [&](std::vector<uint64_t> rows, NodeHistogram complete, int depth) {
                NodeHistogram held = per_feature_root_histogram();
                // Feature 5 appears twice and random draws may repeat across the two calls, so
                // holding a feature again must leave its slots unchanged.
                const std::vector<uint64_t> features{gen() % 40, 5, gen() % 40, 5};
                hold_features(data, rows, features, held, pool);
                hold_features(data, rows, std::vector<uint64_t>{gen() % 40}, held, pool);
                for (const uint64_t f : held.bin_table->held_features) {
                    EXPECT_TRUE(same_feature_slots(*complete.bin_table, *held.bin_table, f, data.n_classes));
                    ++compared;
                }
                // Returning the held table lets later nodes reuse its buffers, so stale cells in
                // reused buffers would show up as mismatches.
                release_node_histogram(std::move(held), pool);
                if (depth == 0 || rows.size() < 4) return;
                const uint64_t feature = gen() % 40;
                std::vector<uint64_t> left, right;
                for (const uint64_t r : rows) {
                    ((*data.storage.codes)[r * data.n_features + feature] > 6 ? left : right).push_back(r);
                }
                // The complete table is moved into the split, and one child is derived from it by
                // subtraction, so derived tables are compared as well.
                auto [lh, rh] = child_histograms(data, std::move(complete), left, right, pool);
                visit(std::move(left), std::move(lh), depth - 1);
                visit(std::move(right), std::move(rh), depth - 1);
            };
        visit(root_rows, root_node_histogram(data, root_rows, pool), 4);
        // More than 60 comparisons show the walk reached below the root at several depths.
        EXPECT_GT(compared, 60u);
    }
}

struct ExactCase {
    const char* name;
    // change edits the record or the copied weights before the weights are installed; max_features
    // is the number of features drawn per node.
    std::function<void(TrainingData&, std::vector<double>&)> change;
    uint64_t max_features;
    bool exact;
};

// Whole weights up to a total below 2^53 make every cell exact; anything
// else, or a node that draws more than half the features, keeps complete
// tables.
TEST(PerFeatureTables, ChosenOnlyWhereEveryCellIsExact) {
    // With 260 rows of weight 1, setting w[0] = 2^53 - 260 gives a total of 2^53 - 1, which is
    // accepted; w[0] = 2^53 - 259 gives exactly 2^53, which is rejected.
    const double two53 = 9007199254740992.0;
    const std::vector<ExactCase> cases = {
        {"ones", [](TrainingData&, std::vector<double>&) {}, 4, true},
        {"half the features drawn", [](TrainingData&, std::vector<double>&) {}, 20, true},
        {"more than half drawn", [](TrainingData&, std::vector<double>&) {}, 21, false},
        {"negative zero", [](TrainingData&, std::vector<double>& w) { w[0] = -0.0; }, 4, true},
        {"a fraction", [](TrainingData&, std::vector<double>& w) { w[1] = 2.5; }, 4, false},
        {"NaN", [](TrainingData&, std::vector<double>& w) { w[1] = std::nan(""); }, 4, false},
        {"infinity", [](TrainingData&, std::vector<double>& w) { w[1] = INFINITY; }, 4, false},
        {"negative", [](TrainingData&, std::vector<double>& w) { w[1] = -1.0; }, 4, false},
        {"total just below 2^53",
         [&](TrainingData& d, std::vector<double>& w) { w[0] = two53 - static_cast<double>(d.n_rows); }, 4, true},
        {"total reaching 2^53",
         [&](TrainingData& d, std::vector<double>& w) { w[0] = two53 - static_cast<double>(d.n_rows - 1); }, 4,
         false},
        {"complete tables asked for", [](TrainingData& d, std::vector<double>&) { d.complete_bin_tables = true; },
         4, false},
        {"extremely randomised", [](TrainingData& d, std::vector<double>&) { d.extra_trees = true; }, 4, false},
        {"per-feature codes", [](TrainingData& d, std::vector<double>&) { d.column_major = true; }, 4, false},
        {"exact mode", [](TrainingData& d, std::vector<double>&) { d.max_bins.reset(); }, 4, false},
    };
    for (const ExactCase& c : cases) {
        TrainingData data = wide_record(1, 2, false, TableWeights::Ones);
        std::vector<double> weights = *data.sample_weight;
        c.change(data, weights);
        data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
        // identity_order(n_rows) passes each row once as the root's entries.
        EXPECT_EQ(per_feature_tables_exact(data, identity_order(data.n_rows), c.max_features), c.exact) << c.name;
    }
}

class SchemesAgree : public ::testing::TestWithParam<TableForestCase> {};

// Whole forests with per-feature tables where they apply and with complete
// tables everywhere: the same trees to the bit, the same out-of-bag votes
// and permutation statistics, and the same search counts.
TEST_P(SchemesAgree, ForestsAreBitForBitTheSame) {
    const TableForestCase& c = GetParam();
    for (const uint64_t seed : {11, 12, 13}) {
        TrainingData per_feature = wide_record(seed, c.n_classes, c.missing, c.weights);
        // The two records differ only in complete_bin_tables, so any difference in the forests
        // comes from the table scheme.
        TrainingData complete = per_feature;
        complete.complete_bin_tables = true;
        // Fractional weights disable per-feature tables, so those cases check that falling back
        // gives the same forests.
        ASSERT_EQ(per_feature_tables_exact(per_feature, identity_order(per_feature.n_rows), 4),
                  c.weights != TableWeights::Fractional);

        ForestSettings settings;
        settings.n_estimators = 6;
        settings.max_features = 4;
        settings.random_state = seed;
        settings.max_leaves = c.max_leaves;
        settings.bootstrap = c.bootstrap;
        // Out-of-bag votes and permutation importance are enabled only with bootstrap sampling.
        settings.oob = c.bootstrap;
        settings.permutation_importance = c.bootstrap;
        SCOPED_TRACE("seed " + std::to_string(seed));
        // The count returned for 6 trees must exceed 30.
        EXPECT_GT(fixtures::expect_same_forests(per_feature, complete, settings), 6u * 5);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Forests, SchemesAgree,
    ::testing::Values(TableForestCase{2, false, TableWeights::Ones, kNoLeafLimit, true},
                      TableForestCase{2, true, TableWeights::Whole, kNoLeafLimit, true},
                      TableForestCase{3, true, TableWeights::Whole, kNoLeafLimit, false},
                      TableForestCase{4, false, TableWeights::Whole, 9, true},
                      TableForestCase{2, true, TableWeights::Ones, 9, false},
                      TableForestCase{3, false, TableWeights::Fractional, kNoLeafLimit, true},
                      TableForestCase{2, true, TableWeights::Fractional, 9, true}),
    table_case_name);

}  // namespace
}  // namespace mirask
