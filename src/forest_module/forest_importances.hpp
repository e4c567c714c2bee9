#pragma once
// The importances and out-of-bag probabilities that a fitted forest yields
// without new data. Only splits reachable from a tree's root count: records
// that pruning detached stay in the node lists but never contribute. Every
// list has one entry per feature.

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/model_records.hpp"

namespace mirask {

// Split counts per feature over the walk, normalised to sum 1 (all zeros for
// a forest without splits).
std::vector<double> feature_importances(const std::vector<Tree>& trees, uint64_t n_features);

// Summed split gains per feature, normalised by their total. The gains are
// collected in a hash map with a fresh random key and the total is summed in
// its iteration order, so the last bits may differ between calls.
std::vector<double> gain_importances(const std::vector<Tree>& trees, uint64_t n_features);

// Each tree's gains normalised to sum 1 (trees with no gain add nothing),
// summed over the trees, then normalised again.
std::vector<double> tree_normalized_gain_importances(const std::vector<Tree>& trees, uint64_t n_features);

// Per feature (n / n_trees) x mean of its out-of-bag accuracy drops; zeros
// when the fit kept no statistics.
std::vector<double> permutation_importances(const std::optional<PermutationStats>& stats, uint64_t n_trees,
                                            uint64_t n_features);

// Vote fractions per training row (training order), row-major with
// votes.n_classes entries per row; a row without votes is all zeros.
std::vector<double> oob_probabilities(const OobVotes& votes);

}  // namespace mirask
