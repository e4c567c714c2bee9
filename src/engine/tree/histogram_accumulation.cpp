#include "engine/tree/histogram_accumulation.hpp"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "engine/data/binning_drivers.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

// Below this many (entry, feature) cells a build stays on the tree's thread.
constexpr uint64_t kParallelHistogramCells = 32767;

// Fewest entries a sparse build splits into feature blocks.
constexpr uint64_t kMinSparseBlockEntries = 1024;

// Rows ahead whose codes, label and weight are prefetched: the row list is in
// no particular order, so each entry's reads would otherwise miss the cache
// one after the other.
constexpr size_t kPrefetchDistance = 8;

// The class and weight of each entry: looked up through the row (serial
// builds) or read from lists gathered once in entry order, so that parallel
// blocks do not each repeat the row-indexed lookups.
struct RowIndexedEntries {
    const uint64_t* labels;
    const double* weights;
    uint64_t label(size_t, uint64_t row) const { return labels[row]; }
    double weight(size_t, uint64_t row) const { return weights[row]; }
    void prefetch(uint64_t row) const {
        __builtin_prefetch(labels + row);
        __builtin_prefetch(weights + row);
    }
};

struct GatheredEntries {
    const uint64_t* labels;
    const double* weights;
    uint64_t label(size_t i, uint64_t) const { return labels[i]; }
    double weight(size_t i, uint64_t) const { return weights[i]; }
    void prefetch(uint64_t) const {}
};

// The codes of [feature_begin, feature_end) of `row` (their first and last
// byte) and the entry's label and weight, ahead of their use.
template <class Entries>
inline void prefetch_entry(const uint8_t* codes, uint64_t n_features, const Entries& entries, uint64_t row,
                           uint64_t feature_begin, uint64_t feature_end) {
    const uint8_t* row_codes = codes + row * n_features;
    __builtin_prefetch(row_codes + feature_begin);
    __builtin_prefetch(row_codes + feature_end - 1);
    entries.prefetch(row);
}

// Entries outer, features inner: each entry reads one row of the row-major
// code matrix from start to end. Every cell receives its entries in row-list
// order whatever the feature range, which is what makes a block build
// bitwise equal to the serial one. KS fixes the class stride (0: dynamic).
// With Mark set, every slot written is marked in `occupied` (indexed from
// the table's first slot), which small builds do as they go.
template <uint64_t KS, bool Mark, class Entries>
void accumulate_codes(const uint8_t* codes, uint64_t n_features, Entries entries, RowSpan rows,
                      const uint64_t* offsets, uint64_t feature_begin, uint64_t feature_end,
                      uint64_t n_classes_dynamic, double* class_weights, uint64_t* counts, uint64_t* occupied) {
    const uint64_t n_classes = KS != 0 ? KS : n_classes_dynamic;
    const uint64_t base = offsets[feature_begin];
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            prefetch_entry(codes, n_features, entries, rows[i + kPrefetchDistance], feature_begin, feature_end);
        }
        const uint64_t row = rows[i];
        const uint64_t k = entries.label(i, row);
        const double w = entries.weight(i, row);
        const uint8_t* row_codes = codes + row * n_features;
        double* weights_k = class_weights + k;
        for (uint64_t f = feature_begin; f < feature_end; ++f) {
            const uint64_t slot = offsets[f] - base + row_codes[f];
            weights_k[slot * n_classes] += w;
            counts[slot] += 1;
            if constexpr (Mark) mark_slot(occupied, base + slot);
        }
    }
}

// Two classes with many entries per slot: the two weights and the count of a
// slot are kept side by side in `slots` while accumulating, so an update
// touches one cache line instead of two, and are copied into the table's
// lists at the end. The cells are summed exactly as in accumulate_codes.
template <class Entries>
void accumulate_two_class_interleaved(const uint8_t* codes, uint64_t n_features, Entries entries, RowSpan rows,
                                      const uint64_t* offsets, uint64_t feature_begin, uint64_t feature_end,
                                      double* class_weights, uint64_t* counts, std::vector<TwoClassSlot>& slots) {
    const uint64_t base = offsets[feature_begin];
    slots.assign(offsets[feature_end] - base, TwoClassSlot{{0.0, 0.0}, 0});
    TwoClassSlot* local = slots.data();
    const size_t n = rows.size();
    for (size_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            prefetch_entry(codes, n_features, entries, rows[i + kPrefetchDistance], feature_begin, feature_end);
        }
        const uint64_t row = rows[i];
        const uint64_t k = entries.label(i, row);
        const double w = entries.weight(i, row);
        const uint8_t* row_codes = codes + row * n_features;
        for (uint64_t f = feature_begin; f < feature_end; ++f) {
            TwoClassSlot& slot = local[offsets[f] - base + row_codes[f]];
            slot.weights[k] += w;
            slot.count += 1;
        }
    }
    for (size_t s = 0; s < slots.size(); ++s) {
        class_weights[2 * s] = slots[s].weights[0];
        class_weights[2 * s + 1] = slots[s].weights[1];
        counts[s] = slots[s].count;
    }
}

