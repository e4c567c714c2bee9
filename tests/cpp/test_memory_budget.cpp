#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/support/memory_budget.hpp"
#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/histogram_accumulation.hpp"
#include "engine/tree/histogram_packing.hpp"
#include "engine/tree/tree_growth.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

std::string refusal(MemoryBudget& budget, uint64_t bytes, GrowthMemory what) {
    try {
        budget.take(bytes, what);
    } catch (const MemoryBudgetExceeded& exceeded) {
        return exceeded.what();
    }
    return "taken";
}

// The budget is the limit less what the plan holds; the first take past it
// names what ran out, and every later take fails with the same message.
TEST(MemoryBudget, RefusesTheTakePastWhatThePlanLeftAndStaysExhausted) {
    MemoryBudget budget(1024 * kMiB, 256 * kMiB, 8);
    EXPECT_EQ(budget.left(), 768 * kMiB);
    EXPECT_EQ(refusal(budget, 700 * kMiB, GrowthMemory::NodeHistograms), "taken");
    EXPECT_EQ(refusal(budget, 68 * kMiB, GrowthMemory::WaitingNodes), "taken");
    const std::string message = "the tree nodes of 8 workers needed more than the 768.0 MiB left of the 1.0 GiB "
                                "this process can hold";
    EXPECT_EQ(refusal(budget, 1, GrowthMemory::NodeRecords), message);
    EXPECT_EQ(budget.taken(), 768 * kMiB);
    budget.give_back(768 * kMiB);
    EXPECT_EQ(refusal(budget, 1, GrowthMemory::NodeHistograms), message);
    EXPECT_EQ(budget.taken(), 0u);
}

TEST(MemoryBudget, NamesOneWorkerAndNothingLeft) {
    MemoryBudget budget(512 * kMiB, 600 * kMiB, 1);
    EXPECT_EQ(budget.left(), 0u);
    EXPECT_EQ(refusal(budget, 0, GrowthMemory::WaitingNodes), "taken");
    EXPECT_EQ(refusal(budget, UINT64_MAX, GrowthMemory::NodeHistograms),
              "the node histograms of 1 worker needed more than the 0 B left of the 512.0 MiB this process can "
              "hold");
}

// A charge settled to a smaller size gives the rest back, and never takes.
TEST(MemoryCharge, SettlingGivesBackWhatTheMemoryNoLongerHolds) {
    MemoryBudget budget(64 * kMiB, 0, 1);
    MemoryCharge charge(&budget, GrowthMemory::NodeRecords);
    charge.take(8 * kMiB);
    charge.settle(kMiB);
    EXPECT_EQ(budget.taken(), kMiB);
    charge.settle(2 * kMiB);
    EXPECT_EQ(budget.taken(), kMiB);
    charge.give_back_all();
    EXPECT_EQ(budget.taken(), 0u);
}

// The reserve for uncharged memory grows with the call, within 1 and 8 MiB.
TEST(MemoryBudget, ReserveIsASixteenthOfThePlanWithinItsBounds) {
    EXPECT_EQ(uncharged_reserve_bytes(0), kMiB);
    EXPECT_EQ(uncharged_reserve_bytes(64 * kMiB), 4 * kMiB);
    EXPECT_EQ(uncharged_reserve_bytes(UINT64_MAX), 8 * kMiB);
    MemoryBudget budget(platform::MemoryRoom{1024 * kMiB, 1024 * kMiB}, 64 * kMiB, 1);
    EXPECT_EQ(budget.left(), 956 * kMiB);
}

// Workers take and give back concurrently: no update is lost, and a budget
// exactly as large as the most they hold at once never refuses.
TEST(MemoryBudget, ConcurrentTakesNeverLoseAnUpdate) {
    constexpr uint64_t kThreads = 8;
    MemoryBudget budget(kThreads * 4096, 0, kThreads);
    std::vector<std::thread> threads;
    std::vector<int> refused(kThreads, 0);
    for (uint64_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20000; ++i) {
                try {
                    budget.take(4096, GrowthMemory::NodeHistograms);
                } catch (const MemoryBudgetExceeded&) {
                    ++refused[t];
                    continue;
                }
                budget.give_back(4096);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused, std::vector<int>(kThreads, 0));
    EXPECT_EQ(budget.taken(), 0u);
}

