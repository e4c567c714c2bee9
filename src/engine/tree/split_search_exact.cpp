// Exact mode: the node's entries sorted by value, then one left-to-right
// sweep that moves one entry at a time to the lesser side and scores every
// boundary between two neighbouring distinct values. Over CSR input with its
// column index only the node's stored cells of the feature are sorted, and
// the unstored zeros move as one run (search_exact_sparse).

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/tree/feature_readers.hpp"
#include "engine/tree/split_evaluation.hpp"

namespace mirask::split_evaluation {

namespace {

// Sort choice by node size: insertion sort, comparison sort, then radix
// sorts over the high 32 bits of the keys with one-byte digits (4 passes over
// small count tables) or 11-bit digits (3 passes), after which runs of equal
// high halves are finished by comparison. Every one yields the stable order
// (ties by entry position), so the choice never changes a result.
constexpr uint64_t kInsertionSortEntries = 16;
constexpr uint64_t kComparisonSortEntries = 512;
constexpr uint64_t kByteDigitEntries = 16384;
// Runs of equal high halves up to this length are finished by insertion sort.
constexpr uint64_t kInsertionRunEntries = 32;
// Rows ahead whose cells are prefetched while gathering.
constexpr uint64_t kPrefetchDistance = 16;

// IEEE 754 total order as an unsigned key: -0.0 sorts before +0.0.
inline uint64_t total_order_key(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | (uint64_t{1} << 63);
    return bits ^ mask;
}

// A function object, so std::sort inlines the comparison.
struct KeyEntryLess {
    bool operator()(const ExactSortKey& a, const ExactSortKey& b) const {
        return a.key < b.key || (a.key == b.key && a.entry < b.entry);
    }
};

// Moves only past strictly greater keys, so equal keys keep their order.
void insertion_sort(ExactSortKey* keys, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i) {
        const ExactSortKey moving = keys[i];
        uint64_t j = i;
        while (j > 0 && keys[j - 1].key > moving.key) {
            keys[j] = keys[j - 1];
            --j;
        }
        keys[j] = moving;
    }
}

// Stable LSD radix sort by the high 32 bits of the keys; a digit that is the
// same for every key is skipped. Returns the buffer that holds the sorted
// keys (`keys` or `spare`).
template <int DigitBits>
ExactSortKey* radix_sort_high_half(ExactSortKey* keys, ExactSortKey* spare, uint64_t n,
                                   std::vector<uint32_t>& count_buffer) {
    constexpr int kRadix = 1 << DigitBits;
    constexpr int kDigits = (32 + DigitBits - 1) / DigitBits;
    constexpr uint64_t kMask = kRadix - 1;
    count_buffer.assign(static_cast<size_t>(kDigits) * kRadix, 0);
    uint32_t* counts = count_buffer.data();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t high = keys[i].key >> 32;
        for (int d = 0; d < kDigits; ++d) counts[d * kRadix + ((high >> (DigitBits * d)) & kMask)] += 1;
    }
    const uint64_t first_key = keys[0].key;
    ExactSortKey* source = keys;
    ExactSortKey* target = spare;
    for (int d = 0; d < kDigits; ++d) {
        uint32_t* digit_counts = counts + d * kRadix;
        const int shift = 32 + DigitBits * d;
        if (digit_counts[(first_key >> shift) & kMask] == n) continue;
        uint32_t position = 0;
        for (int b = 0; b < kRadix; ++b) {
            const uint32_t count = digit_counts[b];
            digit_counts[b] = position;
            position += count;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const ExactSortKey k = source[i];
            target[digit_counts[(k.key >> shift) & kMask]++] = k;
        }
        std::swap(source, target);
    }
    return source;
}

// Keys stably sorted by their high halves, each run of equal high halves in
// entry order, become fully sorted by (key, entry).
void finish_equal_high_runs(ExactSortKey* keys, uint64_t n) {
    uint64_t start = 0;
    while (start < n) {
        const uint64_t high = keys[start].key >> 32;
        uint64_t end = start + 1;
        while (end < n && (keys[end].key >> 32) == high) ++end;
        const uint64_t length = end - start;
        if (length == 1) {
            start = end;
            continue;
        }
        if (length <= kInsertionRunEntries) insertion_sort(keys + start, length);
        else std::sort(keys + start, keys + end, KeyEntryLess{});
        start = end;
    }
}

