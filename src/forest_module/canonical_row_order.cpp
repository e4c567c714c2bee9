#include "forest_module/canonical_row_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/support/fatal.hpp"

namespace mirask {
namespace {

// The order is built by refinement. Every sort key is cut into 32-bit halves
// (a float32 value is one half, a float64 value, a label or a weight two,
// high half first), and each half is one refinement step: the first step
// sorts all rows, every later step sorts only the groups of rows that tie on
// all earlier halves. Comparing the halves one after the other is comparing
// the whole keys, column after column, then the label, then the weight.
//
// A row is one u64 item, its half-key in the upper 32 bits and its row index
// in the lower 32 bits, so the items of one array are at once the order
// being built and the keys being sorted. Inside a group the rows stand in
// ascending row index (the first step starts from the identity, and every
// step is stable), so the stable sort of a group by half-key is the plain
// ascending sort of its items: any sorting method gives the same order.

constexpr uint64_t kRowMask = 0xFFFFFFFFu;

// Unsigned keys whose order is the value order: -0.0 and +0.0 share one key
// (x + 0.0 turns -0.0 into +0.0 and leaves every other value alone), every
// NaN takes the largest key, which no number reaches.
inline uint64_t order_key(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value + 0.0);
    uint64_t key = bits ^ (static_cast<uint64_t>(static_cast<int64_t>(bits) >> 63) |
                           (uint64_t{1} << 63));
    return std::isnan(value) ? UINT64_MAX : key;
}

inline uint32_t order_key(float value) {
    uint32_t bits = std::bit_cast<uint32_t>(value + 0.0f);
    uint32_t key = bits ^ (static_cast<uint32_t>(static_cast<int32_t>(bits) >> 31) |
                           (uint32_t{1} << 31));
    return std::isnan(value) ? UINT32_MAX : key;
}

// Positions [start, end) of the order holding at least two rows that are
// equal in every half-key compared so far.
struct TieGroup {
    uint64_t start;
    uint64_t end;
};

constexpr size_t kInsertionSortLimit = 32;
constexpr size_t kComparisonSortLimit = 256;
constexpr int kMaxDigitBits = 11;

// Buffers reused by every step of one order computation.
struct SortScratch {
    std::vector<uint64_t> spare;
    std::vector<uint32_t> counts;
    std::vector<TieGroup> next_groups;
};

// Stable LSD radix sort of items by their half-key. Only the key bits in
// which some item differs from the first take part, cut into digits of at
// most 11 bits, so a column of a few distinct values costs one pass; a pass
// whose digit is the same for every item moves nothing and is skipped.
void radix_sort_by_key(uint64_t* items, size_t n, SortScratch& scratch) {
    const uint64_t first = items[0];
    uint64_t varying = 0;
    for (size_t i = 1; i < n; ++i) varying |= items[i] ^ first;
    varying &= ~kRowMask;
    if (varying == 0) return;
    const int low = std::countr_zero(varying);
    const int span = std::bit_width(varying) - low;
    const int passes = (span + kMaxDigitBits - 1) / kMaxDigitBits;
    const int width = (span + passes - 1) / passes;
    const size_t buckets = size_t{1} << width;
    const uint64_t mask = buckets - 1;

    if (scratch.spare.size() < n) scratch.spare.resize(n);
    scratch.counts.assign(static_cast<size_t>(passes) * buckets, 0u);
    uint32_t* counts = scratch.counts.data();
    for (size_t i = 0; i < n; ++i) {
        uint64_t digits = items[i] >> low;
        for (int p = 0; p < passes; ++p) ++counts[p * buckets + ((digits >> (p * width)) & mask)];
    }
    uint64_t* source = items;
    uint64_t* target = scratch.spare.data();
    for (int p = 0; p < passes; ++p) {
        const int shift = low + p * width;
        uint32_t* digit_counts = counts + p * buckets;
        if (digit_counts[(first >> shift) & mask] == n) continue;
        uint32_t offset = 0;
        for (size_t b = 0; b < buckets; ++b) offset += std::exchange(digit_counts[b], offset);
        for (size_t i = 0; i < n; ++i) {
            uint64_t item = source[i];
            target[digit_counts[(item >> shift) & mask]++] = item;
        }
        std::swap(source, target);
    }
    if (source != items) std::memcpy(items, source, n * sizeof(uint64_t));
}

void sort_items(uint64_t* items, size_t n, SortScratch& scratch) {
    size_t first_descent = 1;
    while (first_descent < n && items[first_descent - 1] < items[first_descent]) ++first_descent;
    if (first_descent >= n) return;
    if (n <= kInsertionSortLimit) {
        for (size_t i = first_descent; i < n; ++i) {
            uint64_t item = items[i];
            size_t j = i;
            while (j > 0 && item < items[j - 1]) {
                items[j] = items[j - 1];
                --j;
            }
            items[j] = item;
        }
    } else if (n <= kComparisonSortLimit) {
        std::sort(items, items + n);
    } else {
        radix_sort_by_key(items, n, scratch);
    }
}

// Rows of a group small enough to finish at once: sorting them by their
// whole remaining key reads each row's remaining cells together, while they
// are in cache, instead of once per later step.
constexpr uint64_t kFinishLimit = 16;

// Strict order of two items' rows by columns first_column.. (whole keys),
// then by label when `compare_labels`, then by weight when there are weights,
// then by row index.
template <class T>
struct RemainingKeyLess {
    const MatrixView<T>* x;
    std::span<const uint64_t> labels;
    std::span<const double> weights;
    uint64_t first_column;
    bool compare_labels;

