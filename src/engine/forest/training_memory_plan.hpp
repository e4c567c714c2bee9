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
//   and cumulative weights, the per-tree weights and entry lanes of the
//   extremely randomised mode, and the exact search's value, sort and sweep
//   buffers, which grow to the root's entries;
// - the storage the builder makes (bin codes or values) and its per-feature
//   copy, or for sparse input the column index of its stored cells and each
//   worker's cells of one node bucketed by feature;
// - the buffers of binning: what it holds once beside the codes, and each of
//   its workers' gathered columns and sort scratch.
// The first term beyond the limit names the count that made it so.
//
// The terms are then summed by phase, each the memory that exists together
// while it runs, beside what the caller holds (`held_bytes`):
// - binning: the storage being built (with its per-feature copy) and
//   binning's buffers;
// - training: the storage that training reads, the tree workers' tables and
//   lists, and the least growth needs to make a start (the reserve of the
//   budget and each worker's first node records).
// A phase whose sum does not fit fails naming the phase; the peak is the
// larger phase, never their sum, since binning has freed its buffers before
// the trees take theirs.
//
// What depends on how the trees grow (node histogram tables, the lists of
// nodes waiting to split, the node records) is not planned: growth charges it
// as it takes it against the budget: the room at the start of training less
// the tree workers' tables, so that neither binning's freed buffers nor what
// the call held before lessen it twice (memory_budget.hpp).

#include <cstdint>
#include <optional>
#include <string>

#include "engine/support/outcome.hpp"
#include "platform/memory_limit.hpp"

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
    // The storage replaces input the caller converted (and frees once the
    // copy is made), so training holds no more than when the plan was made.
    bool storage_replaces_input = false;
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
    // What the caller will hold beside binning and training that the room
    // measured for the plan does not hold yet; 0 when it is allocated already.
    uint64_t held_bytes = 0;
};

struct TrainingMemoryPlan {
    // What the tree workers allocate once training starts: their per-feature
    // (with the record's per-feature lists), per-class and per-row tables and
    // lists. The growth budget is the room at the start of training less
    // these.
    uint64_t trainer_bytes = 0;
    // What the built storage adds to what the caller held when the plan was
    // made, through training.
    uint64_t storage_bytes = 0;
    // The larger phase's sum, the caller's held bytes included.
    uint64_t peak_bytes = 0;
};

// The plan, or the memory failure of the first term or phase beyond the
// limit.
Outcome<TrainingMemoryPlan> check_training_memory(const TrainingMemoryRequest& request);

// The room a passed plan's growth budget starts from. What the process
// holds is measured as training starts: where the room is short of twice the
// plan's peak, after the allocator has given back the free memory it keeps
// (platform/memory_limit.hpp), so that what binning and the conversions
// freed counts as room. An address-space cap binds by its reading before the
// training data was built (platform::address_space_room for the tree
// workers) less the storage built: the workers that built the data have
// reserved stacks and heaps since, used or not, which the tree workers run
// on and allocate from.
platform::MemoryRoom training_room(const TrainingMemoryPlan& plan, const platform::MemoryRoom& address_space_before);

// How a memory failure names a matrix by its shape: "{matrix_name} of shape
// (n_rows, n_features)".
std::string shape_subject(const char* matrix_name, uint64_t n_rows, uint64_t n_features);

}  // namespace mirask
