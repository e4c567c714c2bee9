#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>

#include "engine/tree/split_search.hpp"

namespace mirask {
namespace {

uint64_t total_order(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

double two_class_gini(double w0, double w1, double total) {
    double s = -0.0;
    s += (w0 / total) * (w0 / total);
    s += (w1 / total) * (w1 / total);
    return 1.0 - s;
}

// The exact search written out plainly: entries in (total order, entry
// position) order, one sweep, two_class_gini, no missing values and no limits.
SplitResult reference_split(const std::vector<double>& values, const std::vector<uint64_t>& classes,
                            const std::vector<double>& weights) {
    const size_t n = values.size();
    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return total_order(values[a]) < total_order(values[b]); });
    double all[2] = {0.0, 0.0};
    double W = 0.0;
    for (size_t i = 0; i < n; ++i) {
        all[classes[i]] += weights[i];
        W += weights[i];
    }
    const double parent = two_class_gini(all[0], all[1], W);
    double lesser[2] = {0.0, 0.0}, greater[2] = {all[0], all[1]};
    double weight_lesser = 0.0;
    SplitResult best;
    double best_score = 0.0;
    for (size_t i = 0; i + 1 < n; ++i) {
        const size_t e = order[i];
        lesser[classes[e]] += weights[e];
        greater[classes[e]] -= weights[e];
        weight_lesser += weights[e];
        const double v = values[e], v2 = values[order[i + 1]];
        if (!(v < v2)) continue;
        const double weight_greater = W - weight_lesser;
        const double score = parent - ((weight_greater / W) * two_class_gini(greater[0], greater[1], weight_greater) +
                                       (weight_lesser / W) * two_class_gini(lesser[0], lesser[1], weight_lesser));
        if (!(score >= 0.0) || (best.found() && !(score > best_score))) continue;
        const double m = v2 * 0.5 + v * 0.5;
        best_score = score;
        best.pivot = v2 <= m ? v : m;
        best.split_kind = i + 1 <= n - (i + 1) ? kSplitMissingGreater : kSplitMissingLesser;
        best.improvement = (score * W) / W;
    }
    return best;
}

// Values that share their high 32 bits in runs of every length (only the low
// mantissa bits differ), exact repeats, both signs and both zeros, with
// fractional weights: the side sums depend on the order of equal values, so
// the search matches the reference only if it sorts by the full value and
// keeps equal values in entry order.
class ExactSplitOrder : public ::testing::TestWithParam<size_t> {};

TEST_P(ExactSplitOrder, MatchesThePlainSortAndSweepBitForBit) {
    const size_t n = GetParam();
    std::mt19937_64 gen(n);
    std::vector<double> values(n), weights(n);
    std::vector<uint64_t> classes(n);
    for (size_t i = 0; i < n; ++i) {
        const double base = static_cast<double>(static_cast<int>(gen() % 9) - 4);
        const double low_bits = std::ldexp(static_cast<double>(gen() % 200), -45);
        values[i] = gen() % 5 == 0 ? base : base + low_bits;
        if (gen() % 50 == 0) values[i] = gen() % 2 == 0 ? -0.0 : 0.0;
        weights[i] = 0.1 + static_cast<double>(gen() % 1000) / 337.0;
        classes[i] = (values[i] > 0.0) != (gen() % 4 == 0) ? 1 : 0;
    }

    TrainingData data;
    data.n_rows = n;
    data.n_features = 1;
    data.n_classes = 2;
    // total_weight = W keeps the improvement equal to the score.
    data.total_weight = std::accumulate(weights.begin(), weights.end(), 0.0);
    data.labels = std::make_shared<const std::vector<uint64_t>>(classes);
    data.sample_weight = std::make_shared<const std::vector<double>>(weights);
    data.candidate_features = {0};
    auto dense = std::make_shared<DenseValues>();
    dense->f64 = values;
    data.storage.kind = StorageKind::Dense;
    data.storage.dense = dense;

    const std::vector<uint64_t> rows = identity_order(n);
    NodeStats stats = node_class_stats(data, rows);
    NodeHistogram histogram = root_node_histogram(data, rows);
    SplitScratch scratch;
    TreeRng rng = seed_tree_rng(1, 0);
    const SplitResult split = find_split(data, rows, 0, stats, histogram, 0, 0.0, 1.0, rng, scratch);
    const SplitResult expected = reference_split(values, classes, weights);

    ASSERT_TRUE(expected.found());
    ASSERT_TRUE(split.found());
    EXPECT_EQ(total_order(split.pivot), total_order(expected.pivot));
    EXPECT_EQ(split.split_kind, expected.split_kind);
    EXPECT_EQ(total_order(split.improvement), total_order(expected.improvement));
}

// Sizes reach the insertion, comparison and both radix sorts.
INSTANTIATE_TEST_SUITE_P(SortSizes, ExactSplitOrder, ::testing::Values(12, 400, 3000, 30000));

}  // namespace
}  // namespace mirask
