// Binning of whole matrices: every driver against the per-column edge rule and
// the code rule, thread-count independence, strided views, the row sample,
// infinities and sparse columns with absent cells.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/sparse_columns.hpp"
#include "engine/data/matrix_validation.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::bits_of;
using fixtures::kInf;
using fixtures::kNaN;

// The sampled strategies feed the edges from a row sample, as expected_binning shows through
// samples_rows.
const BinningStrategy kStrategies[] = {BinningStrategy::ExactSort, BinningStrategy::SampledSort,
                                       BinningStrategy::ExactSelect, BinningStrategy::SampledSelect};

// Row-major values with NaN, repeated values, both zeros and a constant
// column, so every column shape of the edge rule occurs.
std::vector<double> mixed_matrix(uint64_t rows, uint64_t cols, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<double> values(rows * cols);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) {
            double v;
            switch (c % 4) {
                // Column 0 holds multiples of 2^-7 from -300 upward; for example, a draw of 12800
                // gives 100 - 300 = -200.
                case 0: v = std::ldexp(static_cast<double>(rng() % 100000), -7) - 300.0; break;
                // Column 1 holds only the integers 0 to 6, so values repeat heavily.
                case 1: v = static_cast<double>(rng() % 7); break;
                // Zeros of both signs, about a third of them -0.0, test that the edges treat -0.0
                // and 0.0 alike.
                case 2: v = (rng() % 3 == 0) ? -0.0 : 0.0; break;
                // Column 3 is the constant 5.0. Higher columns with c % 4 == 3, such as column 7,
                // hold hundredths from 0 to 9.99.
                default: v = c == 3 ? 5.0 : static_cast<double>(rng() % 1000) * 0.01; break;
            }
            // About one cell in 50 becomes NaN in any column, the constant column included.
            if (rng() % 50 == 0) v = kNaN;
            values[r * cols + c] = v;
        }
    }
    return values;
}

std::vector<uint64_t> shuffled_order(uint64_t rows, uint32_t seed) {
    std::vector<uint64_t> order(rows);
    std::iota(order.begin(), order.end(), 0);
    // Used as a row order: training position r reads source row order[r].
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
    return order;
}

void expect_same_edges(const BinEdges& actual, const BinEdges& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    // Edges are compared by bit pattern, so -0.0 against 0.0, or a one-ulp difference, shows up.
    for (size_t f = 0; f < actual.size(); ++f) EXPECT_EQ(bits_of(actual[f]), bits_of(expected[f])) << "feature " << f;
}

// What a driver must produce, from the per-column rule and the code rule:
// value(r, f) is the value at training position r.
template <class Value>
BinnedMatrix expected_binning(uint64_t rows, uint64_t cols, uint64_t max_bins, const BinningSettings& settings,
                              const Value& value) {
    std::vector<uint64_t> feeding(rows);
    std::iota(feeding.begin(), feeding.end(), 0);
    // A sample is drawn only when the strategy samples and the sample is smaller than the matrix.
    // The same seed as the driver's settings gives the same sampled rows.
    if (samples_rows(settings.strategy) && settings.bin_sample_size < rows) {
        feeding = sample_bin_rows(rows, settings.bin_sample_size, settings.binning_seed);
    }
    BinnedMatrix expected;
    for (uint64_t f = 0; f < cols; ++f) {
        std::vector<double> column;
        // Edges come only from the rows fed to them.
        for (uint64_t r : feeding) column.push_back(value(r, f));
        expected.bin_edges.push_back(bin_edges_from_values(column, max_bins, settings.strategy));
    }
    // Every row is coded, sampled or not, in row-major order: cell (r, f) sits at index r * cols +
    // f.
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t f = 0; f < cols; ++f) {
            const double v = value(r, f);
            expected.codes.push_back(bin_code(expected.bin_edges[f], v));
            // has_nan covers all cells, so a NaN outside the sample still sets it.
            expected.has_nan |= std::isnan(v);
        }
    }
    return expected;
}

