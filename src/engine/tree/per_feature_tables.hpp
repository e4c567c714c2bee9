#pragma once
// Bin tables that hold only the features a node searches.
//
// When every weight a tree's entries carry is a non-negative whole number and
// their total stays below 2^53, every cell of every node's table is an exact
// integer: the sum of its entries' weights, whatever the order of the
// additions. Accumulating a node's own entries then gives each cell bit for
// bit what the sibling rule gives (parent - scanned sibling, kept when above
// 0.0: an exact difference of exact sums, +0.0 when it is zero), and the
// counts are exact either way. A tree that meets this accumulates, at each
// node it searches, only the features drawn there, from the node's rows;
// the features it never searches cost nothing and no table waits with a
// pending node.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/node_histogram.hpp"

namespace mirask {

// True when the tree on `rows` keeps exact integer cells (see above), its
// record holds row-major bin codes, or CSR rows with their cell codes, in
// histogram mode, and a node searches few
// enough features (at most half of them drawn) for the per-feature tables to
// pay off.
bool per_feature_tables_exact(const TrainingData& data, RowSpan rows, uint64_t max_features);

// The root histogram of a tree with per-feature tables: no table until the
// root is searched.
NodeHistogram per_feature_root_histogram();

// Makes the node's table hold every listed feature (repeats allowed),
// accumulating those it does not hold yet from the node's rows in one pass
// over the rows. A large node's rows are split into blocks accumulated on the
// pool and summed in block order, which the exact cells make equal to the
// one-pass sums bit for bit. A feature with fewer than two slots is never
// searched and is left out.
void hold_features(const TrainingData& data, RowSpan rows, std::span<const uint64_t> features,
                   NodeHistogram& histogram, BinTablePool& pool);

}  // namespace mirask