// The sort keys of `n` entries, built in entry order by the caller, in
// ascending total order of their values; equal values keep their entry order.
// Always inlined, as evaluate_placements is: with two callers the compiler
// keeps it out of line, which costs the dense search nearly one percent of
// its instructions.
[[gnu::always_inline]] inline const ExactSortKey* sort_entry_keys(uint64_t n, SplitScratch& scratch) {
    ExactSortKey* keys = scratch.sort_keys.data();
    if (n <= kInsertionSortEntries) {
        insertion_sort(keys, n);
        return keys;
    }
    if (n <= kComparisonSortEntries) {
        std::sort(keys, keys + n, KeyEntryLess{});
        return keys;
    }
    if (scratch.spare_sort_keys.size() < n) scratch.spare_sort_keys.resize(n);
    ExactSortKey* sorted =
        n <= kByteDigitEntries ? radix_sort_high_half<8>(keys, scratch.spare_sort_keys.data(), n, scratch.radix_counts)
                               : radix_sort_high_half<11>(keys, scratch.spare_sort_keys.data(), n, scratch.radix_counts);
    finish_equal_high_runs(sorted, n);
    return sorted;
}

// The pivot between neighbouring sorted values v < v2: the halved-sum
// midpoint, or v when rounding carried it onto v2, so routing by pivot < value
// always separates the two.
inline double candidate_pivot(double v, double v2) {
    const double m = v2 * 0.5 + v * 0.5;
    return v2 <= m ? v : m;
}

template <uint64_t KS>
Candidate sweep_entries(const NodeContext& ctx, const ExactEntry* sorted, uint64_t n_entries,
                        const double* class_weights, const MissingSide& missing, SplitScratch& scratch) {
    const uint64_t n_classes = KS != 0 ? KS : ctx.n_classes;
    SweepSides<KS> sides(n_classes, class_weights, missing, scratch);
    double* lesser = sides.lesser;
    double* greater = sides.greater;
    double* placed = sides.placed;

    Candidate best;
    double weight_lesser = 0.0;
    ExactEntry entry = sorted[0];
    for (uint64_t i = 0; i + 1 < n_entries; ++i) {
        const ExactEntry next = sorted[i + 1];
        lesser[entry.class_index] += entry.weight;
        greater[entry.class_index] -= entry.weight;
        weight_lesser += entry.weight;
        const double v = entry.value;
        const double v2 = next.value;
        entry = next;
        // Numerically equal neighbours (equal bits, or -0.0 and +0.0) are
        // never separated: routing would send both to the same side.
        if (!(v < v2)) continue;
        evaluate_placements<KS>(ctx, best, candidate_pivot(v, v2), i + 1, n_entries - (i + 1), lesser, greater,
                                weight_lesser, missing, placed);
    }
    return best;
}

// With `keys` set, also writes each entry's sort key (for records without
// missing values, whose entries all take part in the sort).
template <class Reader>
void gather_entries(Reader read, RowSpan rows, uint64_t n, const uint64_t* row_classes, const double* weights,
                    ExactEntry* out, ExactSortKey* keys) {
    for (uint64_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const uint64_t ahead = rows[i + kPrefetchDistance];
            __builtin_prefetch(weights + ahead);
            if constexpr (Reader::kDirect) __builtin_prefetch(read.cell(ahead));
        }
        const uint64_t row = rows[i];
        const double value = read(row);
        out[i] = ExactEntry{value, row_classes[i], weights[row]};
        if (keys != nullptr) keys[i] = ExactSortKey{total_order_key(value), i};
    }
}

constexpr uint64_t kNegativeZeroBits = uint64_t{1} << 63;

