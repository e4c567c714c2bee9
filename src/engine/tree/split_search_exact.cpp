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

// Sort choice by node size: insertion sort, comparison sort, radix sort with
// one-byte digits (8 passes over small count tables), radix sort with 11-bit
// digits (6 passes). Every one yields the stable order (ties by entry
// position), so the choice never changes a result.
constexpr uint64_t kInsertionSortEntries = 16;
constexpr uint64_t kComparisonSortEntries = 512;
constexpr uint64_t kByteDigitEntries = 16384;
// Rows ahead whose cells are prefetched while gathering and sweeping.
constexpr uint64_t kPrefetchDistance = 16;

// IEEE 754 total order as an unsigned key: -0.0 sorts before +0.0.
inline uint64_t total_order_key(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint64_t mask = static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) | (uint64_t{1} << 63);
    return bits ^ mask;
}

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

// Stable LSD radix sort; a digit that is the same for every key is skipped.
// Returns the buffer that holds the sorted keys (`keys` or `spare`).
template <int DigitBits>
ExactSortKey* radix_sort(ExactSortKey* keys, ExactSortKey* spare, uint64_t n, std::vector<uint32_t>& count_buffer) {
    constexpr int kRadix = 1 << DigitBits;
    constexpr int kDigits = (64 + DigitBits - 1) / DigitBits;
    constexpr uint64_t kMask = kRadix - 1;
    count_buffer.assign(static_cast<size_t>(kDigits) * kRadix, 0);
    uint32_t* counts = count_buffer.data();
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t key = keys[i].key;
        for (int d = 0; d < kDigits; ++d) counts[d * kRadix + ((key >> (DigitBits * d)) & kMask)] += 1;
    }
    const uint64_t first_key = keys[0].key;
    ExactSortKey* source = keys;
    ExactSortKey* target = spare;
    for (int d = 0; d < kDigits; ++d) {
        uint32_t* digit_counts = counts + d * kRadix;
        const int shift = DigitBits * d;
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

// Entries in ascending total order of their values; equal values keep their
// entry order.
const ExactSortKey* sort_entries(const ExactEntry* entries, uint64_t n, SplitScratch& scratch) {
    if (scratch.sort_keys.size() < n) scratch.sort_keys.resize(n);
    ExactSortKey* keys = scratch.sort_keys.data();
    for (uint64_t i = 0; i < n; ++i) keys[i] = ExactSortKey{total_order_key(entries[i].value), i};
    if (n <= kInsertionSortEntries) {
        insertion_sort(keys, n);
        return keys;
    }
    if (n <= kComparisonSortEntries) {
        std::sort(keys, keys + n, [](const ExactSortKey& a, const ExactSortKey& b) {
            return a.key < b.key || (a.key == b.key && a.entry < b.entry);
        });
        return keys;
    }
    if (scratch.spare_sort_keys.size() < n) scratch.spare_sort_keys.resize(n);
    if (n <= kByteDigitEntries) return radix_sort<8>(keys, scratch.spare_sort_keys.data(), n, scratch.radix_counts);
    return radix_sort<11>(keys, scratch.spare_sort_keys.data(), n, scratch.radix_counts);
}

// The pivot between neighbouring sorted values v < v2: the halved-sum
// midpoint, or v when rounding carried it onto v2, so routing by pivot < value
// always separates the two.
inline double candidate_pivot(double v, double v2) {
    const double m = v2 * 0.5 + v * 0.5;
    return v2 <= m ? v : m;
}

template <uint64_t KS>
Candidate sweep_entries(const NodeContext& ctx, const ExactEntry* entries, const ExactSortKey* order,
                        uint64_t n_entries, const double* class_weights, const MissingSide& missing,
                        SplitScratch& scratch) {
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
    ExactEntry entry = entries[order[0].entry];
    for (uint64_t i = 0; i + 1 < n_entries; ++i) {
        if (i + kPrefetchDistance < n_entries) __builtin_prefetch(entries + order[i + kPrefetchDistance].entry);
        const ExactEntry next = entries[order[i + 1].entry];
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

template <class Reader>
void gather_entries(Reader read, RowSpan rows, uint64_t n, const uint64_t* row_classes, const double* weights,
                    ExactEntry* out) {
    for (uint64_t i = 0; i < n; ++i) {
        if (i + kPrefetchDistance < n) {
            const uint64_t ahead = rows[i + kPrefetchDistance];
            __builtin_prefetch(weights + ahead);
            if constexpr (Reader::kDirect) __builtin_prefetch(read.cell(ahead));
        }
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

    // Counts in the radix histograms are 32-bit; row lists stay below 2^32
    // entries (rows and samples are refused from 2^32 on).
    MIRASK_ASSERT(n_entries <= UINT32_MAX, "exact search over 2^32 entries or more");
    const ExactSortKey* order = sort_entries(entries.data(), n_entries, scratch);

    const double* class_weights = stats.class_weights.data();
    if (n_classes == 2) return sweep_entries<2>(ctx, entries.data(), order, n_entries, class_weights, missing, scratch);
    return sweep_entries<0>(ctx, entries.data(), order, n_entries, class_weights, missing, scratch);
}

}  // namespace mirask::split_evaluation
