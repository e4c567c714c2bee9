#include "engine/tree/per_feature_tables.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "engine/data/sparse_columns.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

// Below this many (entry, new feature) cell updates a node's features are
// accumulated on the tree's thread.
constexpr uint64_t kParallelHeldCells = uint64_t{1} << 16;

// Fewest entries one block of a parallel accumulation takes.
constexpr uint64_t kMinBlockEntries = 4096;

// Rows ahead whose codes, label and weight are prefetched: a node's rows are
// scattered over the code matrix, so each row's reads would otherwise miss the
// cache one after the other.
constexpr size_t kPrefetchDistance = 8;

// A node's features come in ascending order, so the first and the last new
// feature usually bound the bytes of the row that are read (a hint only).
inline void prefetch_row(const uint8_t* row_codes, uint64_t first_feature, uint64_t last_feature,
                         const uint64_t* labels, const double* weights, uint64_t row) {
    __builtin_prefetch(row_codes + first_feature);
    __builtin_prefetch(row_codes + last_feature);
    __builtin_prefetch(labels + row);
    __builtin_prefetch(weights + row);
}

// Entries outer, the new features inner: each entry reads its row of the
// row-major code matrix once for all of them. Cells and counts are indexed
// from slot `base`; with Mark set every slot written is marked in `occupied`
// (indexed from slot 0). KS fixes the class stride (0: dynamic).
template <uint64_t KS, bool Mark>
void accumulate_rows(const TrainingData& data, RowSpan rows, const uint64_t* features, const uint64_t* first_slots,
                     size_t n_new, uint64_t base, double* class_weights, uint64_t* counts, uint64_t* occupied) {
    const uint64_t n_classes = KS != 0 ? KS : data.n_classes;
    const uint8_t* codes = data.storage.codes->data();
    const uint64_t n_features = data.n_features;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    const uint64_t first_feature = features[0];
    const uint64_t last_feature = features[n_new - 1];
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            prefetch_row(codes + rows[i + kPrefetchDistance] * n_features, first_feature, last_feature, labels,
                         weights, rows[i + kPrefetchDistance]);
        }
        const uint64_t row = rows[i];
        const uint64_t k = labels[row];
        const double w = weights[row];
        const uint8_t* row_codes = codes + row * n_features;
        double* weights_k = class_weights + k;
        for (size_t j = 0; j < n_new; ++j) {
            const uint64_t slot = first_slots[j] - base + row_codes[features[j]];
            weights_k[slot * n_classes] += w;
            counts[slot] += 1;
            if constexpr (Mark) mark_slot(occupied, base + slot);
        }
    }
}

template <bool Mark>
void accumulate_features(const TrainingData& data, RowSpan rows, const uint64_t* features,
                         const uint64_t* first_slots, size_t n_new, uint64_t base, double* class_weights,
                         uint64_t* counts, uint64_t* occupied) {
    switch (data.n_classes) {
        case 2:
            accumulate_rows<2, Mark>(data, rows, features, first_slots, n_new, base, class_weights, counts, occupied);
            break;
        case 4:
            accumulate_rows<4, Mark>(data, rows, features, first_slots, n_new, base, class_weights, counts, occupied);
            break;
        default:
            accumulate_rows<0, Mark>(data, rows, features, first_slots, n_new, base, class_weights, counts, occupied);
            break;
    }
}

struct BlockSums {
    std::vector<double> class_weights;
    std::vector<uint64_t> counts;
};

// Blocks a parallel accumulation of the node's new features uses; 1 keeps it
// on the tree's thread. Each block holds its own cells of the new slots, so
// blocks are only used while their entries outnumber those cells, and only as
// many as the pool has threads waiting for work: while every thread grows a
// tree of its own, blocks would add their cells' memory and the merge, and no
// speed.
uint64_t held_blocks(const TrainingData& data, uint64_t n_entries, uint64_t n_new, uint64_t n_new_slots) {
    if (data.tree_threads <= 1 || saturating_mul(n_entries, n_new) < kParallelHeldCells) return 1;
    const uint64_t helpers = std::min(data.tree_threads - 1, platform::waiting_pool_threads());
    uint64_t blocks = platform::cap_threads(helpers + 1, n_entries / kMinBlockEntries);
    const uint64_t block_cells = saturating_mul(n_new_slots, data.n_classes + 1);
    while (blocks > 1 && saturating_mul(ceil_div(n_entries, blocks), n_new) < block_cells) --blocks;
    return blocks;
}

