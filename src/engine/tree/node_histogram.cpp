#include <algorithm>
#include <bit>
#include <memory>
#include <new>
#include <utility>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "engine/tree/node_stats.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

// Below this many (entry, feature) cells a build stays on the tree's thread.
constexpr uint64_t kParallelHistogramCells = 32767;

// Rows ahead whose codes, label and weight are prefetched: the row list is in
// no particular order, so each entry's reads would otherwise miss the cache
// one after the other.
constexpr size_t kPrefetchDistance = 8;

inline void mark_slot(uint64_t* occupied, uint64_t slot) { occupied[slot >> 6] |= uint64_t{1} << (slot & 63); }

// Calls visit(slot) for every marked slot in increasing order.
template <class Visit>
inline void for_each_marked(const std::vector<uint64_t>& occupied, Visit visit) {
    for (size_t w = 0; w < occupied.size(); ++w) {
        for (uint64_t word = occupied[w]; word != 0; word &= word - 1) {
            visit(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(std::countr_zero(word)));
        }
    }
}

// A weight cell is never -0.0 (sums start at +0.0, derived cells are +0.0 or
// positive), so a slot holds only zeros exactly when this is false.
inline bool slot_has_content(const double* weights, uint64_t n_classes, uint64_t count) {
    bool content = count != 0;
    for (uint64_t k = 0; k < n_classes; ++k) content |= weights[k] != 0.0;
    return content;
}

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
            const uint64_t ahead = rows[i + kPrefetchDistance];
            const uint8_t* ahead_codes = codes + ahead * n_features;
            __builtin_prefetch(ahead_codes + feature_begin);
            __builtin_prefetch(ahead_codes + feature_end - 1);
            entries.prefetch(ahead);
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
            const uint64_t ahead = rows[i + kPrefetchDistance];
            const uint8_t* ahead_codes = codes + ahead * n_features;
            __builtin_prefetch(ahead_codes + feature_begin);
            __builtin_prefetch(ahead_codes + feature_end - 1);
            entries.prefetch(ahead);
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

// Sparse rows: the row's stored columns are walked alongside the features,
// which reads the same cells as a binary search per feature; absent cells
// take the code of 0.0.
void accumulate_sparse(const TrainingData& data, RowSpan rows, const uint64_t* offsets, double* class_weights,
                       uint64_t* counts, uint64_t* occupied) {
    const CsrMatrix& csr = *data.storage.csr;
    const BinEdges& edges = *data.bin_edges;
    const uint64_t n_features = data.n_features;
    const uint64_t n_classes = data.n_classes;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    std::vector<uint8_t> zero_codes(n_features);
    for (uint64_t f = 0; f < n_features; ++f) zero_codes[f] = bin_code(edges[f], 0.0);
    for (const uint64_t row : rows) {
        const uint64_t k = labels[row];
        const double w = weights[row];
        uint64_t p = csr.indptr[row];
        const uint64_t end = csr.indptr[row + 1];
        for (uint64_t f = 0; f < n_features; ++f) {
            uint64_t code = zero_codes[f];
            if (p < end && csr.indices[p] == f) {
                code = bin_code(edges[f], csr.data[p]);
                ++p;
            }
            MIRASK_ASSERT(code < offsets[f + 1] - offsets[f], "index out of range: slot beyond the histogram");
            const uint64_t slot = offsets[f] + code;
            class_weights[slot * n_classes + k] += w;
            counts[slot] += 1;
            mark_slot(occupied, slot);
        }
    }
}

bool parallel_build_allowed(const TrainingData& data, uint64_t entries) {
    const uint64_t m = data.n_features < data.tree_threads ? data.n_features : data.tree_threads;
    return m > 1 && saturating_mul(data.n_features, entries) > kParallelHistogramCells;
}

uint64_t occupied_words(uint64_t n_slots) { return (n_slots + 63) / 64; }

// A build with at least as many cell updates as the table has slots: it
// occupies much of the table, so whole-table loops beat walking its marks.
bool is_large_build(uint64_t entries, uint64_t n_features, const BinTable& table) {
    return saturating_mul(entries, n_features) >= table.bin_counts.size();
}

// Marks every slot that holds anything: after builds too large to mark as
// they go, and for tables whose marks were unknown.
void mark_from_contents(BinTable& table, uint64_t n_classes) {
    const uint64_t n_slots = table.bin_counts.size();
    table.occupied_slots.assign(occupied_words(n_slots), 0);
    const double* weights = table.bin_class_weights.data();
    const uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    for (uint64_t slot = 0; slot < n_slots; ++slot) {
        if (slot_has_content(weights + slot * n_classes, n_classes, counts[slot])) mark_slot(occupied, slot);
    }
}

