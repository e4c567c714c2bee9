#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine/forest/training_memory_plan.hpp"
#include "engine/support/memory_budget.hpp"

namespace mirask {
namespace {

TEST(FormatBytes, UsesTheLargestBinaryUnitWithOneDecimal) {
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(1024), "1.0 KiB");
    EXPECT_EQ(format_bytes(uint64_t{3} << 29), "1.5 GiB");
    EXPECT_EQ(format_bytes((uint64_t{1} << 35) - 8), "32.0 GiB");
    EXPECT_EQ(format_bytes(UINT64_MAX - 1), "16.0 EiB");
    EXPECT_EQ(format_bytes(UINT64_MAX), "more than 16.0 EiB");
}

TEST(PlannedBytes, SaturatesInsteadOfWrapping) {
    PlannedBytes planned;
    planned.add(uint64_t{1} << 40, uint64_t{1} << 30);
    EXPECT_EQ(planned.bytes, UINT64_MAX);
    planned.add(1);
    EXPECT_EQ(planned.bytes, UINT64_MAX);
    const Status status = check_planned_bytes("x", "y", planned);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.kind(), FailureKind::Memory);
    EXPECT_EQ(status.message().rfind("x needs more than 16.0 EiB for y, more than the ", 0), 0u);
}

TrainingMemoryRequest small_request() {
    TrainingMemoryRequest r;
    r.n_rows = 1000;
    r.n_features = 20;
    r.n_classes = 2;
    r.storage_cell_bytes = 1;
    r.max_bins = 255;
    r.workers = 8;
    return r;
}

TEST(TrainingMemoryPlan, AnOrdinaryFitPasses) {
    EXPECT_TRUE(check_training_memory(small_request()).ok());
}

// Node histograms are charged as growth takes them: 8 workers on 100 rows of
// 2^20 columns with 255 bins plan their per-column lists and codes (a few
// hundred MiB), not tables of 2.5 GiB each that per-feature tables may never
// make.
TEST(TrainingMemoryPlan, NodeHistogramsAreNotPlanned) {
    TrainingMemoryRequest r = small_request();
    r.n_rows = 100;
    r.n_features = uint64_t{1} << 20;
    const Outcome<TrainingMemoryPlan> planned = check_training_memory(r);
    ASSERT_TRUE(planned.ok()) << planned.message();
    EXPECT_LT(planned.value().peak_bytes, uint64_t{1} << 29);
}

// Each declared count alone makes the plan fail, and the message names it.
TEST(TrainingMemoryPlan, TheFirstTermBeyondTheLimitNamesItsCount) {
    struct Case {
        void (*declare)(TrainingMemoryRequest&);
        const char* prefix;
        const char* purpose;
    };
    const Case cases[] = {
        {[](TrainingMemoryRequest& r) { r.n_features = uint64_t{1} << 31; },
         "X with 2147483648 columns needs ", "for per-feature tables"},
        {[](TrainingMemoryRequest& r) { r.n_classes = uint64_t{1} << 40; },
         "class label 1099511627775 needs ", "for the per-class tables"},
        {[](TrainingMemoryRequest& r) { r.max_samples = (uint64_t{1} << 32) - 1; },
         "max_samples 4294967295 needs ", "for the in-bag rows"},
        {[](TrainingMemoryRequest& r) { r.n_rows = uint64_t{1} << 31; r.n_features = 1 << 20; },
         "X with 2147483648 rows needs ", "for the in-bag rows"},
    };
    for (const Case& c : cases) {
        TrainingMemoryRequest r = small_request();
        c.declare(r);
        const Outcome<TrainingMemoryPlan> status = check_training_memory(r);
        ASSERT_FALSE(status.ok()) << c.prefix;
        EXPECT_EQ(status.kind(), FailureKind::Memory);
        EXPECT_EQ(status.message().rfind(c.prefix, 0), 0u) << status.message();
        EXPECT_NE(status.message().find(c.purpose), std::string::npos) << status.message();
    }
}

// The extremely randomised bootstrap keeps each drawn row once, so its draw
// count costs no memory.
TEST(TrainingMemoryPlan, WeightedBootstrapDrawsNeedNoInBagRows) {
    TrainingMemoryRequest r = small_request();
    r.extra_trees = true;
    r.per_tree_views = true;
    r.max_samples = (uint64_t{1} << 32) - 1;
    EXPECT_TRUE(check_training_memory(r).ok());
}

