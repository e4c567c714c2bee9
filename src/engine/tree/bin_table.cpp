/*
 * Builds the slot layout shared by a record's bin tables, and rebuilds a table's occupancy bits
 * from its cell contents.
 */
#include "engine/tree/bin_table.hpp"

#include "engine/support/fatal.hpp"

namespace mirask {

std::vector<uint64_t> bin_slot_offsets(const TrainingData& data) {
    if (!data.bin_edges) fatal("histogram cache requires fitted bin edges");
    const BinEdges& edges = *data.bin_edges;
    MIRASK_ASSERT(edges.size() >= data.n_features, "index out of range: a feature without bin edges");
    // Prefix sums of per-feature slot counts: with missing values and edge counts 3 and 1, feature
    // 0 takes 5 slots and feature 1 takes 3, giving offsets 0, 5, 8 and 8 slots in all.
    std::vector<uint64_t> offsets(data.n_features + 1);
    const uint64_t missing_slot = data.has_missing ? 1 : 0;
    offsets[0] = 0;
    for (uint64_t f = 0; f < data.n_features; ++f) {
        offsets[f + 1] = offsets[f] + edges[f].size() + missing_slot + 1;
    }
    return offsets;
}

void mark_from_contents(BinTable& table, uint64_t n_classes) {
    const uint64_t n_slots = table.bin_counts.size();
    // Earlier bits are cleared first, so the marks end up matching exactly the slots with content.
    table.occupied_slots.assign(occupied_words(n_slots), 0);
    const double* weights = table.bin_class_weights.data();
    const uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    for (uint64_t slot = 0; slot < n_slots; ++slot) {
        if (slot_has_content(weights + slot * n_classes, n_classes, counts[slot])) mark_slot(occupied, slot);
    }
}

}  // namespace mirask
