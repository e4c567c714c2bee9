#pragma once
// The bin table of one node in histogram mode: per slot (one per bin code of
// each feature, plus a missing slot per feature when the record has missing
// values) the class weight sums and the entry count, with a bit per slot
// marking the slots that may hold anything.

#include <bit>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/memory_budget.hpp"

namespace mirask {

// Slot-major bin table of one node. Feature f owns slots
// bin_offsets[f] .. bin_offsets[f + 1]: one per bin code 0 .. edge count and,
// when the record has missing values, a last slot for the missing code.
//
// `occupied_slots` is a bit per slot (bit s % 64 of word s / 64), set for
// every slot whose count or any of whose weights may be non-zero: a slot
// without its bit holds only zeros, so building, deriving, clearing and
// searching a table of a small node cost its occupied slots rather than all
// of them. A table whose bit list does not have one bit per slot (made
// without the builders) counts every slot as occupied.
//
// A table with `feature_slots` holds some features only: feature f's slots
// start at slot feature_slots[f] of its lists (kFeatureNotHeld when f is not
// held) instead of bin_offsets[f]; the slot count per feature still comes
// from bin_offsets. `held_features` lists the held features and
// `used_slots` is the number of slots they take from the start of the lists;
// every slot beyond is all zero and unmarked.
//
// `charge` holds the bytes of the lists from the call's budget: the tables of
// a pool are charged as the pool makes or grows them and given back when they
// are destroyed, wherever they are then.
struct BinTable {
    std::shared_ptr<const std::vector<uint64_t>> bin_offsets;  // same for every node of a record
    std::vector<double> bin_class_weights;                     // slot * n_classes + k
    std::vector<uint64_t> bin_counts;                          // per slot
    std::vector<uint64_t> occupied_slots;                      // bit per slot
    std::vector<uint64_t> feature_slots;                       // empty: every feature at bin_offsets
    std::vector<uint64_t> held_features;
    uint64_t used_slots = 0;
    MemoryCharge charge;
};

inline constexpr uint64_t kFeatureNotHeld = UINT64_MAX;

inline bool holds_some_features(const BinTable& table) { return !table.feature_slots.empty(); }

// First slot of the feature in the table's lists, kFeatureNotHeld when the
// table does not hold it.
inline uint64_t first_feature_slot(const BinTable& table, uint64_t feature) {
    return holds_some_features(table) ? table.feature_slots[feature] : (*table.bin_offsets)[feature];
}

// True when `occupied_slots` has exactly one bit per slot of the table.
inline bool tracks_occupied_slots(const BinTable& table) {
    return table.occupied_slots.size() == (table.bin_counts.size() + 63) / 64;
}

inline uint64_t occupied_words(uint64_t n_slots) { return (n_slots + 63) / 64; }

inline void mark_slot(uint64_t* occupied, uint64_t slot) { occupied[slot >> 6] |= uint64_t{1} << (slot & 63); }

// Calls visit(slot) for every marked slot in increasing order.
template <class Visit>
inline void for_each_marked(const std::vector<uint64_t>& occupied, Visit visit) {
    for (size_t w = 0; w < occupied.size(); ++w) {
        for (uint64_t word = occupied[w]; word != 0; word &= word - 1) {
            visit(static_cast<uint64_t>(w) * 64 + static_cast<uint64_t>(std::countr_zero(word)));
        }
    }
}

// A weight cell is never -0.0 (sums start at +0.0, derived cells are +0.0 or
// positive), so a slot holds only zeros exactly when this is false.
inline bool slot_has_content(const double* weights, uint64_t n_classes, uint64_t count) {
    bool content = count != 0;
    for (uint64_t k = 0; k < n_classes; ++k) content |= weights[k] != 0.0;
    return content;
}

// Marks every slot that holds anything: after builds too large to mark as
// they go, and for tables whose marks were unknown.
void mark_from_contents(BinTable& table, uint64_t n_classes);

// A build with at least as many cell updates as the table has slots: it
// occupies much of the table, so whole-table loops beat walking its marks.
inline bool is_large_build(uint64_t entries, uint64_t n_features, const BinTable& table) {
    return saturating_mul(entries, n_features) >= table.bin_counts.size();
}

// Two classes with many entries per slot: the weights and count of a slot
// side by side, so that one update touches one cache line.
struct TwoClassSlot {
    double weights[2];
    uint64_t count;
};

// Slot offsets of a binned record: n_features + 1 entries, feature f owning
// edge count + 1 slots plus one missing slot when the record has missing
// values. Fatal without bin edges.
std::vector<uint64_t> bin_slot_offsets(const TrainingData& data);

// True when the record builds node histograms: binned (`max_bins` present)
// and not extremely randomised.
inline bool uses_node_histograms(const TrainingData& data) {
    return data.max_bins.has_value() && !data.extra_trees;
}

}  // namespace mirask
