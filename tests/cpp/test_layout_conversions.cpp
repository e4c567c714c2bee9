// Per-feature layouts: transposition results for every thread count, the
// chunk plan, which records are converted, and that converting twice changes
// nothing.

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

#include "engine/data/layout_conversions.hpp"
#include "engine/data/training_data_builders.hpp"
#include "pool_fixtures.hpp"

namespace mirask {
namespace {

TrainingData dense_layout(std::vector<double> values, uint64_t rows, uint64_t cols) {
    TrainingData data;
    data.n_rows = rows;
    data.n_features = cols;
    auto dense = std::make_shared<DenseValues>();
    dense->f64 = std::move(values);
    data.storage.dense = std::move(dense);
    return data;
}

TrainingData binned_layout(std::vector<uint8_t> codes, uint64_t rows, uint64_t cols) {
    TrainingData data;
    data.n_rows = rows;
    data.n_features = cols;
    data.storage.kind = StorageKind::Binned;
    data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::move(codes));
    return data;
}

// Values that name their cell, so a misplaced copy is visible.
std::vector<double> numbered(uint64_t rows, uint64_t cols) {
    std::vector<double> values(rows * cols);
    for (uint64_t r = 0; r < rows; ++r) {
        for (uint64_t f = 0; f < cols; ++f) values[r * cols + f] = static_cast<double>(r * 1000 + f);
    }
    return values;
}

// Four processors, so that the requests below are met and the one beyond
// them is capped, on any machine.
TEST(FeatureChunks, CutsWholeFeaturesPerThread) {
    const fixtures::ProcessorCount cpus(4);
    struct Case {
        uint64_t features, threads, per_chunk, count;
    };
    const Case cases[] = {{5, 2, 3, 2}, {5, 4, 2, 3}, {5, 0, 5, 1}, {3, 4, 1, 3}, {1, 4, 1, 1}};
    for (const Case& c : cases) {
        const FeatureChunks plan = plan_feature_chunks(c.features, c.threads);
        EXPECT_EQ(plan.features_per_chunk, c.per_chunk) << c.features << " " << c.threads;
        EXPECT_EQ(plan.count, c.count) << c.features << " " << c.threads;
    }
    // A request beyond the processors is capped (n_jobs may be 2^64 - 1).
    EXPECT_EQ(plan_feature_chunks(1000, UINT64_MAX).count, 4u);
}

TEST(PrepareExtraTreesValues, TransposesDenseValuesForEveryThreadCount) {
    // Enough processors for every thread count below to make its own plan.
    const fixtures::ProcessorCount cpus(8);
    for (uint64_t threads : {0u, 1u, 2u, 4u, 64u}) {
        TrainingData data = dense_layout({1, 2, 3, 4, 5, 6}, 3, 2);
        data.tree_threads = threads;
        data = prepare_extra_trees_values(std::move(data), true, 42);
        EXPECT_TRUE(data.extra_trees);
        EXPECT_EQ(data.extra_seed, 42u);
        EXPECT_TRUE(data.column_major);
        EXPECT_EQ(data.storage.dense->f64, (std::vector<double>{1, 3, 5, 2, 4, 6})) << threads;
    }
    // 100 rows cross a row block; 5 features give uneven chunks.
    const uint64_t rows = 100, cols = 5;
    const std::vector<double> values = numbered(rows, cols);
    for (uint64_t threads : {1u, 2u, 4u}) {
        TrainingData data = dense_layout(values, rows, cols);
        data.tree_threads = threads;
        data = prepare_extra_trees_values(std::move(data), true, 6);
        for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t f = 0; f < cols; ++f) ASSERT_EQ(feature_value(data, f, r), values[r * cols + f]);
        }
    }
}