inline uint64_t value_bits(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Exact mode over the stored cells of a CSR feature. Unstored cells read
// +0.0, so the node's entries sort into its negative stored values, one run
// of zeros (stored -0.0 first, then every +0.0 entry, stored or not, in
// entry order) and its positive stored values. No candidate lies inside the
// zero run (-0.0 and +0.0 are never separated), so the sweep moves the
// stored cells one at a time and the zero run as one step.
//
// WholeWeights: every sum of the node's weights is exact, so the zero run's
// class weights are the node's minus the other entries', and a cell of a
// repeated row moves its weight times its count at once. Otherwise every
// entry is added one at a time in the order of the row-wise sort (by value,
// then entry), so the sums keep the bits of the row-wise search.
template <uint64_t KS, bool WholeWeights>
Candidate sweep_sparse_cells(const NodeContext& ctx, RowSpan rows, const uint64_t* row_classes, const double* weights,
                             const SparseNodeCell* cells, uint64_t n_cells, const ExactSortKey* order,
                             uint64_t n_sorted, uint64_t n_entries, const double* class_weights,
                             const MissingSide& missing, SplitScratch& scratch) {
    const uint64_t n_classes = KS != 0 ? KS : ctx.n_classes;
    SweepSides<KS> sides(n_classes, class_weights, missing, scratch);
    double* lesser = sides.lesser;
    double* greater = sides.greater;
    double* placed = sides.placed;

    // Sorted cells below +0.0 (the stored zeros are not among them) are the
    // negative ones.
    const uint64_t positive_zero_key = total_order_key(0.0);
    uint64_t n_negative = 0;
    while (n_negative < n_sorted && order[n_negative].key < positive_zero_key) ++n_negative;

    uint64_t nonzero_entries = 0;
    uint64_t zero_cell_entries = 0;
    bool stored_negative_zero = false;
    bool stored_positive_zero = false;
    for (uint64_t s = 0; s < n_sorted; ++s) nonzero_entries += cells[order[s].entry].count;
    for (uint64_t c = 0; c < n_cells; ++c) {
        if (cells[c].value != 0.0) continue;
        zero_cell_entries += cells[c].count;
        if (value_bits(cells[c].value) == kNegativeZeroBits) stored_negative_zero = true;
        else stored_positive_zero = true;
    }
    const uint64_t zero_entries = n_entries - nonzero_entries;
    const bool positive_zero_entries = stored_positive_zero || zero_entries > zero_cell_entries;
    const double zero_first = stored_negative_zero ? -0.0 : 0.0;
    const double zero_last = positive_zero_entries ? 0.0 : -0.0;

    Candidate best;
    double weight_lesser = 0.0;
    uint64_t count_lesser = 0;
    bool any_lesser = false;
    double last_value = 0.0;
    auto boundary = [&](double next_value) {
        if (any_lesser && last_value < next_value) {
            evaluate_placements<KS>(ctx, best, candidate_pivot(last_value, next_value), count_lesser,
                                    n_entries - count_lesser, lesser, greater, weight_lesser, missing, placed);
        }
    };
    auto move_entries = [&](uint64_t k, double w, uint64_t count) {
        if constexpr (WholeWeights) {
            const double moved = count == 1 ? w : w * static_cast<double>(count);
            lesser[k] += moved;
            greater[k] -= moved;
            weight_lesser += moved;
        } else {
            for (uint64_t j = 0; j < count; ++j) {
                lesser[k] += w;
                greater[k] -= w;
                weight_lesser += w;
            }
        }
        count_lesser += count;
    };
    auto move_cell = [&](const SparseNodeCell& cell) {
        move_entries(row_classes[cell.first], weights[rows[cell.first]], cell.count);
    };
    auto move_sorted = [&](uint64_t from, uint64_t to) {
        for (uint64_t s = from; s < to; ++s) {
            const SparseNodeCell& cell = cells[order[s].entry];
            boundary(cell.value);
            move_cell(cell);
            last_value = cell.value;
            any_lesser = true;
        }
    };

    move_sorted(0, n_negative);
    if (zero_entries > 0) {
        boundary(zero_first);
        // Only the candidates after positive cells read the sums past the run.
        if (n_negative < n_sorted) {
            if constexpr (WholeWeights) {
                // The greater side holds the zero run and the positive cells.
                double zero_fixed[2];
                double* zero = zero_fixed;
                if constexpr (KS == 0) {
                    scratch.placed_greater.resize(n_classes);
                    zero = scratch.placed_greater.data();
                }
                for (uint64_t k = 0; k < n_classes; ++k) zero[k] = greater[k];
                for (uint64_t s = n_negative; s < n_sorted; ++s) {
                    const SparseNodeCell& cell = cells[order[s].entry];
                    const double w = weights[rows[cell.first]];
                    zero[row_classes[cell.first]] -= cell.count == 1 ? w : w * static_cast<double>(cell.count);
                }
                double zero_weight = 0.0;
                for (uint64_t k = 0; k < n_classes; ++k) {
                    lesser[k] += zero[k];
                    greater[k] -= zero[k];
                    zero_weight += zero[k];
                }
                weight_lesser += zero_weight;
                count_lesser += zero_entries;
            } else {
                for (uint64_t c = 0; c < n_cells; ++c) {
                    if (value_bits(cells[c].value) == kNegativeZeroBits) move_cell(cells[c]);
                }
                // Then the +0.0 entries in entry order, unstored and stored.
                uint64_t position = 0;
                for (uint64_t c = 0; c < n_cells; ++c) {
                    const SparseNodeCell& cell = cells[c];
                    for (; position < cell.first; ++position) {
                        move_entries(row_classes[position], weights[rows[position]], 1);
                    }
                    if (value_bits(cell.value) == 0) move_cell(cell);
                    position = cell.first + cell.count;
                }
                for (; position < rows.size(); ++position) {
                    move_entries(row_classes[position], weights[rows[position]], 1);
                }
            }
        }
        last_value = zero_last;
        any_lesser = true;
    }
    move_sorted(n_negative, n_sorted);
    return best;
}

}  // namespace