void expect_same_binning(const BinnedMatrix& actual, const BinnedMatrix& expected) {
    expect_same_edges(actual.bin_edges, expected.bin_edges);
    EXPECT_EQ(actual.codes, expected.codes);
    EXPECT_EQ(actual.has_nan, expected.has_nan);
}

BinningSettings settings_with(uint64_t threads, BinningStrategy strategy, uint64_t sample_size = 1000) {
    BinningSettings settings;
    settings.threads = threads;
    settings.strategy = strategy;
    settings.bin_sample_size = sample_size;
    // A fixed seed lets expected_binning and the driver draw the same sample.
    settings.binning_seed = 6;
    return settings;
}

TEST(BinningThreadBudget, OneThreadBelowTheCellThreshold) {
    struct Case {
        uint64_t rows, cols, expected;
    };
    // The cell counts are 32767, 32767, 32768, 50000 and 2^70. The last product does not fit in 64
    // bits, yet the expected budget is still the full 8.
    const Case cases[] = {
        {32767, 1, 1}, {4681, 7, 1}, {4096, 8, 8}, {5, 10000, 8}, {uint64_t{1} << 40, uint64_t{1} << 30, 8},
    };
    for (const Case& c : cases) EXPECT_EQ(binning_thread_budget(c.rows, c.cols, 8), c.expected) << c.rows;
}

// 4096 x 8 = 32768 cells: the parallel phases run; 1 and 8 threads must agree
// with each other and with the per-column rule, for every strategy.
TEST(HistogramizeView, MatchesTheColumnRuleForEveryStrategyAndThreadCount) {
    const uint64_t rows = 4096, cols = 8, max_bins = 16;
    const std::vector<double> values = mixed_matrix(rows, cols, 1);
    const std::vector<uint64_t> order = shuffled_order(rows, 2);
    const auto view = row_major_view(values.data(), rows, cols);
    for (BinningStrategy strategy : kStrategies) {
        const BinningSettings one = settings_with(1, strategy);
        // The thread count plays no part in expected_binning, so one expectation serves all three
        // runs.
        const BinnedMatrix expected = expected_binning(
            rows, cols, max_bins, one, [&](uint64_t r, uint64_t f) { return values[order[r] * cols + f]; });
        for (uint64_t threads : {1u, 3u, 8u}) {
            auto binned = histogramize_view_f64(rows, cols, max_bins, settings_with(threads, strategy), view, order);
            ASSERT_TRUE(binned.ok());
            expect_same_binning(binned.value(), expected);
        }
    }
}

TEST(HistogramizeView, ReadsStridedUnalignedAndReversedViews) {
    const uint64_t rows = 300, cols = 5, max_bins = 8;
    const std::vector<double> values = mixed_matrix(rows, cols, 3);
    // Column-major storage, rows reversed (negative row stride), one byte off
    // alignment.
    std::vector<char> bytes(rows * cols * sizeof(double) + 1);
    // Starting one byte in leaves every double misaligned, which is why the values are copied with
    // memcpy.
    char* base = bytes.data() + 1;
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) {
            // Cell (r, c) goes into column c's block at the reversed row position rows - 1 - r.
            std::memcpy(base + (c * rows + (rows - 1 - r)) * sizeof(double), &values[r * cols + c], sizeof(double));
        }
    }
    MatrixView<double> view;
    // data points at row 0, the last double of column 0. Address of (r, c) = base + (rows - 1 - r)
    // * 8 + c * rows * 8, which matches the layout above.
    view.data = base + (rows - 1) * sizeof(double);
    view.rows = rows;
    view.cols = cols;
    view.row_stride = -static_cast<int64_t>(sizeof(double));
    view.col_stride = static_cast<int64_t>(rows * sizeof(double));
    // A permutation, and an order that repeats rows (read through the order in
    // both phases).
    std::vector<uint64_t> repeating(rows);
    // Only rows 0 to 99 are read, each three times: positions 15, 115 and 215 all read row 5.
    for (uint64_t r = 0; r < rows; ++r) repeating[r] = (r * 7) % 100;
    for (const auto& order : {shuffled_order(rows, 4), repeating}) {
        const BinningSettings settings = settings_with(8, BinningStrategy::ExactSort);
        const BinnedMatrix expected = expected_binning(
            rows, cols, max_bins, settings, [&](uint64_t r, uint64_t f) { return values[order[r] * cols + f]; });
        auto binned = histogramize_view_f64(rows, cols, max_bins, settings, view, order);
        ASSERT_TRUE(binned.ok());
        expect_same_binning(binned.value(), expected);
    }
}

