#include "engine/tree/per_feature_tables.hpp"

#include <algorithm>
#include <cmath>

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

// Accumulates the new features in row blocks on the pool, then adds the
// block sums into the table in block order and marks the slots they reached.
// Every cell of a per-feature table is an exact integer, so the sum of the
// block sums is bit for bit the sum of the entries in row order.
void accumulate_held_parallel(const TrainingData& data, RowSpan rows, const uint64_t* features,
                              const uint64_t* first_slots, size_t n_new, uint64_t first_new, uint64_t n_new_slots,
                              uint64_t blocks, BinTable& table) {
    const uint64_t n_classes = data.n_classes;
    const uint64_t per_block = ceil_div(rows.size(), blocks);
    const uint64_t n_blocks = ceil_div(rows.size(), per_block);
    std::vector<BlockSums> sums(n_blocks);
    platform::run_scoped_threads(n_blocks, [&](uint64_t b) {
        const uint64_t begin = b * per_block;
        const uint64_t end = begin + per_block < rows.size() ? begin + per_block : rows.size();
        const RowSpan block = rows.subspan(begin, end - begin);
        BlockSums& own = sums[b];
        own.class_weights.assign(n_new_slots * n_classes, 0.0);
        own.counts.assign(n_new_slots, 0);
        accumulate_features<false>(data, block, features, first_slots, n_new, first_new,
                                   own.class_weights.data(), own.counts.data(), nullptr);
    });
    double* class_weights = table.bin_class_weights.data() + first_new * n_classes;
    uint64_t* counts = table.bin_counts.data() + first_new;
    uint64_t* occupied = table.occupied_slots.data();
    for (const BlockSums& own : sums) {
        for (uint64_t c = 0; c < n_new_slots * n_classes; ++c) class_weights[c] += own.class_weights[c];
        for (uint64_t s = 0; s < n_new_slots; ++s) counts[s] += own.counts[s];
    }
    for (uint64_t s = 0; s < n_new_slots; ++s) {
        if (counts[s] != 0) mark_slot(occupied, first_new + s);
    }
}


// Sparse rows. A node's stored cells are walked once for all new features: a
// cell whose feature is new (its first slot in [first_new, used)) and whose
// code is not its feature's code of 0.0 is added into its slot. The slot of
// 0.0 is filled afterwards from the node's class totals and entry count less
// the feature's other slots (finish_zero_slots): every cell is an exact
// integer, so the difference is exactly the sum the rows would give, absent
// cells and stored zeros alike. `class_totals` (n_classes) receives the
// entries' weights per class and the return value is the entry count.
template <uint64_t KS>
void accumulate_csr_rows(const TrainingData& data, RowSpan rows, const uint64_t* feature_slots, uint64_t first_new,
                         uint64_t n_new_slots, double* class_weights, uint64_t* counts, double* class_totals) {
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
        class_totals[k] += w;
        double* weights_k = class_weights + k;
        const uint64_t end = indptr[row + 1];
        for (uint64_t p = indptr[row]; p < end; ++p) {
            const uint64_t f = indices[p];
            const uint64_t local = feature_slots[f] - first_new;  // huge for a feature held before or not held
            if (local >= n_new_slots) continue;
            const uint8_t code = cell_codes[p];
            if (code == zero_codes[f]) continue;
            const uint64_t slot = local + code;
            weights_k[slot * n_classes] += w;
            counts[slot] += 1;
        }
    }
}

void accumulate_csr(const TrainingData& data, RowSpan rows, const uint64_t* feature_slots, uint64_t first_new,
                    uint64_t n_new_slots, double* class_weights, uint64_t* counts, double* class_totals) {
    switch (data.n_classes) {
        case 2:
            accumulate_csr_rows<2>(data, rows, feature_slots, first_new, n_new_slots, class_weights, counts,
                                   class_totals);
            break;
        default:
            accumulate_csr_rows<0>(data, rows, feature_slots, first_new, n_new_slots, class_weights, counts,
                                   class_totals);
            break;
    }
}