Candidate search_exact_sparse(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                              const NodeContext& ctx, SplitScratch& scratch) {
    SparseNodeScratch& node = scratch.sparse;
    const std::span<const SparseNodeCell> node_cells = gather_sparse_cells(data, rows, feature, node);
    const SparseNodeCell* cells = node_cells.data();
    const uint64_t n_cells = node_cells.size();
    if (n_cells == 0) return Candidate{};  // every entry reads +0.0
    const uint64_t n = rows.size();
    const uint64_t n_classes = ctx.n_classes;
    const uint64_t* row_classes = stats.row_classes.data();
    const double* weights = data.sample_weight->data();

    // Missing entries leave the sweep in entry order, as the row-wise search
    // takes them out.
    MissingSide missing;
    if (data.has_missing) {
        scratch.missing_weights.assign(n_classes, 0.0);
        double* missing_weights = scratch.missing_weights.data();
        double missing_weight = 0.0;
        for (uint64_t c = 0; c < n_cells; ++c) {
            if (!std::isnan(cells[c].value)) continue;
            const uint64_t k = row_classes[cells[c].first];
            const double w = weights[rows[cells[c].first]];
            for (uint64_t j = 0; j < cells[c].count; ++j) {
                missing_weights[k] += w;
                missing_weight += w;
            }
            missing.count += cells[c].count;
        }
        missing.class_weights = missing_weights;
        missing.weight = missing_weight;
    }
    const uint64_t n_entries = n - missing.count;
    if (n_entries < 2) return Candidate{};

    // The non-zero values sort by the keys of the row-wise search; cell
    // positions follow entry order, so equal values keep their entry order.
    if (scratch.sort_keys.size() < n_cells) scratch.sort_keys.resize(n_cells);
    ExactSortKey* keys = scratch.sort_keys.data();
    uint64_t n_sorted = 0;
    for (uint64_t c = 0; c < n_cells; ++c) {
        const double v = cells[c].value;
        if (v != 0.0 && !std::isnan(v)) keys[n_sorted++] = ExactSortKey{total_order_key(v), c};
    }
    MIRASK_ASSERT(n_sorted <= UINT32_MAX, "exact search over 2^32 entries or more");
    const ExactSortKey* order = sort_entry_keys(n_sorted, scratch);

    const double* class_weights = stats.class_weights.data();
    if (node.whole_weights) {
        if (n_classes == 2) {
            return sweep_sparse_cells<2, true>(ctx, rows, row_classes, weights, cells, n_cells, order, n_sorted,
                                               n_entries, class_weights, missing, scratch);
        }
        return sweep_sparse_cells<0, true>(ctx, rows, row_classes, weights, cells, n_cells, order, n_sorted,
                                           n_entries, class_weights, missing, scratch);
    }
    if (n_classes == 2) {
        return sweep_sparse_cells<2, false>(ctx, rows, row_classes, weights, cells, n_cells, order, n_sorted,
                                            n_entries, class_weights, missing, scratch);
    }
    return sweep_sparse_cells<0, false>(ctx, rows, row_classes, weights, cells, n_cells, order, n_sorted, n_entries,
                                        class_weights, missing, scratch);
}