TEST(HistogramizeView, WidensFloat32ValuesExactly) {
    const uint64_t rows = 5000, cols = 7, max_bins = 32;
    const std::vector<double> wide = mixed_matrix(rows, cols, 5);
    std::vector<float> narrow(wide.size());
    // The 0.1f scaling happens in float, and the reference widens each float to double, so the
    // driver's widening must be exact.
    for (size_t i = 0; i < wide.size(); ++i) narrow[i] = static_cast<float>(wide[i]) * 0.1f;
    const std::vector<uint64_t> order = shuffled_order(rows, 6);
    for (BinningStrategy strategy : {BinningStrategy::ExactSort, BinningStrategy::SampledSelect}) {
        const BinnedMatrix expected = expected_binning(
            rows, cols, max_bins, settings_with(1, strategy),
            [&](uint64_t r, uint64_t f) { return static_cast<double>(narrow[order[r] * cols + f]); });
        for (uint64_t threads : {1u, 8u}) {
            auto binned = histogramize_view_f32(rows, cols, max_bins, settings_with(threads, strategy),
                                                row_major_view(narrow.data(), rows, cols), order);
            ASSERT_TRUE(binned.ok());
            expect_same_binning(binned.value(), expected);
        }
    }
}

TEST(HistogramizeView, SampleFeedsTheEdgesButEveryRowIsCoded) {
    // Rows outside the sample of 3 out of 10 (positions 0, 4, 6 for seed 6)
    // hold a NaN and a far-away value: neither moves the edges, both are coded.
    std::vector<double> values = {0, 100, 2, 3, 4, kNaN, 6, 7, 8, 9};
    const std::vector<uint64_t> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto binned = histogramize_view_f64(10, 1, 4, settings_with(1, BinningStrategy::SampledSort, 3),
                                        row_major_view(values.data(), 10, 1), order);
    ASSERT_TRUE(binned.ok());
    EXPECT_EQ(binned.value().bin_edges, (BinEdges{{2.0, 5.0}}));
    EXPECT_EQ(binned.value().codes, (std::vector<uint8_t>{0, 2, 0, 1, 1, 3, 2, 2, 2, 2}));
    EXPECT_TRUE(binned.value().has_nan);

    // A sample at least as large as the matrix gives the exact edges.
    for (auto [sampled, exact] : {std::pair{BinningStrategy::SampledSort, BinningStrategy::ExactSort},
                                  std::pair{BinningStrategy::SampledSelect, BinningStrategy::ExactSelect}}) {
        auto all = histogramize_view_f64(10, 1, 4, settings_with(1, sampled, 10), row_major_view(values.data(), 10, 1),
                                         order);
        auto reference = histogramize_view_f64(10, 1, 4, settings_with(1, exact), row_major_view(values.data(), 10, 1),
                                               order);
        // A sample of 10 out of 10 rows covers the whole column, so the edges must match the exact
        // strategy's.
        EXPECT_EQ(all.value().bin_edges, reference.value().bin_edges);
    }
}

