// The histogram search against a reference that walks every boundary between
// neighbouring regular slots, empty ones included, with the placements,
// rejection tests, score and tie rule written out one step at a time.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine/tree/split_search.hpp"
#include "forest_fixtures.hpp"

namespace mirask {
namespace {

struct Settings {
    uint8_t criterion;
    uint64_t min_samples_leaf;
    double min_leaf_weight;
    double min_impurity_decrease;
    int8_t c;
    double lower;
    double upper;
};

// Gini when the criterion is 0, otherwise entropy, both from class weights divided by the given
// total. For example, weights {1, 3} with a total of 4 give a Gini value of 1 - (1/16 + 9/16) =
// 0.375.
double reference_impurity(const std::vector<double>& w, double total, uint8_t criterion) {
    if (criterion == 0) {
        double s = -0.0;
        for (double x : w) s += (x / total) * (x / total);
        return 1.0 - s;
    }
    double h = -0.0;
    for (double x : w) {
        // Empty classes are skipped because log(0) is -inf, and 0 times -inf would make the sum
        // NaN.
        if (x > 0.0) {
            const double p = x / total;
            h -= std::log(p) * p;
        }
    }
    return h;
}

// The best candidate seen so far; found stays false until some placement passes every test in
// place.
struct ReferenceBest {
    bool found = false;
    double score = 0.0;
    double pivot = 0.0;
    uint8_t kind = kNoSplit;
};

// Scans one feature's slots in the node's bin table from left to right. The lesser side is built
// up slot by slot and the greater side is what is left of the node's weights. When the record has
// missing values, each boundary is tried twice, with the missing slot on either side.
SplitResult reference_histogram_search(const TrainingData& data, uint64_t feature, const NodeStats& stats,
                                       const BinTable& table, const Settings& s) {
    const uint64_t k_classes = data.n_classes;
    // A feature owns the slots from bin_offsets[feature] up to bin_offsets[feature + 1]; class
    // weights are stored k_classes to a slot, slot after slot.
    const uint64_t first = (*table.bin_offsets)[feature];
    const uint64_t n_slots = (*table.bin_offsets)[feature + 1] - first;
    auto slot_weights = [&](uint64_t b) {
        const double* w = table.bin_class_weights.data() + (first + b) * k_classes;
        return std::vector<double>(w, w + k_classes);
    };
    SplitResult none;
    if (n_slots < 2) return none;

    std::vector<double> missing(k_classes, 0.0);
    uint64_t n_missing = 0;
    double missing_weight = 0.0;
    std::vector<double> greater = stats.class_weights;
    uint64_t n_regular = n_slots;
    // The feature's last slot holds the missing rows. Taking its weights out of greater makes
    // greater start as the total of the regular slots only.
    if (data.has_missing) {
        n_regular = n_slots - 1;
        missing = slot_weights(n_regular);
        n_missing = table.bin_counts[first + n_regular];
        missing_weight = -0.0;
        for (double x : missing) missing_weight += x;
        for (uint64_t k = 0; k < k_classes; ++k) greater[k] -= missing[k];
    }
    uint64_t total_count = 0;
    for (uint64_t b = 0; b < n_regular; ++b) total_count += table.bin_counts[first + b];
    // For example, 2 slots with missing values leave 1 regular slot and no boundary, so nothing is
    // returned.
    if (n_regular < 2) return none;

    const double node_weight = stats.node_weight;
    // A weightless node gets parent impurity 0 instead of a division by zero.
    const double parent = node_weight == 0.0 ? 0.0 : reference_impurity(stats.class_weights, node_weight, s.criterion);
    std::vector<double> lesser(k_classes, 0.0);
    double weight_lesser = 0.0;
    uint64_t count_lesser = 0;
    ReferenceBest best;

    // Rejects a candidate at its first failing test: leaf counts, leaf weight, an empty side, the
    // constraint, and finally the minimum decrease.
    auto place = [&](double pivot, uint64_t count_l, uint64_t count_g, const std::vector<double>& l,
                     const std::vector<double>& g, double weight_l, uint8_t flag) {
        // Taking the greater weight as node weight minus weight_l stays correct when the missing
        // weight has been added to the lesser side.
        const double weight_g = node_weight - weight_l;
        if (count_l < s.min_samples_leaf || count_g < s.min_samples_leaf) return;
        if (s.min_leaf_weight > weight_l || s.min_leaf_weight > weight_g) return;
        if (weight_l == 0.0 || weight_g == 0.0) return;
        // p_l and p_g are the class-1 fractions of the two sides, and both must lie in [lower,
        // upper]. With c = 1, p_l = 0.6 and p_g = 0.4 give (0.2) * 1 > 0, so the candidate is
        // rejected; c = -1 rejects the opposite order.
        if (s.c != 0) {
            const double p_l = l[1] / weight_l;
            const double p_g = g[1] / weight_g;
            if (p_l > s.upper || p_g > s.upper || p_l < s.lower || p_g < s.lower ||
                (p_l - p_g) * static_cast<double>(s.c) > 0.0) {
                return;
            }
        }
        const double imp_l = reference_impurity(l, weight_l, s.criterion);
        const double imp_g = reference_impurity(g, weight_g, s.criterion);
        // For example, a parent {2, 2} under Gini scores 0.5, and children {2, 0} and {0, 2} have
        // impurity 0, so the score is 0.5.
        const double score = parent - ((weight_g / node_weight) * imp_g + (weight_l / node_weight) * imp_l);
        // Written as a negation so that a NaN score is rejected as well.
        if (!(score >= s.min_impurity_decrease)) return;
        // The strict comparison keeps the earliest candidate among equal scores. An empty slot
        // repeats the children of the previous boundary, so its larger pivot never wins.
        if (!best.found || score > best.score) best = {true, score, pivot, flag};
    };

    // Every boundary between slot b and slot b + 1 is tried, n_regular - 1 in all, including
    // boundaries next to empty slots.
    for (uint64_t b = 0; b + 1 < n_regular; ++b) {
        const std::vector<double> w = slot_weights(b);
        for (uint64_t k = 0; k < k_classes; ++k) {
            lesser[k] += w[k];
            greater[k] -= w[k];
            weight_lesser += w[k];
        }
        count_lesser += table.bin_counts[first + b];
        // The pivot is the midpoint between slot indices; b = 2 gives 2.5.
        const double pivot = static_cast<double>(b) + 0.5;
        const uint64_t count_greater = total_count - count_lesser;
        // With no missing rows there is a single candidate. Its flag sends future missing values
        // to the side with at least as many rows: 3 lesser against 5 greater gives
        // kSplitMissingGreater.
        if (n_missing == 0) {
            place(pivot, count_lesser, count_greater, lesser, greater, weight_lesser,
                  count_lesser <= count_greater ? kSplitMissingGreater : kSplitMissingLesser);
            continue;
        }
        // The missing-greater placement is tried first, so it wins a tie with missing-lesser at
        // the same boundary.
        std::vector<double> with_missing(k_classes);
        for (uint64_t k = 0; k < k_classes; ++k) with_missing[k] = missing[k] + greater[k];
        place(pivot, count_lesser, count_greater + n_missing, lesser, with_missing, weight_lesser,
              kSplitMissingGreater);
        for (uint64_t k = 0; k < k_classes; ++k) with_missing[k] = missing[k] + lesser[k];
        place(pivot, count_lesser + n_missing, count_greater, with_missing, greater, missing_weight + weight_lesser,
              kSplitMissingLesser);
    }
    if (!best.found) return none;
    SplitResult result;
    result.pivot = best.pivot;
    result.split_kind = best.kind;
    // The score is scaled by the node's share of the record's total weight.
    result.improvement = (best.score * node_weight) / data.total_weight;
    return result;
}

// Binned records with many more slots than a small node fills, so most
// boundaries lie next to empty slots; some rows weigh 0.0, so some slots
// count entries but hold no weight.
TrainingData sparse_slot_record(uint64_t seed, uint64_t n_classes, bool with_missing) {
    TrainingData data = fixtures::binned_record(fixtures::random_record(seed, 400, 4, n_classes, with_missing, true), 64);
    std::vector<double> weights = *data.sample_weight;
    for (uint64_t r = 0; r < weights.size(); r += 7) weights[r] = 0.0;
    double total = -0.0;
    for (double w : weights) total += w;
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
    data.total_weight = total;
    return data;
}

struct Case {
    std::string name;
    uint64_t n_classes;
    bool with_missing;
    Settings settings;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HistogramSearchReference : public ::testing::TestWithParam<Case> {};

TEST_P(HistogramSearchReference, ChoosesWhatTheWalkOverEveryBoundaryChooses) {
    const Case& param = GetParam();
    TrainingData data = sparse_slot_record(17 + param.n_classes, param.n_classes, param.with_missing);
    data.criterion = param.settings.criterion;
    data.min_samples_leaf = param.settings.min_samples_leaf;
    data.min_leaf_weight = param.settings.min_leaf_weight;
    data.min_impurity_decrease = param.settings.min_impurity_decrease;
    ASSERT_EQ(data.has_missing, param.with_missing);

    std::mt19937_64 gen(5);
    SplitScratch scratch;
    TreeRng rng = seed_tree_rng(1, 0);
    uint64_t found = 0;
    uint64_t compared = 0;
    for (int node = 0; node < 80; ++node) {
        std::vector<uint64_t> rows;
        const uint64_t n = 2 + gen() % 40;
        for (uint64_t i = 0; i < n; ++i) rows.push_back(gen() % data.n_rows);
        const NodeStats stats = node_class_stats(data, rows);
        NodeHistogram histogram = root_node_histogram(data, rows);
        ASSERT_TRUE(histogram.bin_table.has_value());
        for (uint64_t f = 0; f < data.n_features; ++f) {
            const SplitResult expected = reference_histogram_search(data, f, stats, *histogram.bin_table, param.settings);
            const SplitResult actual = find_split(data, rows, f, stats, histogram, param.settings.c,
                                                  param.settings.lower, param.settings.upper, rng, scratch);
            ++compared;
            ASSERT_EQ(actual.split_kind, expected.split_kind) << "node " << node << " feature " << f;
            if (!expected.found()) continue;
            ++found;
            EXPECT_EQ(std::bit_cast<uint64_t>(actual.pivot), std::bit_cast<uint64_t>(expected.pivot))
                << "node " << node << " feature " << f << ": " << actual.pivot << " vs " << expected.pivot;
            EXPECT_EQ(std::bit_cast<uint64_t>(actual.improvement), std::bit_cast<uint64_t>(expected.improvement))
                << "node " << node << " feature " << f;
        }
    }
    EXPECT_GT(found, compared / 10);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, HistogramSearchReference,
    ::testing::Values(Case{"gini_two_classes", 2, false, {0, 1, 0.0, 0.0, 0, 0.0, 1.0}},
                      Case{"entropy_three_classes_missing", 3, true, {1, 1, 0.0, 0.0, 0, 0.0, 1.0}},
                      Case{"gini_two_classes_missing_leaf_limits", 2, true, {0, 3, 1.5, 0.0, 0, 0.0, 1.0}},
                      Case{"gini_three_classes_minimum_decrease", 3, false, {0, 2, 0.0, 0.02, 0, 0.0, 1.0}},
                      Case{"entropy_increasing_constraint", 2, true, {1, 1, 0.0, 0.0, 1, 0.2, 0.9}},
                      Case{"gini_decreasing_constraint", 2, false, {0, 1, 0.5, 0.0, -1, 0.0, 1.0}}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
}  // namespace mirask