template <bool Mark, class Entries>
void accumulate_code_block(const TrainingData& data, Entries entries, RowSpan rows, const uint64_t* offsets,
                           uint64_t feature_begin, uint64_t feature_end, double* class_weights, uint64_t* counts,
                           uint64_t* occupied, std::vector<TwoClassSlot>& two_class_scratch) {
    const uint8_t* codes = data.storage.codes->data();
    switch (data.n_classes) {
        case 2:
            // The side-by-side slots pay for their copy once there are a few
            // updates per slot.
            if (!Mark && saturating_mul(rows.size(), feature_end - feature_begin) >=
                             2 * (offsets[feature_end] - offsets[feature_begin])) {
                accumulate_two_class_interleaved(codes, data.n_features, entries, rows, offsets, feature_begin,
                                                 feature_end, class_weights, counts, two_class_scratch);
            } else {
                accumulate_codes<2, Mark>(codes, data.n_features, entries, rows, offsets, feature_begin,
                                          feature_end, 2, class_weights, counts, occupied);
            }
            break;
        case 4:
            accumulate_codes<4, Mark>(codes, data.n_features, entries, rows, offsets, feature_begin, feature_end, 4,
                                      class_weights, counts, occupied);
            break;
        default:
            accumulate_codes<0, Mark>(codes, data.n_features, entries, rows, offsets, feature_begin, feature_end,
                                      data.n_classes, class_weights, counts, occupied);
            break;
    }
}

RowIndexedEntries row_indexed_entries(const TrainingData& data) {
    return RowIndexedEntries{data.labels->data(), data.sample_weight->data()};
}

