#pragma once
// Bin edges of one feature from its values: the sorting and the selection
// method, the seeded row sample of the sampled strategies, and the
// multi-position selection. All orderings use the IEEE 754 total order
// (-0.0 before +0.0); two values are equal only when their bit patterns are.

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/support/releasing_allocator.hpp"

namespace mirask {

// Bit 0: edges from a row sample; bit 1: selection instead of sorting.
enum class BinningStrategy : uint8_t {
    ExactSort = 0,
    SampledSort = 1,
    ExactSelect = 2,
    SampledSelect = 3,
};

inline bool samples_rows(BinningStrategy strategy) {
    return (static_cast<uint8_t>(strategy) & 1u) != 0;
}

inline bool selects_quantiles(BinningStrategy strategy) {
    return (static_cast<uint8_t>(strategy) & 2u) != 0;
}

// "exact_sort", "sampled_sort", "exact_select" or "sampled_select".
std::optional<BinningStrategy> parse_binning_strategy(std::string_view name);

// For neighbouring lo before hi (different bit patterns): the halved-sum
// midpoint, or lo when rounding carried it onto hi. lo <= result < hi for
// finite lo < hi; (-0.0, +0.0) gives -0.0.
double midpoint_edge(double lo, double hi);

// One feature's edges (at most max_bins - 1, increasing) from the values of
// the rows that feed it; NaN values are ignored. 2 <= max_bins <= 255.
std::vector<double> bin_edges_from_values(std::vector<double> values, uint64_t max_bins,
                                          BinningStrategy strategy);

// min(sample_size, n_rows) distinct ascending positions in [0, n_rows),
// a partial Fisher-Yates shuffle driven by a chained SplitMix64 mix.
std::vector<uint64_t> sample_bin_rows(uint64_t n_rows, uint64_t sample_size, uint64_t seed);

// Afterwards values[q - base] holds, for each listed position q (ascending,
// distinct), the value a full ascending total-order sort would put at q.
// values must hold no NaN. Kept for the tests: the edge builders run the same
// selection on total-order keys, where no test can choose the positions.
void select_positions(std::span<double> values, std::span<const uint64_t> positions, uint64_t base);

// Total-order keys: unsigned comparison of keys is the IEEE 754 total order of
// the doubles, and equal keys are equal bit patterns.
inline uint64_t total_order_key(double value) {
    uint64_t bits = std::bit_cast<uint64_t>(value);
    return (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
}

inline double from_total_order_key(uint64_t key) {
    uint64_t bits = (key >> 63) != 0 ? key & ~(uint64_t{1} << 63) : ~key;
    return std::bit_cast<double>(bits);
}

// A column's values as keys, in blocks that give their pages back as an edge
// worker frees them once binning ends (releasing_allocator.hpp).
using KeyBuffer = ReleasingVector<uint64_t>;

// Reusable buffers of one edge worker: no allocation per feature beyond the
// edge list itself once the buffers have grown to a column's size.
struct EdgeScratch {
    KeyBuffer keys;                     // the column's non-NaN values as keys
    KeyBuffer sort_buffer;              // radix sort ping-pong buffer
    std::vector<uint64_t> positions;    // quantile positions of the selection method
};

// The edges of a column whose non-NaN values are scratch.keys (any order; the
// buffer is reordered) plus `zero_count` further +0.0 values, which sparse
// columns use for their absent cells without materialising them. Equals
// bin_edges_from_values on the same multiset.
std::vector<double> bin_edges_from_keys(EdgeScratch& scratch, uint64_t zero_count, uint64_t max_bins,
                                        BinningStrategy strategy);

namespace detail {
// The two equivalent forms of sample_bin_rows: a full index list, and a map
// of displaced entries for row counts far above the sample size.
std::vector<uint64_t> sample_bin_rows_dense(uint64_t n_rows, uint64_t sample_size, uint64_t seed);
std::vector<uint64_t> sample_bin_rows_sparse(uint64_t n_rows, uint64_t sample_size, uint64_t seed);
// Ascending sort of keys; radix sort for long inputs.
void sort_keys(KeyBuffer& keys, KeyBuffer& buffer);
}  // namespace detail

}  // namespace mirask
