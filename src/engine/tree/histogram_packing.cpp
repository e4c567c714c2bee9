/*
 * Packing keeps a pending node's table as its occupied slots only. Those slots go onto three
 * stacks in the pool: slot indices, n_classes weights per slot, and counts. The table's buffers
 * are then handed back to the pool. Unpacking acquires a pooled table, copies the entries above
 * the mark back into their slots, marks them and cuts the stacks back to the mark. Packs therefore
 * nest, and the latest pack must be taken back first.
 */
#include "engine/tree/histogram_packing.hpp"

#include <bit>

#include "engine/support/fatal.hpp"

namespace mirask {

bool worth_packing(const BinTable& table) {
    if (!tracks_occupied_slots(table)) return false;
    uint64_t occupied = 0;
    for (const uint64_t word : table.occupied_slots) occupied += static_cast<uint64_t>(std::popcount(word));
    // Packing pays only when at most one slot in eight is occupied; for example, a 1024-slot table
    // packs with 128 occupied slots but not with 129.
    return occupied * 8 <= table.bin_counts.size();
}

uint64_t pack_bin_table(BinTable&& table, BinTablePool& pool) {
    MIRASK_ASSERT(tracks_occupied_slots(table) && fits_pool(table, pool), "slice length mismatch: packed table");
    uint64_t marked = 0;
    for (const uint64_t word : table.occupied_slots) marked += static_cast<uint64_t>(std::popcount(word));
    reserve_packed_slots(pool, marked);
    // The mark is the stack height before this table's entries, so unpack_bin_table copies back
    // everything from it to the top.
    const uint64_t mark = pool.packed_slots.size();
    const uint64_t n_classes = pool.n_classes;
    const double* weights = table.bin_class_weights.data();
    const uint64_t* counts = table.bin_counts.data();
    for_each_marked(table.occupied_slots, [&](uint64_t slot) {
        const double* cell = weights + slot * n_classes;
        // Marked slots that slot_has_content rejects are not kept, so they come back unmarked
        // after unpacking.
        if (!slot_has_content(cell, n_classes, counts[slot])) return;
        pool.packed_slots.push_back(slot);
        pool.packed_weights.insert(pool.packed_weights.end(), cell, cell + n_classes);
        pool.packed_counts.push_back(counts[slot]);
    });
    // The table is released only after the copy, because the cell and count pointers above read
    // its buffers.
    release_table(std::move(table), pool);
    return mark;
}

BinTable unpack_bin_table(uint64_t mark, BinTablePool& pool) {
    MIRASK_ASSERT(pool.bin_offsets && mark <= pool.packed_slots.size(), "index out of range: bin table pack");
    BinTable table = acquire_table(pool);
    const uint64_t n_classes = pool.n_classes;
    double* weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    const size_t end = pool.packed_slots.size();
    for (size_t i = mark; i < end; ++i) {
        const uint64_t slot = pool.packed_slots[i];
        // Entry i's weights start at i * n_classes, matching the one slot and one count pushed per
        // entry.
        const double* cell = pool.packed_weights.data() + i * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) weights[slot * n_classes + k] = cell[k];
        counts[slot] = pool.packed_counts[i];
        mark_slot(occupied, slot);
    }
    // Truncating to the mark pops this pack and anything pushed above it.
    pool.packed_slots.resize(mark);
    pool.packed_weights.resize(mark * n_classes);
    pool.packed_counts.resize(mark);
    return table;
}

}  // namespace mirask