// Sparse rows, every feature, in the order of additions of a walk over all
// features per entry: entries in row-list order, each adding its weight to
// the slot of its code in every feature. Stored cells whose code is not
// their feature's code of 0.0 are added into their slots as they come. What
// the slots of 0.0 receive is everything else, in entry order: a feature
// that no entry so far stored outside its slot of 0.0 has received every
// entry's weight, which is the running class sum `prefix` of the entries
// (same additions, same order); the feature's own sums start from that
// prefix when its first such cell comes ("activates" it) and from then on
// take every entry's weight but those of the entries that store it. So the
// work per entry is its stored cells plus one addition per active feature,
// vectorised across features, instead of one slot update per feature.
//
// A block of features [feature_begin, feature_end) reads only its features'
// cells of each row and writes only their slots, indexed from slot 0 of the
// table; the slots to mark go to `mark`.
template <class Mark>
void accumulate_sparse(const TrainingData& data, const SparseBinCodes& codes, RowSpan rows, const uint64_t* offsets,
                       uint64_t feature_begin, uint64_t feature_end, double* class_weights, uint64_t* counts,
                       Mark mark) {
    const CsrMatrix& csr = *data.storage.csr;
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    const uint8_t* cell_codes = codes.cell_codes.data();
    const uint8_t* zero_codes = codes.zero_codes.data();
    const uint64_t n_block = feature_end - feature_begin;
    const uint64_t n_classes = data.n_classes;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    const bool whole_rows = feature_begin == 0 && feature_end == data.n_features;

    // The block's part of a row: positions [first, last) of its stored cells.
    auto row_part = [&](uint64_t row, uint64_t& first, uint64_t& last) {
        first = indptr[row];
        last = indptr[row + 1];
        if (whole_rows) return;
        first = static_cast<uint64_t>(std::lower_bound(indices + first, indices + last, feature_begin) - indices);
        last = static_cast<uint64_t>(std::lower_bound(indices + first, indices + last, feature_end) - indices);
    };
    uint64_t stored = 0;
    uint64_t widest_row = 0;
    for (const uint64_t row : rows) {
        uint64_t first, last;
        row_part(row, first, last);
        stored += last - first;
        widest_row = std::max(widest_row, last - first);
    }
    constexpr uint32_t kInactive = UINT32_MAX;  // feature counts stay below 2^31
    const uint64_t capacity = std::min(stored, n_block);
    std::vector<uint32_t> active_index(n_block, kInactive);  // by feature - feature_begin
    std::vector<double> active_sums(saturating_mul(capacity, n_classes));  // class k's sums from k * capacity
    std::vector<uint64_t> active_features;
    std::vector<uint64_t> stored_counts;  // entries that store the feature outside its slot of 0.0
    active_features.reserve(capacity);
    stored_counts.reserve(capacity);
    std::vector<uint32_t> saved_index(widest_row);
    std::vector<double> saved_sum(widest_row);
    std::vector<double> prefix(n_classes, 0.0);

    for (const uint64_t row : rows) {
        const uint64_t k = labels[row];
        const double w = weights[row];
        double* sums_k = active_sums.data() + k * capacity;
        uint64_t n_saved = 0;
        uint64_t first, last;
        row_part(row, first, last);
        for (uint64_t p = first; p < last; ++p) {
            const uint64_t f = indices[p];
            const uint8_t code = cell_codes[p];
            if (code == zero_codes[f]) continue;
            MIRASK_ASSERT(code < offsets[f + 1] - offsets[f], "index out of range: slot beyond the histogram");
            uint32_t j = active_index[f - feature_begin];
            if (j == kInactive) {
                j = static_cast<uint32_t>(active_features.size());
                active_index[f - feature_begin] = j;
                active_features.push_back(f);
                stored_counts.push_back(0);
                for (uint64_t c = 0; c < n_classes; ++c) active_sums[c * capacity + j] = prefix[c];
            }
            const uint64_t slot = offsets[f] + code;
            class_weights[slot * n_classes + k] += w;
            counts[slot] += 1;
            mark(slot);
            stored_counts[j] += 1;
            saved_index[n_saved] = j;
            saved_sum[n_saved] = sums_k[j];
            ++n_saved;
        }
        const size_t n_active = active_features.size();
        for (size_t j = 0; j < n_active; ++j) sums_k[j] += w;
        // The entry's own stored features take back the sums they had.
        for (uint64_t s = 0; s < n_saved; ++s) sums_k[saved_index[s]] = saved_sum[s];
        prefix[k] += w;
    }

    const uint64_t n_entries = rows.size();
    for (uint64_t f = feature_begin; f < feature_end; ++f) {
        const uint64_t slot = offsets[f] + zero_codes[f];
        double* cell = class_weights + slot * n_classes;
        const uint32_t j = active_index[f - feature_begin];
        uint64_t count = n_entries;
        if (j == kInactive) {
            for (uint64_t c = 0; c < n_classes; ++c) cell[c] = prefix[c];
        } else {
            for (uint64_t c = 0; c < n_classes; ++c) cell[c] = active_sums[c * capacity + j];
            count -= stored_counts[j];
        }
        counts[slot] = count;
        if (count != 0) mark(slot);
    }
}

bool parallel_build_allowed(const TrainingData& data, uint64_t entries) {
    const uint64_t m = data.n_features < data.tree_threads ? data.n_features : data.tree_threads;
    return m > 1 && saturating_mul(data.n_features, entries) > kParallelHistogramCells;
}

}  // namespace

