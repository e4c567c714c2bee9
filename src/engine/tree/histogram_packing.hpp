#pragma once
// Tables of pending nodes kept as their occupied slots only, on the stacks of
// the bin table pool.

#include <cstdint>

#include "engine/tree/bin_table_pool.hpp"

namespace mirask {

// True when a table occupies so few of its slots that keeping its occupied
// slots only is much smaller than the table.
bool worth_packing(const BinTable& table);

// Moves the occupied slots of `table` onto the pool's pack stacks, releases
// the table and returns the mark to unpack it with.
uint64_t pack_bin_table(BinTable&& table, BinTablePool& pool);

// The table packed at `mark`, which must be the last pack not yet taken
// back; the stacks shrink back to the mark. Cells are copied exactly.
BinTable unpack_bin_table(uint64_t mark, BinTablePool& pool);

}  // namespace mirask