// Shapes the pool for the record's tables; a pool handed another record
// drops its spare tables and packs.
void prepare_pool(const TrainingData& data, BinTablePool& pool) {
    if (pool.bin_offsets && pool.edges == data.bin_edges.get() && pool.n_classes == data.n_classes &&
        pool.has_missing == data.has_missing && pool.bin_offsets->size() == data.n_features + 1) {
        return;
    }
    pool.bin_offsets = std::make_shared<const std::vector<uint64_t>>(bin_slot_offsets(data));
    pool.edges = data.bin_edges.get();
    pool.n_classes = data.n_classes;
    pool.has_missing = data.has_missing;
    pool.spare.clear();
    pool.packed_slots.clear();
    pool.packed_weights.clear();
    pool.packed_counts.clear();
}

bool fits_pool(const BinTable& table, const BinTablePool& pool) {
    if (!pool.bin_offsets) return false;
    const uint64_t n_slots = pool.bin_offsets->back();
    return table.bin_counts.size() == n_slots && table.bin_class_weights.size() == n_slots * pool.n_classes;
}

// An all-zero table with no slot marked, shaped by a prepared pool.
BinTable acquire_table(BinTablePool& pool) {
    if (!pool.spare.empty()) {
        BinTable table = std::move(pool.spare.back());
        pool.spare.pop_back();
        return table;
    }
    const uint64_t n_slots = pool.bin_offsets->back();
    uint64_t n_cells;
    if (!checked_mul(n_slots, pool.n_classes, &n_cells)) throw std::bad_alloc();
    BinTable table;
    table.bin_offsets = pool.bin_offsets;
    table.bin_class_weights.assign(n_cells, 0.0);
    table.bin_counts.assign(n_slots, 0);
    table.occupied_slots.assign(occupied_words(n_slots), 0);
    return table;
}

// Zeroes the occupied cells (all of them when the marks are unknown) and
// keeps the table as a spare.
void release_table(BinTable&& table, BinTablePool& pool) {
    if (!fits_pool(table, pool)) return;
    const uint64_t n_classes = pool.n_classes;
    if (tracks_occupied_slots(table)) {
        double* weights = table.bin_class_weights.data();
        uint64_t* counts = table.bin_counts.data();
        for_each_marked(table.occupied_slots, [&](uint64_t slot) {
            for (uint64_t k = 0; k < n_classes; ++k) weights[slot * n_classes + k] = 0.0;
            counts[slot] = 0;
        });
        std::fill(table.occupied_slots.begin(), table.occupied_slots.end(), 0);
    } else {
        std::fill(table.bin_class_weights.begin(), table.bin_class_weights.end(), 0.0);
        std::fill(table.bin_counts.begin(), table.bin_counts.end(), 0);
        table.occupied_slots.assign(occupied_words(table.bin_counts.size()), 0);
    }
    table.bin_offsets = pool.bin_offsets;
    pool.spare.push_back(std::move(table));
}

