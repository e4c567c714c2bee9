#pragma once
// The memory a training run will take by its declared counts, planned before
// any buffer is sized by them and checked against the process's memory
// limit. Each term is an upper bound of what the builders and the tree
// workers allocate for it:
// - per declared column: the candidate list (and its transient build), every
//   worker's feature pool and the candidate copy of each per-tree view, and in
//   binned training the bin-edge lists (the record's and the model's copy),
//   the column starts of the sparse edge pass, the slot offsets and zero codes
//   of each worker's histogram tables, and for sparse input the starts of its
//   column index with their build counts and each worker's feature marks;
// - per class: each worker's node statistics and split-search sides, and the
//   out-of-bag vote tables of the workers and of the merge;
// - per row-list entry: each worker's in-bag list, the tree's partitioned
//   copy and the partition scratch, with the per-row draw counters, weights
//   and cumulative weights;
// - the storage the builder makes (bin codes or values) and its per-feature
//   copy, or for sparse input the column index of its stored cells and each
//   worker's cells of one node bucketed by feature.
// - the buffers of binning: what it holds once beside the codes, and each of
//   its workers' gathered columns and sort scratch. Binning ends before the
//   trees take their in-bag rows, so the larger of the two counts, not both.
// The first term beyond the limit names the count that made it so; a plan
// whose terms fit but whose sum does not fails with the total.
//
// What depends on how the trees grow (node histogram tables, the lists of
// nodes waiting to split, the node records) is not planned: growth charges it
// as it takes it against the budget the plan leaves (memory_budget.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "engine/support/outcome.hpp"

namespace mirask {

struct TrainingMemoryRequest {
    const char* matrix_name = "X";  // how messages name the training matrix
    uint64_t n_rows = 0;
    uint64_t n_features = 0;
    uint64_t n_classes = 0;
    bool sparse = false;
    uint64_t stored_cells = 0;        // stored cells of sparse input
    uint64_t storage_cell_bytes = 0;  // bytes per cell the builder allocates (0: storage already exists)
    bool per_feature_copy = false;    // the layout conversion copies the storage once more
    std::optional<uint64_t> max_bins;
    uint64_t workers = 1;
    std::optional<uint64_t> max_samples;
    bool bootstrap = true;
    bool extra_trees = false;
    bool per_tree_views = false;      // weighted bootstrap or class balancing
    bool oob_votes = false;
    // Binning's own buffers at their peak beside the codes, its workers'
    // included (binning_drivers.hpp, shadow_binning.hpp).
    uint64_t binning_bytes = 0;
    // What the caller holds beside training (its per-row lists, checked on
    // their own), counted in the total.
    uint64_t held_bytes = 0;
};

// The planned bytes, the caller's held bytes included, or the memory failure
// of the first term or the total beyond the limit.
Outcome<uint64_t> check_training_memory(const TrainingMemoryRequest& request);

// How a memory failure names a matrix by its shape: "{matrix_name} of shape
// (n_rows, n_features)".
std::string shape_subject(const char* matrix_name, uint64_t n_rows, uint64_t n_features);

}  // namespace mirask
