#pragma once
// Bin tables of one worker, reused from node to node and tree to tree so that
// steady-state growth allocates no table.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/tree/bin_table.hpp"

namespace mirask {

// Every spare table is all zero with no slot marked. Tables of pending nodes
// can be packed into the three stacks as their occupied slots only; packs
// are taken back in reverse order.
//
// Tables the pool makes, and the growth of per-feature tables and of the pack
// stacks, are charged to `budget`, the record's (see memory_budget.hpp),
// before they are allocated: a spare costs nothing more when it is reused.
struct BinTablePool {
    const BinEdges* edges = nullptr;  // record the tables are shaped for
    uint64_t n_classes = 0;
    bool has_missing = false;
    std::shared_ptr<const std::vector<uint64_t>> bin_offsets;
    std::vector<BinTable> spare;
    std::vector<BinTable> spare_feature_tables;  // tables that hold some features, none held
    std::vector<TwoClassSlot> two_class_scratch;
    std::vector<uint64_t> packed_slots;
    std::vector<double> packed_weights;  // n_classes per packed slot
    std::vector<uint64_t> packed_counts;
    std::vector<uint64_t> added_features;     // scratch of hold_features
    std::vector<uint64_t> added_first_slots;
    MemoryBudget* budget = nullptr;
    MemoryCharge packed_charge{nullptr, GrowthMemory::NodeHistograms};  // capacity of the pack stacks
    std::vector<uint32_t> row_entries;  // sparse hold_features: entries per row of a node, zero between nodes
};

// Shapes the pool for the record's tables and charges them to the record's
// budget; a pool handed another record drops its spare tables and packs.
void prepare_pool(const TrainingData& data, BinTablePool& pool);

// True when the table has the shape of the pool's tables.
bool fits_pool(const BinTable& table, const BinTablePool& pool);

// An all-zero table with no slot marked, shaped by a prepared pool.
BinTable acquire_table(BinTablePool& pool);

// A table that holds no feature yet (features are added to it one by one),
// shaped by a prepared pool.
BinTable acquire_feature_table(BinTablePool& pool, uint64_t n_features);

// Makes room in a table of some features for `used` slots, charging what its
// lists grow by.
void reserve_feature_slots(BinTable& table, uint64_t used, uint64_t n_classes);

// Makes room on the pack stacks for `slots` more packed slots, charging what
// they grow by.
void reserve_packed_slots(BinTablePool& pool, uint64_t slots);

// Zeroes the occupied cells (all of them when the marks are unknown) and
// keeps the table as a spare; a table of another shape is dropped.
void release_table(BinTable&& table, BinTablePool& pool);

}  // namespace mirask