TEST(MemoryCharge, TravelsWithItsMemoryAndGivesItBackWhenDestroyed) {
    MemoryBudget budget(kMiB, 0, 1);
    {
        MemoryCharge charge(&budget, GrowthMemory::NodeHistograms);
        charge.take(1000);
        MemoryCharge moved = std::move(charge);
        EXPECT_EQ(charge.bytes(), 0u);
        EXPECT_EQ(moved.bytes(), 1000u);
        MemoryCharge copy = moved;  // a copy holds memory of its own
        EXPECT_EQ(budget.taken(), 2000u);
        moved = MemoryCharge(&budget, GrowthMemory::NodeRecords);
        EXPECT_EQ(budget.taken(), 1000u);
        MemoryBudget other(kMiB, 0, 1);
        copy.draw_on(&other);
        EXPECT_EQ(budget.taken(), 0u);
        copy.take(10);
        EXPECT_EQ(other.taken(), 10u);
        copy.draw_on(nullptr);
        EXPECT_EQ(other.taken(), 0u);
        moved.take(500);
        moved.keep_until_call_ends();
    }
    // Kept bytes stay taken as the call's result.
    EXPECT_EQ(budget.taken(), 500u);
}

// A list grows as push_back would, its whole capacity charged, and a take
// past the budget leaves the list as it was.
TEST(MemoryCharge, ChargedListsGrowLikePushBack) {
    MemoryBudget budget(64 * 1024, 0, 1);
    MemoryCharge charge(&budget, GrowthMemory::WaitingNodes);
    std::vector<uint64_t> list;
    std::vector<size_t> capacities;
    for (uint64_t i = 0; i < 5000; ++i) {
        push_charged(list, uint64_t{i}, charge);
        if (capacities.empty() || capacities.back() != list.capacity()) capacities.push_back(list.capacity());
        EXPECT_EQ(charge.bytes(), list.capacity() * sizeof(uint64_t));
    }
    EXPECT_EQ(capacities, (std::vector<size_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192}));
    EXPECT_THROW(reserve_charged(list, 8193, charge), MemoryBudgetExceeded);
    EXPECT_EQ(list.capacity(), 8192u);
    EXPECT_EQ(budget.taken(), 8192u * sizeof(uint64_t));
}

TrainingData binned(uint64_t seed, uint64_t n_rows, uint64_t n_features, uint64_t n_classes,
                    bool fractional = false) {
    return fixtures::binned_record(fixtures::random_record(seed, n_rows, n_features, n_classes, false, fractional),
                                   32);
}

uint64_t table_bytes(const BinTable& table) {
    return (table.bin_class_weights.capacity() + table.bin_counts.capacity() + table.occupied_slots.capacity()) * 8;
}

// A table is charged once, when the pool makes it; spares cost nothing more,
// packs charge the stacks' growth, and everything goes back with the pool.
TEST(BinTablePoolCharges, ChargeWhatThePoolMakesUntilItIsDestroyed) {
    TrainingData data = binned(1, 300, 6, 3);
    MemoryBudget budget(UINT64_MAX, 0, 1);
    data.memory_budget = &budget;
    {
        BinTablePool pool;
        prepare_pool(data, pool);
        BinTable first = acquire_table(pool);
        const uint64_t one_table = table_bytes(first);
        EXPECT_GT(one_table, 0u);
        EXPECT_EQ(budget.taken(), one_table);
        BinTable second = acquire_table(pool);
        EXPECT_EQ(budget.taken(), 2 * one_table);
        release_table(std::move(first), pool);
        BinTable again = acquire_table(pool);
        EXPECT_EQ(budget.taken(), 2 * one_table);

        const std::vector<uint64_t> rows = identity_order(7);
        fill_table(data, rows, again, pool.two_class_scratch);
        const uint64_t mark = pack_bin_table(std::move(again), pool);
        const uint64_t packed = budget.taken() - 2 * one_table;
        EXPECT_EQ(packed, pool.packed_charge.bytes());
        EXPECT_GE(packed, pool.packed_slots.size() * 8 * (2 + data.n_classes));
        BinTable unpacked = unpack_bin_table(mark, pool);
        EXPECT_EQ(budget.taken(), 2 * one_table + packed);

        BinTable features = acquire_feature_table(pool, data.n_features);
        reserve_feature_slots(features, 40, data.n_classes);
        EXPECT_EQ(features.charge.bytes(), data.n_features * 8 + table_bytes(features));
    }
    EXPECT_EQ(budget.taken(), 0u);
}