// Fills `n_weights` class weights and `n_counts` counts from each of about
// `blocks` row blocks of `rows` on the pool (fill(block, weights, counts) into
// zeroed block sums), then adds the block sums into `weights` and `counts` in
// block order.
template <class Fill>
void sum_in_row_blocks(RowSpan rows, uint64_t blocks, uint64_t n_weights, uint64_t n_counts, double* weights,
                       uint64_t* counts, Fill&& fill) {
    const uint64_t per_block = ceil_div(rows.size(), blocks);
    const uint64_t n_blocks = ceil_div(rows.size(), per_block);
    std::vector<BlockSums> sums(n_blocks);
    platform::run_scoped_threads(n_blocks, [&](uint64_t b) {
        const uint64_t begin = b * per_block;
        const uint64_t end = begin + per_block < rows.size() ? begin + per_block : rows.size();
        BlockSums& own = sums[b];
        own.class_weights.assign(n_weights, 0.0);
        own.counts.assign(n_counts, 0);
        fill(rows.subspan(begin, end - begin), own.class_weights.data(), own.counts.data());
    });
    for (const BlockSums& own : sums) {
        for (uint64_t c = 0; c < n_weights; ++c) weights[c] += own.class_weights[c];
        for (uint64_t s = 0; s < n_counts; ++s) counts[s] += own.counts[s];
    }
}

// Accumulates the new features in row blocks on the pool, then adds the
// block sums into the table in block order and marks the slots they reached.
// Every cell of a per-feature table is an exact integer, so the sum of the
// block sums is bit for bit the sum of the entries in row order.
void accumulate_held_parallel(const TrainingData& data, RowSpan rows, const uint64_t* features,
                              const uint64_t* first_slots, size_t n_new, uint64_t first_new, uint64_t n_new_slots,
                              uint64_t blocks, BinTable& table) {
    const uint64_t n_classes = data.n_classes;
    double* class_weights = table.bin_class_weights.data() + first_new * n_classes;
    uint64_t* counts = table.bin_counts.data() + first_new;
    sum_in_row_blocks(rows, blocks, n_new_slots * n_classes, n_new_slots, class_weights, counts,
                      [&](RowSpan block, double* block_weights, uint64_t* block_counts) {
                          accumulate_features<false>(data, block, features, first_slots, n_new, first_new,
                                                     block_weights, block_counts, nullptr);
                      });
    uint64_t* occupied = table.occupied_slots.data();
    for (uint64_t s = 0; s < n_new_slots; ++s) {
        if (counts[s] != 0) mark_slot(occupied, first_new + s);
    }
}


// Sparse rows. Every cell of a per-feature table is an exact integer, so a
// feature's cells may be summed in any order and its slot of 0.0 is the
// node's class totals and entry count less the feature's other slots
// (finish_zero_slots): stored cells whose code is that of 0.0 need not be
// read at all. A node takes the cells of its new features in whichever of
// three ways reads fewest cells: all its rows' stored cells in one walk
// (`scan_node_cells`), or per feature either the feature's column with the
// node's entries per row (`add_column_cells`) or a binary search of every
// entry's row (`add_searched_cells`).

struct SparseNodeTotals {
    std::vector<double> class_totals;  // per class, the entries' weights
    uint64_t stored = 0;               // stored cells of the entries' rows
};

SparseNodeTotals sparse_node_totals(const TrainingData& data, RowSpan rows) {
    SparseNodeTotals totals;
    totals.class_totals.assign(data.n_classes, 0.0);
    const uint64_t* indptr = data.storage.csr->indptr.data();
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    for (const uint64_t row : rows) {
        totals.class_totals[labels[row]] += weights[row];
        totals.stored += indptr[row + 1] - indptr[row];
    }
    return totals;
}

