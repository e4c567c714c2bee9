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
template <uint64_t KS, class Entries>
void accumulate_codes(const uint8_t* codes, uint64_t n_features, Entries entries, RowSpan rows,
                      const uint64_t* offsets, uint64_t feature_begin, uint64_t feature_end,
                      uint64_t n_classes_dynamic, double* class_weights, uint64_t* counts) {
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
        }
    }
}

// Two classes with many entries per slot: the two weights and the count of a
// slot are kept side by side while accumulating, so an update touches one
// cache line instead of two, and are copied into the table's lists at the
// end. The cells are summed exactly as in accumulate_codes.
struct TwoClassSlot {
    double weights[2];
    uint64_t count;
};

template <class Entries>
void accumulate_two_class_interleaved(const uint8_t* codes, uint64_t n_features, Entries entries, RowSpan rows,
                                      const uint64_t* offsets, uint64_t feature_begin, uint64_t feature_end,
                                      double* class_weights, uint64_t* counts) {
    const uint64_t base = offsets[feature_begin];
    std::vector<TwoClassSlot> slots(offsets[feature_end] - base, TwoClassSlot{{0.0, 0.0}, 0});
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

template <class Entries>
void accumulate_code_block(const TrainingData& data, Entries entries, RowSpan rows, const uint64_t* offsets,
                           uint64_t feature_begin, uint64_t feature_end, double* class_weights, uint64_t* counts) {
    const uint8_t* codes = data.storage.codes->data();
    switch (data.n_classes) {
        case 2:
            // The side-by-side slots pay for their copy once there are a few
            // updates per slot.
            if (saturating_mul(rows.size(), feature_end - feature_begin) >=
                2 * (offsets[feature_end] - offsets[feature_begin])) {
                accumulate_two_class_interleaved(codes, data.n_features, entries, rows, offsets, feature_begin,
                                                 feature_end, class_weights, counts);
            } else {
                accumulate_codes<2>(codes, data.n_features, entries, rows, offsets, feature_begin, feature_end, 2,
                                    class_weights, counts);
            }
            break;
        case 4:
            accumulate_codes<4>(codes, data.n_features, entries, rows, offsets, feature_begin, feature_end, 4,
                                class_weights, counts);
            break;
        default:
            accumulate_codes<0>(codes, data.n_features, entries, rows, offsets, feature_begin, feature_end,
                                data.n_classes, class_weights, counts);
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
                       uint64_t* counts) {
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
        }
    }
}

bool parallel_build_allowed(const TrainingData& data, uint64_t entries) {
    const uint64_t m = data.n_features < data.tree_threads ? data.n_features : data.tree_threads;
    return m > 1 && saturating_mul(data.n_features, entries) > kParallelHistogramCells;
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
    accumulate_code_block(data, row_indexed_entries(data), rows, bin_offsets, feature_begin, feature_end,
                          class_weights, counts);
}

BinTable build_node_histogram(const TrainingData& data, RowSpan rows,
                              std::shared_ptr<const std::vector<uint64_t>> bin_offsets) {
    if (!data.bin_edges) fatal("histogram cache requires fitted bin edges");
    if (data.storage.kind == StorageKind::Dense) fatal("histograms require binned input");
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");

    const std::vector<uint64_t>& offsets = *bin_offsets;
    const uint64_t n_slots = offsets.back();
    uint64_t n_cells;
    if (!checked_mul(n_slots, data.n_classes, &n_cells)) throw std::bad_alloc();

    BinTable table;
    table.bin_offsets = std::move(bin_offsets);
    table.bin_class_weights.assign(n_cells, 0.0);
    table.bin_counts.assign(n_slots, 0);
    double* class_weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();

    if (data.storage.kind == StorageKind::Csr) {
        accumulate_sparse(data, rows, offsets.data(), class_weights, counts);
        return table;
    }
    MIRASK_ASSERT(!data.column_major, "node histograms need row-major bin codes");

    const uint64_t n_features = data.n_features;
    uint64_t threads = 1;
    if (parallel_build_allowed(data, rows.size())) {
        threads = platform::cap_threads(data.tree_threads, n_features);
    }
    if (threads <= 1) {
        accumulate_code_block(data, row_indexed_entries(data), rows, offsets.data(), 0, n_features, class_weights,
                              counts);
        return table;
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
        accumulate_code_block(data, gathered, rows, offsets.data(), begin, end,
                              class_weights + first_slot * n_classes, counts + first_slot);
    });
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

std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows) {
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
    const bool scan_left = left_rows.size() <= right_rows.size();
    BinTable built = build_node_histogram(data, scan_left ? left_rows : right_rows, derived.bin_offsets);

    // The sibling is parent minus scanned child; a weight difference that is
    // not strictly positive (rounding below zero, -0.0, NaN) becomes +0.0.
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

    if (scan_left) {
        left.bin_table = std::move(built);
        right.bin_table = std::move(derived);
    } else {
        left.bin_table = std::move(derived);
        right.bin_table = std::move(built);
    }
    return children;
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
