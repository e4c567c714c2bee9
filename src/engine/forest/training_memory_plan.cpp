#include "engine/forest/training_memory_plan.hpp"

#include <algorithm>
#include <string>

#include "engine/model_records.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/memory_budget.hpp"
#include "engine/tree/tree_growth.hpp"
#include "platform/memory_limit.hpp"

namespace mirask {
namespace {

// Per-class lists of one worker: node statistics, the lesser, greater and
// missing sides, one placement's two sides, class counts and leaf scratch.
constexpr uint64_t kClassListsPerWorker = 12;

std::string count_text(uint64_t value) { return std::to_string(value); }

std::string columns_subject(const TrainingMemoryRequest& r) {
    return std::string(r.matrix_name) + " with " + count_text(r.n_features) + " columns";
}

std::string shape_subject(const TrainingMemoryRequest& r) {
    return mirask::shape_subject(r.matrix_name, r.n_rows, r.n_features);
}

PlannedBytes column_tables(const TrainingMemoryRequest& r) {
    // Each worker's candidate list and its permuted 32-bit copy, and in the
    // extremely randomised mode the reciprocals of its draw bounds.
    uint64_t per_worker = 16 + (r.per_tree_views ? 8 : 0) + (r.extra_trees ? 8 : 0);
    uint64_t once = 16;
    if (r.max_bins) {
        once += 48 + (r.sparse ? 8 : 0);
        per_worker += 17;
    }
    if (r.sparse) {
        // The column index's starts and, while it is built, a count per
        // column for each row block (at most one block per worker); each
        // worker's feature marks and bit sets, bucket records and runs of
        // the split search.
        once += 8;
        per_worker += 8 + 24;
    }
    PlannedBytes planned;
    planned.add(r.n_features, once);
    planned.add(r.n_features, saturating_mul(r.workers, per_worker));
    return planned;
}

uint64_t row_list_entries(const TrainingMemoryRequest& r) {
    const bool repeats = r.bootstrap && !r.extra_trees;
    return repeats ? r.max_samples.value_or(r.n_rows) : r.n_rows;
}

// The exact search's buffers of one worker, grown to the root's entries: the
// node's entries and the same in sort order (value, class, weight), and the
// radix sort's keys with their ping-pong partner.
constexpr uint64_t kExactSearchBytesPerEntry = 2 * 24 + 2 * 16;

// One worker's lists by row of the extremely randomised mode: the per-tree
// weights of its bootstrap view and the row's entry lane.
constexpr uint64_t kRandomisedBytesPerRow = 16;

PlannedBytes row_tables(const TrainingMemoryRequest& r) {
    const uint64_t entries = row_list_entries(r);
    uint64_t per_entry = 24;
    // The bootstrap's draw counters and out-of-bag list come on top of the
    // row lists every tree makes.
    uint64_t per_row = r.bootstrap ? 24 : 12;
    if (r.sparse) {
        // Each worker's first entry and entry count by row of a sparse node,
        // and a node's side and child entry by entry when it hands its cells
        // down.
        per_row += 8;
        per_entry += 5;
    }
    if (!r.max_bins && !r.extra_trees) per_entry += kExactSearchBytesPerEntry;
    if (r.extra_trees) per_row += kRandomisedBytesPerRow;
    PlannedBytes rows;
    rows.add(entries, saturating_mul(r.workers, per_entry));
    rows.add(r.n_rows, saturating_mul(r.workers, per_row));
    return rows;
}

// The storage while it is built (with its per-feature copy), and as training
// reads it.
struct StorageBytes {
    PlannedBytes built;
    PlannedBytes trained;
};

StorageBytes storage_tables(const TrainingMemoryRequest& r) {
    StorageBytes storage;
    const uint64_t cells = saturating_mul(r.n_rows, r.n_features);
    storage.built.add(cells, saturating_mul(r.storage_cell_bytes, r.per_feature_copy ? 2 : 1));
    if (!r.storage_replaces_input) storage.trained.add(cells, r.storage_cell_bytes);
    if (r.sparse) {
        // The column index of sparse input: a 32-bit row and a value per
        // cell; each worker buckets the cells of nodes of at most 2^20 cells
        // (16 bytes each), and holds the cells handed down to waiting nodes
        // and being handed down, at most 2 x 2^17 cells with a 12-byte run
        // per cell at most.
        PlannedBytes index;
        index.add(r.stored_cells, 12);
        // Binned, each cell's position in the index while the codes are made.
        if (r.max_bins) index.add(r.stored_cells, 4);
        PlannedBytes buckets;
        buckets.add(std::min<uint64_t>(r.stored_cells, uint64_t{1} << 20), saturating_mul(r.workers, 16));
        buckets.add(std::min<uint64_t>(r.stored_cells, uint64_t{1} << 17), saturating_mul(r.workers, 2 * 28));
        storage.built.add(index.bytes);
        storage.trained.add(index.bytes).add(buckets.bytes);
    }
    return storage;
}

// The least growth needs to make a start beside `training_bytes`: the
// budget's reserve for what nothing charges, and each worker's node records
// of its first tree.
uint64_t growth_start_bytes(const TrainingMemoryRequest& r, uint64_t training_bytes) {
    PlannedBytes start;
    start.add(uncharged_reserve_bytes(training_bytes));
    start.add(r.workers, saturating_mul(node_reservation(row_list_entries(r)), sizeof(TreeNode)));
    return start.bytes;
}

}  // namespace

platform::MemoryRoom training_room(const TrainingMemoryPlan& plan, const platform::MemoryRoom& address_space_before) {
    platform::MemoryRoom reserved = address_space_before;
    reserved.free = reserved.free > plan.storage_bytes ? reserved.free - plan.storage_bytes : 0;
    const auto measure = [&] { return platform::tighter(platform::held_memory_room(), reserved); };
    const platform::MemoryRoom room = measure();
    // Where the room is ample, what the allocator keeps does not matter and
    // giving it back is not worth a walk over its heaps.
    if (room.free / 2 >= plan.peak_bytes || !platform::release_free_heap()) return room;
    return measure();
}

std::string shape_subject(const char* matrix_name, uint64_t n_rows, uint64_t n_features) {
    return std::string(matrix_name) + " of shape (" + count_text(n_rows) + ", " + count_text(n_features) + ")";
}

Outcome<TrainingMemoryPlan> check_training_memory(const TrainingMemoryRequest& r) {
    const PlannedBytes columns = column_tables(r);
    if (Status s = check_planned_bytes(columns_subject(r), "per-feature tables", columns); !s) return s.failure();

    PlannedBytes classes;
    classes.add(r.n_classes, saturating_mul(r.workers, 8 * kClassListsPerWorker));
    if (r.oob_votes) classes.add(saturating_mul(r.n_rows, r.n_classes), saturating_mul(r.workers + 1, 8));
    if (Status s = check_planned_bytes("class label " + count_text(r.n_classes - 1), "the per-class tables", classes);
        !s) {
        return s.failure();
    }

    const uint64_t entries = row_list_entries(r);
    const PlannedBytes rows = row_tables(r);
    const std::string rows_subject = r.max_samples && entries == *r.max_samples
                                         ? "max_samples " + count_text(*r.max_samples)
                                         : std::string(r.matrix_name) + " with " + count_text(r.n_rows) + " rows";
    if (Status s = check_planned_bytes(rows_subject, "the in-bag rows", rows); !s) return s.failure();

    const StorageBytes storage = storage_tables(r);
    if (Status s = check_planned_bytes(shape_subject(r), "the training values", storage.built); !s) {
        return s.failure();
    }

    TrainingMemoryPlan plan;
    PlannedBytes trainer;
    trainer.add(columns.bytes).add(classes.bytes).add(rows.bytes);
    plan.trainer_bytes = trainer.bytes;
    plan.storage_bytes = storage.trained.bytes;

    PlannedBytes binning;
    binning.add(r.held_bytes).add(storage.built.bytes).add(r.binning_bytes);
    if (r.binning_bytes != 0 || storage.built.bytes != 0) {
        if (Status s = check_planned_bytes(shape_subject(r), "binning", binning); !s) return s.failure();
    }

    PlannedBytes training;
    training.add(r.held_bytes).add(storage.trained.bytes).add(trainer.bytes);
    training.add(growth_start_bytes(r, training.bytes));
    if (Status s = check_planned_bytes(shape_subject(r), "training", training); !s) return s.failure();

    plan.peak_bytes = std::max(binning.bytes, training.bytes);
    return plan;
}

}  // namespace mirask
