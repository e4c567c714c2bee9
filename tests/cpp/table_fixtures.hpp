#pragma once
// The forest cases and the slot comparison shared by the tests that set
// per-feature bin tables against complete ones (dense and CSR records).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tree/bin_table.hpp"
#include "engine/tree/tree_growth.hpp"

namespace mirask::fixtures {

enum class TableWeights { Ones, Whole, Fractional };

struct TableForestCase {
    uint64_t n_classes;
    bool missing;
    TableWeights weights;
    uint64_t max_leaves;
    bool bootstrap;
};

inline std::string table_case_name(const ::testing::TestParamInfo<TableForestCase>& info) {
    const TableForestCase& c = info.param;
    const char* weights[] = {"Ones", "Whole", "Fractional"};
    return "K" + std::to_string(c.n_classes) + (c.missing ? "Missing" : "") + weights[static_cast<int>(c.weights)] +
           (c.max_leaves == kNoLeafLimit ? "DepthFirst" : "BestFirst") + (c.bootstrap ? "Bootstrap" : "");
}

// Whether the slots of `feature` hold the same weights (to the bit) and
// counts in both tables, wherever each table keeps that feature.
inline bool same_feature_slots(const BinTable& a, const BinTable& b, uint64_t feature, uint64_t n_classes) {
    const std::vector<uint64_t>& offsets = *a.bin_offsets;
    const uint64_t n_slots = offsets[feature + 1] - offsets[feature];
    const uint64_t first_a = first_feature_slot(a, feature);
    const uint64_t first_b = first_feature_slot(b, feature);
    return std::memcmp(a.bin_class_weights.data() + first_a * n_classes,
                       b.bin_class_weights.data() + first_b * n_classes, n_slots * n_classes * sizeof(double)) == 0 &&
           std::equal(a.bin_counts.begin() + first_a, a.bin_counts.begin() + first_a + n_slots,
                      b.bin_counts.begin() + first_b);
}

}  // namespace mirask::fixtures
