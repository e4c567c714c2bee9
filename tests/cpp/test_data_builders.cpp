// Training-data and prediction-data builders: the order of their checks, the
// records they return, and the two patches applied before training.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "engine/data/prediction_data_builders.hpp"
#include "engine/data/training_data_builders.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::kInf;
using fixtures::kNaN;

// One set of fit inputs that every builder accepts; each case breaks it.
struct Inputs {
    // Default fit inputs: a 3 x 2 row-major X, two classes, and weights that sum to 1 + 1 + 0.5 =
    // 2.5, the total that expect_common_training_fields checks. Each OrderCase edits one copy of
    // these.
    uint64_t rows = 3, cols = 2;
    // Rows are (1, 2), (3, NaN) and (5, 6), so feature 0 holds 1, 3, 5 and feature 1 holds 2, NaN,
    // 6. The one NaN is why every successful build reports has_missing.
    std::vector<double> x = {1, 2, 3, kNaN, 5, 6};
    std::vector<uint64_t> labels = {0, 1, 0};
    std::vector<double> weights = {1, 1, 0.5};
    NodeSettings node{2, 0.0, 0, 2, 1, 0.0};
    uint64_t max_bins = 16;
    // The identity order keeps training rows in source order. The tests that check where rows are
    // stored set their own order.
    std::vector<uint64_t> order = {0, 1, 2};
};

// An empty string stands for a successful build, which is why an empty column in OrderCase means
// the builder must succeed.
std::string message_of(const Outcome<TrainingData>& built) { return built.ok() ? "" : built.message(); }

// The view points into in.x, so the Inputs must outlive every build that reads it.
MatrixView<double> view_f64(const Inputs& in) {
    MatrixView<double> view = row_major_view(in.x.data(), in.rows, in.cols);
    return view;
}

// Each double converts to float one by one. NaN and infinities carry over, and the small whole
// numbers used here are exact in float.
std::vector<float> narrowed(const std::vector<double>& x) { return std::vector<float>(x.begin(), x.end()); }

// Builds the CSR form of in.x. If a case has changed the shape so that x no longer holds rows *
// cols values (for example, 2^32 rows with only six values), the loops are skipped and the result
// is just indptr {0}. That keeps them from reading past x, and the sparse builder then receives
// the bad shape unchanged.
CsrMatrix to_csr(const Inputs& in) {
    CsrMatrix csr;
    csr.indptr.push_back(0);
    if (in.x.size() == in.rows * in.cols) {
        for (uint64_t r = 0; r < in.rows; ++r) {
            for (uint64_t c = 0; c < in.cols; ++c) {
                const double v = in.x[r * in.cols + c];
                // Exact zeros are the implicit entries. -0.0 compares equal to 0.0 and is dropped
                // too, while NaN compares unequal and is stored.
                if (v == 0.0) continue;
                csr.indices.push_back(c);
                csr.data.push_back(v);
            }
            // indptr[r + 1] counts the entries stored through row r. For the default X nothing is
            // zero (NaN included), giving indptr {0, 2, 4, 6}.
            csr.indptr.push_back(csr.indices.size());
        }
    }
    return csr;
}

// Only the thread count is set; every other binning field keeps its default.
BinningSettings binning(uint64_t threads = 1) {
    BinningSettings settings;
    settings.threads = threads;
    return settings;
}

// The f64 and f32 view builders take the same arguments, so BuilderCheckOrder holds them to a
// single expected message.
Outcome<TrainingData> build_binned_f64(const Inputs& in) {
    return build_binned_training_data_f64(in.rows, in.cols, in.labels, in.weights, in.node, in.max_bins, binning(),
                                          view_f64(in), in.order);
}

// The narrowed copy is a local that lives until the builder returns, so the view passed in stays
// valid for the whole call.
Outcome<TrainingData> build_binned_f32(const Inputs& in) {
    const std::vector<float> x = narrowed(in.x);
    return build_binned_training_data_f32(in.rows, in.cols, in.labels, in.weights, in.node, in.max_bins, binning(),
                                          row_major_view(x.data(), in.rows, in.cols), in.order);
}

// The exact builder is given no max_bins, which is why a bad max_bins never fails it in the case
// table.
Outcome<TrainingData> build_exact_f32(const Inputs& in) {
    const std::vector<float> x = narrowed(in.x);
    return build_exact_training_data_f32(in.rows, in.cols, in.labels, in.weights, in.node, 1,
                                         row_major_view(x.data(), in.rows, in.cols), in.order);
}

