#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/tree/per_feature_tables.hpp"
#include "forest_fixtures.hpp"
#include "pool_fixtures.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {
namespace {

// A large node of a per-feature tree is accumulated in row blocks only while
// pool threads wait for work. These tests put the pool in that state, so the
// blocks run whatever the machine's load, and check the bits against the
// node accumulated on the tree's thread alone.

struct RowBlockCase {
    uint64_t threads;
    uint64_t n_classes;
    uint64_t n_entries;
};

std::string case_name(const ::testing::TestParamInfo<RowBlockCase>& info) {
    const RowBlockCase& c = info.param;
    return std::to_string(c.threads) + "Threads" + "K" + std::to_string(c.n_classes) + "Entries" +
           std::to_string(c.n_entries);
}

// The cells, counts and marks of the slots the table holds, and where each
// feature's slots are.
bool same_held_slots(const BinTable& a, const BinTable& b, uint64_t n_classes) {
    if (a.used_slots != b.used_slots || a.feature_slots != b.feature_slots) return false;
    const uint64_t n_slots = a.used_slots;
    for (uint64_t s = 0; s < n_slots; ++s) {
        const bool marked_a = (a.occupied_slots[s / 64] >> (s % 64)) & 1;
        const bool marked_b = (b.occupied_slots[s / 64] >> (s % 64)) & 1;
        if (marked_a != marked_b) return false;
    }
    return std::memcmp(a.bin_class_weights.data(), b.bin_class_weights.data(),
                       n_slots * n_classes * sizeof(double)) == 0 &&
           std::memcmp(a.bin_counts.data(), b.bin_counts.data(), n_slots * sizeof(uint64_t)) == 0;
}

class HeldRowBlocks : public ::testing::TestWithParam<RowBlockCase> {};

// Fractional weights are summed in a different order by row blocks, so their
// cells move by rounding only when blocks were used: that shows the blocks
// ran. Whole weights (zeros among them), the case per-feature trees are
// restricted to, must then give the one-thread bits in every cell, count and
// mark, the features held before the node's new ones included.
TEST_P(HeldRowBlocks, UsedWhenThreadsWaitAndEqualTheOneThreadBits) {
    const RowBlockCase& c = GetParam();
    TrainingData data = fixtures::binned_record(fixtures::random_record(11, 20000, 40, c.n_classes, true, true), 24);
    const std::shared_ptr<const std::vector<double>> fractional = data.sample_weight;
    std::vector<double> whole(data.n_rows);
    std::mt19937_64 gen(5);
    for (double& w : whole) w = static_cast<double>(gen() % 4);
    const auto whole_weights = std::make_shared<const std::vector<double>>(std::move(whole));
    std::vector<uint64_t> rows(c.n_entries);
    for (uint64_t& r : rows) r = gen() % data.n_rows;
    // Below the row-block threshold, then the node's new features.
    const std::vector<uint64_t> held_before{3};
    const std::vector<uint64_t> features{2, 9, 17, 30, 33, 3};

    BinTablePool pool;
    auto hold = [&](const std::shared_ptr<const std::vector<double>>& weights) {
        data.sample_weight = weights;
        NodeHistogram histogram = per_feature_root_histogram();
        hold_features(data, rows, held_before, histogram, pool);
        hold_features(data, rows, features, histogram, pool);
        return histogram;
    };

    data.tree_threads = 1;
    NodeHistogram fractional_alone = hold(fractional);
    NodeHistogram whole_alone = hold(whole_weights);

    data.tree_threads = c.threads;
    const fixtures::ProcessorCount cpus(c.threads);
    platform::CallThreads call(c.threads, platform::InterruptHook{});
    platform::run_scoped_threads(c.threads, [](uint64_t) {});
    ASSERT_EQ(platform::active_pool_threads(), c.threads);
    ASSERT_TRUE(fixtures::pool_threads_wait(c.threads - 1));
    NodeHistogram fractional_blocked = hold(fractional);
    EXPECT_FALSE(same_held_slots(*fractional_alone.bin_table, *fractional_blocked.bin_table, c.n_classes))
        << "the node was not split into row blocks";
    ASSERT_TRUE(fixtures::pool_threads_wait(c.threads - 1));
    NodeHistogram whole_blocked = hold(whole_weights);
    EXPECT_TRUE(same_held_slots(*whole_alone.bin_table, *whole_blocked.bin_table, c.n_classes));

    for (NodeHistogram* h : {&fractional_alone, &whole_alone, &fractional_blocked, &whole_blocked}) {
        release_node_histogram(std::move(*h), pool);
    }
}

// Pools of two to four threads, whatever the machine's processors; entry
// counts that no block count divides leave a short last block.
INSTANTIATE_TEST_SUITE_P(Nodes, HeldRowBlocks,
                         ::testing::Values(RowBlockCase{2, 2, 30001}, RowBlockCase{2, 3, 14000},
                                           RowBlockCase{3, 4, 30001}, RowBlockCase{4, 3, 30000},
                                           RowBlockCase{4, 2, 17000}),
                         case_name);

}  // namespace
}  // namespace mirask
