#include "engine/forest/training_memory_plan.hpp"

#include <algorithm>
#include <string>

#include "engine/support/checked_math.hpp"
#include "engine/support/memory_budget.hpp"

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

}  // namespace

std::string shape_subject(const char* matrix_name, uint64_t n_rows, uint64_t n_features) {
    return std::string(matrix_name) + " of shape (" + count_text(n_rows) + ", " + count_text(n_features) + ")";
}

Outcome<uint64_t> check_training_memory(const TrainingMemoryRequest& r) {
    PlannedBytes total;

    const PlannedBytes columns = column_tables(r);
    if (Status s = check_planned_bytes(columns_subject(r), "per-feature tables", columns); !s) return s.failure();
    total.add(columns.bytes);

    PlannedBytes classes;
    classes.add(r.n_classes, saturating_mul(r.workers, 8 * kClassListsPerWorker));
    if (r.oob_votes) classes.add(saturating_mul(r.n_rows, r.n_classes), saturating_mul(r.workers + 1, 8));
    if (Status s = check_planned_bytes("class label " + count_text(r.n_classes - 1), "the per-class tables", classes);
        !s) {
        return s.failure();
    }
    total.add(classes.bytes);

    const uint64_t entries = row_list_entries(r);
    PlannedBytes rows;
    rows.add(entries, saturating_mul(r.workers, 24));
    rows.add(r.n_rows, saturating_mul(r.workers, 24));
    if (r.sparse) {
        // Each worker's first entry and entry count by row of a sparse node,
        // and a node's side and child entry by entry when it hands its cells
        // down.
        rows.add(r.n_rows, saturating_mul(r.workers, 8));
        rows.add(entries, saturating_mul(r.workers, 5));
    }
    const std::string rows_subject = r.max_samples && entries == *r.max_samples
                                         ? "max_samples " + count_text(*r.max_samples)
                                         : std::string(r.matrix_name) + " with " + count_text(r.n_rows) + " rows";
    if (Status s = check_planned_bytes(rows_subject, "the in-bag rows", rows); !s) return s.failure();

    PlannedBytes binning;
    binning.add(r.binning_bytes);
    if (Status s = check_planned_bytes(shape_subject(r), "binning", binning); !s) return s.failure();
    // Binning has ended when the trees take their in-bag rows.
    total.add(std::max(rows.bytes, binning.bytes));

    PlannedBytes storage;
    const uint64_t cells = saturating_mul(r.n_rows, r.n_features);
    storage.add(cells, saturating_mul(r.storage_cell_bytes, r.per_feature_copy ? 2 : 1));
    if (r.sparse) {
        // The column index of sparse input: a 32-bit row and a value per
        // cell; each worker buckets the cells of nodes of at most 2^20 cells
        // (16 bytes each), and holds the cells handed down to waiting nodes
        // and being handed down, at most 2 x 2^17 cells with a 12-byte run
        // per cell at most.
        storage.add(r.stored_cells, 12);
        // Binned, each cell's position in the index while the codes are made.
        if (r.max_bins) storage.add(r.stored_cells, 4);
        storage.add(std::min<uint64_t>(r.stored_cells, uint64_t{1} << 20), saturating_mul(r.workers, 16));
        storage.add(std::min<uint64_t>(r.stored_cells, uint64_t{1} << 17), saturating_mul(r.workers, 2 * 28));
    }
    if (Status s = check_planned_bytes(shape_subject(r), "the training values", storage); !s) return s.failure();
    total.add(storage.bytes);

    total.add(r.held_bytes);
    if (Status s = check_planned_bytes(shape_subject(r), "training", total); !s) return s.failure();
    return total.bytes;
}

}  // namespace mirask