void fill_table(const TrainingData& data, RowSpan rows, BinTable& table,
                std::vector<TwoClassSlot>& two_class_scratch) {
    if (data.storage.kind == StorageKind::Dense) fatal("histograms require binned input");
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");

    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    double* class_weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();

    if (data.storage.kind == StorageKind::Csr) {
        std::optional<SparseBinCodes> local_codes;
        if (!data.storage.csr_codes) local_codes = code_sparse_cells(*data.storage.csr, nullptr, *data.bin_edges, 1);
        const SparseBinCodes& codes = data.storage.csr_codes ? *data.storage.csr_codes : *local_codes;
        const uint64_t n_features = data.n_features;
        // Feature blocks only while pool threads wait for work: a block
        // searches each row for its part, which pays only on other threads.
        uint64_t threads = 1;
        if (parallel_build_allowed(data, rows.size()) && rows.size() >= kMinSparseBlockEntries) {
            threads = platform::cap_threads(std::min(data.tree_threads, platform::waiting_pool_threads() + 1),
                                            n_features);
        }
        if (threads <= 1) {
            accumulate_sparse(data, codes, rows, offsets.data(), 0, n_features, class_weights, counts,
                              [occupied](uint64_t slot) { mark_slot(occupied, slot); });
            return;
        }
        // Feature blocks write disjoint slots, each in the order of the
        // one-thread build; their marks, which may share words, are set
        // afterwards.
        const uint64_t block = ceil_div(n_features, threads);
        const uint64_t n_blocks = ceil_div(n_features, block);
        std::vector<std::vector<uint64_t>> marks(n_blocks);
        platform::run_scoped_threads(n_blocks, [&](uint64_t b) {
            const uint64_t begin = b * block;
            const uint64_t end = std::min(begin + block, n_features);
            std::vector<uint64_t>& own = marks[b];
            accumulate_sparse(data, codes, rows, offsets.data(), begin, end, class_weights, counts,
                              [&own](uint64_t slot) { own.push_back(slot); });
        });
        for (const std::vector<uint64_t>& own : marks) {
            for (const uint64_t slot : own) mark_slot(occupied, slot);
        }
        return;
    }
    MIRASK_ASSERT(!data.column_major, "node histograms need row-major bin codes");

    const uint64_t n_features = data.n_features;
    uint64_t threads = 1;
    if (parallel_build_allowed(data, rows.size())) {
        threads = platform::cap_threads(data.tree_threads, n_features);
    }
    if (threads <= 1) {
        // A build with fewer cell updates than slots marks as it goes, so
        // that what follows it costs the slots it wrote; larger builds mark
        // from the counts afterwards.
        if (!is_large_build(rows.size(), n_features, table)) {
            accumulate_code_block<true>(data, row_indexed_entries(data), rows, offsets.data(), 0, n_features,
                                        class_weights, counts, occupied, two_class_scratch);
        } else {
            accumulate_code_block<false>(data, row_indexed_entries(data), rows, offsets.data(), 0, n_features,
                                         class_weights, counts, nullptr, two_class_scratch);
            mark_from_contents(table, data.n_classes);
        }
        return;
    }
    std::vector<uint64_t> entry_labels(rows.size());
    std::vector<double> entry_weights(rows.size());
    {
        const uint64_t* labels = data.labels->data();
        const double* weights = data.sample_weight->data();
        for (size_t i = 0; i < rows.size(); ++i) {
            entry_labels[i] = labels[rows[i]];
            entry_weights[i] = weights[rows[i]];
        }
    }
    const GatheredEntries gathered{entry_labels.data(), entry_weights.data()};
    const uint64_t block = ceil_div(n_features, threads);
    const uint64_t n_blocks = ceil_div(n_features, block);
    const uint64_t n_classes = data.n_classes;
    platform::run_scoped_threads(n_blocks, [&](uint64_t b) {
        const uint64_t begin = b * block;
        const uint64_t end = begin + block < n_features ? begin + block : n_features;
        const uint64_t first_slot = offsets[begin];
        std::vector<TwoClassSlot> block_scratch;
        accumulate_code_block<false>(data, gathered, rows, offsets.data(), begin, end,
                                     class_weights + first_slot * n_classes, counts + first_slot, nullptr,
                                     block_scratch);
    });
    mark_from_contents(table, n_classes);
}

BinTable build_node_histogram(const TrainingData& data, RowSpan rows,
                              std::shared_ptr<const std::vector<uint64_t>> bin_offsets) {
    if (!data.bin_edges) fatal("histogram cache requires fitted bin edges");
    const uint64_t n_slots = bin_offsets->back();
    uint64_t n_cells;
    if (!checked_mul(n_slots, data.n_classes, &n_cells)) throw std::bad_alloc();
    BinTable table;
    table.bin_offsets = std::move(bin_offsets);
    table.bin_class_weights.assign(n_cells, 0.0);
    table.bin_counts.assign(n_slots, 0);
    table.occupied_slots.assign(occupied_words(n_slots), 0);
    std::vector<TwoClassSlot> scratch;
    fill_table(data, rows, table, scratch);
    return table;
}

BinTable build_node_histogram(const TrainingData& data, RowSpan rows) {
    return build_node_histogram(data, rows, std::make_shared<const std::vector<uint64_t>>(bin_slot_offsets(data)));
}

}  // namespace mirask