    bool operator()(uint64_t a, uint64_t b) const {
        const uint64_t row_a = a & kRowMask;
        const uint64_t row_b = b & kRowMask;
        const char* cell_a = x->row_address(row_a) + static_cast<int64_t>(first_column) * x->col_stride;
        const char* cell_b = x->row_address(row_b) + static_cast<int64_t>(first_column) * x->col_stride;
        for (uint64_t c = first_column; c < x->cols; ++c) {
            auto key_a = order_key(MatrixView<T>::load(cell_a));
            auto key_b = order_key(MatrixView<T>::load(cell_b));
            if (key_a != key_b) return key_a < key_b;
            cell_a += x->col_stride;
            cell_b += x->col_stride;
        }
        if (compare_labels && labels[row_a] != labels[row_b]) return labels[row_a] < labels[row_b];
        if (!weights.empty()) {
            const uint64_t key_a = order_key(weights[row_a]);
            const uint64_t key_b = order_key(weights[row_b]);
            if (key_a != key_b) return key_a < key_b;
        }
        return row_a < row_b;
    }
};

// One refinement step: every group takes the half-key `half_key(row)` of its
// rows and is sorted; its runs of equal half-keys become the next groups,
// except that runs of at most kFinishLimit rows are sorted by `finish` to
// their final order at once.
template <class HalfKey, class Less>
void refine(std::vector<uint64_t>& items, std::vector<TieGroup>& groups, SortScratch& scratch,
            HalfKey half_key, const Less& finish) {
    std::vector<TieGroup>& next = scratch.next_groups;
    next.clear();
    auto close_run = [&](uint64_t* run, uint64_t start, uint64_t length) {
        if (length < 2) return;
        if (length <= kFinishLimit) {
            std::sort(run, run + length, finish);
        } else {
            next.push_back({start, start + length});
        }
    };
    for (const TieGroup& group : groups) {
        uint64_t* range = items.data() + group.start;
        const uint64_t n = group.end - group.start;
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t row = range[i] & kRowMask;
            range[i] = (static_cast<uint64_t>(half_key(static_cast<uint32_t>(row))) << 32) | row;
        }
        sort_items(range, n, scratch);
        uint64_t run_start = 0;
        for (uint64_t i = 1; i < n; ++i) {
            if ((range[i] ^ range[i - 1]) > kRowMask) {
                close_run(range + run_start, group.start + run_start, i - run_start);
                run_start = i;
            }
        }
        close_run(range + run_start, group.start + run_start, n - run_start);
    }
    groups.swap(next);
}

