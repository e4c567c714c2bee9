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
struct BinTablePool {
    const BinEdges* edges = nullptr;  // record the tables are shaped for
    uint64_t n_classes = 0;
    bool has_missing = false;
    std::shared_ptr<const std::vector<uint64_t>> bin_offsets;
    std::vector<BinTable> spare;
    std::vector<TwoClassSlot> two_class_scratch;
    std::vector<uint64_t> packed_slots;
    std::vector<double> packed_weights;  // n_classes per packed slot
    std::vector<uint64_t> packed_counts;
};

// Shapes the pool for the record's tables; a pool handed another record
// drops its spare tables and packs.
void prepare_pool(const TrainingData& data, BinTablePool& pool);

// True when the table has the shape of the pool's tables.
bool fits_pool(const BinTable& table, const BinTablePool& pool);

// An all-zero table with no slot marked, shaped by a prepared pool.
BinTable acquire_table(BinTablePool& pool);

// Zeroes the occupied cells (all of them when the marks are unknown) and
// keeps the table as a spare; a table of another shape is dropped.
void release_table(BinTable&& table, BinTablePool& pool);

}  // namespace mirask
