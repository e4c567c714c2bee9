/*
 * Builds a root's histogram record, which holds a bin table only when the data uses node
 * histograms, either freshly built or pooled and filled in place. The file also returns pooled
 * tables and lists the known-constant features from their bitset.
 */
#include "engine/tree/node_histogram.hpp"

#include <utility>

#include "engine/tree/histogram_accumulation.hpp"

namespace mirask {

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
    // fill_table needs an all-zero table with no slot marked.
    fill_table(data, rows, *histogram.bin_table, pool.two_class_scratch);
    return histogram;
}

void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool) {
    if (!histogram.bin_table) return;
    release_table(std::move(*histogram.bin_table), pool);
    // The optional is emptied so the record no longer holds the moved-from table.
    histogram.bin_table.reset();
}

std::vector<uint64_t> known_constant_features(const NodeHistogram& histogram) {
    std::vector<uint64_t> features;
    const std::vector<uint64_t>& bits = histogram.known_constant_bits;
    for (uint64_t word = 0; word < bits.size(); ++word) {
        // Clearing the lowest set bit on each pass visits only set bits; for example, word 1 =
        // 0b101 yields features 64 and 66.
        for (uint64_t rest = bits[word]; rest != 0; rest &= rest - 1) {
            features.push_back(word * 64 + static_cast<uint64_t>(__builtin_ctzll(rest)));
        }
    }
    return features;
}

}  // namespace mirask