TEST(HistogramizeView, RefusesInfiniteValuesWhereverTheyAre) {
    const uint64_t rows = 5000, cols = 8;
    const std::vector<uint64_t> order = shuffled_order(rows, 7);
    // A cell fed to the edges, and a cell outside the row sample; an infinity
    // of each sign in one column would otherwise form a NaN midpoint.
    for (uint64_t cell : {uint64_t{17}, uint64_t{4999 * 8 + 3}}) {
        for (BinningStrategy strategy : {BinningStrategy::ExactSort, BinningStrategy::SampledSort}) {
            for (uint64_t threads : {1u, 8u}) {
                std::vector<double> values = mixed_matrix(rows, cols, 8);
                values[cell] = kInf;
                values[(cell + 8) % values.size()] = -kInf;
                auto binned = histogramize_view_f64(rows, cols, 8, settings_with(threads, strategy, 100),
                                                    row_major_view(values.data(), rows, cols), order);
                ASSERT_FALSE(binned.ok());
                EXPECT_EQ(binned.message(), "X must not contain infinite values");

                // Infinities survive the conversion to float, so the float32 driver must refuse
                // them as well.
                std::vector<float> narrow(values.begin(), values.end());
                auto binned32 = histogramize_view_f32(rows, cols, 8, settings_with(threads, strategy, 100),
                                                      row_major_view(narrow.data(), rows, cols), order);
                ASSERT_FALSE(binned32.ok());
                EXPECT_EQ(binned32.message(), "X must not contain infinite values");
            }
        }
    }
}

TEST(HistogramizeContiguous, MatchesTheViewDriverOnTheSameRows) {
    // 20 by 2000 is 40000 cells, above the one-thread threshold, with a sample of 7 of the 20
    // rows. The contiguous driver must match the view driver run in identity order.
    const uint64_t rows = 20, cols = 2000, max_bins = 4;
    const std::vector<double> values = mixed_matrix(rows, cols, 9);
    const std::vector<uint64_t> identity = identity_order(rows);
    for (BinningStrategy strategy : kStrategies) {
        auto reference = histogramize_view_f64(rows, cols, max_bins, settings_with(1, strategy, 7),
                                               row_major_view(values.data(), rows, cols), identity);
        for (uint64_t threads : {1u, 8u}) {
            const BinnedMatrix binned =
                histogramize_contiguous_f64(values, rows, cols, max_bins, settings_with(threads, strategy, 7));
            expect_same_binning(binned, reference.value());
        }
    }
}

// Unlike the view driver, the contiguous driver does not return an error for an infinity; it stops
// on a failed precondition with this message.
TEST(HistogramizeContiguousDeathTest, InfinityIsABrokenPrecondition) {
    std::vector<double> values = {1.0, kInf, 2.0, 3.0};
    EXPECT_DEATH(histogramize_contiguous_f64(values, 4, 1, 4, settings_with(1, BinningStrategy::ExactSort)),
                 "training values were validated before histogramization");
}

// A CSR matrix with the dense copy it stands for (absent cells are +0.0).
struct SparseFixture {
    CsrMatrix csr;
    std::vector<double> dense;
    uint64_t rows, cols;
};

SparseFixture random_sparse(uint64_t rows, uint64_t cols, uint32_t seed) {
    std::mt19937_64 rng(seed);
    // dense starts at +0.0, so every absent cell reads as +0.0 in the dense copy.
    SparseFixture s{{}, std::vector<double>(rows * cols, 0.0), rows, cols};
    s.csr.indptr.push_back(0);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t c = 0; c < cols; ++c) {
            // About a third of the cells are stored, since two draws in three are skipped.
            if (c == cols - 1 || rng() % 3 != 0) continue;  // the last column stores nothing
            const double pool[] = {-0.0, 0.0, kNaN, 1.5, -2.0};
            // Half the stored values come from the pool, so signed zeros and NaN are stored
            // explicitly; the rest are integers from -20 to 19.
            double v = rng() % 2 ? pool[rng() % 5] : static_cast<double>(rng() % 40) - 20.0;
            s.csr.indices.push_back(c);
            s.csr.data.push_back(v);
            s.dense[r * cols + c] = v;
        }
        // indptr[r + 1] is the number of cells stored so far, closing row r.
        s.csr.indptr.push_back(s.csr.indices.size());
    }
    return s;
}