// Accumulates `rows` into an all-zero table with no slot marked and marks
// the slots it wrote.
void fill_table(const TrainingData& data, RowSpan rows, BinTable& table,
                std::vector<TwoClassSlot>& two_class_scratch) {
    if (data.storage.kind == StorageKind::Dense) fatal("histograms require binned input");
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");

    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    double* class_weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();

    if (data.storage.kind == StorageKind::Csr) {
        accumulate_sparse(data, rows, offsets.data(), class_weights, counts, occupied);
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

template <uint64_t KS>
void derive_occupied(BinTable& derived, const BinTable& built, uint64_t n_classes_dynamic) {
    const uint64_t n_classes = KS != 0 ? KS : n_classes_dynamic;
    double* weights = derived.bin_class_weights.data();
    uint64_t* counts = derived.bin_counts.data();
    const double* built_weights = built.bin_class_weights.data();
    const uint64_t* built_counts = built.bin_counts.data();
    uint64_t* occupied = derived.occupied_slots.data();
    for_each_marked(built.occupied_slots, [&](uint64_t slot) {
        double* cell = weights + slot * n_classes;
        const double* built_cell = built_weights + slot * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) {
            const double d = cell[k] - built_cell[k];
            cell[k] = d > 0.0 ? d : 0.0;
        }
        counts[slot] -= built_counts[slot];
        if (!slot_has_content(cell, n_classes, counts[slot])) {
            occupied[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
        }
    });
}

// Turns the parent's table into the sibling of `built`: parent - built per
// cell, kept only when strictly positive, counts exactly. Slots the built
// child does not occupy keep the parent's cells, which is what the rule
// gives there (a stored cell minus +0.0 is itself, and it is +0.0 or
// positive), so a small child is subtracted over its occupied slots only
// (slots left holding nothing lose their mark) and a large one over the
// whole table (the marks stay a superset).
void derive_sibling(BinTable& derived, const BinTable& built, uint64_t n_classes, bool built_is_large) {
    if (!built_is_large && tracks_occupied_slots(derived) && tracks_occupied_slots(built)) {
        if (n_classes == 2) {
            derive_occupied<2>(derived, built, 2);
        } else {
            derive_occupied<0>(derived, built, n_classes);
        }
        return;
    }
    double* weights = derived.bin_class_weights.data();
    const double* built_weights = built.bin_class_weights.data();
    const size_t n_cells = derived.bin_class_weights.size();
    for (size_t i = 0; i < n_cells; ++i) {
        const double d = weights[i] - built_weights[i];
        weights[i] = d > 0.0 ? d : 0.0;
    }
    uint64_t* counts = derived.bin_counts.data();
    const uint64_t* built_counts = built.bin_counts.data();
    const size_t n_slots = derived.bin_counts.size();
    for (size_t i = 0; i < n_slots; ++i) counts[i] -= built_counts[i];
    if (!tracks_occupied_slots(derived)) mark_from_contents(derived, n_classes);
}

}  // namespace

std::vector<uint64_t> bin_slot_offsets(const TrainingData& data) {
    if (!data.bin_edges) fatal("histogram cache requires fitted bin edges");
    const BinEdges& edges = *data.bin_edges;
    MIRASK_ASSERT(edges.size() >= data.n_features, "index out of range: a feature without bin edges");
    std::vector<uint64_t> offsets(data.n_features + 1);
    const uint64_t missing_slot = data.has_missing ? 1 : 0;
    offsets[0] = 0;
    for (uint64_t f = 0; f < data.n_features; ++f) {
        offsets[f + 1] = offsets[f] + edges[f].size() + missing_slot + 1;
    }
    return offsets;
}

void accumulate_node_histogram_block(const TrainingData& data, RowSpan rows, const uint64_t* bin_offsets,
                                     uint64_t feature_begin, uint64_t feature_end, double* class_weights,
                                     uint64_t* counts) {
    std::vector<TwoClassSlot> scratch;
    accumulate_code_block<false>(data, row_indexed_entries(data), rows, bin_offsets, feature_begin, feature_end,
                                 class_weights, counts, nullptr, scratch);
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

NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows) {
    NodeHistogram histogram;
    if (uses_node_histograms(data)) histogram.bin_table = build_node_histogram(data, rows);
    return histogram;
}

NodeHistogram root_node_histogram(const TrainingData& data, RowSpan rows, BinTablePool& pool) {
    NodeHistogram histogram;
    if (!uses_node_histograms(data)) return histogram;
    prepare_pool(data, pool);
    histogram.bin_table = acquire_table(pool);
    fill_table(data, rows, *histogram.bin_table, pool.two_class_scratch);
    return histogram;
}

std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows,
                                                         BinTablePool& pool, ChildTableNeeds needs) {
    std::pair<NodeHistogram, NodeHistogram> children;
    NodeHistogram& left = children.first;
    NodeHistogram& right = children.second;
    if (!parent.bin_table) {
        left.known_constant_features = parent.known_constant_features;
        left.known_constant_bits = parent.known_constant_bits;
        right.known_constant_features = std::move(parent.known_constant_features);
        right.known_constant_bits = std::move(parent.known_constant_bits);
        return children;
    }

    BinTable derived = std::move(*parent.bin_table);
    parent.bin_table.reset();
    prepare_pool(data, pool);
    const bool scan_left = left_rows.size() <= right_rows.size();
    const bool need_built = scan_left ? needs.left : needs.right;
    const bool need_derived = scan_left ? needs.right : needs.left;
    if (!need_built && !need_derived) {
        release_table(std::move(derived), pool);
        return children;
    }
    const RowSpan scanned = scan_left ? left_rows : right_rows;
    BinTable built = acquire_table(pool);
    built.bin_offsets = derived.bin_offsets;
    fill_table(data, scanned, built, pool.two_class_scratch);
    MIRASK_ASSERT(derived.bin_counts.size() == built.bin_counts.size() &&
                      derived.bin_class_weights.size() == built.bin_class_weights.size(),
                  "slice length mismatch: parent and child bin tables");
    std::optional<BinTable>& built_child = scan_left ? left.bin_table : right.bin_table;
    std::optional<BinTable>& derived_child = scan_left ? right.bin_table : left.bin_table;
    if (need_derived) {
        derive_sibling(derived, built, data.n_classes, is_large_build(scanned.size(), data.n_features, built));
        derived_child = std::move(derived);
    } else {
        release_table(std::move(derived), pool);
    }
    if (need_built) {
        built_child = std::move(built);
    } else {
        release_table(std::move(built), pool);
    }
    return children;
}