std::vector<Tree> grow_trees(const TrainingData& data, uint64_t max_features, uint64_t max_leaves) {
    GrowthWorkspace workspace = make_growth_workspace(data);
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    std::vector<Tree> trees;
    for (uint64_t seed = 0; seed < 3; ++seed) {
        TreeRng rng = seed_tree_rng(seed, 0);
        trees.push_back(grow_tree(data, rows, max_features, 512, max_leaves, workspace, rng));
    }
    return trees;
}

struct GrowthChargeCase {
    const char* name;
    uint64_t max_features;
    uint64_t max_leaves;
    bool fractional;  // complete tables: derived siblings, packs beyond 32 pending
};

class GrowthCharges : public ::testing::TestWithParam<GrowthChargeCase> {};

// Charging never changes a tree; once growth ends only the kept trees' nodes
// stay taken, and a budget too small for the tables ends growth with the
// failure naming them.
TEST_P(GrowthCharges, ChangeNoTreeAndLeaveOnlyTheNodesOfTheKeptTrees) {
    const GrowthChargeCase& c = GetParam();
    TrainingData data = binned(7, 2000, 8, 3, c.fractional);
    const std::vector<Tree> plain = grow_trees(data, c.max_features, c.max_leaves);

    MemoryBudget budget(UINT64_MAX, 0, 1);
    data.memory_budget = &budget;
    const std::vector<Tree> charged = grow_trees(data, c.max_features, c.max_leaves);
    ASSERT_EQ(plain.size(), charged.size());
    uint64_t node_bytes = 0;
    for (size_t t = 0; t < plain.size(); ++t) {
        EXPECT_EQ(fixtures::serialize_tree(plain[t]), fixtures::serialize_tree(charged[t]));
        node_bytes += charged[t].nodes.capacity() * sizeof(TreeNode);
    }
    EXPECT_EQ(budget.taken(), node_bytes);

    // Room for the first tree's node reservation and its first waiting node,
    // not for its first table.
    const uint64_t left = node_reservation(std::min<uint64_t>(c.max_leaves, data.n_rows)) * sizeof(TreeNode) + 1024;
    MemoryBudget small(left, 0, 4);
    data.memory_budget = &small;
    try {
        grow_trees(data, c.max_features, c.max_leaves);
        ADD_FAILURE() << "growth fitted in " << left << " bytes";
    } catch (const MemoryBudgetExceeded& exceeded) {
        EXPECT_EQ(std::string(exceeded.what()), "the node histograms of 4 workers needed more than the " +
                                                    format_bytes(left) + " left of the " + format_bytes(left) +
                                                    " this process can hold");
    }
    EXPECT_EQ(small.taken(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, GrowthCharges,
    ::testing::Values(GrowthChargeCase{"depth_first_complete", 8, kNoLeafLimit, true},
                      GrowthChargeCase{"depth_first_per_feature", 2, kNoLeafLimit, false},
                      GrowthChargeCase{"best_first_complete", 8, 200, true},
                      GrowthChargeCase{"best_first_per_feature", 2, 200, false}),
    [](const ::testing::TestParamInfo<GrowthChargeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mirask