TEST(BinEdgesSparse, EqualsTheEdgesOfTheDenseColumns) {
    for (uint64_t max_bins : {3u, 8u, 255u}) {
        // The seed changes with max_bins, so each bin limit sees a different matrix.
        const SparseFixture s = random_sparse(3000, 12, static_cast<uint32_t>(max_bins));
        for (BinningStrategy strategy : kStrategies) {
            const BinnedMatrix expected =
                expected_binning(s.rows, s.cols, max_bins, settings_with(1, strategy, 500),
                                 [&](uint64_t r, uint64_t f) { return s.dense[r * s.cols + f]; });
            // Sampled (500 of 3000 rows) and whole, the latter also from the
            // matrix's column index.
            const auto columns = build_sparse_columns(s.csr, s.rows, s.cols, 1);
            for (uint64_t threads : {1u, 8u}) {
                expect_same_edges(
                    bin_edges_sparse(s.csr, s.rows, s.cols, max_bins, settings_with(threads, strategy, 500)),
                    expected.bin_edges);
                // A sample size equal to the row count gives whole-matrix edges, used as the
                // reference for the run that reads the column index.
                const BinningSettings whole = settings_with(threads, strategy, s.rows);
                const BinEdges regrouped = bin_edges_sparse(s.csr, s.rows, s.cols, max_bins, whole);
                expect_same_edges(bin_edges_sparse(s.csr, s.rows, s.cols, max_bins, whole, columns.get()), regrouped);
                expect_same_edges(bin_edges_sparse(s.csr, s.rows, s.cols, max_bins,
                                                   settings_with(threads, strategy, 500), columns.get()),
                                  expected.bin_edges);
            }
            // The last column stores nothing, so it is all +0.0 and gets no edges.
            EXPECT_TRUE(expected.bin_edges.back().empty());
        }
    }
}

TEST(CodeSparseCells, EveryCellTakesItsColumnsCodeInBothOrders) {
    // Row-order codes are made cell by cell, or, given each cell's position
    // in the column index, read from the column-order codes; 12 columns of
    // 3000 rows and one row of 6000 columns, each way.
    for (const auto& [rows, cols] : {std::pair<uint64_t, uint64_t>{3000, 12}, {1, 6000}}) {
        const SparseFixture s = random_sparse(rows, cols, 7);
        const BinEdges edges = bin_edges_sparse(s.csr, rows, cols, 8, settings_with(1, BinningStrategy::ExactSort));
        std::vector<uint32_t> positions;
        const auto columns = build_sparse_columns(s.csr, rows, cols, 1, &positions);
        // The column index records one position per stored cell.
        ASSERT_EQ(positions.size(), s.csr.data.size());
        for (uint64_t threads : {1u, 3u, 8u}) {
            // Three variants: no index, an index without positions, and an index with positions.
            // All must give the same row-order codes.
            for (const auto& [index, places] :
                 {std::pair<const SparseColumns*, const std::vector<uint32_t>*>{nullptr, nullptr},
                  {columns.get(), nullptr},
                  {columns.get(), &positions}}) {
                const SparseBinCodes codes = code_sparse_cells(s.csr, index, edges, threads, places);
                ASSERT_EQ(codes.cell_codes.size(), s.csr.data.size());
                for (uint64_t p = 0; p < s.csr.data.size(); ++p) {
                    ASSERT_EQ(codes.cell_codes[p], bin_code(edges[s.csr.indices[p]], s.csr.data[p]))
                        << rows << "x" << cols << " threads " << threads << " cell " << p;
                }
                // Column-order codes exist only when an index was supplied; column f's entries run
                // from starts[f] to starts[f + 1].
                if (index == nullptr) continue;
                for (uint64_t f = 0; f < cols; ++f) {
                    for (uint64_t at = columns->starts[f]; at < columns->starts[f + 1]; ++at) {
                        ASSERT_EQ(codes.column_codes[at], bin_code(edges[f], columns->values[at])) << f;
                    }
                }
            }
        }
    }
}

