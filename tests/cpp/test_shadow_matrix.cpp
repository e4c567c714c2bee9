/*
 * Tests the shadow matrix view, whose virtual columns are first the real columns listed in active
 * and then one shadow per entry of sources, each reading its source column through its own row
 * map. ShadowFixture owns the arrays and builds the strided views. shadow_matrix_value reads one
 * cell. sort_rows_canonically orders rows by their virtual columns and then by label.
 * bin_shadow_matrix bins every virtual column in a given row order. The binning tests take their
 * order from canonical_order first, because edges and codes are laid out by position in that
 * order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "engine/model_records.hpp"
#include "platform/threads.hpp"
#include "shadow_module/shadow_binning.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask {
namespace {

// Owns the arrays behind a ShadowMatrix. x is stored column-major and read
// with its rows reversed (negative row stride), so every test also checks
// that the views follow their strides.
struct ShadowFixture {
    uint64_t rows = 0;
    uint64_t cols = 0;
    std::vector<double> x_storage;  // column-major
    std::vector<int64_t> active;
    std::vector<int64_t> sources;
    std::vector<int64_t> permutations;  // row-major, len(sources) x rows
    // One label per row; the small cases show labels deciding only ties that every virtual column
    // leaves.
    std::vector<uint64_t> labels;

    // x_rows[r][c] in the caller's row order.
    ShadowFixture(const std::vector<std::vector<double>>& x_rows, std::vector<int64_t> active_columns,
                  std::vector<int64_t> source_columns, std::vector<std::vector<int64_t>> maps,
                  std::vector<uint64_t> row_labels = {})
        : rows(x_rows.size()),
          cols(x_rows.empty() ? 0 : x_rows[0].size()),
          active(std::move(active_columns)),
          sources(std::move(source_columns)),
          labels(std::move(row_labels)) {
        // Holds rows * cols doubles; with 3 rows and 2 columns that is six, column 0 at indices 0
        // to 2 and column 1 at 3 to 5.
        x_storage.resize(rows * cols);
        for (uint64_t r = 0; r < rows; ++r) {
            // Caller row r lands at the far end of its column: with 3 rows, row 0 of column 1 goes
            // to index 1 * 3 + 2 = 5 and row 2 to index 3.
            for (uint64_t c = 0; c < cols; ++c) x_storage[c * rows + (rows - 1 - r)] = x_rows[r][c];
        }
        // Maps are concatenated so shadow s's map starts at s * rows, the row-major layout the
        // permutations view describes; each map needs exactly rows entries for that to line up.
        for (const auto& map : maps) permutations.insert(permutations.end(), map.begin(), map.end());
        // With no labels given every row gets 0, so full ties fall through to input order.
        if (labels.empty()) labels.assign(rows, 0);
    }

    ShadowMatrix matrix() const {
        ShadowMatrix m;
        m.active.data = reinterpret_cast<const char*>(active.data());
        m.active.shape = {active.size()};
        m.active.strides = {sizeof(int64_t)};
        m.sources.data = reinterpret_cast<const char*>(sources.data());
        m.sources.shape = {sources.size()};
        m.sources.strides = {sizeof(int64_t)};
        // The view starts at the last stored element of column 0, which holds caller row 0; the
        // negative row stride steps back one double per row and the column stride jumps rows
        // doubles. With 3 rows, cell (2, 1) sits at offset 2 + 2 * (-1) + 3 = 3, the element
        // written for row 2 of column 1.
        m.x.data = reinterpret_cast<const char*>(x_storage.data() + (rows - 1));
        m.x.shape = {rows, cols};
        m.x.strides = {-static_cast<int64_t>(sizeof(double)), static_cast<int64_t>(rows * sizeof(double))};
        m.permutations.data = reinterpret_cast<const char*>(permutations.data());
        m.permutations.shape = {sources.size(), rows};
        // The outer stride skips a whole map, the inner one a single row index.
        m.permutations.strides = {static_cast<int64_t>(rows * sizeof(int64_t)), sizeof(int64_t)};
        return m;
    }

    // Starts from the identity order, so rows that tie everywhere, label included, stay in index
    // order. The context points at the local matrix, which lives until the sort returns.
    std::vector<uint64_t> canonical_order() const {
        ShadowMatrix m = matrix();
        std::vector<uint64_t> order = identity_row_order(rows);
        sort_rows_canonically(order, ShadowRowContext{m.n_features(), &m, labels});
        return order;
    }
};

// Three real columns from active (1, 0, 1) and two shadows: shadow 0 reads column 0 through map 2,
// 0, 1 and shadow 1 reads column 1 through map 1, 1, 1. Row 0 thus gets 10, 1, 10, then x[2][0] =
// 3 and x[1][1] = 20.
TEST(ShadowMatrixValue, RealColumnsFollowActiveAndShadowsFollowTheirRowMap) {
    ShadowFixture f({{1.0, 10.0}, {2.0, 20.0}, {3.0, 30.0}}, {1, 0, 1}, {0, 1}, {{2, 0, 1}, {1, 1, 1}});
    ShadowMatrix m = f.matrix();
    // Three active entries plus two sources give five virtual columns.
    ASSERT_EQ(m.n_features(), 5u);
    const double expected[3][5] = {
        {10.0, 1.0, 10.0, 3.0, 20.0},
        {20.0, 2.0, 20.0, 1.0, 20.0},
        {30.0, 3.0, 30.0, 2.0, 20.0},
    };
    for (uint64_t r = 0; r < 3; ++r) {
        for (uint64_t c = 0; c < 5; ++c) EXPECT_EQ(shadow_matrix_value(m, r, c), expected[r][c]) << r << "," << c;
    }
}

TEST(CanonicalOrder, SmallCases) {
    struct Case {
        const char* name;
        ShadowFixture fixture;
        std::vector<uint64_t> expected;
    };
    // Each case lists the expected order of row indices. In the equal-labels case row 2 leads on
    // its 0.0, while rows 0 and 1 tie on the real column, on their shadows (both read 1.0) and on
    // label 4, so they stay as given.
    std::vector<Case> cases = {
        {"one row", ShadowFixture({{5.0}}, {0}, {0}, {{0}}), {0}},
        {"full tie goes to the lower label",
         ShadowFixture({{1.0}, {1.0}}, {0}, {0}, {{0, 1}}, {1, 0}), {1, 0}},
        {"full tie and equal labels keep the input order",
         ShadowFixture({{1.0}, {1.0}, {0.0}}, {0}, {0}, {{1, 0, 2}}, {4, 4, 4}), {2, 0, 1}},
        {"signed zeros tie and the next column decides",
         ShadowFixture({{0.0, 2.0}, {-0.0, 1.0}}, {0, 1}, {0}, {{0, 1}}), {1, 0}},
        {"signed zeros tie and the label decides",
         ShadowFixture({{-0.0}, {0.0}}, {0}, {0}, {{0, 1}}, {3, 2}), {1, 0}},
        {"a shadow column compares the mapped values",
         // Real column 1 ties everywhere; the shadow of column 0 reads rows
         // 2, 0, 1, that is the values 2, 1, 3.
         ShadowFixture({{1.0, 7.0}, {3.0, 7.0}, {2.0, 7.0}}, {1}, {0}, {{2, 0, 1}}), {1, 0, 2}},
        {"real columns decide before shadow columns",
         ShadowFixture({{2.0}, {1.0}}, {0}, {0}, {{1, 0}}), {1, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.fixture.canonical_order(), c.expected) << c.name;
}

// Many duplicated values make ranges tie over several columns and reach the
// labels; the order must equal a reference stable sort with the comparator.
TEST(CanonicalOrder, MatchesStableSortUnderTheComparator) {
    // A fixed seed, so every run draws the same data.
    std::mt19937_64 rng(7);
    for (uint64_t rows : {5u, 40u, 3000u}) {
        std::vector<std::vector<double>> x(rows, std::vector<double>(3));
        std::vector<uint64_t> labels(rows);
        for (uint64_t r = 0; r < rows; ++r) {
            // Only three levels in column 0, with about half of its zeros turned into -0.0, so
            // long ranges tie there and signed zeros must compare equal.
            x[r][0] = static_cast<double>(rng() % 3) - 1.0;  // -1, 0, 1
            if (x[r][0] == 0.0 && rng() % 2) x[r][0] = -0.0;
            // Four levels: 0, 0.25, 0.5 and 0.75.
            x[r][1] = static_cast<double>(rng() % 4) * 0.25;
            x[r][2] = static_cast<double>(rng() % 1000) * 1e-3 - 0.5;
            labels[r] = rng() % 3;
        }
        std::vector<int64_t> map(rows);
        // Drawn with replacement, so the shadow may repeat some rows and skip others.
        for (uint64_t r = 0; r < rows; ++r) map[r] = static_cast<int64_t>(rng() % rows);
        // Column 0 appears twice among the real columns and column 1 is the single shadow source,
        // giving four virtual columns.
        ShadowFixture f(x, {0, 1, 0}, {1}, {map}, labels);
        ShadowMatrix m = f.matrix();
        ShadowRowContext context{m.n_features(), &m, f.labels};

        std::vector<uint64_t> reference = identity_row_order(rows);
        std::stable_sort(reference.begin(), reference.end(),
                         [&](uint64_t a, uint64_t b) { return shadow_row_precedes(context, a, b); });
        EXPECT_EQ(f.canonical_order(), reference) << rows << " rows";

        // Stability holds for any starting order, not just the identity.
        std::vector<uint64_t> shuffled = identity_row_order(rows);
        // A shuffled start checks that ties keep their position in the given vector, not their row
        // index.
        std::shuffle(shuffled.begin(), shuffled.end(), rng);
        std::vector<uint64_t> expected = shuffled;
        std::stable_sort(expected.begin(), expected.end(),
                         [&](uint64_t a, uint64_t b) { return shadow_row_precedes(context, a, b); });
        // Sorts the vector in place; it must equal the stable sort from the same shuffled start.
        sort_rows_canonically(shuffled, context);
        EXPECT_EQ(shuffled, expected) << rows << " rows, shuffled start";
    }
}

TEST(CanonicalOrder, PermuteLabelsGathersInTrainingOrder) {
    // Output position i holds labels[order[i]], and a repeated row repeats its label: order 2, 0,
    // 1, 2 over labels 10, 11, 12 gives 12, 10, 11, 12.
    std::vector<uint64_t> order = {2, 0, 1, 2};
    std::vector<uint64_t> labels = {10, 11, 12};
    EXPECT_EQ(permute_labels(order, labels), (std::vector<uint64_t>{12, 10, 11, 12}));
}

TEST(ShadowBinning, ThreadDecisionAndChunkPlans) {
    // The pairs pin the boundary: 128 and 255 stay on one thread while 128 and 256 take all 8
    // offered; the 2^40 pair checks that huge sizes still get just the 3 offered.
    EXPECT_EQ(shadow_binning_threads(100, 300, 8), 1u);
    EXPECT_EQ(shadow_binning_threads(128, 255, 8), 1u);
    EXPECT_EQ(shadow_binning_threads(128, 256, 8), 8u);
    EXPECT_EQ(shadow_binning_threads(uint64_t{1} << 40, uint64_t{1} << 40, 3), 3u);

    struct Plan {
        uint64_t items, workers, chunk_size, chunks;
    };
    // Every plan agrees with chunk_size = ceil(items / workers) and chunks = ceil(items /
    // chunk_size). So 10 items on 4 workers give chunks of 3 and 4 chunks, while 9 items on 4
    // workers give chunks of 3 but only 3 chunks.
    for (const Plan& p : {Plan{5, 5, 1, 5}, Plan{10, 4, 3, 4}, Plan{200, 3, 67, 3}, Plan{7, 1, 7, 1},
                          Plan{9, 4, 3, 3}}) {
        ChunkPlan plan = plan_chunks(p.items, p.workers);
        EXPECT_EQ(plan.chunk_size, p.chunk_size) << p.items << "/" << p.workers;
        EXPECT_EQ(plan.chunks, p.chunks) << p.items << "/" << p.workers;
    }
}

// A matrix of 40000 cells, binned with 1 and with several threads, against
// the engine's edge and code rules on the materialised virtual matrix in
// canonical order.
TEST(ShadowBinning, EdgesAndCodesMatchTheRulesForEveryThreadCount) {
    // 400 rows by 100 virtual columns (50 real, 50 shadow) make the 40000 cells.
    const uint64_t rows = 400;
    std::mt19937_64 rng(11);
    std::vector<std::vector<double>> x(rows, std::vector<double>(4));
    for (uint64_t r = 0; r < rows; ++r) {
        x[r][0] = std::normal_distribution<double>()(rng);
        x[r][1] = static_cast<double>(rng() % 5);  // few distinct values: an edge between each
        x[r][2] = 3.5;                              // constant
        x[r][3] = static_cast<double>(rng() % 1000);
    }
    std::vector<int64_t> active;
    std::vector<int64_t> sources;
    std::vector<std::vector<int64_t>> maps;
    // Real columns cycle through 0 to 3, so each source column appears many times.
    for (int i = 0; i < 50; ++i) active.push_back(i % 4);
    for (int i = 0; i < 50; ++i) {
        sources.push_back(i % 4);
        std::vector<int64_t> map(rows);
        // Some maps repeat rows, so a shadow's multiset differs from its source's.
        for (uint64_t r = 0; r < rows; ++r) map[r] = static_cast<int64_t>(i % 2 ? rng() % rows : r);
        // Even maps are a shuffled identity, a true permutation that keeps the source's multiset
        // of values.
        if (i % 2 == 0) std::shuffle(map.begin(), map.end(), rng);
        maps.push_back(map);
    }
    ShadowFixture f(x, active, sources, maps);
    ShadowMatrix m = f.matrix();
    const uint64_t n_features = m.n_features();
    std::vector<uint64_t> order = f.canonical_order();
    // At most 16 bins per column.
    const uint64_t bins = 16;

    BinEdges reference(n_features);
    for (uint64_t j = 0; j < n_features; ++j) {
        std::vector<double> values(rows);
        // Position i of the materialised column holds row order[i], the same layout
        // bin_shadow_matrix is given.
        for (uint64_t i = 0; i < rows; ++i) values[i] = shadow_matrix_value(m, order[i], j);
        reference[j] = bin_edges_from_values(values, bins, BinningStrategy::ExactSort);
    }
    EXPECT_TRUE(reference[2].empty());
    // Five distinct values in column 1 give four edges, one between each neighbouring pair.
    EXPECT_EQ(reference[1].size(), 4u);

    // One thread, three, and every processor must all give the reference edges and codes.
    for (uint64_t threads : {uint64_t{1}, uint64_t{3}, platform::processor_count()}) {
        ShadowBinning binning = bin_shadow_matrix(m, order, bins, threads);
        ASSERT_EQ(binning.edges, reference) << threads << " threads";
        ASSERT_EQ(binning.codes.size(), rows * n_features);
        EXPECT_FALSE(binning.scan.saw_nan);
        EXPECT_FALSE(binning.scan.saw_inf);
        for (uint64_t j = 0; j < n_features; ++j) {
            for (uint64_t i = 0; i < rows; ++i) {
                // Codes are column-major by position: column j's code for position i is at j *
                // rows + i.
                ASSERT_EQ(binning.codes[j * rows + i], bin_code(reference[j], shadow_matrix_value(m, order[i], j)))
                    << threads << " threads, position " << i << ", column " << j;
            }
        }
        // Column 2 is the constant 3.5, which has no edges, so every code is 0.
        for (uint64_t i = 0; i < rows; ++i) EXPECT_EQ(binning.codes[2 * rows + i], 0) << "constant column";
    }
}

TEST(ShadowBinning, ShadowCodesFollowTheRowMapAndAnEdgeValueTakesTheLowerBin) {
    // Values 1, 2, 3 give edges 1.5 and 2.5; the shadow column reads rows
    // 1, 1, 2 and so gets its own edge list.
    ShadowFixture f({{1.0}, {2.0}, {3.0}}, {0}, {0}, {{1, 1, 2}});
    ShadowMatrix m = f.matrix();
    // Four bins are allowed, but three distinct values give only two edges.
    ShadowBinning binning = bin_shadow_matrix(m, f.canonical_order(), 4, 1);
    ASSERT_EQ(binning.edges[0], (std::vector<double>{1.5, 2.5}));
    ASSERT_EQ(binning.edges[1], (std::vector<double>{2.5}));
    // Real codes 0, 1, 2 for values 1, 2, 3; the shadow's values 2, 2, 3 against its edge 2.5 give
    // 0, 0, 1.
    EXPECT_EQ(binning.codes, (std::vector<uint8_t>{0, 1, 2, 0, 0, 1}));

    // Neighbouring floats: the edge is the lower value itself, which codes 0.
    const double above = std::nextafter(1.0, 2.0);
    ShadowFixture g({{above}, {1.0}}, {0}, {0}, {{0, 1}});
    ShadowMatrix n = g.matrix();
    // Canonical order puts row 1 (1.0) first. The shadow map is the identity, so both columns code
    // 1.0 as 0, being equal to the edge, and the upper neighbour as 1.
    binning = bin_shadow_matrix(n, g.canonical_order(), 4, 1);
    ASSERT_EQ(binning.edges[0], (std::vector<double>{1.0}));
    EXPECT_EQ(binning.codes, (std::vector<uint8_t>{0, 1, 0, 1}));
}

TEST(ShadowBinning, NanIsCodedAboveEveryBin) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ShadowFixture f({{1.0}, {2.0}, {nan}}, {0}, {0}, {{0, 1, 0}});
    ShadowMatrix m = f.matrix();
    std::vector<uint64_t> order = {0, 1, 2};  // NaN has no canonical place
    // Two bins give finite codes 0 and 1; the NaN cell at position 2 of the real column must get
    // 2.
    ShadowBinning binning = bin_shadow_matrix(m, order, 2, 1);
    EXPECT_TRUE(binning.scan.saw_nan);
    EXPECT_FALSE(binning.scan.saw_inf);
    EXPECT_EQ(binning.codes[2], 2);
}

// An infinity is found before the column's edges are formed: a column of
// -inf and +inf would otherwise get the NaN midpoint as an edge.
TEST(ShadowBinning, InfiniteValuesAreReportedBeforeAnyEdgeIsFormed) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<double>> columns = {{1.0, 2.0, inf}, {1.0, 2.0, -inf}, {-inf, inf, inf}};
    for (const std::vector<double>& column : columns) {
        // Each case becomes one real column plus a shadow reading it in reverse, so both contain
        // an infinity and every edge list, real and shadow, must stay empty.
        ShadowFixture f({{column[0]}, {column[1]}, {column[2]}}, {0}, {0}, {{2, 1, 0}});
        ShadowMatrix m = f.matrix();
        const std::vector<uint64_t> order = {0, 1, 2};
        ShadowBinning binning = bin_shadow_matrix(m, order, 4, 1);
        EXPECT_TRUE(binning.scan.saw_inf);
        for (const std::vector<double>& edges : binning.edges) EXPECT_TRUE(edges.empty());
    }
}

}  // namespace
}  // namespace mirask