// The sparse builder takes no row order; rows stay in CSR order.
Outcome<TrainingData> build_sparse(const Inputs& in) {
    CsrMatrix csr = to_csr(in);
    return build_sparse_training_data(csr.indptr, csr.indices, csr.data, in.rows, in.cols, in.labels, in.weights,
                                      in.node, in.max_bins, binning());
}

// in.x is passed as an lvalue of a const Inputs, so the builder gets its own vector and the
// caller's values stay untouched for the other builders.
Outcome<TrainingData> build_owned_dense(const Inputs& in) {
    return build_dense_training_data_f64(in.x, in.rows, in.cols, in.labels, in.weights, in.node, in.max_bins,
                                         binning());
}

// One expected message per builder family, with the f64 and f32 view builders sharing the
// binned_view column.
struct OrderCase {
    const char* name;
    std::function<void(Inputs&)> change;
    std::string binned_view, exact_f32, sparse, owned_dense;  // "" = built
};

class BuilderCheckOrder : public ::testing::TestWithParam<OrderCase> {};

// Each case edits a fresh valid Inputs and runs all five builders on that same input. The expected
// messages show which check each builder runs first when two of them fail.
TEST_P(BuilderCheckOrder, ReportsTheFirstFailedCheckOfEachBuilder) {
    const OrderCase& c = GetParam();
    Inputs in;
    c.change(in);
    EXPECT_EQ(message_of(build_binned_f64(in)), c.binned_view);
    EXPECT_EQ(message_of(build_binned_f32(in)), c.binned_view);
    EXPECT_EQ(message_of(build_exact_f32(in)), c.exact_f32);
    EXPECT_EQ(message_of(build_sparse(in)), c.sparse);
    EXPECT_EQ(message_of(build_owned_dense(in)), c.owned_dense);
}

const std::string kRow = "X must contain at least one row";
const std::string kFeature = "X must contain at least one feature";
const std::string kRowAndFeature = "X must contain at least one row and feature";
const std::string kShape = "X shape is too large";
const std::string kMaxBins = "max_bins must be an integer in [2, 255]";
// The sparse and owned-dense builders also accept std::nullopt for max_bins (exact mode, as later
// tests use), hence the "None or" wording. The view builders take only an integer.
const std::string kMaxBinsOrNone = "max_bins must be None or an integer in [2, 255]";
const std::string kLabelCount = "y must contain one label per row";
const std::string kWeightCount = "sample_weight must contain one value per row";
const std::string kLabels = "labels must be encoded in 0..n_classes";
const std::string kLeafWeight = "min_leaf_weight must be finite and non-negative";
const std::string kSampleControl = "invalid minimum sample control";
const std::string kImpurity = "min_impurity_decrease must be finite and non-negative";
const std::string kInfinite = "X must not contain infinite values";