std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows) {
    BinTablePool pool;
    return child_histograms(data, std::move(parent), left_rows, right_rows, pool);
}

void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool) {
    if (!histogram.bin_table) return;
    release_table(std::move(*histogram.bin_table), pool);
    histogram.bin_table.reset();
}

bool worth_packing(const BinTable& table) {
    if (!tracks_occupied_slots(table)) return false;
    uint64_t occupied = 0;
    for (const uint64_t word : table.occupied_slots) occupied += static_cast<uint64_t>(std::popcount(word));
    return occupied * 8 <= table.bin_counts.size();
}

uint64_t pack_bin_table(BinTable&& table, BinTablePool& pool) {
    MIRASK_ASSERT(tracks_occupied_slots(table) && fits_pool(table, pool), "slice length mismatch: packed table");
    const uint64_t mark = pool.packed_slots.size();
    const uint64_t n_classes = pool.n_classes;
    const double* weights = table.bin_class_weights.data();
    const uint64_t* counts = table.bin_counts.data();
    for_each_marked(table.occupied_slots, [&](uint64_t slot) {
        const double* cell = weights + slot * n_classes;
        if (!slot_has_content(cell, n_classes, counts[slot])) return;
        pool.packed_slots.push_back(slot);
        pool.packed_weights.insert(pool.packed_weights.end(), cell, cell + n_classes);
        pool.packed_counts.push_back(counts[slot]);
    });
    release_table(std::move(table), pool);
    return mark;
}

BinTable unpack_bin_table(uint64_t mark, BinTablePool& pool) {
    MIRASK_ASSERT(pool.bin_offsets && mark <= pool.packed_slots.size(), "index out of range: bin table pack");
    BinTable table = acquire_table(pool);
    const uint64_t n_classes = pool.n_classes;
    double* weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    const size_t end = pool.packed_slots.size();
    for (size_t i = mark; i < end; ++i) {
        const uint64_t slot = pool.packed_slots[i];
        const double* cell = pool.packed_weights.data() + i * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) weights[slot * n_classes + k] = cell[k];
        counts[slot] = pool.packed_counts[i];
        mark_slot(occupied, slot);
    }
    pool.packed_slots.resize(mark);
    pool.packed_weights.resize(mark * n_classes);
    pool.packed_counts.resize(mark);
    return table;
}

bool is_known_constant(const NodeHistogram& histogram, uint64_t feature) {
    const std::vector<uint64_t>& bits = histogram.known_constant_bits;
    const uint64_t word = feature >> 6;
    if (word < bits.size()) return ((bits[word] >> (feature & 63)) & 1u) != 0;
    if (!bits.empty()) return false;
    // A list written without its bit set (never by this engine): scan it.
    for (const uint64_t f : histogram.known_constant_features) {
        if (f == feature) return true;
    }
    return false;
}

namespace {

void set_constant_bit(std::vector<uint64_t>& bits, uint64_t feature) {
    const uint64_t word = feature >> 6;
    if (word >= bits.size()) bits.resize(word + 1, 0);
    bits[word] |= uint64_t{1} << (feature & 63);
}

}  // namespace

void mark_constant_feature(NodeHistogram& histogram, uint64_t feature) {
    if (is_known_constant(histogram, feature)) return;
    std::vector<uint64_t>& bits = histogram.known_constant_bits;
    if (bits.empty()) {
        for (const uint64_t f : histogram.known_constant_features) set_constant_bit(bits, f);
    }
    set_constant_bit(bits, feature);
    histogram.known_constant_features.push_back(feature);
}

}  // namespace mirask