// The walk over the rows' stored cells: a cell whose feature is new (its bit
// set in `new_features`) and whose code is not that of 0.0 is added into its
// slot, indexed from `first_new`.
template <uint64_t KS>
void scan_rows(const TrainingData& data, RowSpan rows, const uint64_t* new_features, const uint64_t* feature_slots,
               uint64_t first_new, double* class_weights, uint64_t* counts) {
    const uint64_t n_classes = KS != 0 ? KS : data.n_classes;
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    const uint8_t* cell_codes = data.storage.csr_codes->cell_codes.data();
    const uint8_t* zero_codes = data.storage.csr_codes->zero_codes.data();
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const uint64_t ahead = rows[i + kPrefetchDistance];
            __builtin_prefetch(indptr + ahead);
            __builtin_prefetch(labels + ahead);
            __builtin_prefetch(weights + ahead);
        }
        const uint64_t row = rows[i];
        const uint64_t k = labels[row];
        const double w = weights[row];
        double* weights_k = class_weights + k;
        const uint64_t end = indptr[row + 1];
        for (uint64_t p = indptr[row]; p < end; ++p) {
            const uint64_t f = indices[p];
            if (((new_features[f >> 6] >> (f & 63)) & 1) == 0) continue;
            const uint8_t code = cell_codes[p];
            if (code == zero_codes[f]) continue;
            const uint64_t slot = feature_slots[f] - first_new + code;
            weights_k[slot * n_classes] += w;
            counts[slot] += 1;
        }
    }
}

void scan_rows_any(const TrainingData& data, RowSpan rows, const uint64_t* new_features,
                   const uint64_t* feature_slots, uint64_t first_new, double* class_weights, uint64_t* counts) {
    if (data.n_classes == 2) {
        scan_rows<2>(data, rows, new_features, feature_slots, first_new, class_weights, counts);
    } else {
        scan_rows<0>(data, rows, new_features, feature_slots, first_new, class_weights, counts);
    }
}

// Blocks for the walk: its work is the node's stored cells, so blocks are
// used while each block's cells outnumber the block's own slots.
uint64_t scan_blocks(const TrainingData& data, uint64_t n_entries, uint64_t stored, uint64_t n_new_slots) {
    const uint64_t work = stored + n_entries;
    if (data.tree_threads <= 1 || n_entries < 2 * kMinBlockEntries || work < kParallelHeldCells) return 1;
    const uint64_t helpers = std::min(data.tree_threads - 1, platform::waiting_pool_threads());
    uint64_t blocks = platform::cap_threads(helpers + 1, n_entries / kMinBlockEntries);
    const uint64_t block_cells = saturating_mul(n_new_slots, data.n_classes + 1);
    while (blocks > 1 && ceil_div(work, blocks) < block_cells) --blocks;
    return blocks;
}

// The walk over all the node's stored cells for the listed features, in row
// blocks on the pool when it pays; block sums are added in block order.
void scan_node_cells(const TrainingData& data, RowSpan rows, std::span<const uint64_t> features,
                     uint64_t stored, uint64_t first_new, uint64_t n_new_slots, BinTable& table) {
    const uint64_t n_classes = data.n_classes;
    const uint64_t* feature_slots = table.feature_slots.data();
    double* class_weights = table.bin_class_weights.data() + first_new * n_classes;
    uint64_t* counts = table.bin_counts.data() + first_new;
    // A bit per feature, set for the listed ones: the test a stored cell
    // takes reads a few cache lines however wide the matrix.
    std::vector<uint64_t> new_bits(ceil_div(data.n_features, 64), 0);
    for (const uint64_t f : features) new_bits[f >> 6] |= uint64_t{1} << (f & 63);
    const uint64_t blocks = scan_blocks(data, rows.size(), stored, n_new_slots);
    if (blocks <= 1) {
        scan_rows_any(data, rows, new_bits.data(), feature_slots, first_new, class_weights, counts);
        return;
    }
    sum_in_row_blocks(rows, blocks, n_new_slots * n_classes, n_new_slots, class_weights, counts,
                      [&](RowSpan block, double* block_weights, uint64_t* block_counts) {
                          scan_rows_any(data, block, new_bits.data(), feature_slots, first_new, block_weights,
                                        block_counts);
                      });
}

// One feature from its column: each stored cell of a row the node holds adds
// the row's weight times its entries (an exact integer) and its entries.
void add_column_cells(const TrainingData& data, uint64_t feature, const uint32_t* row_entries, double* class_weights,
                      uint64_t* counts) {
    const SparseBinCodes& codes = *data.storage.csr_codes;
    const SparseColumns& columns = *data.storage.csc;
    const uint64_t n_classes = data.n_classes;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    const uint8_t zero_code = codes.zero_codes[feature];
    const uint64_t end = columns.starts[feature + 1];
    for (uint64_t p = columns.starts[feature]; p < end; ++p) {
        const uint32_t row = columns.rows[p];
        const uint32_t entries = row_entries[row];
        if (entries == 0) continue;
        const uint8_t code = codes.column_codes[p];
        if (code == zero_code) continue;
        class_weights[code * n_classes + labels[row]] += static_cast<double>(entries) * weights[row];
        counts[code] += entries;
    }
}

