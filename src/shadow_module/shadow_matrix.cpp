#include "shadow_module/shadow_matrix.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <utility>

namespace mirask {

namespace {

// Unsigned comparison of keys is the numeric order of finite doubles, with
// -0.0 and +0.0 on one key. x is checked finite before the sort, but it is
// read in place and a signal handler run by the interrupt check may have
// written into it since; every NaN then takes the key above all others, and
// binning later treats it as missing.
uint64_t numeric_order_key(double value) {
    if (std::isnan(value)) return UINT64_MAX;
    if (value == 0.0) value = 0.0;
    uint64_t bits = std::bit_cast<uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

struct SortItem {
    uint64_t key;
    uint64_t row;
};

// Up to this length an insertion sort beats the radix passes.
constexpr uint64_t kInsertionSortMaximum = 32;

void insertion_sort_by_key(SortItem* items, uint64_t n) {
    for (uint64_t i = 1; i < n; ++i) {
        SortItem item = items[i];
        uint64_t j = i;
        while (j > 0 && items[j - 1].key > item.key) {
            items[j] = items[j - 1];
            --j;
        }
        items[j] = item;
    }
}

// Stable LSD radix sort on key bytes; a byte on which every key agrees is
// skipped, so a column of small or clustered values costs a few passes.
void radix_sort_by_key(SortItem* items, SortItem* buffer, uint64_t n) {
    std::array<std::array<uint64_t, 256>, 8> counts{};
    for (uint64_t i = 0; i < n; ++i) {
        uint64_t key = items[i].key;
        for (int digit = 0; digit < 8; ++digit) ++counts[digit][(key >> (8 * digit)) & 0xff];
    }
    SortItem* source = items;
    SortItem* target = buffer;
    for (int digit = 0; digit < 8; ++digit) {
        auto& histogram = counts[digit];
        const int shift = 8 * digit;
        if (histogram[(source[0].key >> shift) & 0xff] == n) continue;
        uint64_t offset = 0;
        for (auto& count : histogram) {
            uint64_t c = count;
            count = offset;
            offset += c;
        }
        for (uint64_t i = 0; i < n; ++i) {
            const SortItem item = source[i];
            target[histogram[(item.key >> shift) & 0xff]++] = item;
        }
        std::swap(source, target);
    }
    if (source != items) {
        for (uint64_t i = 0; i < n; ++i) items[i] = source[i];
    }
}

void stable_sort_by_key(SortItem* items, SortItem* buffer, uint64_t n) {
    if (n <= kInsertionSortMaximum) {
        insertion_sort_by_key(items, n);
    } else {
        radix_sort_by_key(items, buffer, n);
    }
}

// A range of items that ties on every column before `column`.
struct TieRange {
    uint64_t begin;
    uint64_t end;
    uint64_t column;  // n_features stands for the labels
};

}  // namespace

ShadowColumn shadow_column(const ShadowMatrix& matrix, uint64_t c) {
    const uint64_t n_active = matrix.n_active();
    MIRASK_ASSERT(c < matrix.n_features(), "virtual column outside the shadow matrix");
    const auto& x = matrix.x;
    ShadowColumn column;
    int64_t x_col;
    if (c < n_active) {
        x_col = matrix.active[c];
    } else {
        const uint64_t k = c - n_active;
        x_col = matrix.sources[k];
        MIRASK_ASSERT(k < matrix.permutations.shape[0], "shadow column without a row map");
        column.row_map = matrix.permutations.data + static_cast<int64_t>(k) * matrix.permutations.strides[0];
        column.row_map_stride = matrix.permutations.strides[1];
        column.row_map_length = matrix.permutations.shape[1];
    }
    MIRASK_ASSERT(x_col >= 0 && static_cast<uint64_t>(x_col) < x.shape[1], "virtual column outside the columns of x");
    column.x_column = x.data + x_col * x.strides[1];
    column.x_row_stride = x.strides[0];
    column.x_rows = x.shape[0];
    return column;
}

std::vector<uint64_t> identity_row_order(uint64_t n) {
    std::vector<uint64_t> order(n);
    for (uint64_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

bool shadow_row_precedes(const ShadowRowContext& context, uint64_t a, uint64_t b) {
    for (uint64_t c = 0; c < context.n_features; ++c) {
        const ShadowColumn column = shadow_column(*context.matrix, c);
        const double va = column.value(a);
        const double vb = column.value(b);
        MIRASK_ASSERT(!std::isnan(va) && !std::isnan(vb), "NaN reached the canonical row order");
        if (va < vb) return true;
        if (va > vb) return false;
    }
    MIRASK_ASSERT(a < context.labels.size() && b < context.labels.size(), "row outside the labels");
    return context.labels[a] < context.labels[b];
}

void sort_rows_canonically(std::vector<uint64_t>& row_order, const ShadowRowContext& context) {
    const uint64_t n = row_order.size();
    if (n < 2) return;
    std::vector<SortItem> items(n);
    std::vector<SortItem> buffer(n);
    for (uint64_t i = 0; i < n; ++i) items[i] = SortItem{0, row_order[i]};

    // Each range is ordered by one column with a stable sort, so items that
    // tie on every column and on the label keep their order of arrival.
    std::vector<TieRange> pending;
    pending.push_back(TieRange{0, n, 0});
    while (!pending.empty()) {
        const TieRange range = pending.back();
        pending.pop_back();
        SortItem* first = items.data() + range.begin;
        const uint64_t length = range.end - range.begin;
        if (range.column == context.n_features) {
            for (uint64_t i = 0; i < length; ++i) {
                MIRASK_ASSERT(first[i].row < context.labels.size(), "row outside the labels");
                first[i].key = context.labels[first[i].row];
            }
        } else {
            const ShadowColumn column = shadow_column(*context.matrix, range.column);
            for (uint64_t i = 0; i < length; ++i) first[i].key = numeric_order_key(column.value(first[i].row));
        }
        stable_sort_by_key(first, buffer.data(), length);
        if (range.column == context.n_features) continue;
        uint64_t run_begin = 0;
        for (uint64_t i = 1; i <= length; ++i) {
            if (i == length || first[i].key != first[run_begin].key) {
                if (i - run_begin > 1) {
                    pending.push_back(TieRange{range.begin + run_begin, range.begin + i, range.column + 1});
                }
                run_begin = i;
            }
        }
    }
    for (uint64_t i = 0; i < n; ++i) row_order[i] = items[i].row;
}

std::vector<uint64_t> permute_labels(std::span<const uint64_t> row_order, std::span<const uint64_t> labels) {
    std::vector<uint64_t> sorted(row_order.size());
    for (uint64_t i = 0; i < row_order.size(); ++i) {
        MIRASK_ASSERT(row_order[i] < labels.size(), "row outside the labels");
        sorted[i] = labels[row_order[i]];
    }
    return sorted;
}

}  // namespace mirask