TEST(BinEdgesSparse, AbsentCellsCountAsZeros) {
    // Column 0 stores 1, 2, 3 in rows 0, 4, 9 of ten; column 1 stores nothing.
    CsrMatrix csr;
    // Row 0 owns cell 0, row 4 owns cell 1 and row 9 owns cell 2; every other row is empty.
    csr.indptr = {0, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3};
    csr.indices = {0, 0, 0};
    csr.data = {1.0, 2.0, 3.0};
    const BinningSettings settings = settings_with(1, BinningStrategy::ExactSort);
    // With enough bins, column 0's distinct values 0, 1, 2 and 3 give midpoints 0.5, 1.5 and 2.5.
    // Column 1, all zeros, gets none.
    EXPECT_EQ(bin_edges_sparse(csr, 10, 2, 255, settings), (BinEdges{{0.5, 1.5, 2.5}, {}}));
    // Selection over seven zeros, 1, 2 and 3 with four bins: quantile pairs at
    // (1, 2), (4, 5), (6, 7) of the sorted multiset; only the last differs.
    EXPECT_EQ(bin_edges_sparse(csr, 10, 2, 4, settings_with(1, BinningStrategy::ExactSelect)),
              (BinEdges{{0.5}, {}}));
}

TEST(FeaturesWithEdges, ListsSplittableFeatures) {
    const BinEdges edges = {{}, {0.5}, {}, {1.5, 2.5}};
    // Features 0 and 2 have no edges and are left out.
    EXPECT_EQ(features_with_edges(edges), (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(features_with_edges_or_all(&edges, 4), (std::vector<uint64_t>{1, 3}));
    // Without edges, every feature index up to the count is listed.
    EXPECT_EQ(features_with_edges_or_all(nullptr, 4), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(BranchlessBinCodes, AgreeWithTheCodeRule) {
    std::vector<double> edges;
    // The 254 edges run from -20.0 to 106.5 in steps of 0.5. The first two are then replaced by
    // -0.0 and 0.0.
    for (int i = 0; i < 254; ++i) edges.push_back(i * 0.5 - 20.0);
    edges[0] = -0.0;
    edges[1] = 0.0;
    for (size_t count : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{100}, size_t{254}}) {
        // Counts up to 252 start at index 2, past the two zeros. The full 254 takes the whole
        // vector, zeros included.
        const size_t first = count <= 252 ? 2 : 0;
        const std::vector<double> list(edges.begin() + first, edges.begin() + first + count);
        const double xs[] = {kNaN, -0.0, 0.0, -21.0, -20.0, -19.75, 0.5, 3.0, 106.5, 200.0, kInf, -kInf};
        for (double x : xs) {
            EXPECT_EQ(bin_code_branchless(list.data(), list.size(), x), bin_code(list, x)) << count << " " << x;
        }
        uint8_t grouped[8];
        // Eight inputs starting at xs[4], -20.0 through -kInf, are coded together and must each
        // match the single-value rule.
        bin_code_group<8>(list.data(), list.size(), xs + 4, grouped);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(grouped[k], bin_code(list, xs[4 + k])) << count << " " << xs[4 + k];
    }
    const std::vector<double> zeros = {-0.0, 0.0};
    // 0.0 against the edges {-0.0, 0.0} takes code 0, and NaN takes 3, one past the last bin, as
    // the missing code does elsewhere.
    EXPECT_EQ(bin_code_branchless(zeros.data(), 2, 0.0), 0);
    EXPECT_EQ(bin_code_branchless(zeros.data(), 2, kNaN), 3);
}

}  // namespace
}  // namespace mirask