// One feature by a binary search of every entry's row.
void add_searched_cells(const TrainingData& data, RowSpan rows, uint64_t feature, double* class_weights,
                        uint64_t* counts) {
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indices = csr.indices.data();
    const uint8_t* cell_codes = data.storage.csr_codes->cell_codes.data();
    const uint8_t zero_code = data.storage.csr_codes->zero_codes[feature];
    const uint64_t n_classes = data.n_classes;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    for (const uint64_t row : rows) {
        const uint64_t* first = indices + csr.indptr[row];
        const uint64_t* last = indices + csr.indptr[row + 1];
        const uint64_t* at = std::lower_bound(first, last, feature);
        if (at == last || *at != feature) continue;
        const uint8_t code = cell_codes[at - indices];
        if (code == zero_code) continue;
        class_weights[code * n_classes + labels[row]] += weights[row];
        counts[code] += 1;
    }
}

// The slot of 0.0 of every new feature from the node's totals, and the marks
// of every new slot that holds an entry (a slot without entries holds only
// zeros, since every weight is added with its count).
void finish_zero_slots(const TrainingData& data, const uint64_t* features, const uint64_t* first_slots, size_t n_new,
                       const double* class_totals, uint64_t n_entries, BinTable& table) {
    const uint64_t n_classes = data.n_classes;
    const uint64_t* offsets = table.bin_offsets->data();
    const uint8_t* zero_codes = data.storage.csr_codes->zero_codes.data();
    double* class_weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    for (size_t j = 0; j < n_new; ++j) {
        const uint64_t f = features[j];
        const uint64_t first = first_slots[j];
        const uint64_t n_slots = offsets[f + 1] - offsets[f];
        const uint64_t zero_slot = first + zero_codes[f];
        uint64_t stored = 0;
        for (uint64_t s = first; s < first + n_slots; ++s) stored += counts[s];
        double* zero_cell = class_weights + zero_slot * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) {
            double rest = 0.0;
            for (uint64_t s = first; s < first + n_slots; ++s) rest += class_weights[s * n_classes + k];
            zero_cell[k] = class_totals[k] - rest;
        }
        counts[zero_slot] = n_entries - stored;
        for (uint64_t s = first; s < first + n_slots; ++s) {
            if (counts[s] != 0) mark_slot(occupied, s);
        }
    }
}

// Accumulates the new features of a sparse node. Reading a feature from its
// column costs the column's stored cells, by searching the node's rows about
// log2 of a row's stored cells per entry, and the walk the node's stored
// cells for all features at once: each feature takes the cheaper of its own
// two ways unless their sum reaches the walk.
void hold_csr_features(const TrainingData& data, RowSpan rows, const uint64_t* features, const uint64_t* first_slots,
                       size_t n_new, uint64_t first_new, uint64_t n_new_slots, BinTable& table, BinTablePool& pool) {
    const std::vector<uint64_t>& column_starts = data.storage.csc->starts;
    const SparseNodeTotals totals = sparse_node_totals(data, rows);
    const uint64_t n_entries = rows.size();
    const uint64_t mean_stored = n_entries == 0 ? 0 : totals.stored / n_entries;
    const uint64_t search_cost = saturating_mul(n_entries, std::bit_width(mean_stored) + 1);
    uint64_t own_cost = 0;
    bool any_column = false;
    for (size_t j = 0; j < n_new && own_cost < totals.stored; ++j) {
        const uint64_t column_cost = column_starts[features[j] + 1] - column_starts[features[j]];
        any_column |= column_cost <= search_cost;
        own_cost += std::min(column_cost, search_cost);  // terms stay below 2^39: no overflow
    }
    if (own_cost >= totals.stored) {
        scan_node_cells(data, rows, std::span<const uint64_t>(features, n_new), totals.stored, first_new,
                        n_new_slots, table);
    } else {
        std::vector<uint32_t>& row_entries = pool.row_entries;
        if (any_column) {
            if (row_entries.size() < data.n_rows) row_entries.resize(data.n_rows, 0);
            for (const uint64_t row : rows) ++row_entries[row];
        }
        const uint64_t n_classes = data.n_classes;
        for (size_t j = 0; j < n_new; ++j) {
            const uint64_t f = features[j];
            double* class_weights = table.bin_class_weights.data() + first_slots[j] * n_classes;
            uint64_t* counts = table.bin_counts.data() + first_slots[j];
            if (column_starts[f + 1] - column_starts[f] <= search_cost) {
                add_column_cells(data, f, row_entries.data(), class_weights, counts);
            } else {
                add_searched_cells(data, rows, f, class_weights, counts);
            }
        }
        if (any_column) {
            for (const uint64_t row : rows) row_entries[row] = 0;
        }
    }
    finish_zero_slots(data, features, first_slots, n_new, totals.class_totals.data(), n_entries, table);
}

}  // namespace

