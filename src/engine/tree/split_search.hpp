#pragma once
// Best split of one node on one feature, in the three modes: exact (sorted
// values), histogram (bin boundaries) and extremely randomised (one random
// pivot between the node's smallest and largest value).

#include <cstdint>
#include <vector>

#include "engine/forest/tree_rng.hpp"
#include "engine/tree/node_histogram.hpp"
#include "engine/tree/sparse_node_cells.hpp"

namespace mirask {

inline constexpr uint8_t kSplitMissingLesser = 0;   // missing values go to the lesser (right) side
inline constexpr uint8_t kSplitMissingGreater = 1;  // missing values go to the greater (left) side
inline constexpr uint8_t kNoSplit = 2;

struct SplitResult {
    double pivot = 0.0;
    uint8_t split_kind = kNoSplit;
    double improvement = 0.0;

    bool found() const { return split_kind != kNoSplit; }
    bool missing_left() const { return split_kind == kSplitMissingGreater; }
};

struct ExactEntry {
    double value;
    uint64_t class_index;
    double weight;
};

// Exact-mode sort record: the total-order key of an entry's value and the
// entry's position, so the sort moves 16 bytes per entry instead of 24.
struct ExactSortKey {
    uint64_t key;
    uint64_t entry;
};

// Scratch buffers of one tree worker, reused by every search it runs, so a
// search allocates nothing once the buffers are large enough. The feature
// value buffers of the randomised search live here (one per worker, created
// with the worker), so their peak capacity is a per-fit quantity: their
// capacity only grows, to max(4, n, 2 x old capacity) when a node of n
// entries does not fit.
struct SplitScratch {
    std::vector<ExactEntry> entries;
    std::vector<ExactEntry> sorted_entries;     // `entries` in sort order, for the sweep
    std::vector<ExactSortKey> sort_keys;
    std::vector<ExactSortKey> spare_sort_keys;  // radix sort ping-pong partner of `sort_keys`
    std::vector<uint32_t> radix_counts;         // one count table per radix digit
    std::vector<double> lesser_weights;         // per class, sides of the general loops
    std::vector<double> greater_weights;
    std::vector<double> missing_weights;
    std::vector<double> placed_lesser;          // one placement's lesser side
    std::vector<double> placed_greater;         // one placement's greater side
    std::vector<float> feature_buffer_f32;
    std::vector<double> feature_buffer_f64;
    std::vector<double> node_values;            // general randomised path: each value read once
    std::vector<uint64_t> code_counts;          // per u8 code: entry count (all zero between searches)
    std::vector<double> code_weights;           // per u8 code: class 0 and class 1 weights
    std::vector<uint8_t> node_codes;            // bin-code path over lanes: each code read once
    SparseNodeScratch sparse;                   // CSR searches: the node's marks and one feature's cells
};

// Capacity rule of the randomised search's feature buffers: a node of n
// entries that does not fit grows the capacity to max(4, n, 2 x old).
uint64_t grown_feature_buffer_capacity(uint64_t capacity, uint64_t n);

// c: monotonic constraint of the feature (-1, 0, +1); [lower, upper]: the
// node's bounds on the class-1 fraction of each side.
SplitResult find_split(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       NodeHistogram& histogram, int8_t c, double lower, double upper, TreeRng& rng,
                       SplitScratch& scratch);

// Impurity of class weights with total `total` (0 gini, 1 entropy), summed in
// class order.
double impurity(const double* class_weights, uint64_t n_classes, double total, uint8_t criterion);

}  // namespace mirask
