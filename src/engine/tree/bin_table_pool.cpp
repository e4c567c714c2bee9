/*
 * Manages one worker's reusable bin tables: prepare_pool shapes the pool for a record, the acquire
 * functions hand out a spare or make a new charged table, and the release functions zero what a
 * table used and keep it as a spare. Full tables and tables of some features sit in separate spare
 * lists. Each table carries the pool's shared offsets object, which release compares or resets.
 * prepare_pool must run before any acquire, since new tables take their slot count from
 * pool.bin_offsets.
 */
#include "engine/tree/bin_table_pool.hpp"

#include <algorithm>
#include <bit>
#include <new>
#include <utility>

#include "engine/support/checked_math.hpp"

namespace mirask {

void prepare_pool(const TrainingData& data, BinTablePool& pool) {
    // The budget is refreshed on every call, even when the shape is unchanged.
    pool.budget = data.memory_budget;
    // The shape counts as unchanged when the edges are the same object and the class count,
    // missing flag and feature count agree; in that case spares and packs are kept.
    if (pool.bin_offsets && pool.edges == data.bin_edges.get() && pool.n_classes == data.n_classes &&
        pool.has_missing == data.has_missing && pool.bin_offsets->size() == data.n_features + 1) {
        return;
    }
    pool.bin_offsets = std::make_shared<const std::vector<uint64_t>>(bin_slot_offsets(data));
    pool.edges = data.bin_edges.get();
    pool.n_classes = data.n_classes;
    pool.has_missing = data.has_missing;
    // Spares of the old shape are dropped, and the pack stacks give their memory and their charge
    // back.
    pool.spare.clear();
    pool.spare_feature_tables.clear();
    pool.packed_slots.clear();
    pool.packed_weights.clear();
    pool.packed_counts.clear();
    pool.packed_slots.shrink_to_fit();
    pool.packed_weights.shrink_to_fit();
    pool.packed_counts.shrink_to_fit();
    pool.packed_charge.give_back_all();
}

bool fits_pool(const BinTable& table, const BinTablePool& pool) {
    if (!pool.bin_offsets) return false;
    const uint64_t n_slots = pool.bin_offsets->back();
    return table.bin_counts.size() == n_slots && table.bin_class_weights.size() == n_slots * pool.n_classes;
}

BinTable acquire_table(BinTablePool& pool) {
    // A spare is already all zero and already charged, so reusing it takes nothing more from the
    // budget.
    if (!pool.spare.empty()) {
        BinTable table = std::move(pool.spare.back());
        pool.spare.pop_back();
        return table;
    }
    const uint64_t n_slots = pool.bin_offsets->back();
    uint64_t n_cells;
    // A cell count that overflows 64 bits is reported as an allocation failure.
    if (!checked_mul(n_slots, pool.n_classes, &n_cells)) throw std::bad_alloc();
    BinTable table;
    table.charge = MemoryCharge(pool.budget, GrowthMemory::NodeHistograms);
    PlannedBytes bytes;
    bytes.add(n_cells, sizeof(double)).add(n_slots, sizeof(uint64_t)).add(occupied_words(n_slots), sizeof(uint64_t));
    table.charge.take(bytes.bytes);
    table.bin_offsets = pool.bin_offsets;
    table.bin_class_weights.assign(n_cells, 0.0);
    table.bin_counts.assign(n_slots, 0);
    table.occupied_slots.assign(occupied_words(n_slots), 0);
    return table;
}

BinTable acquire_feature_table(BinTablePool& pool, uint64_t n_features) {
    if (!pool.spare_feature_tables.empty()) {
        BinTable table = std::move(pool.spare_feature_tables.back());
        pool.spare_feature_tables.pop_back();
        return table;
    }
    BinTable table;
    table.charge = MemoryCharge(pool.budget, GrowthMemory::NodeHistograms);
    // Only the feature_slots list is charged here; the cell lists start empty and grow through
    // reserve_feature_slots.
    table.charge.take(saturating_mul(n_features, sizeof(uint64_t)));
    table.bin_offsets = pool.bin_offsets;
    table.feature_slots.assign(n_features, kFeatureNotHeld);
    return table;
}

void reserve_feature_slots(BinTable& table, uint64_t used, uint64_t n_classes) {
    uint64_t n_cells;
    if (!checked_mul(used, n_classes, &n_cells)) throw std::bad_alloc();
    reserve_charged(table.bin_class_weights, n_cells, table.charge);
    reserve_charged(table.bin_counts, used, table.charge);
    reserve_charged(table.occupied_slots, occupied_words(used), table.charge);
}

void reserve_packed_slots(BinTablePool& pool, uint64_t slots) {
    // Ties the pack charge to the pool's current budget before the stacks grow, since the charge
    // starts with none.
    pool.packed_charge.draw_on(pool.budget);
    // Capacity covers the slots already packed plus the new ones.
    const uint64_t total = pool.packed_slots.size() + slots;
    reserve_charged(pool.packed_slots, total, pool.packed_charge);
    reserve_charged(pool.packed_weights, saturating_mul(total, pool.n_classes), pool.packed_charge);
    reserve_charged(pool.packed_counts, total, pool.packed_charge);
}

namespace {

// Clears the held features' cells and marks; the lists keep their size, so a
// reused table grows only past what earlier nodes needed.
void release_feature_table(BinTable&& table, BinTablePool& pool) {
    // A table of another record (a different offsets object), of another feature count, or without
    // exact marks is not kept.
    if (table.bin_offsets != pool.bin_offsets || table.feature_slots.size() + 1 != pool.bin_offsets->size() ||
        !tracks_occupied_slots(table)) {
        return;
    }
    const uint64_t n_classes = pool.n_classes;
    double* weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    // Only the words covering used_slots are scanned, because everything beyond them is already
    // zero and unmarked; for example, 70 used slots scan 2 words.
    const uint64_t used_words = occupied_words(table.used_slots);
    for (uint64_t w = 0; w < used_words; ++w) {
        for (uint64_t word = table.occupied_slots[w]; word != 0; word &= word - 1) {
            const uint64_t slot = w * 64 + static_cast<uint64_t>(std::countr_zero(word));
            for (uint64_t k = 0; k < n_classes; ++k) weights[slot * n_classes + k] = 0.0;
            counts[slot] = 0;
        }
        table.occupied_slots[w] = 0;
    }
    // Only the held features' entries are reset, so a release costs the held features rather than
    // all of them.
    for (const uint64_t f : table.held_features) table.feature_slots[f] = kFeatureNotHeld;
    table.held_features.clear();
    table.used_slots = 0;
    pool.spare_feature_tables.push_back(std::move(table));
}

}  // namespace

void release_table(BinTable&& table, BinTablePool& pool) {
    if (holds_some_features(table)) {
        release_feature_table(std::move(table), pool);
        return;
    }
    if (!fits_pool(table, pool)) return;
    const uint64_t n_classes = pool.n_classes;
    // With exact marks, only the marked slots are zeroed; otherwise every cell is cleared and the
    // bit list is rebuilt at one bit per slot, so the spare tracks its marks.
    if (tracks_occupied_slots(table)) {
        double* weights = table.bin_class_weights.data();
        uint64_t* counts = table.bin_counts.data();
        for_each_marked(table.occupied_slots, [&](uint64_t slot) {
            for (uint64_t k = 0; k < n_classes; ++k) weights[slot * n_classes + k] = 0.0;
            counts[slot] = 0;
        });
        std::fill(table.occupied_slots.begin(), table.occupied_slots.end(), 0);
    } else {
        std::fill(table.bin_class_weights.begin(), table.bin_class_weights.end(), 0.0);
        std::fill(table.bin_counts.begin(), table.bin_counts.end(), 0);
        table.occupied_slots.assign(occupied_words(table.bin_counts.size()), 0);
    }
    // A table that fits by size may carry an earlier offsets object; it takes the pool's, so later
    // identity checks match.
    table.bin_offsets = pool.bin_offsets;
    pool.spare.push_back(std::move(table));
}

}  // namespace mirask