bool per_feature_tables_exact(const TrainingData& data, RowSpan rows, uint64_t max_features) {
    const bool row_major_codes = data.storage.kind == StorageKind::Binned && !data.column_major;
    const bool coded_csr = data.storage.kind == StorageKind::Csr && data.storage.csr_codes && data.storage.csc;
    if (data.complete_bin_tables || !uses_node_histograms(data) || !(row_major_codes || coded_csr) ||
        !data.sample_weight) {
        return false;
    }
    if (saturating_mul(2, max_features) > data.n_features) return false;
    // Each partial sum of whole numbers below 2^53 is exact, and a sum that
    // reaches 2^53 rounds to at least 2^53, so a total below it proves every
    // partial sum exact.
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    const double* weights = data.sample_weight->data();
    double total = 0.0;
    for (const uint64_t row : rows) {
        const double w = weights[row];
        if (!(w >= 0.0) || w != std::trunc(w)) return false;
        total += w;
    }
    return total < kExactLimit;
}

NodeHistogram per_feature_root_histogram() {
    NodeHistogram histogram;
    histogram.per_feature = true;
    return histogram;
}

void hold_features(const TrainingData& data, RowSpan rows, std::span<const uint64_t> features,
                   NodeHistogram& histogram, BinTablePool& pool) {
    MIRASK_ASSERT(histogram.per_feature, "per-feature tables requested for a complete histogram");
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");
    if (!histogram.bin_table) {
        prepare_pool(data, pool);
        histogram.bin_table = acquire_feature_table(pool, data.n_features);
    }
    BinTable& table = *histogram.bin_table;
    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    std::vector<uint64_t>& added = pool.added_features;
    std::vector<uint64_t>& added_first = pool.added_first_slots;
    added.clear();
    added_first.clear();
    uint64_t used = table.used_slots;
    for (const uint64_t f : features) {
        MIRASK_ASSERT(f + 1 < offsets.size(), "index out of range: feature beyond the bin table");
        const uint64_t n_slots = offsets[f + 1] - offsets[f];
        if (n_slots < 2 || table.feature_slots[f] != kFeatureNotHeld) continue;
        table.feature_slots[f] = used;
        table.held_features.push_back(f);
        added.push_back(f);
        added_first.push_back(used);
        used += n_slots;
    }
    if (added.empty()) return;
    if (used > table.bin_counts.size()) {
        uint64_t n_cells;
        if (!checked_mul(used, data.n_classes, &n_cells)) throw std::bad_alloc();
        reserve_feature_slots(table, used, data.n_classes);
        table.bin_class_weights.resize(n_cells, 0.0);
        table.bin_counts.resize(used, 0);
        table.occupied_slots.resize(occupied_words(used), 0);
    }
    const uint64_t first_new = table.used_slots;
    table.used_slots = used;
    if (data.storage.kind == StorageKind::Csr) {
        hold_csr_features(data, rows, added.data(), added_first.data(), added.size(), first_new, used - first_new,
                          table, pool);
        return;
    }
    const uint64_t blocks = held_blocks(data, rows.size(), added.size(), used - first_new);
    if (blocks > 1) {
        accumulate_held_parallel(data, rows, added.data(), added_first.data(), added.size(), first_new,
                                 used - first_new, blocks, table);
        return;
    }
    accumulate_features<true>(data, rows, added.data(), added_first.data(), added.size(), 0,
                              table.bin_class_weights.data(), table.bin_counts.data(), table.occupied_slots.data());
}

}  // namespace mirask
