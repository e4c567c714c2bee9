#pragma once
// Small hand-built training records, a canonical text form of trees and a
// comparison of whole forests for the growth, sampler and forest tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/forest/forest_training.hpp"
#include "engine/forest/profile_counters.hpp"
#include "engine/forest/tree_rng.hpp"
#include "engine/model_records.hpp"
#include "engine/tree/row_routing.hpp"

namespace mirask::fixtures {

// Dense f64 record, row-major; unit weights unless given.
inline TrainingData dense_record(uint64_t n_rows, uint64_t n_features, std::vector<double> values,
                                 std::vector<uint64_t> labels, std::vector<double> weights = {}) {
    TrainingData data;
    data.n_rows = n_rows;
    data.n_features = n_features;
    auto dense = std::make_shared<DenseValues>();
    dense->tag = DenseTag::F64;
    dense->f64 = std::move(values);
    for (double v : dense->f64) data.has_missing = data.has_missing || std::isnan(v);
    data.storage.kind = StorageKind::Dense;
    data.storage.dense = std::move(dense);
    data.candidate_features = identity_order(n_features);
    uint64_t n_classes = 0;
    for (uint64_t label : labels) n_classes = std::max(n_classes, label + 1);
    data.n_classes = n_classes;
    if (weights.empty()) weights.assign(n_rows, 1.0);
    double total = -0.0;
    for (double w : weights) total += w;
    data.total_weight = total;
    data.labels = std::make_shared<const std::vector<uint64_t>>(std::move(labels));
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(weights));
    return data;
}

// Labels depend on the first features with some noise, so trees grow deep
// enough to exercise every path; a few values are missing when asked.
inline TrainingData random_record(uint64_t seed, uint64_t n_rows, uint64_t n_features, uint64_t n_classes,
                                  bool with_missing = false, bool fractional_weights = false) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<double> values(n_rows * n_features);
    std::vector<uint64_t> labels(n_rows);
    std::vector<double> weights(n_rows, 1.0);
    for (uint64_t r = 0; r < n_rows; ++r) {
        double score = 0.0;
        for (uint64_t f = 0; f < n_features; ++f) {
            double v = std::round(unit(gen) * 40.0) / 4.0;  // repeated values
            values[r * n_features + f] = v;
            if (f < 3) score += v * (f + 1);
        }
        uint64_t label = static_cast<uint64_t>(score) % n_classes;
        if (unit(gen) < 0.15) label = gen() % n_classes;
        labels[r] = label;
        if (fractional_weights) weights[r] = 0.25 + unit(gen);
        if (with_missing && unit(gen) < 0.1) values[r * n_features + gen() % n_features] = NAN;
    }
    return dense_record(n_rows, n_features, std::move(values), std::move(labels), std::move(weights));
}

// The same matrix as bin codes (row-major) with `max_bins` quantile-like
// edges per feature, as the binned builders would store it.
inline TrainingData binned_record(const TrainingData& dense, uint64_t max_bins) {
    TrainingData data = dense;
    auto edges = std::make_shared<BinEdges>(dense.n_features);
    const std::vector<double>& values = dense.storage.dense->f64;
    for (uint64_t f = 0; f < dense.n_features; ++f) {
        std::vector<double> column;
        for (uint64_t r = 0; r < dense.n_rows; ++r) {
            double v = values[r * dense.n_features + f];
            if (!std::isnan(v)) column.push_back(v);
        }
        std::sort(column.begin(), column.end());
        column.erase(std::unique(column.begin(), column.end()), column.end());
        std::vector<double>& e = (*edges)[f];
        for (uint64_t b = 1; b < max_bins && column.size() > 1; ++b) {
            double edge = column[std::min<uint64_t>(column.size() - 2, b * column.size() / max_bins)];
            if (e.empty() || edge > e.back()) e.push_back(edge);
        }
    }
    auto codes = std::make_shared<std::vector<uint8_t>>(dense.n_rows * dense.n_features);
    for (uint64_t r = 0; r < dense.n_rows; ++r) {
        for (uint64_t f = 0; f < dense.n_features; ++f) {
            (*codes)[r * dense.n_features + f] = bin_code((*edges)[f], values[r * dense.n_features + f]);
        }
    }
    data.storage = MatrixStorage{};
    data.storage.kind = StorageKind::Binned;
    data.storage.codes = std::move(codes);
    data.bin_edges = std::move(edges);
    data.max_bins = max_bins;
    return data;
}

// The votes of every row of `data` routed through each tree in turn by the
// row-partition walk of out-of-bag counting: the reference of the faster
// prediction paths.
inline VoteTable votes_by_partition(const std::vector<Tree>& trees, const TrainingData& data) {
    VoteTable votes(data.n_rows, data.n_classes);
    RowBufferPool pool;
    const std::vector<uint64_t> rows = identity_order(data.n_rows);
    for (const Tree& tree : trees) tree_partition_votes(tree, tree.root, data, rows, votes, pool);
    return votes;
}

