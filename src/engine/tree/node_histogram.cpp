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
    fill_table(data, rows, *histogram.bin_table, pool.two_class_scratch);
    return histogram;
}

void release_node_histogram(NodeHistogram&& histogram, BinTablePool& pool) {
    if (!histogram.bin_table) return;
    release_table(std::move(*histogram.bin_table), pool);
    histogram.bin_table.reset();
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