// The slot of 0.0 of every new feature from the node's totals, and the marks
// of every new slot that holds an entry (a slot without entries holds only
// zeros, since every weight is added with its count).
void finish_zero_slots(const TrainingData& data, const uint64_t* offsets, const uint64_t* features,
                       const uint64_t* first_slots, size_t n_new, const double* class_totals, uint64_t n_entries,
                       BinTable& table) {
    const uint64_t n_classes = data.n_classes;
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

// Blocks for a sparse node: its work is its stored cells, so blocks are used
// while each block's cells outnumber the block's own slots.
uint64_t held_csr_blocks(const TrainingData& data, RowSpan rows, uint64_t n_new_slots) {
    if (data.tree_threads <= 1 || rows.size() < 2 * kMinBlockEntries) return 1;
    const uint64_t* indptr = data.storage.csr->indptr.data();
    uint64_t stored = 0;
    for (const uint64_t row : rows) stored += indptr[row + 1] - indptr[row];
    const uint64_t work = stored + rows.size();
    if (work < kParallelHeldCells) return 1;
    const uint64_t helpers = std::min(data.tree_threads - 1, platform::waiting_pool_threads());
    uint64_t blocks = platform::cap_threads(helpers + 1, rows.size() / kMinBlockEntries);
    const uint64_t block_cells = saturating_mul(n_new_slots, data.n_classes + 1);
    while (blocks > 1 && ceil_div(work, blocks) < block_cells) --blocks;
    return blocks;
}

// Accumulates the new features of a sparse node, in row blocks on the pool
// when it pays; block sums are added in block order, exact as every cell is.
void hold_csr_features(const TrainingData& data, RowSpan rows, const uint64_t* features, const uint64_t* first_slots,
                       size_t n_new, uint64_t first_new, uint64_t n_new_slots, BinTable& table) {
    const uint64_t n_classes = data.n_classes;
    const uint64_t* feature_slots = table.feature_slots.data();
    double* class_weights = table.bin_class_weights.data() + first_new * n_classes;
    uint64_t* counts = table.bin_counts.data() + first_new;
    std::vector<double> class_totals(n_classes, 0.0);
    const uint64_t blocks = held_csr_blocks(data, rows, n_new_slots);
    if (blocks <= 1) {
        accumulate_csr(data, rows, feature_slots, first_new, n_new_slots, class_weights, counts,
                       class_totals.data());
    } else {
        const uint64_t per_block = ceil_div(rows.size(), blocks);
        const uint64_t n_blocks = ceil_div(rows.size(), per_block);
        std::vector<BlockSums> sums(n_blocks);
        std::vector<double> block_totals(n_blocks * n_classes, 0.0);
        platform::run_scoped_threads(n_blocks, [&](uint64_t b) {
            const uint64_t begin = b * per_block;
            const uint64_t end = begin + per_block < rows.size() ? begin + per_block : rows.size();
            BlockSums& own = sums[b];
            own.class_weights.assign(n_new_slots * n_classes, 0.0);
            own.counts.assign(n_new_slots, 0);
            accumulate_csr(data, rows.subspan(begin, end - begin), feature_slots, first_new, n_new_slots,
                           own.class_weights.data(), own.counts.data(), block_totals.data() + b * n_classes);
        });
        for (uint64_t b = 0; b < n_blocks; ++b) {
            const BlockSums& own = sums[b];
            for (uint64_t c = 0; c < n_new_slots * n_classes; ++c) class_weights[c] += own.class_weights[c];
            for (uint64_t s = 0; s < n_new_slots; ++s) counts[s] += own.counts[s];
            for (uint64_t k = 0; k < n_classes; ++k) class_totals[k] += block_totals[b * n_classes + k];
        }
    }
    finish_zero_slots(data, table.bin_offsets->data(), features, first_slots, n_new, class_totals.data(),
                      rows.size(), table);
}

}  // namespace

bool per_feature_tables_exact(const TrainingData& data, RowSpan rows, uint64_t max_features) {
    const bool row_major_codes = data.storage.kind == StorageKind::Binned && !data.column_major;
    const bool coded_csr = data.storage.kind == StorageKind::Csr && data.storage.csr_codes;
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
        table.bin_class_weights.resize(n_cells, 0.0);
        table.bin_counts.resize(used, 0);
        table.occupied_slots.resize(occupied_words(used), 0);
    }
    const uint64_t first_new = table.used_slots;
    table.used_slots = used;
    if (data.storage.kind == StorageKind::Csr) {
        hold_csr_features(data, rows, added.data(), added_first.data(), added.size(), first_new, used - first_new,
                          table);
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