inline std::string hex_bits(double x) {
    std::ostringstream out;
    out << std::hex << std::bit_cast<uint64_t>(x);
    return out.str();
}

// Two generators in the same state, so that they draw the same sequence.
inline bool same_generator(const TreeRng& a, const TreeRng& b) { return a.state == b.state && a.hop == b.hop; }

// Every stored node with its exact bit patterns, and the root.
inline std::string serialize_tree(const Tree& tree) {
    std::ostringstream out;
    out << "root " << tree.root << ';';
    for (const TreeNode& node : tree.nodes) {
        if (node.is_split) {
            out << 'S' << node.feature << ',' << hex_bits(node.pivot) << ',' << hex_bits(node.improvement) << ','
                << node.n_node_samples << ',' << node.left << ',' << node.right << ';';
        } else {
            out << 'L' << node.class_index << ',' << node.n_node_samples << ';';
        }
    }
    return out.str();
}

inline std::vector<std::string> sorted_serializations(const std::vector<Tree>& trees) {
    std::vector<std::string> texts;
    for (const Tree& tree : trees) texts.push_back(serialize_tree(tree));
    std::sort(texts.begin(), texts.end());
    return texts;
}

// The subtree below `node` as nested text, independent of storage order.
inline std::string shape_of(const Tree& tree, uint64_t node) {
    std::string text;
    std::vector<std::pair<uint64_t, int>> stack{{node, 0}};
    while (!stack.empty()) {
        auto [index, stage] = stack.back();
        stack.pop_back();
        if (stage == 1) {
            text += ')';
            continue;
        }
        const TreeNode& n = tree.nodes[index];
        if (!n.is_split) {
            text += "L" + std::to_string(n.class_index) + "/" + std::to_string(n.n_node_samples);
            continue;
        }
        text += "S" + std::to_string(n.feature) + "@" + hex_bits(n.pivot) + "/" + std::to_string(n.n_node_samples) +
                "(";
        stack.push_back({index, 1});
        stack.push_back({n.right, 0});
        stack.push_back({n.left, 0});
    }
    return text;
}

// Trains a forest of `settings` on each record, each with profile counters of
// its own, and expects the two to be the same to the bit: every tree, the
// out-of-bag votes, the permutation statistics and the search counts
// (features and samples visited, candidates rejected). Returns the splits of
// the first forest's trees, so that a caller can check the forests grew.
inline uint64_t expect_same_forests(TrainingData a, TrainingData b, const ForestSettings& settings) {
    a.profile_counters = new_profile_counters();
    b.profile_counters = new_profile_counters();
    const ForestResult x = train_forest_sequential(a, settings);
    const ForestResult y = train_forest_sequential(b, settings);
    EXPECT_EQ(x.trees.len(), y.trees.len());
    uint64_t splits = 0;
    for (uint64_t i = 0; i < std::min(x.trees.len(), y.trees.len()); ++i) {
        EXPECT_EQ(serialize_tree(x.trees.trees()[i]), serialize_tree(y.trees.trees()[i])) << "tree " << i;
        splits += x.trees.trees()[i].nodes.size() / 2;
    }
    EXPECT_EQ(x.oob_votes.has_value(), y.oob_votes.has_value());
    if (x.oob_votes && y.oob_votes) {
        EXPECT_EQ(x.oob_votes->counts, y.oob_votes->counts);
    }
    EXPECT_EQ(x.permutation_stats.has_value(), y.permutation_stats.has_value());
    if (x.permutation_stats && y.permutation_stats) {
        EXPECT_EQ(x.permutation_stats->size(), y.permutation_stats->size());
        for (const auto& [feature, s] : *x.permutation_stats) {
            const RunningStats& t = y.permutation_stats->at(feature);
            EXPECT_EQ(s.n, t.n) << "feature " << feature;
            EXPECT_EQ(hex_bits(s.mean), hex_bits(t.mean)) << "feature " << feature;
            EXPECT_EQ(hex_bits(s.m2), hex_bits(t.m2)) << "feature " << feature;
        }
    }
    EXPECT_EQ(a.profile_counters->feature_visits.load(), b.profile_counters->feature_visits.load());
    EXPECT_EQ(a.profile_counters->sample_visits.load(), b.profile_counters->sample_visits.load());
    EXPECT_EQ(a.profile_counters->rejected_candidates.load(), b.profile_counters->rejected_candidates.load());
    return splits;
}

inline uint64_t reachable_leaves(const Tree& tree) {
    uint64_t leaves = 0;
    std::vector<uint64_t> stack{tree.root};
    while (!stack.empty()) {
        const TreeNode& n = tree.nodes[stack.back()];
        stack.pop_back();
        if (n.is_split) {
            stack.push_back(n.left);
            stack.push_back(n.right);
        } else {
            ++leaves;
        }
    }
    return leaves;
}

}  // namespace mirask::fixtures
