// The bin-code rule on worked cases, through every function that codes a
// value: the reference search, the branchless search, the interleaved group
// and the flattened-edge lookup of the binning drivers.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/data/binning_drivers.hpp"
#include "engine/model_records.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::kNaN;

struct CodeCase {
    std::vector<double> edges;
    double x;
    uint8_t code;
};

TEST(BinCodeRule, WorkedCases) {
    const std::vector<CodeCase> cases = {
        // An edge belongs to the bin below it.
        {{1.0, 2.0}, 0.5, 0},
        {{1.0, 2.0}, 1.0, 0},
        {{1.0, 2.0}, 1.5, 1},
        {{1.0, 2.0}, 2.0, 1},
        {{1.0, 2.0}, 3.0, 2},
        {{1.0, 2.0}, kNaN, 3},
        // Without edges every number takes code 0 and NaN code 1.
        {{}, 7.0, 0},
        {{}, kNaN, 1},
        // -0.0 and +0.0 take the same code on either side of a zero edge.
        {{0.0}, -0.0, 0},
        {{0.0}, 0.0, 0},
        {{-0.0}, 0.0, 0},
        {{-1.0, 0.0, 1.0}, -0.0, 1},
        {{-1.0, 0.0, 1.0}, 0.0, 1},
        {{-1.0, -0.0, 1.0}, 0.0, 1},
    };
    for (const CodeCase& c : cases) {
        const std::string where = ::testing::PrintToString(c.edges) + " x=" + std::to_string(c.x);
        EXPECT_EQ(bin_code(c.edges, c.x), c.code) << where;
        EXPECT_EQ(bin_code_branchless(c.edges.data(), c.edges.size(), c.x), c.code) << where;
        const double group_x[4] = {c.x, c.x, c.x, c.x};
        uint8_t group_codes[4];
        bin_code_group<4>(c.edges.data(), c.edges.size(), group_x, group_codes);
        for (uint8_t code : group_codes) EXPECT_EQ(code, c.code) << where;
        const FlatBinEdges flat = flatten_bin_edges(BinEdges{{5.0}, c.edges});
        EXPECT_EQ(flat_bin_code(flat, 1, c.x), c.code) << where;
    }
}

}  // namespace
}  // namespace mirask
