// The canonical row order against a plain stable sort with the same
// comparison, over the paths that Python cannot reach through fit: zero
// columns, labels of 2^32 and more, and weights of every sign and NaN.

#include "forest_module/canonical_row_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

namespace {

using mirask::MatrixView;
using mirask::canonical_row_order;

// -1, 0, 1: NaN after every number and equal to NaN, -0.0 equal to 0.0.
template <class T>
int compare_values(T a, T b) {
    // NaN against a number gives 1, so NaN sorts last; two NaNs give 0 and tie. -0.0 and 0.0 also
    // give 0.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return (a > b) - (a < b);
}

template <class T>
std::vector<uint64_t> stable_sorted_rows(const MatrixView<T>& x, const std::vector<uint64_t>& labels,
                                         const std::vector<double>& weights = {}) {
    std::vector<uint64_t> order(x.rows);
    std::iota(order.begin(), order.end(), 0);
    // A stable sort keeps input order for rows equal in every column, in label and in weight.
    std::stable_sort(order.begin(), order.end(), [&](uint64_t a, uint64_t b) {
        for (uint64_t c = 0; c < x.cols; ++c) {
            if (int r = compare_values(x.value(a, c), x.value(b, c))) return r < 0;
        }
        if (labels[a] != labels[b]) return labels[a] < labels[b];
        // Weights are compared only when given; without them, rows equal in values and label tie.
        return !weights.empty() && compare_values(weights[a], weights[b]) < 0;
    });
    return order;
}

template <class T>
void expect_random_matrices_match(uint64_t seed) {
    std::mt19937_64 rng(seed);
    // distinct takes only a prefix of 1 to 7 of these values, so small prefixes create many exact
    // ties, including 0.0 against -0.0 and NaN against NaN.
    const T values[] = {T(0.0), T(-0.0), T(1.0), T(-1.5), T(NAN), T(2.0), T(1e-30)};
    // Weights whose keys differ in the high half, in the low half only, by
    // sign of zero only, and NaN.
    const double weight_values[] = {1.0, 0.0, -0.0, 2.5, 1.0 + 0x1p-40, NAN, 1e-300, -3.0};
    for (int trial = 0; trial < 300; ++trial) {
        // Every tenth trial can reach 2999 rows and the others stay under 70. Rows and columns can
        // both be 0.
        const uint64_t rows = rng() % (trial % 10 == 0 ? 3000 : 70);
        const uint64_t cols = rng() % 5;
        const uint64_t distinct = 1 + rng() % 7;
        const bool huge_labels = trial % 2 == 1;
        // Every other cell unused, so that the view is strided.
        std::vector<T> cells(2 * rows * cols + 1);
        for (T& v : cells) v = values[rng() % distinct];
        std::vector<uint64_t> labels(rows);
        // On odd trials, half the labels gain 2^40, so labels differ above bit 32 as well as in
        // their low bits.
        for (uint64_t& label : labels) label = (huge_labels && rng() % 2 ? uint64_t{1} << 40 : 0) + rng() % 3;
        std::vector<double> weights;
        // Two trials in three carry weights, drawn from a prefix of 1 to 8 of weight_values.
        if (trial % 3 != 0) {
            const uint64_t distinct_weights = 1 + rng() % 8;
            weights.resize(rows);
            for (double& w : weights) w = weight_values[rng() % distinct_weights];
        }
        MatrixView<T> x;
        x.data = reinterpret_cast<const char*>(cells.data());
        x.rows = rows;
        x.cols = cols;
        // With a row stride of 2 * cols elements and a column stride of 2, cell (r, c) is element
        // 2 * (r * cols + c).
        x.row_stride = static_cast<int64_t>(2 * cols * sizeof(T));
        x.col_stride = static_cast<int64_t>(2 * sizeof(T));
        ASSERT_EQ(canonical_row_order(x, labels, weights), stable_sorted_rows(x, labels, weights))
            << "rows " << rows << " cols " << cols << " distinct " << distinct << " weights " << weights.size();
        // Weights only break ties: without them the order is the unweighted one.
        if (!weights.empty()) {
            ASSERT_EQ(canonical_row_order(x, labels), stable_sorted_rows(x, labels));
        }
    }
}

TEST(CanonicalRowOrder, MatchesAStableSortForFloat64) { expect_random_matrices_match<double>(1); }

TEST(CanonicalRowOrder, MatchesAStableSortForFloat32) { expect_random_matrices_match<float>(2); }

TEST(CanonicalRowOrder, ZeroColumnsSortByLabelKeepingInputOrderOfTies) {
    std::vector<double> none;
    MatrixView<double> x = mirask::row_major_view(none.data(), 5, 0);
    std::vector<uint64_t> labels = {2, uint64_t{1} << 33, 0, 2, 1};
    // The expected order is label 0 (row 2), label 1 (row 4), label 2 (rows 0 and 3, in input
    // order), then 2^33 (row 1).
    EXPECT_EQ(canonical_row_order(x, labels), (std::vector<uint64_t>{2, 4, 0, 3, 1}));
}

TEST(CanonicalRowOrder, LabelsDifferingOnlyInTheirHighHalfAreOrdered) {
    std::vector<double> cells(4, 1.0);
    MatrixView<double> x = mirask::row_major_view(cells.data(), 4, 1);
    std::vector<uint64_t> labels = {(uint64_t{3} << 32) + 1, (uint64_t{1} << 32) + 7, 5, (uint64_t{1} << 32) + 2};
    // The labels are 5 (row 2), 2^32 + 2 (row 3), 2^32 + 7 (row 1), then 3 * 2^32 + 1 (row 0).
    EXPECT_EQ(canonical_row_order(x, labels), (std::vector<uint64_t>{2, 3, 1, 0}));
}

TEST(CanonicalRowOrder, WeightsOrderOnlyRowsEqualInValuesAndLabel) {
    std::vector<double> cells = {1.0, 1.0, 1.0, 0.0, 1.0, 1.0};
    MatrixView<double> x = mirask::row_major_view(cells.data(), 6, 1);
    std::vector<uint64_t> labels = {0, 0, 1, 0, 0, 0};
    std::vector<double> weights = {3.0, 0.5, 0.1, 9.0, 0.5, 2.0};
    // Row 3's 0.0 comes first and row 2's label 1 comes last. Rows 1, 4, 5 and 0 tie on value and
    // label and are ordered by weights 0.5, 0.5, 2.0 and 3.0, with the equal weights of rows 1 and
    // 4 kept in input order.
    EXPECT_EQ(canonical_row_order(x, labels, weights), (std::vector<uint64_t>{3, 1, 4, 5, 0, 2}));
}

TEST(CanonicalRowOrder, SignedZeroWeightsTieAndKeepInputOrder) {
    std::vector<double> cells(4, 2.0);
    MatrixView<double> x = mirask::row_major_view(cells.data(), 4, 1);
    std::vector<uint64_t> labels(4, 1);
    std::vector<double> weights = {0.0, -0.0, -0.0, 0.0};
    // -0.0 equals 0.0, so all four rows tie and keep input order.
    EXPECT_EQ(canonical_row_order(x, labels, weights), (std::vector<uint64_t>{0, 1, 2, 3}));
    std::vector<double> zero_columns;
    MatrixView<double> none = mirask::row_major_view(zero_columns.data(), 4, 0);
    std::vector<double> nan_last = {NAN, -0.0, 1.0, 0.0};
    // -0.0 (row 1) and 0.0 (row 3) tie in input order, then 1.0 (row 2), with NaN (row 0) last.
    EXPECT_EQ(canonical_row_order(none, labels, nan_last), (std::vector<uint64_t>{1, 3, 2, 0}));
}

TEST(CanonicalRowOrder, EmptyAndSingleRow) {
    std::vector<double> cells = {NAN, 3.0};
    // Zero rows give an empty order even though the buffer holds values.
    EXPECT_TRUE(canonical_row_order(mirask::row_major_view(cells.data(), 0, 2), {}).empty());
    std::vector<uint64_t> one = {4};
    // A single row, even one whose columns include NaN, yields the order {0}.
    EXPECT_EQ(canonical_row_order(mirask::row_major_view(cells.data(), 1, 2), one), (std::vector<uint64_t>{0}));
}

}  // namespace
