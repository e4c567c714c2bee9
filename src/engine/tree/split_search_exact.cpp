// Exact mode: the node's entries sorted by value, then one left-to-right
// sweep that moves one entry at a time to the lesser side and scores every
// boundary between two neighbouring distinct values.

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/tree/feature_readers.hpp"
#include "engine/tree/split_evaluation.hpp"

namespace mirask::split_evaluation {

namespace {

// Below this many entries an insertion sort beats the radix passes.
constexpr uint64_t kInsertionSortEntries = 32;

// IEEE 754 total order as an unsigned key: -0.0 sorts before +0.0.
inline uint64_t total_order_key(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | (uint64_t{1} << 63);
    return bits ^ mask;
}

void insertion_sort(ExactEntry* entries, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i) {
        const ExactEntry moving = entries[i];
        const uint64_t key = total_order_key(moving.value);
        uint64_t j = i;
        while (j > 0 && total_order_key(entries[j - 1].value) > key) {
            entries[j] = entries[j - 1];
            --j;
        }
        entries[j] = moving;
    }
}

// Stable LSD radix sort on the total-order key, one byte per pass; a pass
// whose byte is the same for every entry is skipped. Returns the buffer that
// holds the sorted entries (`entries` or `spare`).
ExactEntry* radix_sort(ExactEntry* entries, ExactEntry* spare, uint64_t n, uint32_t* counts) {
    std::memset(counts, 0, 8 * 256 * sizeof(uint32_t));
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t key = total_order_key(entries[i].value);
        for (int d = 0; d < 8; ++d) counts[d * 256 + ((key >> (8 * d)) & 255)] += 1;
    }
    const uint64_t first_key = total_order_key(entries[0].value);
    ExactEntry* source = entries;
    ExactEntry* target = spare;
    for (int d = 0; d < 8; ++d) {
        uint32_t* digit_counts = counts + d * 256;
        if (digit_counts[(first_key >> (8 * d)) & 255] == n) continue;
        uint32_t position = 0;
        for (int b = 0; b < 256; ++b) {
            const uint32_t count = digit_counts[b];
            digit_counts[b] = position;
            position += count;
        }
        const int shift = 8 * d;
        for (uint64_t i = 0; i < n; ++i) {
            const uint64_t digit = (total_order_key(source[i].value) >> shift) & 255;
            target[digit_counts[digit]++] = source[i];
        }
        std::swap(source, target);
    }
    return source;
}

// The pivot between neighbouring sorted values v < v2: the halved-sum
// midpoint, or v when rounding carried it onto v2, so routing by pivot < value
// always separates the two.
inline double candidate_pivot(double v, double v2) {
    const double m = v2 * 0.5 + v * 0.5;
    return v2 <= m ? v : m;
}

template <uint64_t KS>
Candidate sweep_entries(const NodeContext& ctx, const ExactEntry* entries, uint64_t n_entries,
                        const double* class_weights, const MissingSide& missing, SplitScratch& scratch) {
    const uint64_t n_classes = KS != 0 ? KS : ctx.n_classes;
    double lesser_fixed[2] = {0.0, 0.0};
    double greater_fixed[2];
    double placed_fixed[2];
    double* lesser = lesser_fixed;
    double* greater = greater_fixed;
    double* placed = placed_fixed;
    if constexpr (KS == 0) {
        scratch.lesser_weights.assign(n_classes, 0.0);
        scratch.greater_weights.resize(n_classes);
        scratch.placed_lesser.resize(n_classes);
        lesser = scratch.lesser_weights.data();
        greater = scratch.greater_weights.data();
        placed = scratch.placed_lesser.data();
    }
    for (uint64_t k = 0; k < n_classes; ++k) {
        greater[k] = missing.class_weights != nullptr ? class_weights[k] - missing.class_weights[k]
                                                      : class_weights[k];
    }

    Candidate best;
    double weight_lesser = 0.0;
    for (uint64_t i = 0; i + 1 < n_entries; ++i) {
        const ExactEntry& entry = entries[i];
        lesser[entry.class_index] += entry.weight;
        greater[entry.class_index] -= entry.weight;
        weight_lesser += entry.weight;
        const double v = entry.value;
        const double v2 = entries[i + 1].value;
        // Numerically equal neighbours (equal bits, or -0.0 and +0.0) are
        // never separated: routing would send both to the same side.
        if (!(v < v2)) continue;
        evaluate_placements<KS>(ctx, best, candidate_pivot(v, v2), i + 1, n_entries - (i + 1), lesser, greater,
                                weight_lesser, missing, placed);
    }
    return best;
}

template <class Reader>
void gather_entries(Reader read, RowSpan rows, uint64_t n, const uint64_t* row_classes, const double* weights,
                    ExactEntry* out) {
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t row = rows[i];
        out[i] = ExactEntry{read(row), row_classes[i], weights[row]};
    }
}

}  // namespace

Candidate search_exact(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       const NodeContext& ctx, SplitScratch& scratch) {
    const uint64_t n = rows.size() < stats.row_classes.size() ? rows.size() : stats.row_classes.size();
    std::vector<ExactEntry>& entries = scratch.entries;
    if (entries.size() < n) entries.resize(n);
    with_feature_reader(data, feature, [&](auto reader) {
        gather_entries(reader, rows, n, stats.row_classes.data(), data.sample_weight->data(), entries.data());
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
                entries[kept++] = entry;
            }
        }
        missing.class_weights = missing_weights;
        missing.weight = missing_weight;
        n_entries = kept;
    }
    if (n_entries < 2) return Candidate{};

    ExactEntry* sorted = entries.data();
    if (n_entries <= kInsertionSortEntries || n_entries > UINT32_MAX) {
        if (n_entries <= kInsertionSortEntries) {
            insertion_sort(sorted, n_entries);
        } else {
            std::stable_sort(sorted, sorted + n_entries, [](const ExactEntry& a, const ExactEntry& b) {
                return total_order_key(a.value) < total_order_key(b.value);
            });
        }
    } else {
        if (scratch.sorted_entries.size() < n_entries) scratch.sorted_entries.resize(n_entries);
        scratch.radix_counts.resize(8 * 256);
        sorted = radix_sort(sorted, scratch.sorted_entries.data(), n_entries, scratch.radix_counts.data());
    }

    const double* class_weights = stats.class_weights.data();
    if (n_classes == 2) return sweep_entries<2>(ctx, sorted, n_entries, class_weights, missing, scratch);
    return sweep_entries<0>(ctx, sorted, n_entries, class_weights, missing, scratch);
}

}  // namespace mirask::split_evaluation