// The two steps of a 64-bit key, high half first. The low halves need a step
// of their own only when they differ somewhere: a column of small integers or
// binary flags, or weights such as 1.0 and 2.5, has equal low halves
// throughout. `finish_high` finishes runs that tie on the high half only,
// `finish_low` runs that tie on the whole key.
template <class WideKey, class LessHigh, class LessLow>
void refine_by_wide_key(std::vector<uint64_t>& items, std::vector<TieGroup>& groups, SortScratch& scratch,
                        WideKey key, const LessHigh& finish_high, const LessLow& finish_low) {
    uint32_t low_or = 0;
    uint32_t low_and = UINT32_MAX;
    refine(items, groups, scratch, [&](uint32_t row) {
        uint64_t full = key(row);
        low_or |= static_cast<uint32_t>(full);
        low_and &= static_cast<uint32_t>(full);
        return static_cast<uint32_t>(full >> 32);
    }, finish_high);
    if (groups.empty() || low_or == low_and) return;
    refine(items, groups, scratch, [&](uint32_t row) { return static_cast<uint32_t>(key(row)); }, finish_low);
}

}  // namespace

template <class T>
std::vector<uint64_t> canonical_row_order(const MatrixView<T>& x, std::span<const uint64_t> labels,
                                          std::span<const double> weights) {
    const uint64_t n = x.rows;
    MIRASK_ASSERT(labels.size() == n, "canonical row order needs one label per row");
    MIRASK_ASSERT(weights.empty() || weights.size() == n, "canonical row order needs one weight per row");
    MIRASK_ASSERT(n <= kRowMask, "canonical row order needs fewer than 2^32 rows");

    std::vector<uint64_t> items(n);
    for (uint64_t r = 0; r < n; ++r) items[r] = r;
    std::vector<TieGroup> groups;
    if (n >= 2) groups.push_back({0, n});
    SortScratch scratch;
    auto finish_from = [&](uint64_t column) { return RemainingKeyLess<T>{&x, labels, weights, column, true}; };

    for (uint64_t c = 0; c < x.cols && !groups.empty(); ++c) {
        const int64_t column_offset = static_cast<int64_t>(c) * x.col_stride;
        auto key = [&](uint32_t row) {
            return order_key(MatrixView<T>::load(x.row_address(row) + column_offset));
        };
        if constexpr (sizeof(T) == 4) {
            refine(items, groups, scratch, key, finish_from(c + 1));
        } else {
            refine_by_wide_key(items, groups, scratch, key, finish_from(c), finish_from(c + 1));
        }
    }
    if (!groups.empty()) {
        auto labels_only = finish_from(x.cols);
        if (std::any_of(labels.begin(), labels.end(), [](uint64_t l) { return l > kRowMask; })) {
            refine(items, groups, scratch,
                   [&](uint32_t row) { return static_cast<uint32_t>(labels[row] >> 32); }, labels_only);
        }
        if (!groups.empty()) {
            refine(items, groups, scratch,
                   [&](uint32_t row) { return static_cast<uint32_t>(labels[row]); }, labels_only);
        }
    }
    // Rows equal in every value and in the label: the weight decides, so the
    // order of such rows never depends on the order they were supplied in.
    if (!groups.empty() && !weights.empty()) {
        auto weights_only = finish_from(x.cols);
        refine_by_wide_key(items, groups, scratch, [&](uint32_t row) { return order_key(weights[row]); },
                           weights_only, weights_only);
    }
    for (uint64_t& item : items) item &= kRowMask;
    return items;
}

template std::vector<uint64_t> canonical_row_order<float>(const MatrixView<float>&, std::span<const uint64_t>,
                                                          std::span<const double>);
template std::vector<uint64_t> canonical_row_order<double>(const MatrixView<double>&, std::span<const uint64_t>,
                                                           std::span<const double>);

}  // namespace mirask