Candidate search_exact(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       const NodeContext& ctx, SplitScratch& scratch) {
    if (sparse_node_ready(scratch.sparse, rows)) return search_exact_sparse(data, rows, feature, stats, ctx, scratch);
    const uint64_t n = rows.size() < stats.row_classes.size() ? rows.size() : stats.row_classes.size();
    std::vector<ExactEntry>& entries = scratch.entries;
    if (entries.size() < n) entries.resize(n);
    if (scratch.sort_keys.size() < n) scratch.sort_keys.resize(n);
    ExactSortKey* keys = scratch.sort_keys.data();
    with_feature_reader(data, feature, [&](auto reader) {
        gather_entries(reader, rows, n, stats.row_classes.data(), data.sample_weight->data(), entries.data(),
                       data.has_missing ? nullptr : keys);
    });

    const uint64_t n_classes = ctx.n_classes;
    uint64_t n_entries = n;
    MissingSide missing;
    if (data.has_missing) {
        // Missing entries leave the sweep; the others keep their order.
        scratch.missing_weights.assign(n_classes, 0.0);
        double* missing_weights = scratch.missing_weights.data();
        double missing_weight = 0.0;
        uint64_t kept = 0;
        for (uint64_t i = 0; i < n; ++i) {
            const ExactEntry entry = entries[i];
            if (std::isnan(entry.value)) {
                missing_weights[entry.class_index] += entry.weight;
                missing.count += 1;
                missing_weight += entry.weight;
            } else {
                keys[kept] = ExactSortKey{total_order_key(entry.value), kept};
                entries[kept++] = entry;
            }
        }
        missing.class_weights = missing_weights;
        missing.weight = missing_weight;
        n_entries = kept;
    }
    if (n_entries < 2) return Candidate{};

    // Counts in the radix histograms are 32-bit; row lists stay below 2^32
    // entries (rows and samples are refused from 2^32 on).
    MIRASK_ASSERT(n_entries <= UINT32_MAX, "exact search over 2^32 entries or more");
    const ExactSortKey* order = sort_entry_keys(n_entries, scratch);

    // The entries in sorted order, gathered in a loop of independent loads
    // so the sweep, whose steps depend on each other, reads them in sequence.
    if (scratch.sorted_entries.size() < n_entries) scratch.sorted_entries.resize(n_entries);
    ExactEntry* sorted = scratch.sorted_entries.data();
    const ExactEntry* gathered = entries.data();
    for (uint64_t i = 0; i < n_entries; ++i) sorted[i] = gathered[order[i].entry];

    const double* class_weights = stats.class_weights.data();
    if (n_classes == 2) return sweep_entries<2>(ctx, sorted, n_entries, class_weights, missing, scratch);
    return sweep_entries<0>(ctx, sorted, n_entries, class_weights, missing, scratch);
}

}  // namespace mirask::split_evaluation