// The phases are summed apart: binning's buffers are gone before the trees
// take their tables, so the peak is the larger phase, never both.
TEST(TrainingMemoryPlan, ThePeakIsTheLargerPhase) {
    TrainingMemoryRequest r = small_request();
    const TrainingMemoryPlan training = check_training_memory(r).value();
    r.binning_bytes = 10 * training.peak_bytes;
    const TrainingMemoryPlan binning = check_training_memory(r).value();
    EXPECT_EQ(binning.trainer_bytes, training.trainer_bytes);
    EXPECT_EQ(binning.peak_bytes, r.binning_bytes + r.n_rows * r.n_features);
    r.held_bytes = 4096;
    EXPECT_EQ(check_training_memory(r).value().peak_bytes, binning.peak_bytes + 4096);
}

// Storage that replaces converted input adds nothing to training: the room is
// measured while the input is still held.
TEST(TrainingMemoryPlan, StorageThatReplacesTheInputIsNotHeldTwice) {
    TrainingMemoryRequest r = small_request();
    r.n_rows = 10000;  // small enough that the growth reserve stays at its least
    r.storage_cell_bytes = 4;
    r.max_bins.reset();
    r.extra_trees = true;
    const uint64_t kept = check_training_memory(r).value().peak_bytes;
    r.storage_replaces_input = true;
    const uint64_t replaced = check_training_memory(r).value().peak_bytes;
    EXPECT_EQ(kept - replaced, r.n_rows * r.n_features * 4);
}

// The exact search sizes its value, sort and sweep buffers by the root's
// entries in every worker; histogram training needs none of them but has its
// per-feature bin tables.
TEST(TrainingMemoryPlan, ExactSearchPlansItsBuffersPerWorker) {
    TrainingMemoryRequest r = small_request();
    r.n_rows = 100000;
    const uint64_t histogram = check_training_memory(r).value().trainer_bytes;
    r.max_bins.reset();
    const uint64_t exact = check_training_memory(r).value().trainer_bytes;
    const uint64_t bin_tables = r.n_features * (48 + r.workers * 17);
    EXPECT_EQ(exact + bin_tables - histogram, uint64_t{80} * r.n_rows * r.workers);
}

// Under an address-space cap, the room training starts from is the cap's
// reading before the data was built less the storage built: the stacks and
// heaps the building workers reserved since are the tree workers' to use.
TEST(TrainingMemoryPlan, AnAddressSpaceCapBindsByItsReadingBeforeBuilding) {
    constexpr uint64_t kMiB = uint64_t{1} << 20;
    TrainingMemoryPlan plan;
    plan.storage_bytes = 64 * kMiB;
    if (platform::held_memory_room().free <= 256 * kMiB) GTEST_SKIP() << "less than 256 MiB left";
    const platform::MemoryRoom room = training_room(plan, {1024 * kMiB, 256 * kMiB});
    EXPECT_EQ(room.limit, 1024 * kMiB);
    EXPECT_EQ(room.free, 192 * kMiB);
    EXPECT_EQ(training_room(plan, {1024 * kMiB, 32 * kMiB}).free, 0u);
}

#if defined(MIRASK_TEST_SEAMS)
// A limit that holds each phase but not both together passes; one that a
// phase alone exceeds fails naming that phase.
TEST(TrainingMemoryPlan, APhaseBeyondTheLimitIsNamed) {
    ASSERT_EQ(setenv("MIRASK_MEMORY_LIMIT_BYTES", "4294967296", 1), 0);
    if (platform::memory_room(1).limit != uint64_t{4} << 30) {
        unsetenv("MIRASK_MEMORY_LIMIT_BYTES");
        GTEST_SKIP() << "another measure leaves less than 4 GiB";
    }
    TrainingMemoryRequest r = small_request();
    r.n_rows = uint64_t{1} << 25;
    r.n_features = 80;  // 2.5 GiB of codes
    r.workers = 1;
    r.bootstrap = false;
    r.max_samples = 1;
    r.storage_replaces_input = true;
    r.binning_bytes = uint64_t{1} << 30;
    const Outcome<TrainingMemoryPlan> both = check_training_memory(r);
    EXPECT_TRUE(both.ok()) << both.message();
    r.binning_bytes = uint64_t{2} << 30;
    const Outcome<TrainingMemoryPlan> binning = check_training_memory(r);
    unsetenv("MIRASK_MEMORY_LIMIT_BYTES");
    ASSERT_FALSE(binning.ok());
    EXPECT_EQ(binning.message().rfind("X of shape (33554432, 80) needs 4.5 GiB for binning, more than the ", 0),
              0u)
        << binning.message();
}
#endif

}  // namespace
}  // namespace mirask
