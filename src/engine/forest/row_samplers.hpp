#pragma once
// The rows each tree sees, how often and with which weights: the ordinary
// bootstrap, the weighted bootstrap of the extremely randomised mode, the
// rows of a tree grown without bootstrap, and class-balanced reweighting.
// Samplers that change weights return a per-tree view of the record (a clone
// with a new weight block); the shared record is never modified.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/forest/tree_rng.hpp"
#include "engine/tree/node_stats.hpp"

namespace mirask {

// A tree's in-bag entries (a row repeated as often as it was drawn, or once
// with its multiplicity as weight) and its out-of-bag rows, both ascending.
struct RowSample {
    std::vector<uint64_t> in_bag;
    std::vector<uint64_t> out_of_bag;
};

// Buffers the samplers reuse from tree to tree.
struct SamplerScratch {
    std::vector<uint64_t> counts;
    std::vector<double> cumulative_weights;
    std::vector<uint64_t> class_counts;
    // The weight block of the last weighted bootstrap view, taken again by
    // the next once that view is gone: a block of every row per tree,
    // allocated anew, would leave the worker's heap holding freed blocks
    // beside the new one.
    std::shared_ptr<std::vector<double>> tree_weights;
};

// `draws` uniform draws of rows 0 .. n - 1 with replacement.
void bootstrap_sample(uint64_t n, uint64_t draws, TreeRng& rng, RowSample& sample, SamplerScratch& scratch);

// Draws proportional to the sample weights; applies only in the extremely
// randomised mode. Each drawn row occurs once in the in-bag list and weighs
// its draw count in the returned view (times the class factor under class
// balancing). Returns nothing, without any draw, when it does not apply.
std::optional<TrainingData> weighted_bootstrap(const TrainingData& data, uint64_t draws, TreeRng& rng,
                                               RowSample& sample, SamplerScratch& scratch);

// Every row, or in the extremely randomised mode the rows of positive weight.
void training_rows(const TrainingData& data, std::vector<uint64_t>& rows);

// The view with class-balanced weights for the entries of `rows`, or nothing
// when balanced_subsample is off.
std::optional<TrainingData> balanced_reweight(const TrainingData& data, RowSpan rows, SamplerScratch& scratch);

}  // namespace mirask