TEST(PrepareExtraTreesValues, KeepsFloat32AndLeavesOtherRecordsInPlace) {
    TrainingData f32;
    f32.n_rows = 2;
    f32.n_features = 2;
    auto dense = std::make_shared<DenseValues>();
    dense->tag = DenseTag::F32;
    dense->f32 = {0.1f, 0.2f, 0.3f, 0.4f};
    f32.storage.dense = dense;
    f32 = prepare_extra_trees_values(std::move(f32), true, 6);
    EXPECT_EQ(f32.storage.dense->tag, DenseTag::F32);
    EXPECT_EQ(f32.storage.dense->f32, (std::vector<float>{0.1f, 0.3f, 0.2f, 0.4f}));

    // Flag off: only the flag and the seed change.
    TrainingData off = dense_layout({1, 2, 3, 4}, 2, 2);
    const DenseValues* before = off.storage.dense.get();
    off = prepare_extra_trees_values(std::move(off), false, 9);
    EXPECT_FALSE(off.extra_trees);
    EXPECT_EQ(off.extra_seed, 9u);
    EXPECT_FALSE(off.column_major);
    EXPECT_EQ(off.storage.dense.get(), before);

    // Already per feature: a second conversion is not a second transposition.
    TrainingData twice = prepare_extra_trees_values(dense_layout({1, 2, 3, 4, 5, 6}, 3, 2), true, 6);
    before = twice.storage.dense.get();
    twice = prepare_extra_trees_values(std::move(twice), true, 6);
    EXPECT_EQ(twice.storage.dense.get(), before);
    EXPECT_EQ(twice.storage.dense->f64, (std::vector<double>{1, 3, 5, 2, 4, 6}));

    // Bin codes are the other step's business.
    TrainingData binned = binned_layout({1, 2, 3, 4}, 2, 2);
    binned = prepare_extra_trees_values(std::move(binned), true, 6);
    EXPECT_TRUE(binned.extra_trees);
    EXPECT_FALSE(binned.column_major);
}

TEST(PrepareExtraTreesBins, TransposesCodesOnceAndTimesIt) {
    // Enough processors for every thread count below to make its own plan.
    const fixtures::ProcessorCount cpus(8);
    for (uint64_t threads : {0u, 1u, 3u, 8u}) {
        TrainingData data = binned_layout({1, 2, 3, 4, 5, 6}, 3, 2);
        data.extra_trees = true;
        data = prepare_extra_trees_bins(std::move(data), threads);
        EXPECT_TRUE(data.column_major);
        EXPECT_EQ(*data.storage.codes, (std::vector<uint8_t>{1, 3, 5, 2, 4, 6})) << threads;
        data = prepare_extra_trees_bins(std::move(data), threads);
        EXPECT_EQ(*data.storage.codes, (std::vector<uint8_t>{1, 3, 5, 2, 4, 6})) << "converted twice";
    }
    // Not extremely randomised: unchanged.
    TrainingData plain = binned_layout({1, 2, 3, 4}, 2, 2);
    plain = prepare_extra_trees_bins(std::move(plain), 4);
    EXPECT_FALSE(plain.column_major);
    EXPECT_EQ(*plain.storage.codes, (std::vector<uint8_t>{1, 2, 3, 4}));

    // Only the conversion touches the counters, once.
    TrainingData profiled = binned_layout(std::vector<uint8_t>(300 * 40, 1), 300, 40);
    profiled.extra_trees = true;
    profiled.profile_counters = new_profile_counters();
    profiled = prepare_extra_trees_bins(std::move(profiled), 4);
    const uint64_t once = profiled.profile_counters->bin_layout_conversion_ns.load();
    profiled = prepare_extra_trees_bins(std::move(profiled), 4);
    EXPECT_EQ(profiled.profile_counters->bin_layout_conversion_ns.load(), once);
    EXPECT_EQ(profiled.profile_counters->split_search_ns.load(), 0u);
}

TEST(EnsureFloat32Values, ConvertsOnlyDenseFloat64) {
    // Enough processors for every thread count below to make its own plan.
    const fixtures::ProcessorCount cpus(8);
    const uint64_t rows = 100, cols = 3;
    std::vector<double> values = numbered(rows, cols);
    values[0] = 0.1;
    for (uint64_t threads : {1u, 2u, 8u}) {
        TrainingData data = ensure_float32_values(dense_layout(values, rows, cols), threads);
        ASSERT_EQ(data.storage.dense->tag, DenseTag::F32);
        EXPECT_TRUE(data.column_major);
        EXPECT_EQ(feature_value(data, 0, 0), static_cast<double>(0.1f));
        for (uint64_t r = 0; r < rows; ++r) {
            for (uint64_t f = 0; f < cols; ++f) {
                ASSERT_EQ(feature_value(data, f, r), static_cast<double>(static_cast<float>(values[r * cols + f])));
            }
        }
        // Already f32: nothing to do.
        const DenseValues* f32 = data.storage.dense.get();
        data = ensure_float32_values(std::move(data), threads);
        EXPECT_EQ(data.storage.dense.get(), f32);
    }
    TrainingData binned = binned_layout({1, 2}, 1, 2);
    const auto* codes = binned.storage.codes.get();
    binned = ensure_float32_values(std::move(binned), 4);
    EXPECT_EQ(binned.storage.codes.get(), codes);
    EXPECT_EQ(binned.storage.kind, StorageKind::Binned);
}

}  // namespace
}  // namespace mirask
