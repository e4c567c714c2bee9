#include <gtest/gtest.h>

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
    const Outcome<uint64_t> planned = check_training_memory(r);
    ASSERT_TRUE(planned.ok()) << planned.message();
    EXPECT_LT(planned.value(), uint64_t{1} << 29);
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
        const Outcome<uint64_t> status = check_training_memory(r);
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

}  // namespace
}  // namespace mirask