INSTANTIATE_TEST_SUITE_P(
    Messages, BuilderCheckOrder,
    ::testing::Values(
        OrderCase{"Valid", [](Inputs&) {}, "", "", "", ""},
        OrderCase{"NoRows",
                  [](Inputs& in) {
                      // Every per-row vector is emptied along with rows, so the row check is the
                      // only one that can fail. The exact builder words it as the combined
                      // row-and-feature message.
                      in.rows = 0;
                      in.x.clear();
                      in.labels.clear();
                      in.weights.clear();
                      in.order.clear();
                  },
                  kRow, kRowAndFeature, kRow, kRow},
        OrderCase{"NoFeatures",
                  [](Inputs& in) {
                      // x is emptied to match 3 x 0, leaving the labels, weights and order valid
                      // for three rows.
                      in.cols = 0;
                      in.x.clear();
                  },
                  kFeature, kRowAndFeature, kFeature, kFeature},
        OrderCase{"TooManyRows",
                  [](Inputs& in) {
                      // 2^32 rows over one column, while x still has six values and there are
                      // three labels. All four builders report the shape, so the shape check must
                      // run before the label count and before X is read.
                      in.rows = uint64_t{1} << 32;
                      in.cols = 1;
                  },
                  kShape, kShape, kShape, kShape},
        OrderCase{"MaxBinsOneBeforeLabelCount",
                  [](Inputs& in) {
                      // Two faults at once: the binned view builders check max_bins before the
                      // label count, while the others report the missing label first. In the next
                      // case, max_bins 256 fails only the builders that bin; the exact builder,
                      // which takes no max_bins, builds.
                      in.max_bins = 1;
                      in.labels.pop_back();
                  },
                  kMaxBins, kLabelCount, kLabelCount, kLabelCount},
        OrderCase{"MaxBinsAfterNodeChecks", [](Inputs& in) { in.max_bins = 256; }, kMaxBins, "", kMaxBinsOrNone,
                  kMaxBinsOrNone},
        OrderCase{"WeightCount", [](Inputs& in) { in.weights.push_back(1.0); }, kWeightCount, kWeightCount,
                  kWeightCount, kWeightCount},
        OrderCase{"WeightsAllZero", [](Inputs& in) { in.weights = {0.0, -0.0, 0.0}; },
                  "sample_weight cannot be all zero", "sample_weight cannot be all zero",
                  "sample_weight cannot be all zero", "sample_weight cannot be all zero"},
        OrderCase{"LabelOutOfRange", [](Inputs& in) { in.labels = {0, 2, 0}; }, kLabels, kLabels, kLabels, kLabels},
        OrderCase{"LabelsAgainstLeafWeight",
                  [](Inputs& in) {
                      // The sparse builder checks the label range before min_leaf_weight, while
                      // the others check node settings first. In the following case, with
                      // n_classes 0, sparse likewise reports the labels as out of range instead of
                      // the missing class.
                      in.labels = {0, 2, 0};
                      in.node.min_leaf_weight = -1.0;
                  },
                  kLeafWeight, kLeafWeight, kLabels, kLeafWeight},
        OrderCase{"NoClasses", [](Inputs& in) { in.node.n_classes = 0; }, "at least one class is required",
                  "at least one class is required", kLabels, "at least one class is required"},
        OrderCase{"MinSamplesSplitOne", [](Inputs& in) { in.node.min_samples_split = 1; }, kSampleControl,
                  kSampleControl, kSampleControl, kSampleControl},
        OrderCase{"MinSamplesLeafZero", [](Inputs& in) { in.node.min_samples_leaf = 0; }, kSampleControl,
                  kSampleControl, kSampleControl, kSampleControl},
        OrderCase{"ImpurityNaN", [](Inputs& in) { in.node.min_impurity_decrease = kNaN; }, kImpurity, kImpurity,
                  kImpurity, kImpurity},
        OrderCase{"NegativeZeroControlsPass",
                  [](Inputs& in) {
                      // -0.0 passes both controls: it is finite, and -0.0 < 0.0 is false, so it
                      // counts as non-negative.
                      in.node.min_leaf_weight = -0.0;
                      in.node.min_impurity_decrease = -0.0;
                  },
                  "", "", "", ""},
        OrderCase{"LeafWeightInfinite", [](Inputs& in) { in.node.min_leaf_weight = kInf; }, kLeafWeight,
                  kLeafWeight, kLeafWeight, kLeafWeight},
        OrderCase{"InfinityAgainstLabelCount",
                  [](Inputs& in) {
                      // x[4] is feature 0 of row 2 (5 becomes infinity). The binned view builders
                      // report the short label list first, while the others scan X for infinities
                      // before counting labels. The next case puts -infinity at x[1] with
                      // everything else valid, and every builder reports it.
                      in.x[4] = kInf;
                      in.labels.pop_back();
                  },
                  kLabelCount, kInfinite, kInfinite, kInfinite},
        OrderCase{"InfinityAfterNodeChecks", [](Inputs& in) { in.x[1] = -kInf; }, kInfinite, kInfinite, kInfinite,
                  kInfinite}),
    [](const auto& info) { return std::string(info.param.name); });

