/*
 * Checks a pool that hands out and takes back bin tables across a tree's nodes. Children built by
 * child_histograms must equal a direct scan of the smaller side, with the other side equal to the
 * parent minus that scan, clamped at zero. Packed tables must come back in last-in-first-out
 * order. Children that are not needed must get no table. The split search over marked slots must
 * match the same search with the marks cleared. Two helpers check that every slot holding content
 * has its occupancy bit set, and that tables returned to the pool are entirely zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>

#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/histogram_accumulation.hpp"
#include "engine/tree/histogram_packing.hpp"
#include "engine/tree/node_histogram.hpp"
#include "engine/tree/node_stats.hpp"
#include "engine/tree/sibling_derivation.hpp"
#include "engine/tree/split_search.hpp"
#include "forest_fixtures.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::bitwise_equal;

// Every slot holding a count or a weight must be marked.
bool tracked_marks_cover_contents(const BinTable& table, uint64_t n_classes) {
    // When tracks_occupied_slots reports false, the check fails at once, so a table with no marks
    // cannot pass it vacuously.
    if (!tracks_occupied_slots(table)) return false;
    for (uint64_t s = 0; s < table.bin_counts.size(); ++s) {
        bool content = table.bin_counts[s] != 0;
        // Weights are laid out slot by slot, K per slot: with K = 3, slot 2 owns indices 6, 7 and
        // 8.
        for (uint64_t k = 0; k < n_classes; ++k) content |= table.bin_class_weights[s * n_classes + k] != 0.0;
        // Slot s maps to bit s % 64 of word s / 64, so slot 70 is bit 6 of word 1. Only content
        // without a mark fails; a marked empty slot is allowed.
        const bool marked = ((table.occupied_slots[s / 64] >> (s % 64)) & 1) != 0;
        if (content && !marked) return false;
    }
    return true;
}

bool all_zero(const BinTable& table) {
    for (double w : table.bin_class_weights) {
        // signbit rejects -0.0, which compares equal to 0.0, so a recycled table must hold +0.0 in
        // every weight.
        if (std::signbit(w) || w != 0.0) return false;
    }
    for (uint64_t c : table.bin_counts) {
        if (c != 0) return false;
    }
    for (uint64_t word : table.occupied_slots) {
        if (word != 0) return false;
    }
    return true;
}

// The three fields are passed straight to fixtures::random_record as the class count and its two
// flags.
struct PoolCase {
    uint64_t n_classes;
    bool missing;
    bool fractional;
};

class PooledChildren : public ::testing::TestWithParam<PoolCase> {};

// Random splits five levels deep, every table drawn from and handed back to
// one pool: each child equals the plain rule (smaller side scanned, the other
// parent - scanned kept when > 0.0), and recycled tables come back clean.
TEST_P(PooledChildren, FollowTheSubtractionRuleAcrossRecycledTables) {
    const PoolCase& c = GetParam();
    const TrainingData data = fixtures::binned_record(
        fixtures::random_record(41, 600, 6, c.n_classes, c.missing, c.fractional), 48);
    const uint64_t K = data.n_classes;
    BinTablePool pool;
    std::mt19937_64 gen(7);
    uint64_t checked = 0;
    // A std::function lets the lambda call itself. Each call takes ownership of its node's
    // histogram and either releases it to the pool or hands it to child_histograms.
    std::function<void(std::vector<uint64_t>, NodeHistogram, int)> split = [&](std::vector<uint64_t> rows,
                                                                              NodeHistogram histogram, int depth) {
        // Leaves return their table to the pool; this is how the spares checked at the end of the
        // test accumulate.
        if (depth == 0 || rows.size() < 2) {
            release_node_histogram(std::move(histogram), pool);
            return;
        }
        std::vector<uint64_t> left, right;
        // cut is 0 to 3, and a row goes left when gen() % 4 <= cut. Left therefore gets about 1/4
        // of the rows at cut 0 and every row at cut 3, which leaves right empty.
        const uint64_t cut = gen() % 4;  // lopsided splits too, so both sides get scanned
        for (uint64_t row : rows) (gen() % 4 <= cut ? left : right).push_back(row);
        // The parent's table is copied before the histogram is moved into child_histograms, which
        // may reuse that table for a child.
        const BinTable parent = *histogram.bin_table;
        auto [lh, rh] = child_histograms(data, std::move(histogram), left, right, pool);
        // Ties scan the left side: with 5 rows on each side, left is built and right is derived.
        const bool scan_left = left.size() <= right.size();
        const BinTable built = build_node_histogram(data, scan_left ? left : right);
        BinTable derived = parent;
        // The derived side is parent minus scan, clamped. Any difference that is not greater than
        // 0.0 (negative, -0.0, or NaN) becomes +0.0.
        for (size_t i = 0; i < derived.bin_class_weights.size(); ++i) {
            const double d = parent.bin_class_weights[i] - built.bin_class_weights[i];
            derived.bin_class_weights[i] = d > 0.0 ? d : 0.0;
        }
        // Counts subtract exactly as unsigned integers; the scanned rows are a subset of the
        // parent's rows, so no count goes below zero.
        for (size_t s = 0; s < derived.bin_counts.size(); ++s) derived.bin_counts[s] -= built.bin_counts[s];
        const BinTable& expected_left = scan_left ? built : derived;
        const BinTable& expected_right = scan_left ? derived : built;
        // The comparison is bitwise, so the pooled path must reproduce the same rounding and zero
        // signs, not merely equal values.
        EXPECT_TRUE(bitwise_equal(lh.bin_table->bin_class_weights, expected_left.bin_class_weights));
        EXPECT_TRUE(bitwise_equal(rh.bin_table->bin_class_weights, expected_right.bin_class_weights));
        EXPECT_EQ(lh.bin_table->bin_counts, expected_left.bin_counts);
        EXPECT_EQ(rh.bin_table->bin_counts, expected_right.bin_counts);
        EXPECT_TRUE(tracked_marks_cover_contents(*lh.bin_table, K));
        EXPECT_TRUE(tracked_marks_cover_contents(*rh.bin_table, K));
        ++checked;
        // The recursion is depth first, left before right. Tables released by the left subtree's
        // leaves are drawn again by later nodes, so most later children run on recycled tables.
        split(std::move(left), std::move(lh), depth - 1);
        split(std::move(right), std::move(rh), depth - 1);
    };
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    NodeHistogram root = root_node_histogram(data, rows, pool);
    const BinTable plain = build_node_histogram(data, rows);
    EXPECT_TRUE(bitwise_equal(root.bin_table->bin_class_weights, plain.bin_class_weights));
    EXPECT_EQ(root.bin_table->bin_counts, plain.bin_counts);
    // Depth 5 allows at most 31 splits, one per internal node of a complete binary tree.
    split(rows, std::move(root), 5);
    // More than 8 checked splits shows the recursion went well past the root rather than stopping
    // early on small row sets.
    EXPECT_GT(checked, 8u);
    // The pool must have received tables back, otherwise the cleanliness loop below would check
    // nothing.
    ASSERT_FALSE(pool.spare.empty());
    for (const BinTable& spare : pool.spare) EXPECT_TRUE(all_zero(spare));
}

INSTANTIATE_TEST_SUITE_P(Records, PooledChildren,
                         ::testing::Values(PoolCase{2, false, false}, PoolCase{2, true, true},
                                           PoolCase{3, true, true}, PoolCase{4, false, true}));

// A table over all 300 rows is not worth packing, while tables over three rows (row 3 counted
// twice) or one row are.
TEST(BinTablePool, PackedTablesComeBackBitForBitInReverseOrder) {
    const TrainingData data =
        fixtures::binned_record(fixtures::random_record(5, 300, 4, 3, true, true), 32);
    BinTablePool pool;
    const std::vector<uint64_t> all = identity_order(data.n_rows);
    NodeHistogram root = root_node_histogram(data, all, pool);
    EXPECT_FALSE(worth_packing(*root.bin_table));
    const std::vector<uint64_t> few_a{3, 3, 17}, few_b{250};
    NodeHistogram a = root_node_histogram(data, few_a, pool);
    NodeHistogram b = root_node_histogram(data, few_b, pool);
    ASSERT_TRUE(worth_packing(*a.bin_table) && worth_packing(*b.bin_table));
    // The copies are taken before the tables are moved into the pool, and serve as the reference
    // for what comes back.
    const BinTable copy_a = *a.bin_table, copy_b = *b.bin_table;
    const uint64_t mark_a = pack_bin_table(std::move(*a.bin_table), pool);
    const uint64_t mark_b = pack_bin_table(std::move(*b.bin_table), pool);
    // b, the last one packed, is unpacked first; the packed storage behaves as a stack.
    const BinTable back_b = unpack_bin_table(mark_b, pool);
    const BinTable back_a = unpack_bin_table(mark_a, pool);
    for (const auto& [back, copy] : {std::pair{&back_a, &copy_a}, std::pair{&back_b, &copy_b}}) {
        EXPECT_TRUE(bitwise_equal(back->bin_class_weights, copy->bin_class_weights));
        EXPECT_EQ(back->bin_counts, copy->bin_counts);
        EXPECT_TRUE(tracked_marks_cover_contents(*back, data.n_classes));
    }
    // Once both tables have been unpacked, all three packed buffers must be empty again.
    EXPECT_TRUE(pool.packed_slots.empty() && pool.packed_weights.empty() && pool.packed_counts.empty());
}

// A full run with default needs gives the reference children. Each partial request must yield a
// table only where asked, with the same weights.
TEST(BinTablePool, ChildrenThatNeedNoTableGetNone) {
    const TrainingData data = fixtures::binned_record(fixtures::random_record(9, 200, 3, 2, false, true), 16);
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    std::vector<uint64_t> small, large;
    // Every third row goes to small: 67 of the 200 rows, against 133 in large.
    for (uint64_t r : rows) (r % 3 == 0 ? small : large).push_back(r);
    // Both orientations are run, so the smaller, scanned side is the left child once and the right
    // child once.
    for (const bool small_left : {true, false}) {
        const std::vector<uint64_t>& left = small_left ? small : large;
        const std::vector<uint64_t>& right = small_left ? large : small;
        BinTablePool pool;
        auto [full_left, full_right] =
            child_histograms(data, root_node_histogram(data, rows, pool), left, right, pool);
        for (const ChildTableNeeds needs : {ChildTableNeeds{true, false}, ChildTableNeeds{false, true},
                                            ChildTableNeeds{false, false}}) {
            // A fresh root is built for each request because child_histograms consumes the
            // histogram it is given.
            auto [l, r] = child_histograms(data, root_node_histogram(data, rows, pool), left, right, pool, needs);
            ASSERT_EQ(l.bin_table.has_value(), needs.left);
            ASSERT_EQ(r.bin_table.has_value(), needs.right);
            if (needs.left) {
                EXPECT_TRUE(bitwise_equal(l.bin_table->bin_class_weights, full_left.bin_table->bin_class_weights));
            }
            if (needs.right) {
                EXPECT_TRUE(bitwise_equal(r.bin_table->bin_class_weights, full_right.bin_table->bin_class_weights));
            }
            release_node_histogram(std::move(l), pool);
            release_node_histogram(std::move(r), pool);
        }
        // The spares include tables dropped for unneeded children; all must be zero.
        for (const BinTable& spare : pool.spare) EXPECT_TRUE(all_zero(spare));
    }
}

// The search over marked slots skips empty ones; it must pick exactly what a
// walk over every slot picks.
TEST(BinTablePool, SearchOverMarkedSlotsEqualsTheFullWalk) {
    const TrainingData data =
        fixtures::binned_record(fixtures::random_record(13, 500, 5, 3, true, true), 64);
    std::mt19937_64 gen(3);
    SplitScratch scratch;
    TreeRng rng = seed_tree_rng(1, 0);
    uint64_t found = 0;
    // 60 random nodes times the record's 5 features give up to 300 searches, each run once with
    // marks and once without.
    for (int node = 0; node < 60; ++node) {
        std::vector<uint64_t> rows;
        const uint64_t n = 2 + gen() % 60;
        // Row indices are drawn with replacement, so a node can contain a row more than once; n
        // ranges from 2 to 61.
        for (uint64_t i = 0; i < n; ++i) rows.push_back(gen() % data.n_rows);
        const NodeStats stats = node_class_stats(data, rows);
        NodeHistogram marked = root_node_histogram(data, rows);
        NodeHistogram unmarked = marked;
        // Clearing the marks leaves the same counts and weights but no occupancy information,
        // giving the walk over every slot that the marked search is compared with.
        unmarked.bin_table->occupied_slots.clear();
        for (uint64_t f = 0; f < data.n_features; ++f) {
            // Both searches share one rng and one scratch, so they see the same random state and
            // buffers in turn.
            const SplitResult a = find_split(data, rows, f, stats, marked, 0, 0.0, 1.0, rng, scratch);
            const SplitResult b = find_split(data, rows, f, stats, unmarked, 0, 0.0, 1.0, rng, scratch);
            ASSERT_EQ(a.split_kind, b.split_kind);
            if (!a.found()) continue;
            ++found;
            // memcmp compares bit patterns, so a -0.0 against a 0.0 pivot, or any difference in
            // the last bit, fails.
            EXPECT_EQ(std::memcmp(&a.pivot, &b.pivot, sizeof(double)), 0);
            EXPECT_EQ(std::memcmp(&a.improvement, &b.improvement, sizeof(double)), 0);
        }
    }
    // Requiring over 50 found splits ensures the equality checks ran on real splits, not only on
    // searches that found none.
    EXPECT_GT(found, 50u);
}

TEST(BinTablePool, CandidateAfterAnEmptyFirstSlotIsStillScored) {
    // Two edges: codes 0..2, missing code 3. Slot 0 is empty; only the
    // candidate after it, with the missing entries on the lesser side,
    // separates the classes.
    TrainingData data = fixtures::dense_record(4, 1, {0.0, 0.0, 0.0, 0.0}, {1, 1, 0, 0});
    // The storage is replaced with explicit codes so the row codes are chosen directly; the dense
    // values 0.0 play no part.
    data.storage = MatrixStorage{};
    data.storage.kind = StorageKind::Binned;
    // Rows 0 and 1 (class 1) take codes 1 and 2, and rows 2 and 3 (class 0) take code 3, the
    // missing code. No row uses slot 0.
    data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>{1, 2, 3, 3});
    data.bin_edges = std::make_shared<const BinEdges>(BinEdges{{0.5, 1.5}});
    data.max_bins = 255;
    data.has_missing = true;
    const std::vector<uint64_t> rows = identity_order(4);
    const NodeStats stats = node_class_stats(data, rows);
    NodeHistogram histogram = root_node_histogram(data, rows);
    SplitScratch scratch;
    TreeRng rng = seed_tree_rng(1, 0);
    const SplitResult split = find_split(data, rows, 0, stats, histogram, 0, 0.0, 1.0, rng, scratch);
    ASSERT_TRUE(split.found());
    // Pivot 0.5 puts the empty slot 0 plus the missing rows on the lesser side and codes 1 and 2
    // on the other, so each side is pure.
    EXPECT_EQ(split.pivot, 0.5);
    EXPECT_EQ(split.split_kind, kSplitMissingLesser);
    EXPECT_EQ(split.improvement, 0.5);
}

}  // namespace
}  // namespace mirask
