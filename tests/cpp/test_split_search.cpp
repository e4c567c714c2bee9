/*
 * Tests find_split in its exact, histogram and randomised modes on nodes that hold a single
 * feature. Each test builds a Node through dense_node, binned_node or sparse_node; these set the
 * storage and then call prepare, which derives the row list, the class statistics and the root
 * histogram. Node::search then passes all of that, with the node's own rng and scratch, to
 * find_split. Because the rng and scratch are members, the draws and buffers carry over between
 * searches of one node. A test that changes the criterion or the extra_trees flag calls prepare
 * again before it searches.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "engine/tree/split_search.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::kNaN;

// One node over every row of a hand-built record with a single feature.
struct Node {
    // The record being searched. Tests may change limits such as min_samples_leaf directly, since
    // search reads them on each call.
    TrainingData data;
    // Every row index from 0 to n_rows - 1, so the node covers the whole record.
    std::vector<uint64_t> rows;
    NodeStats stats;
    NodeHistogram histogram;
    SplitScratch scratch;
    // A fixed seed makes the runs repeatable. Randomised tests replace it with a generator whose
    // draws are known in advance.
    TreeRng rng = seed_tree_rng(1, 0);

    // Rows come first because the stats and the histogram are both computed over them. Skipping a
    // rerun after a change to data would leave the stats and histogram built from the old fields.
    void prepare() {
        rows = identity_order(data.n_rows);
        stats = node_class_stats(data, rows);
        histogram = root_node_histogram(data, rows);
    }
    // Feature 0 is the only feature. c is the monotone direction; lower and upper bound the
    // class-1 fraction and are ignored when c is 0. The defaults therefore mean no constraint.
    SplitResult search(int8_t c = 0, double lower = 0.0, double upper = 1.0) {
        return find_split(data, rows, 0, stats, histogram, c, lower, upper, rng, scratch);
    }
};

// Builds a one-feature record with shared labels and weights. Storage is left to the caller, and
// feature 0 is the only candidate.
TrainingData record(std::vector<uint64_t> labels, std::vector<double> weights, uint64_t n_classes) {
    TrainingData data;
    data.n_rows = labels.size();
    data.n_features = 1;
    data.n_classes = n_classes;
    double total = 0.0;
    for (double w : weights) total += w;
    // The sum of the row weights. A test may override it, since the reported improvement is scaled
    // by node weight over this total.
    data.total_weight = total;
    data.labels = std::make_shared<const std::vector<uint64_t>>(std::move(labels));
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
    data.candidate_features = {0};
    return data;
}

std::vector<double> unit_weights(size_t n) { return std::vector<double>(n, 1.0); }

// Stores the values as f64 or, when f32 is set, as narrowed floats. Empty weights stand for a
// weight of one per value.
Node dense_node(std::vector<double> values, std::vector<uint64_t> classes, std::vector<double> weights = {},
                uint64_t n_classes = 2, bool f32 = false) {
    if (weights.empty()) weights = unit_weights(values.size());
    Node node;
    node.data = record(std::move(classes), std::move(weights), n_classes);
    auto dense = std::make_shared<DenseValues>();
    // The NaN scan has to come before the move into dense->f64, which empties values.
    for (double v : values) node.data.has_missing = node.data.has_missing || std::isnan(v);
    if (f32) {
        dense->tag = DenseTag::F32;
        // Narrowing rounds each value. Expected pivots must then be computed from the float
        // values, as SparseAndFloat32ValuesAreReadAsStored does.
        for (double v : values) dense->f32.push_back(static_cast<float>(v));
    } else {
        dense->f64 = std::move(values);
    }
    node.data.storage.kind = StorageKind::Dense;
    node.data.storage.dense = dense;
    // Runs after storage is attached, so the stats and histogram read these values.
    node.prepare();
    return node;
}

// Binned with `n_edges` edges (placeholders: the search works in code space).
Node binned_node(std::vector<uint8_t> codes, std::vector<uint64_t> classes, uint64_t n_edges,
                 bool has_missing = false, uint64_t n_classes = 2, std::vector<double> weights = {}) {
    // Empty weights again mean one per row.
    if (weights.empty()) weights = unit_weights(codes.size());
    Node node;
    node.data = record(std::move(classes), std::move(weights), n_classes);
    node.data.storage.kind = StorageKind::Binned;
    node.data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::move(codes));
    // Every edge is 0.0, and only their count matters. With n edges the codes 0..n are values and
    // tests use n + 1 as the missing code; with two edges, for example, code 3 is missing.
    node.data.bin_edges = std::make_shared<const BinEdges>(BinEdges{std::vector<double>(n_edges, 0.0)});
    node.data.max_bins = 255;
    // Codes carry no NaN, so the caller states whether the missing code occurs.
    node.data.has_missing = has_missing;
    node.prepare();
    return node;
}

// Stores only the values that compare unequal to 0.0, all in column 0, one CSR row per value. For
// {0, -1, 0, 3} this gives indices {0, 0}, data {-1, 3} and indptr {0, 0, 1, 1, 2}.
Node sparse_node(std::vector<double> values, std::vector<uint64_t> classes, uint64_t n_classes = 2) {
    Node node;
    node.data = record(std::move(classes), unit_weights(values.size()), n_classes);
    auto csr = std::make_shared<CsrMatrix>();
    csr->indptr.push_back(0);
    for (double v : values) {
        if (v != 0.0) {
            csr->indices.push_back(0);
            csr->data.push_back(v);
        }
        // Closes each row even when nothing was stored, so a zero row has an empty range.
        csr->indptr.push_back(csr->indices.size());
    }
    node.data.storage.kind = StorageKind::Csr;
    node.data.storage.csr = csr;
    node.prepare();
    return node;
}

// Fresh counters for each node, so each test reads only the counts of its own searches.
void attach_counters(Node& node) { node.data.profile_counters = new_profile_counters(); }

// ---------------------------------------------------------------- exact mode

TEST(ExactSplit, GiniPicksTheMiddleBoundary) {
    // Parent Gini is 0.5. The pivot 2.5 leaves two pure sides, and total weight equals node
    // weight, so the improvement is the whole 0.5.
    Node node = dense_node({1, 2, 3, 4}, {0, 0, 1, 1});
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 2.5);
    EXPECT_EQ(split.split_kind, kSplitMissingGreater);  // two entries on each side
    EXPECT_EQ(split.improvement, 0.5);
}

TEST(ExactSplit, EntropyScoresLnTwo) {
    Node node = dense_node({1, 2, 3, 4}, {0, 0, 1, 1});
    // prepare is rerun so the stats are computed under entropy. Parent entropy is ln 2 and both
    // pure sides score 0.
    node.data.criterion = 1;
    node.prepare();
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 2.5);
    EXPECT_EQ(split.improvement, std::log(2.0));
}

TEST(ExactSplit, OuterBoundariesScoreOneSixth) {
    // An upper bound of 0.9 on the class-1 fraction rules out 2.5 and 3.5,
    // whose greater sides are pure class 1; 1.5 remains with score 1/6.
    Node node = dense_node({1, 2, 3, 4}, {0, 0, 1, 1});
    // At 1.5 the lesser side is {0}, Gini 0, and the greater side {0, 1, 1} has Gini 4/9.
    // Weighted, that is 3/4 x 4/9 = 1/3, so 0.5 - 1/3 = 1/6. The greater side's class-1 fraction
    // of 2/3 stays under 0.9.
    SplitResult split = node.search(+1, 0.0, 0.9);
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 1.5);
    EXPECT_DOUBLE_EQ(split.improvement, 1.0 / 6.0);
}

TEST(ExactSplit, ImprovementIsRelativeToTheTrainingSet) {
    // The node weighs 10 and scores 0.5. Scaled by 10 / 40 this gives 0.125.
    Node node = dense_node({1, 2, 3, 4}, {0, 0, 1, 1}, {2.5, 2.5, 2.5, 2.5});
    node.data.total_weight = 40.0;
    EXPECT_EQ(node.search().improvement, 0.125);
}

TEST(ExactSplit, EqualValuesAreNeverSeparated) {
    // The only boundary lies between 1 and 2, so both 1s stay together whatever their classes.
    Node node = dense_node({1, 1, 2}, {0, 1, 1});
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 1.5);
}

TEST(ExactSplit, NeighbouringFloatsGetTheLowerValueAsPivot) {
    const double v = 1.0;
    // No double lies strictly between v and next, so the test expects v itself as the pivot.
    const double next = std::nextafter(v, 2.0);
    Node node = dense_node({next, v}, {1, 0});
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, v);
}

TEST(ExactSplit, SignedZerosAreOneValue) {
    // -0.0 == 0.0, so there is one distinct value and no boundary.
    Node zeros = dense_node({-0.0, 0.0}, {0, 1});
    EXPECT_FALSE(zeros.search().found());

    // The pivot 0.5 separates both zeros (class 0) from 1.0 (class 1). Parent Gini is 1 - (4/9 +
    // 1/9) = 4/9, both sides are pure, so the improvement is 4/9.
    Node mixed = dense_node({0.0, 1.0, -0.0}, {0, 1, 0});
    SplitResult split = mixed.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 0.5);
    EXPECT_DOUBLE_EQ(split.improvement, 4.0 / 9.0);
}

TEST(ExactSplit, NoSplitWithoutTwoDistinctValues) {
    // The cases, in order: one non-missing value beside NaNs, a constant column, and a single row.
    // None has two distinct values.
    EXPECT_FALSE(dense_node({kNaN, 3.0, kNaN}, {0, 1, 1}).search().found());
    EXPECT_FALSE(dense_node({5.0, 5.0, 5.0}, {0, 1, 1}).search().found());
    EXPECT_FALSE(dense_node({5.0}, {0}).search().found());
}

TEST(ExactSplit, EqualScoresGoToTheLowestPivot) {
    // 1.5 and 3.5 both score 1/6 (the partitions mirror each other).
    Node node = dense_node({4, 3, 2, 1}, {0, 1, 1, 0});
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 1.5);
}

TEST(ExactSplit, ScoreEqualToTheMinimumDecreaseIsAccepted) {
    // The only pivot, 1.5, leaves both sides at Gini 0.5, so the improvement is 0. This is
    // accepted at the default minimum and rejected once the minimum is 1e-12.
    Node node = dense_node({1, 1, 2, 2}, {0, 1, 0, 1});
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.improvement, 0.0);
    node.data.min_impurity_decrease = 1e-12;
    EXPECT_FALSE(node.search().found());
}

TEST(ExactSplit, MissingFlagFollowsTheLargerSideWithoutMissingValues) {
    // With no missing values, the flag names the larger side. A 3/3 tie goes greater; at 4.5 the
    // lesser side holds 4 entries, so the flag is lesser.
    SplitResult even = dense_node({1, 2, 3, 4, 5, 6}, {0, 0, 0, 1, 1, 1}).search();
    EXPECT_EQ(even.pivot, 3.5);
    EXPECT_EQ(even.split_kind, kSplitMissingGreater);
    SplitResult lesser_larger = dense_node({1, 2, 3, 4, 5, 6}, {0, 0, 0, 0, 1, 1}).search();
    EXPECT_EQ(lesser_larger.pivot, 4.5);
    EXPECT_EQ(lesser_larger.split_kind, kSplitMissingLesser);
}

TEST(ExactSplit, MissingValuesArePlacedOnEitherSide) {
    // Both placements score 1/6: missing values go to the greater side.
    SplitResult tie = dense_node({1, 2, kNaN, kNaN}, {0, 1, 0, 1}).search();
    ASSERT_TRUE(tie.found());
    EXPECT_EQ(tie.pivot, 1.5);
    EXPECT_EQ(tie.split_kind, kSplitMissingGreater);
    // The missing class-0 entry belongs with the lesser side's class 0.
    SplitResult lesser = dense_node({1, 2, kNaN}, {0, 1, 0}).search();
    ASSERT_TRUE(lesser.found());
    EXPECT_EQ(lesser.split_kind, kSplitMissingLesser);
    EXPECT_DOUBLE_EQ(lesser.improvement, 1.0 - (4.0 / 9.0 + 1.0 / 9.0));
}

TEST(ExactSplit, LeafSizeAndWeightLimitsReject) {
    struct Case {
        uint64_t min_samples_leaf;
        double min_leaf_weight;
        bool found;
    };
    // The best split leaves 2 entries and weight 2.0 on each side. A limit equal to that passes; 3
    // entries or 2.5 weight rejects the split.
    const Case cases[] = {{2, 0.0, true}, {3, 0.0, false}, {1, 2.0, true}, {1, 2.5, false}};
    for (const Case& c : cases) {
        Node node = dense_node({1, 2, 3, 4}, {0, 0, 1, 1});
        node.data.min_samples_leaf = c.min_samples_leaf;
        node.data.min_leaf_weight = c.min_leaf_weight;
        EXPECT_EQ(node.search().found(), c.found) << c.min_samples_leaf << " " << c.min_leaf_weight;
    }
}

TEST(ExactSplit, ZeroWeightSidesAreRejected) {
    // With entropy a weightless side would score exactly 0.0 and be accepted.
    struct Case {
        std::vector<double> values;
        std::vector<uint64_t> classes;
        std::vector<double> weights;
    };
    const Case cases[] = {
        {{1, 2, 2}, {1, 0, 1}, {0.0, 1.0, 1.0}},  // lesser side weighs 0.0
        {{1, 1, 2}, {0, 1, 1}, {1.0, 1.0, 0.0}},  // greater side: W - W_L = 0.0
    };
    for (const Case& c : cases) {
        Node node = dense_node(c.values, c.classes, c.weights);
        // Entropy first and then Gini; each needs prepare because the stats depend on the
        // criterion.
        node.data.criterion = 1;
        node.prepare();
        EXPECT_FALSE(node.search().found());
        node.data.criterion = 0;
        node.prepare();
        EXPECT_FALSE(node.search().found());
    }
}

TEST(ExactSplit, MonotoneConstraintRejectsTheWrongDirection) {
    // Lesser side: 4 of 5 entries class 1 (0.8); greater side: 3 of 10 (0.3).
    std::vector<double> values;
    std::vector<uint64_t> classes;
    // Five entries at 1.0, four of them class 1, followed by ten at 2.0, three of them class 1.
    for (int i = 0; i < 5; ++i) values.push_back(1.0), classes.push_back(i < 4 ? 1 : 0);
    for (int i = 0; i < 10; ++i) values.push_back(2.0), classes.push_back(i < 3 ? 1 : 0);
    Node node = dense_node(values, classes);
    // The class-1 fraction falls from 0.8 to 0.3 as the value grows. That breaks an increasing
    // constraint and meets a decreasing one.
    EXPECT_FALSE(node.search(+1).found());
    EXPECT_TRUE(node.search(-1).found());
    EXPECT_TRUE(node.search(0, 0.9, 1.0).found());   // bounds are not looked at without a constraint
    EXPECT_FALSE(node.search(-1, 0.0, 0.7).found());  // 0.8 above the upper bound
    EXPECT_FALSE(node.search(-1, 0.4, 1.0).found());  // 0.3 below the lower bound

    // Both sides hold a fraction of 0.5; equal fractions meet an increasing constraint.
    Node equal = dense_node({1, 1, 2, 2}, {0, 1, 0, 1});
    EXPECT_TRUE(equal.search(+1).found());
}

TEST(ExactSplit, ProfiledSearchCountsOneVisitAndNoSamples) {
    // Exact search records one feature visit whether or not a split is found. It counts no
    // samples, no rejects and no buffer bytes.
    for (bool splits : {true, false}) {
        Node node = splits ? dense_node({1, 2}, {0, 1}) : dense_node({1, 1}, {0, 1});
        attach_counters(node);
        EXPECT_EQ(node.search().found(), splits);
        const ProfileCounters& counters = *node.data.profile_counters;
        EXPECT_EQ(counters.feature_visits.load(), 1u);
        EXPECT_EQ(counters.sample_visits.load(), 0u);
        EXPECT_EQ(counters.rejected_candidates.load(), 0u);
        EXPECT_EQ(counters.feature_buffer_peak_bytes.load(), 0u);
    }
}

TEST(ExactSplit, SparseAndFloat32ValuesAreReadAsStored) {
    // Unstored cells are read as 0.0, so the sorted values are -1, 0, 0, 3. Class 1 is only at 3,
    // which gives the midpoint 1.5.
    SplitResult sparse = sparse_node({0.0, -1.0, 0.0, 3.0}, {0, 0, 0, 1}).search();
    ASSERT_TRUE(sparse.found());
    EXPECT_EQ(sparse.pivot, 1.5);
    // The expected pivot adds the halves of the two floats, upper half first.
    SplitResult f32 = dense_node({0.1, 0.2}, {0, 1}, {}, 2, true).search();
    ASSERT_TRUE(f32.found());
    EXPECT_EQ(f32.pivot, static_cast<double>(0.2f) * 0.5 + static_cast<double>(0.1f) * 0.5);
}

TEST(ExactSplit, LargeNodesSortLikeSmallOnes) {
    // Enough entries for the radix sort, with negative values, zeros of both
    // signs, ties and missing values; the same node in reverse order gives
    // the same best split.
    std::mt19937_64 gen(3);
    std::vector<double> values;
    std::vector<uint64_t> classes;
    for (int i = 0; i < 3000; ++i) {
        const double v = std::round(std::normal_distribution<double>(0.0, 50.0)(gen)) / 4.0;
        // Every 97th row, row 0 included, is missing. Odd rows whose value rounded to zero store
        // -0.0, so both signs occur.
        values.push_back(i % 97 == 0 ? kNaN : (v == 0.0 && i % 2 ? -0.0 : v));
        // Class 1 when v > 3, with the label flipped whenever gen() % 5 == 0, so the best boundary
        // sits near 3.
        classes.push_back((v > 3.0) != (gen() % 5 == 0) ? 1 : 0);
    }
    Node forward = dense_node(values, classes);
    // The reversed copy has to give the same pivot, flag and score, so the sort's result cannot
    // depend on input order.
    std::vector<double> rv(values.rbegin(), values.rend());
    std::vector<uint64_t> rc(classes.rbegin(), classes.rend());
    Node backward = dense_node(rv, rc);
    SplitResult a = forward.search();
    SplitResult b = backward.search();
    ASSERT_TRUE(a.found());
    EXPECT_EQ(a.pivot, b.pivot);
    EXPECT_EQ(a.split_kind, b.split_kind);
    EXPECT_EQ(a.improvement, b.improvement);
    EXPECT_GT(a.pivot, 2.5);
    EXPECT_LT(a.pivot, 3.5);
}

TEST(ExactSplit, SeparableNodesOfEverySortSizeSplitAtTheGap) {
    // Sizes cover insertion, comparison and both radix sorts.
    for (size_t n : {10, 300, 5000, 40000}) {
        std::mt19937_64 gen(n);
        std::vector<double> values;
        std::vector<uint64_t> classes;
        for (size_t i = 0; i < n; ++i) {
            // Full mantissas, ties, both signs and both zeros.
            const double v = std::round(std::normal_distribution<double>(0.0, 300.0)(gen)) / 7.0;
            values.push_back(v);
            classes.push_back(v > 0.25 ? 1 : 0);
        }
        // Forcing 0.25 into class 0 and 0.5 into class 1 guarantees that both sides of the 0.25
        // gap are present.
        values[0] = 0.25, classes[0] = 0;
        values[1] = 0.5, classes[1] = 1;
        Node node = dense_node(values, classes);
        SplitResult split = node.search();
        ASSERT_TRUE(split.found()) << n;
        // below is the largest value <= 0.25 and above the smallest value > 0.25. Since the
        // classes follow v > 0.25, both sides are pure and the score is the full parent impurity,
        // scaled by W / W.
        double below = -INFINITY, above = INFINITY;
        for (size_t i = 0; i < n; ++i) {
            if (values[i] <= 0.25) below = std::max(below, values[i]);
            else above = std::min(above, values[i]);
        }
        EXPECT_EQ(split.pivot, above * 0.5 + below * 0.5) << n;
        const double W = node.stats.node_weight;
        EXPECT_EQ(split.improvement, (impurity(node.stats.class_weights.data(), 2, W, 0) * W) / W) << n;
    }
}

// ------------------------------------------------------------ histogram mode

TEST(HistogramSplit, EmptyBinRepeatsThePartitionAndLosesTheTie) {
    // Codes 0, 2, 3 (bin 1 empty): boundaries after bins 0 and 1 separate the
    // same entries.
    Node node = binned_node({0, 0, 2, 3}, {0, 0, 1, 1}, 3);
    // Codes 0, 2 and 3 with bin 1 empty. Boundaries 0.5 and 1.5 both split {0, 0} from {2, 3} and
    // score 0.5; the lower pivot wins.
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 0.5);
    EXPECT_EQ(split.improvement, 0.5);
}

TEST(HistogramSplit, FeatureWithoutEdgesHasNoCandidate) {
    // Without edges every value has code 0, and code 1 is the missing code, so there is no value
    // boundary to try.
    EXPECT_FALSE(binned_node({0, 0, 0}, {0, 1, 1}, 0).search().found());
    // With missing values the missing slot is not a boundary either.
    EXPECT_FALSE(binned_node({0, 1, 0}, {0, 1, 1}, 0, true).search().found());
}

TEST(HistogramSplit, MissingSlotIsPlacedLikeExactMissingValues) {
    // Code 3 is the missing code of a feature with two edges.
    SplitResult split = binned_node({0, 2, 3}, {0, 1, 0}, 2, true).search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 0.5);
    EXPECT_EQ(split.split_kind, kSplitMissingLesser);
    EXPECT_DOUBLE_EQ(split.improvement, 1.0 - (4.0 / 9.0 + 1.0 / 9.0));
}

TEST(HistogramSplit, WithoutABinTableThereIsNoSplit) {
    Node node = binned_node({0, 1}, {0, 1}, 1);
    // Dropping the histogram's bin table leaves the search nothing to read for binned data.
    node.histogram.bin_table.reset();
    EXPECT_FALSE(node.search().found());
}

// A third class that no entry carries adds only +0.0 terms to every sum, so
// the general loop on three classes must reproduce the two-class loop bit
// for bit.
TEST(SplitSearch, TwoClassLoopsMatchTheGeneralLoop) {
    // The trials alternate between binned and dense and include missing values every third trial.
    // Sizes run from 5 to 44 rows with random weights; leaf minimum, criterion and constraint vary
    // with the trial.
    std::mt19937_64 gen(11);
    for (int trial = 0; trial < 60; ++trial) {
        const bool binned = trial % 2 == 0;
        const bool missing = trial % 3 == 0;
        const size_t n = 5 + gen() % 40;
        std::vector<double> values;
        std::vector<uint8_t> codes;
        std::vector<uint64_t> classes;
        std::vector<double> weights;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t code = static_cast<uint8_t>(gen() % (missing ? 6 : 5));
            codes.push_back(code);
            // The dense value is NaN exactly where the code is 5, the missing code for four edges,
            // so both forms carry the same missing rows.
            values.push_back(code == 5 ? kNaN : static_cast<double>(gen() % 7) * 0.3);
            classes.push_back(gen() % 2);
            weights.push_back(std::uniform_real_distribution<double>(0.1, 2.0)(gen));
        }
        SplitResult results[2];
        for (uint64_t k : {2, 3}) {
            Node node = binned ? binned_node(codes, classes, 4, missing, k, weights)
                               : dense_node(values, classes, weights, k);
            node.data.min_samples_leaf = 1 + trial % 3;
            node.data.criterion = trial % 4 < 2 ? 0 : 1;
            node.prepare();
            // Every fifth trial adds an increasing constraint, so constraint checks are compared
            // as well.
            results[k - 2] = node.search(trial % 5 == 0 ? 1 : 0);
        }
        EXPECT_EQ(results[0].split_kind, results[1].split_kind) << trial;
        // Pivot and score are only compared when a split exists; the flag is compared in every
        // case.
        if (results[0].found()) {
            EXPECT_EQ(results[0].pivot, results[1].pivot) << trial;
            EXPECT_EQ(results[0].improvement, results[1].improvement) << trial;
        }
    }
}

// ---------------------------------------------------------- randomised mode

// A generator whose next 64-bit draw is hi32 << 32: the first state outputs
// hi32 (zero rotation) and the increment steps it to state 0, which outputs 0.
TreeRng rng_drawing(uint64_t hi32) {
    const uint64_t y = hi32 << 27;
    // Xoring y with its shifts by 18, 36 and 54 undoes x ^ (x >> 18). Because hi32 fits in 32
    // bits, the state's top five bits, which set the rotation, are zero.
    const uint64_t state = y ^ (y >> 18) ^ (y >> 36) ^ (y >> 54);
    // With hop = -state x multiplier, the next state is state x multiplier + hop = 0, and that
    // state then steps to hop.
    return TreeRng{state, 0 - state * kPcgMultiplier};
}

constexpr uint64_t kHalf = 0x80000000;  // u = 0.5 with extra_seed 0

// The search path to drive. General uses three classes, so the node leaves the two-class loops.
enum class Path { DenseF64, DenseF32, Codes, General, Sparse };

// Codes are whole values cast to uint8_t under 8 edges, so values for that path must be small
// integers. prepare is rerun after extra_trees is turned on.
Node randomised_node(Path path, std::vector<double> values, std::vector<uint64_t> classes) {
    Node node;
    switch (path) {
        case Path::DenseF64: node = dense_node(values, classes); break;
        case Path::DenseF32: node = dense_node(values, classes, {}, 2, true); break;
        case Path::General: node = dense_node(values, classes, {}, 3); break;
        case Path::Sparse: node = sparse_node(values, classes); break;
        case Path::Codes: {
            std::vector<uint8_t> codes;
            for (double v : values) codes.push_back(static_cast<uint8_t>(v));
            node = binned_node(codes, classes, 8);
            break;
        }
    }
    node.data.extra_trees = true;
    node.data.extra_seed = 0;
    node.prepare();
    return node;
}

class RandomisedPaths : public ::testing::TestWithParam<Path> {};

TEST_P(RandomisedPaths, MidpointDrawGivesThresholdTwo) {
    // u = 0.5 over the range 1..3 gives t = 2. That splits the 1s (class 0) from the 3s (class 1),
    // both pure, so the score is 0.5.
    Node node = randomised_node(GetParam(), {1, 3, 1, 3}, {0, 1, 0, 1});
    node.rng = rng_drawing(kHalf);
    const uint64_t hop = node.rng.hop;
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 2.0);
    EXPECT_EQ(split.improvement, 0.5);
    // A 64-bit draw takes two steps: to state 0 and then to hop. Landing on hop shows exactly one
    // draw was taken.
    EXPECT_EQ(node.rng.state, hop);  // exactly one 64-bit draw
}

TEST_P(RandomisedPaths, ZeroDrawPutsExactlyTheSmallestValuesOnTheLesserSide) {
    // u = 0 puts t at the minimum, 1. The lesser side {1, 1} is class 0 and the greater side {2,
    // 5} is class 1.
    Node node = randomised_node(GetParam(), {2, 1, 1, 5}, {1, 0, 0, 1});
    node.rng = TreeRng{0, 5};  // outputs 0 and 0
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 1.0);
    EXPECT_EQ(split.improvement, 0.5);
}

TEST_P(RandomisedPaths, MissingValuesGoGreaterWhenNoneAreMissing) {
    // The greater side is the smaller one; exact search would say lesser.
    Node node = randomised_node(GetParam(), {1, 1, 1, 3}, {0, 0, 0, 1});
    node.rng = rng_drawing(kHalf);
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.split_kind, kSplitMissingGreater);
}

// A constant feature takes no draw, so the rng state is unchanged. It is marked in the histogram,
// and the second search skips it: the visit count stays at 1.
TEST_P(RandomisedPaths, ConstantFeatureIsMarkedAndNeverSearchedAgain) {
    Node node = randomised_node(GetParam(), {2, 2, 2}, {0, 1, 1});
    attach_counters(node);
    const uint64_t state = node.rng.state;
    EXPECT_FALSE(node.search().found());
    EXPECT_EQ(node.rng.state, state);
    EXPECT_TRUE(is_known_constant(node.histogram, 0));
    EXPECT_EQ(node.data.profile_counters->feature_visits.load(), 1u);
    EXPECT_FALSE(node.search().found());
    EXPECT_EQ(node.data.profile_counters->feature_visits.load(), 1u);
    EXPECT_EQ(known_constant_features(node.histogram), (std::vector<uint64_t>{0}));
}

INSTANTIATE_TEST_SUITE_P(AllPaths, RandomisedPaths,
                         ::testing::Values(Path::DenseF64, Path::DenseF32, Path::Codes, Path::General,
                                           Path::Sparse));

TEST(RandomisedSplit, OnlyMissingValuesIsConstant) {
    // Missing values alone give no value range to draw from, so the feature is marked constant.
    Node node = dense_node({kNaN, kNaN}, {0, 1});
    node.data.extra_trees = true;
    node.prepare();
    EXPECT_FALSE(node.search().found());
    EXPECT_TRUE(is_known_constant(node.histogram, 0));
}

TEST(RandomisedSplit, CodePathPivotIsTheThresholdItself) {
    // Codes 3 .. 7 and u = 0.625: t = 7 x 0.625 + 3 x 0.375 = 5.5, floor 5.
    Node node = randomised_node(Path::Codes, {3, 4, 5, 6, 7}, {0, 0, 0, 1, 1});
    node.rng = rng_drawing(0xA0000000);
    SplitResult split = node.search();
    ASSERT_TRUE(split.found());
    EXPECT_EQ(split.pivot, 5.5);
    EXPECT_DOUBLE_EQ(split.improvement, 1.0 - (9.0 / 25.0 + 4.0 / 25.0));
}

TEST(RandomisedSplit, ExtraSeedIsMixedIntoTheDraw) {
    Node node = randomised_node(Path::DenseF64, {1, 3}, {0, 1});
    node.data.extra_seed = 6;
    node.rng = rng_drawing(kHalf);
    SplitResult split = node.search();
    // The expected u mixes extra_seed into the raw draw exactly as the test writes it. The
    // resulting pivot must differ from the unseeded 2.0.
    const double u = unit_f64((kHalf << 32) ^ (6 * 0x9E3779B97F4A7C15ULL));
    EXPECT_EQ(split.pivot, 3.0 * u + 1.0 * (1.0 - u));
    EXPECT_NE(split.pivot, 2.0);
}

TEST(RandomisedSplit, ProfileCountersPerPath) {
    struct Case {
        Path path;
        uint64_t min_samples_leaf;
        uint64_t sample_visits;
        uint64_t rejected;
        uint64_t peak_bytes;
    };
    // n is the row count. Dense paths visit each sample twice and keep 8 or 4 bytes per entry; the
    // code path visits once with no buffer; the general path counts neither.
    const uint64_t n = 4;
    const Case cases[] = {
        {Path::DenseF64, 1, 2 * n, 0, 8 * n}, {Path::DenseF32, 1, 2 * n, 0, 4 * n},
        {Path::Codes, 1, n, 0, 0},            {Path::General, 1, 0, 0, 0},
        {Path::DenseF64, 3, 2 * n, 1, 8 * n}, {Path::Codes, 3, n, 1, 0},
        {Path::General, 3, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Node node = randomised_node(c.path, {1, 3, 1, 3}, {0, 1, 0, 1});
        node.data.min_samples_leaf = c.min_samples_leaf;
        attach_counters(node);
        node.rng = rng_drawing(kHalf);
        EXPECT_EQ(node.search().found(), c.min_samples_leaf == 1);
        const ProfileCounters& counters = *node.data.profile_counters;
        const int path = static_cast<int>(c.path);
        EXPECT_EQ(counters.feature_visits.load(), 1u) << path;
        EXPECT_EQ(counters.sample_visits.load(), c.sample_visits) << path;
        EXPECT_EQ(counters.rejected_candidates.load(), c.rejected) << path;
        EXPECT_EQ(counters.feature_buffer_peak_bytes.load(), c.peak_bytes) << path;
    }
}

TEST(RandomisedSplit, ConstantFeatureCountsAsRejectedOnTwoClassPaths) {
    for (Path path : {Path::DenseF64, Path::Codes, Path::General}) {
        Node node = randomised_node(path, {2, 2}, {0, 1});
        attach_counters(node);
        EXPECT_FALSE(node.search().found());
        // Only the two-class paths count the constant feature as a rejected candidate.
        EXPECT_EQ(node.data.profile_counters->rejected_candidates.load(), path == Path::General ? 0u : 1u);
    }
}

TEST(RandomisedSplit, FeatureBufferGrowsByTheCapacityRule) {
    std::shared_ptr<ProfileCounters> counters = new_profile_counters();
    SplitScratch scratch;  // one worker's buffers across several nodes
    const struct {
        size_t entries;
        size_t capacity;
    } steps[] = {{10, 10}, {100, 100}, {60, 100}, {150, 200}};
    for (const auto& step : steps) {
        std::vector<double> values;
        std::vector<uint64_t> classes;
        for (size_t i = 0; i < step.entries; ++i) values.push_back(static_cast<double>(i)), classes.push_back(i % 2);
        Node node = randomised_node(Path::DenseF32, values, classes);
        node.data.profile_counters = counters;
        // The scratch is moved in and back out, so one buffer is reused across the four nodes as a
        // single worker would.
        node.scratch = std::move(scratch);
        node.search();
        EXPECT_EQ(node.scratch.feature_buffer_f32.capacity(), step.capacity) << step.entries;
        EXPECT_EQ(counters->feature_buffer_peak_bytes.load(), 4 * step.capacity) << step.entries;
        scratch = std::move(node.scratch);
    }
    EXPECT_EQ(grown_feature_buffer_capacity(0, 2), 4u);
}

TEST(RandomisedSplit, SideWeightRoundedBelowZeroIsRejected) {
    // Rows: missing 0.1, lesser 0.1, missing 1.0, then two weightless
    // greater entries. W = (0.1 + 0.1) + 1.0 is one step below the
    // missing-lesser side's (0.1 + 1.0) + 0.1, so that placement's greater
    // side weighs -2.2e-16; the missing-greater placement has one lesser
    // entry, below min_samples_leaf.
    for (Path path : {Path::DenseF64, Path::General}) {
        Node node = dense_node({kNaN, 1.0, kNaN, 3.0, 3.0}, {0, 0, 0, 1, 1}, {0.1, 0.1, 1.0, 0.0, 0.0},
                               path == Path::General ? 3 : 2);
        node.data.extra_trees = true;
        node.data.min_samples_leaf = 2;
        attach_counters(node);
        node.prepare();
        // This asserts the rounding premise the test rests on: the node weight is below the
        // missing-lesser sum.
        ASSERT_LT(node.stats.node_weight - ((0.1 + 1.0) + 0.1), 0.0);
        EXPECT_FALSE(node.search().found());
        // Only DenseF64 is checked for its reject count.
        if (path == Path::DenseF64) {
            EXPECT_EQ(node.data.profile_counters->rejected_candidates.load(), 1u);
        }
    }
}

// One minus the sum of squared class fractions, in class order. The -0.0 start leaves the first
// term unchanged.
double gini(const double* w, int k, double total) {
    double s = -0.0;
    for (int i = 0; i < k; ++i) s += (w[i] / total) * (w[i] / total);
    return 1.0 - s;
}

// The general path subtracts the two weighted child impurities one after the
// other; the two-class paths subtract their sum. Random weights make the two
// associations differ in the last bit often enough to tell them apart.
TEST(RandomisedSplit, ScoreAssociationDependsOnThePath) {
    std::mt19937_64 gen(5);
    int differing = 0;
    for (int trial = 0; trial < 200; ++trial) {
        std::vector<double> values, weights;
        std::vector<uint64_t> classes;
        for (int i = 0; i < 6; ++i) {
            // Alternating 1.0 and 3.0, so u = 0.5 gives t = 2, which splits odd rows from even
            // rows.
            values.push_back(i % 2 ? 3.0 : 1.0);
            classes.push_back(gen() % 2);
            weights.push_back(std::uniform_real_distribution<double>(0.1, 1.0)(gen));
        }
        double cw[2] = {0.0, 0.0}, lesser[2] = {0.0, 0.0}, W = 0.0, wl = 0.0;
        for (int i = 0; i < 6; ++i) {
            cw[classes[i]] += weights[i];
            W += weights[i];
            if (values[i] == 1.0) lesser[classes[i]] += weights[i], wl += weights[i];
        }
        const double greater[2] = {cw[0] - lesser[0], cw[1] - lesser[1]};
        const double wg = W - (wl + 0.0);
        const double imp = gini(cw, 2, W), imp_l = gini(lesser, 2, wl), imp_g = gini(greater, 2, wg);
        const double nested = imp - ((wg / W) * imp_g + (wl / W) * imp_l);
        const double sequential = (imp - (wl / W) * imp_l) - (wg / W) * imp_g;
        if (nested != sequential) ++differing;
        for (uint64_t k : {2, 3}) {
            Node node = dense_node(values, classes, weights, k);
            node.data.extra_trees = true;
            node.data.extra_seed = 0;
            node.prepare();
            node.rng = rng_drawing(kHalf);
            SplitResult split = node.search();
            if (!split.found()) continue;
            // Two classes must match the nested form and three classes the sequential form, each
            // scaled by W / W.
            const double score = k == 2 ? nested : sequential;
            EXPECT_EQ(split.improvement, (score * W) / W) << trial << " k=" << k;
        }
    }
    // At least one trial must separate the two forms, or the check above proves nothing.
    EXPECT_GT(differing, 0);
}

TEST(RandomisedSplit, TwoClassDenseSearchNeedsRowWeights) {
    Node node = randomised_node(Path::DenseF64, {1, 3}, {0, 1});
    // Clearing the flag makes the two-class dense search abort with the quoted message.
    node.stats.has_row_weights = false;
    EXPECT_DEATH(node.search(), "exact binary node caches its weights");
}

// Whole weights let the two-class code search sum packed integer lanes; the
// f64 histogram over the same node must give the same candidate to the bit,
// the same draws and the same counters, with and without missing codes, on
// narrow code ranges (constant features, floor(t) below the smallest code).
TEST(RandomisedSplit, CodeLanesMatchTheF64CodePath) {
    std::mt19937_64 gen(23);
    int lanes_seen = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const bool missing = trial % 3 == 0;
        // lo is chosen so that lo + spread - 1 <= n_edges. Value codes therefore stay within
        // 0..n_edges, and n_edges + 1 is left as the missing code.
        const uint64_t n_edges = 1 + gen() % 6;
        const uint64_t spread = 1 + gen() % (n_edges + 1);  // codes lo .. lo + spread - 1
        const uint64_t lo = gen() % (n_edges + 2 - spread);
        const size_t n = 2 + gen() % 60;
        std::vector<uint8_t> codes;
        std::vector<uint64_t> classes;
        std::vector<double> weights;
        for (size_t i = 0; i < n; ++i) {
            const bool is_missing = missing && gen() % 4 == 0;
            codes.push_back(static_cast<uint8_t>(is_missing ? n_edges + 1 : lo + gen() % spread));
            classes.push_back(gen() % 2);
            // Whole weights from 0 to 3, so every trial builds lanes, as the assertion below and
            // the final count of 300 require.
            weights.push_back(static_cast<double>(gen() % 4));  // 0.0 entries included
        }
        Node node = binned_node(codes, classes, n_edges, missing, 2, weights);
        node.data.extra_trees = true;
        node.data.extra_seed = gen();
        node.data.min_samples_leaf = 1 + trial % 2;
        attach_counters(node);
        node.prepare();
        node.rng = seed_tree_rng(gen(), 0);
        ASSERT_TRUE(node.stats.has_row_lanes) << trial;
        ++lanes_seen;

        // The copy keeps the same rng and histogram but gets its own counters and no lanes, so it
        // runs the f64 code path from the same start.
        Node f64 = node;
        f64.data.profile_counters = new_profile_counters();
        f64.stats.has_row_lanes = false;
        const SplitResult with_lanes = node.search();
        const SplitResult without = f64.search();
        EXPECT_EQ(with_lanes.split_kind, without.split_kind) << trial;
        // Comparing bit patterns also separates -0.0 from 0.0 and catches last-bit differences in
        // rounding.
        EXPECT_EQ(std::bit_cast<uint64_t>(with_lanes.pivot), std::bit_cast<uint64_t>(without.pivot)) << trial;
        EXPECT_EQ(std::bit_cast<uint64_t>(with_lanes.improvement), std::bit_cast<uint64_t>(without.improvement))
            << trial;
        EXPECT_EQ(node.rng.state, f64.rng.state) << trial;
        EXPECT_EQ(known_constant_features(node.histogram), known_constant_features(f64.histogram)) << trial;
        EXPECT_EQ(node.data.profile_counters->sample_visits.load(), f64.data.profile_counters->sample_visits.load());
        EXPECT_EQ(node.data.profile_counters->rejected_candidates.load(),
                  f64.data.profile_counters->rejected_candidates.load())
            << trial;
    }
    EXPECT_EQ(lanes_seen, 300);
}

TEST(RandomisedSplit, OnlyWholeWeightsCarryLanes) {
    // Any one of these weights in a row is enough to deny lanes. -0.0, shown below, is accepted.
    for (double w : {0.5, -1.0, kNaN, 2097152.0}) {
        Node node = binned_node({1, 2, 3}, {0, 1, 0}, 4, false, 2, {1.0, w, 1.0});
        node.data.extra_trees = true;
        node.prepare();
        EXPECT_FALSE(node.stats.has_row_lanes) << w;
    }
    Node node = binned_node({1, 2, 3}, {0, 1, 0}, 4, false, 2, {1.0, -0.0, 3.0});
    node.data.extra_trees = true;
    node.prepare();
    EXPECT_TRUE(node.stats.has_row_lanes);
}

// The per-tree lane table gives the statistics compute_node_stats forms.
TEST(RandomisedSplit, LaneTableStatsMatchNodeStats) {
    std::mt19937_64 gen(5);
    std::vector<uint8_t> codes(50);
    std::vector<uint64_t> classes(50);
    std::vector<double> weights(50);
    for (size_t i = 0; i < 50; ++i) {
        codes[i] = static_cast<uint8_t>(gen() % 5);
        classes[i] = gen() % 2;
        weights[i] = static_cast<double>(1 + gen() % 5);
    }
    Node node = binned_node(codes, classes, 4, false, 2, weights);
    node.data.extra_trees = true;
    std::vector<uint64_t> rows;
    // A random subset of rows, stepping by 1 to 3.
    for (uint64_t r = 0; r < 50; r += 1 + gen() % 3) rows.push_back(r);
    std::vector<uint64_t> table;
    ASSERT_TRUE(build_row_lane_table(node.data, rows, table));
    NodeStats expected, from_lanes;
    // The table built over all rows serves the subspan that starts at the fourth row.
    compute_node_stats(node.data, RowSpan(rows).subspan(3), expected);
    compute_node_stats_from_lanes(node.data, RowSpan(rows).subspan(3), table, from_lanes);
    EXPECT_EQ(from_lanes.class_weights, expected.class_weights);
    EXPECT_EQ(from_lanes.node_weight, expected.node_weight);
    EXPECT_EQ(from_lanes.row_classes, expected.row_classes);
    EXPECT_EQ(from_lanes.row_lanes, expected.row_lanes);
    EXPECT_TRUE(from_lanes.has_row_lanes && expected.has_row_lanes);

    // A weight of 0.0 hides the class in the lane, so the table refuses it.
    weights[rows[0]] = 0.0;
    Node zero = binned_node(codes, classes, 4, false, 2, weights);
    zero.data.extra_trees = true;
    EXPECT_FALSE(build_row_lane_table(zero.data, rows, table));
}

}  // namespace
}  // namespace mirask