// The exact f32 builder copies X column by column in training order. With order {2, 0, 1}, feature
// 0 becomes 5, 1, 3 and feature 1 becomes 6, 2, NaN. It keeps no bin edges and keeps both features
// as candidates.
TEST(BuildExactTrainingDataF32, CopiesPerFeatureInTrainingOrder) {
    Inputs in;
    in.order = {2, 0, 1};
    Outcome<TrainingData> built = build_exact_f32(in);
    ASSERT_TRUE(built.ok());
    const TrainingData& data = built.value();
    ASSERT_EQ(data.storage.kind, StorageKind::Dense);
    ASSERT_EQ(data.storage.dense->tag, DenseTag::F32);
    const std::vector<float>& v = data.storage.dense->f32;
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 5), (std::vector<float>{5, 1, 3, 6, 2}));
    // NaN never compares equal, so the last stored value is checked on its own.
    EXPECT_TRUE(std::isnan(v[5]));
    EXPECT_TRUE(data.column_major);
    EXPECT_TRUE(data.has_missing);
    EXPECT_FALSE(data.max_bins.has_value());
    EXPECT_FALSE(data.bin_edges);
    EXPECT_EQ(data.candidate_features, (std::vector<uint64_t>{0, 1}));
    EXPECT_EQ(data.total_weight, 2.5);

    // Above the cell threshold the copy runs on threads, with the same result.
    const uint64_t rows = 5000, cols = 7;
    // 5000 x 7 = 35000 cells. The values are multiples of 0.25 below 250, which are exact in float
    // and hold no NaN, so has_missing must be false.
    std::mt19937 rng(3);
    std::vector<float> x(rows * cols);
    for (float& value : x) value = static_cast<float>(rng() % 1000) * 0.25f;
    std::vector<uint64_t> order(rows);
    std::iota(order.begin(), order.end(), 0);
    // The same generator then shuffles the row order, so training row r must hold source row
    // order[r].
    std::shuffle(order.begin(), order.end(), rng);
    NodeSettings node{2, 0.0, 0, 2, 1, 0.0};
    Outcome<TrainingData> large = build_exact_training_data_f32(
        rows, cols, std::vector<uint64_t>(rows, 1), std::vector<double>(rows, 1.0), node, 8,
        row_major_view(x.data(), rows, cols), order);
    ASSERT_TRUE(large.ok());
    EXPECT_FALSE(large.value().has_missing);
    for (uint64_t r = 0; r < rows; ++r) {
        // feature_value(data, f, r) reads training row r, which is source row order[r] of the
        // row-major x.
        for (uint64_t f = 0; f < cols; ++f) ASSERT_EQ(feature_value(large.value(), f, r), x[order[r] * cols + f]);
    }
}

// Fields every training builder sets the same way for the default Inputs. Those not taken from the
// inputs (ccp_alpha, monotonic_cst, tree_threads, extra_seed and the flags) are pinned to the
// values the builders fill in.
void expect_common_training_fields(const TrainingData& data, const Inputs& in) {
    EXPECT_EQ(*data.labels, in.labels);
    EXPECT_EQ(*data.sample_weight, in.weights);
    EXPECT_EQ(data.total_weight, 2.5);
    EXPECT_EQ(data.n_rows, in.rows);
    EXPECT_EQ(data.n_features, in.cols);
    EXPECT_EQ(data.n_classes, in.node.n_classes);
    EXPECT_EQ(data.ccp_alpha, 0.0);
    EXPECT_FALSE(data.monotonic_cst);
    EXPECT_EQ(data.tree_threads, 1u);
    EXPECT_EQ(data.extra_seed, 6u);
    EXPECT_FALSE(data.profile_counters);
    EXPECT_FALSE(data.balanced_subsample);
    EXPECT_FALSE(data.extra_trees);
}

// Binned builders store codes row-major in training order. A code counts the edges strictly below
// the value, and NaN gets one past the largest code. Feature 0 (1, 3, 5) gets edges {2, 4}.
// Feature 1 has only 7, so it gets no edges: its values code to 0, its NaN to 1, and it is dropped
// from the candidates.
TEST(BuildBinnedTrainingData, StoresTheDriverCodesInTrainingOrder) {
    Inputs in;
    in.x = {1, 7, 3, kNaN, 5, 7};  // feature 1 has one value: no edges
    in.order = {2, 0, 1};
    // Both precisions must give the same edges, codes and fields.
    for (auto build : {build_binned_f64, build_binned_f32}) {
        Outcome<TrainingData> built = build(in);
        ASSERT_TRUE(built.ok());
        const TrainingData& data = built.value();
        expect_common_training_fields(data, in);
        EXPECT_EQ(data.max_bins, std::optional<uint64_t>(16));
        ASSERT_EQ(data.storage.kind, StorageKind::Binned);
        EXPECT_FALSE(data.column_major);
        EXPECT_EQ(*data.bin_edges, (BinEdges{{2.0, 4.0}, {}}));
        // Rows 2, 0, 1 of X: (5, 7), (1, 7), (3, NaN).
        EXPECT_EQ(*data.storage.codes, (std::vector<uint8_t>{2, 0, 0, 0, 1, 1}));
        EXPECT_EQ(data.candidate_features, (std::vector<uint64_t>{0}));
        EXPECT_TRUE(data.has_missing);
    }
}

// In CSR binning, a feature whose column stores nothing gets no edges and is not a candidate.
// Feature 0 (1, 3, 5) gets edges {2, 4}, and nothing stored is NaN.
TEST(BuildSparseTrainingData, CandidatesFollowTheEdges) {
    Inputs in;
    in.x = {1, 0, 3, 0, 5, 0};  // feature 1 stores nothing
    Outcome<TrainingData> binned = build_sparse(in);
    ASSERT_TRUE(binned.ok());
    expect_common_training_fields(binned.value(), in);
    EXPECT_EQ(binned.value().storage.kind, StorageKind::Csr);
    EXPECT_EQ(binned.value().max_bins, std::optional<uint64_t>(16));
    EXPECT_EQ(*binned.value().bin_edges, (BinEdges{{2.0, 4.0}, {}}));
    EXPECT_EQ(binned.value().candidate_features, (std::vector<uint64_t>{0}));
    EXPECT_FALSE(binned.value().has_missing);

    // The stored values are feature 0's 1, 3, 5, so data[1] turns row 1's value 3 into NaN.
    CsrMatrix csr = to_csr(in);
    csr.data[1] = kNaN;
    // With max_bins std::nullopt the sparse build is exact: no edges, and both features are
    // candidates, even feature 1, which holds only implicit zeros.
    Outcome<TrainingData> exact = build_sparse_training_data(csr.indptr, csr.indices, csr.data, 3, 2, in.labels,
                                                             in.weights, in.node, std::nullopt, binning());
    ASSERT_TRUE(exact.ok());
    EXPECT_FALSE(exact.value().max_bins.has_value());
    EXPECT_FALSE(exact.value().bin_edges);
    EXPECT_EQ(exact.value().candidate_features, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(exact.value().has_missing);
    EXPECT_FALSE(exact.value().column_major);
}

// Exact mode keeps the moved vector itself: storage must point at the same buffer, row-major.
// Binned mode bins it.
TEST(BuildDenseTrainingDataF64, KeepsTheValueListOrBinsIt) {
    Inputs in;
    std::vector<double> values = in.x;
    const double* storage = values.data();
    Outcome<TrainingData> exact = build_dense_training_data_f64(std::move(values), 3, 2, in.labels, in.weights,
                                                                in.node, std::nullopt, binning());
    ASSERT_TRUE(exact.ok());
    expect_common_training_fields(exact.value(), in);
    ASSERT_EQ(exact.value().storage.kind, StorageKind::Dense);
    // Equal data pointers show the values were not copied when the vector was moved in.
    EXPECT_EQ(exact.value().storage.dense->f64.data(), storage);
    EXPECT_FALSE(exact.value().column_major);
    EXPECT_FALSE(exact.value().max_bins.has_value());
    EXPECT_EQ(exact.value().candidate_features, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(exact.value().has_missing);

    Outcome<TrainingData> binned = build_owned_dense(in);
    ASSERT_TRUE(binned.ok());
    ASSERT_EQ(binned.value().storage.kind, StorageKind::Binned);
    // Feature 1 bins only its non-NaN values, 2 and 6, giving edge {4}.
    EXPECT_EQ(*binned.value().bin_edges, (BinEdges{{2.0, 4.0}, {4.0}}));
    // Row-major in source order: (1, 2) -> 0, 0; (3, NaN) -> 1, 2, where NaN is one past the
    // single edge; (5, 6) -> 2, 1.
    EXPECT_EQ(*binned.value().storage.codes, (std::vector<uint8_t>{0, 0, 1, 2, 2, 1}));
    EXPECT_EQ(binned.value().candidate_features, (std::vector<uint64_t>{0, 1}));
    EXPECT_TRUE(binned.value().has_missing);
}

// Applies two constraint vectors to the same record and keeps what the first call stored.
TEST(SetMonotonicConstraints, ReplacesTheBlock) {
    TrainingData data = build_owned_dense(Inputs{}).take();
    data = set_monotonic_constraints(std::move(data), {1, -1});
    // first is read after the second call and must still hold {1, -1}.
    const auto first = data.monotonic_cst;
    data = set_monotonic_constraints(std::move(data), {0, 1});
    EXPECT_EQ(*data.monotonic_cst, (std::vector<int8_t>{0, 1}));
    EXPECT_EQ(*first, (std::vector<int8_t>{1, -1}));
}

TEST(BuildDensePredictionData, CodesValuesWithTheFittedEdges) {
    const BinEdges edges = {{0.5, 1.5}};
    Outcome<TrainingData> built = build_dense_prediction_data({0.5, 0.6, 1.5, 2.0, kNaN}, 5, 1, 3, &edges);
    ASSERT_TRUE(built.ok());
    const TrainingData& data = built.value();
    ASSERT_EQ(data.storage.kind, StorageKind::Binned);
    EXPECT_EQ(*data.storage.codes, (std::vector<uint8_t>{0, 1, 1, 2, 3}));
    EXPECT_TRUE(data.has_missing);
    EXPECT_EQ(*data.bin_edges, edges);
    // The record holds its own copy of the edges, not the caller's object.
    EXPECT_NE(&*data.bin_edges, &edges);
    EXPECT_FALSE(data.max_bins.has_value());
    EXPECT_FALSE(data.labels);
    EXPECT_FALSE(data.sample_weight);
    EXPECT_EQ(data.total_weight, 0.0);
    EXPECT_EQ(data.n_classes, 3u);
    EXPECT_EQ(data.candidate_features, (std::vector<uint64_t>{0}));
    EXPECT_FALSE(data.column_major);

    // An empty edge list codes every value of that feature 0 and NaN 1. Rows (7, 3) and (NaN, 0.5)
    // give 0, 1 and 1, 0.
    const BinEdges none = {{}, {1.0}};
    Outcome<TrainingData> empty_list = build_dense_prediction_data({7.0, 3.0, kNaN, 0.5}, 2, 2, 2, &none);
    EXPECT_EQ(*empty_list.value().storage.codes, (std::vector<uint8_t>{0, 1, 1, 0}));

    // Without edges the values are stored raw as f64.
    Outcome<TrainingData> raw = build_dense_prediction_data({7.0, 3.0}, 1, 2, 2, nullptr);
    ASSERT_EQ(raw.value().storage.kind, StorageKind::Dense);
    EXPECT_EQ(raw.value().storage.dense->f64, (std::vector<double>{7.0, 3.0}));
    EXPECT_FALSE(raw.value().has_missing);
    EXPECT_FALSE(raw.value().bin_edges);
}

TEST(BuildSparsePredictionData, KeepsRawValuesWithEdges) {
    const BinEdges edges = {{0.5}, {1.5}, {2.5}};
    Outcome<TrainingData> built =
        build_sparse_prediction_data({0, 2, 2}, {0, 2}, {3.0, kNaN}, 2, 3, 2, &edges);
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built.value().storage.kind, StorageKind::Csr);
    EXPECT_EQ(feature_value(built.value(), 0, 0), 3.0);
    // Column 1 is not stored in row 0, so it reads as the implicit zero.
    EXPECT_EQ(feature_value(built.value(), 1, 0), 0.0);
    EXPECT_TRUE(built.value().has_missing);
    EXPECT_EQ(*built.value().bin_edges, edges);
}

// Together the calls order the dense checks: infinity before the class count, buffer length and
// class count before the edge count. For sparse, CSR structure and class count come before the
// edge count.
TEST(PredictionDataBuilders, ReportTheFirstFailedCheck) {
    const BinEdges three = {{}, {}, {}};
    const std::string mismatch = "histogram edges do not match the fitted feature count";
    std::vector<double> four(8, 1.0);
    // With eight values for 2 x 4 and two classes, only the three edge lists against four features
    // fail.
    EXPECT_EQ(message_of(build_dense_prediction_data(four, 2, 4, 2, &three)), mismatch);
    // The edge count is also wrong here, yet the buffer length is reported, so it is checked
    // first.
    EXPECT_EQ(message_of(build_dense_prediction_data({1.0}, 2, 4, 2, &three)),
              "X buffer length does not match its shape");
    // Zero classes is reported ahead of the edge mismatch.
    EXPECT_EQ(message_of(build_dense_prediction_data(four, 2, 4, 0, &three)), "at least one class is required");
    // Zero classes is wrong here too, yet the infinite value is reported, so X is scanned first.
    EXPECT_EQ(message_of(build_dense_prediction_data({kInf}, 1, 1, 0, nullptr)), kInfinite);
    EXPECT_EQ(message_of(build_sparse_prediction_data({0, 0, 0}, {}, {}, 2, 4, 2, &three)), mismatch);
    // indptr needs n_rows + 1 = 3 offsets; two is a structural error, reported before the edge
    // mismatch.
    EXPECT_EQ(message_of(build_sparse_prediction_data({0, 1}, {}, {}, 2, 4, 2, &three)),
              "invalid CSR matrix structure");
    EXPECT_EQ(message_of(build_sparse_prediction_data({0, 0, 0}, {}, {}, 2, 4, 0, &three)),
              "at least one class is required");
}

}  // namespace
}  // namespace mirask
