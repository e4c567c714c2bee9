/*
 * Computes both children's histograms after a split from the parent's. Only the smaller child's
 * rows are scanned into a fresh pooled table. The larger child's table is the parent's own table,
 * with the scanned child subtracted from it in place. A parent without a bin table passes on its
 * per-feature flag, or its constant-feature bits and walked rows, to both children. Any table a
 * child will not read goes straight back to the pool.
 */
#include "engine/tree/sibling_derivation.hpp"

#include <utility>

#include "engine/support/fatal.hpp"
#include "engine/tree/bin_table_pool.hpp"
#include "engine/tree/histogram_accumulation.hpp"

namespace mirask {

namespace {

// KS fixes the class count at compile time; 0 takes it from n_classes_dynamic. Only slots marked
// in built are touched. When a slot's cell and count end up empty, its bit is cleared in derived's
// words: slot >> 6 picks the word and slot & 63 the bit, so slot 70 clears bit 6 of word 1.
template <uint64_t KS>
void derive_occupied(BinTable& derived, const BinTable& built, uint64_t n_classes_dynamic) {
    const uint64_t n_classes = KS != 0 ? KS : n_classes_dynamic;
    double* weights = derived.bin_class_weights.data();
    uint64_t* counts = derived.bin_counts.data();
    const double* built_weights = built.bin_class_weights.data();
    const uint64_t* built_counts = built.bin_counts.data();
    uint64_t* occupied = derived.occupied_slots.data();
    for_each_marked(built.occupied_slots, [&](uint64_t slot) {
        double* cell = weights + slot * n_classes;
        const double* built_cell = built_weights + slot * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) {
            const double d = cell[k] - built_cell[k];
            // Clamping keeps every stored weight +0.0 or positive, which the whole-table path
            // relies on for slots it leaves untouched.
            cell[k] = d > 0.0 ? d : 0.0;
        }
        counts[slot] -= built_counts[slot];
        if (!slot_has_content(cell, n_classes, counts[slot])) {
            occupied[slot >> 6] &= ~(uint64_t{1} << (slot & 63));
        }
    });
}

// Turns the parent's table into the sibling of `built`: parent - built per
// cell, kept only when strictly positive, counts exactly. Slots the built
// child does not occupy keep the parent's cells, which is what the rule
// gives there (a stored cell minus +0.0 is itself, and it is +0.0 or
// positive), so a small child is subtracted over its occupied slots only
// (slots left holding nothing lose their mark) and a large one over the
// whole table (the marks stay a superset).
void derive_sibling(BinTable& derived, const BinTable& built, uint64_t n_classes, bool built_is_large) {
    // This path needs marks on both tables: built's marks find the slots, and derived's marks are
    // the ones cleared when a slot empties.
    if (!built_is_large && tracks_occupied_slots(derived) && tracks_occupied_slots(built)) {
        if (n_classes == 2) {
            derive_occupied<2>(derived, built, 2);
        } else {
            derive_occupied<0>(derived, built, n_classes);
        }
        return;
    }
    double* weights = derived.bin_class_weights.data();
    const double* built_weights = built.bin_class_weights.data();
    const size_t n_cells = derived.bin_class_weights.size();
    for (size_t i = 0; i < n_cells; ++i) {
        const double d = weights[i] - built_weights[i];
        weights[i] = d > 0.0 ? d : 0.0;
    }
    uint64_t* counts = derived.bin_counts.data();
    const uint64_t* built_counts = built.bin_counts.data();
    const size_t n_slots = derived.bin_counts.size();
    for (size_t i = 0; i < n_slots; ++i) counts[i] -= built_counts[i];
    // Derived has no tracked marks, so they are rebuilt here from its contents after the
    // subtraction.
    if (!tracks_occupied_slots(derived)) mark_from_contents(derived, n_classes);
}

}  // namespace

std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows,
                                                         BinTablePool& pool, ChildTableNeeds needs) {
    std::pair<NodeHistogram, NodeHistogram> children;
    NodeHistogram& left = children.first;
    NodeHistogram& right = children.second;
    // With a per-feature parent there is no shared table to split, so the children only inherit
    // the flag and the parent's histogram is released to the pool.
    if (parent.per_feature) {
        release_node_histogram(std::move(parent), pool);
        left.per_feature = right.per_feature = true;
        return children;
    }
    if (!parent.bin_table) {
        // Left copies the bits before right takes them by move, so both children see the parent's
        // bits.
        left.known_constant_bits = parent.known_constant_bits;
        right.known_constant_bits = std::move(parent.known_constant_bits);
        left.parent_walked_rows = right.parent_walked_rows = parent.parent_walked_rows;
        return children;
    }

    // The parent's table becomes the derived child's storage; reset leaves the parent holding
    // nothing.
    BinTable derived = std::move(*parent.bin_table);
    parent.bin_table.reset();
    prepare_pool(data, pool);
    // With 300 left rows and 700 right, the left child is scanned and the right derived; ties also
    // scan the left.
    const bool scan_left = left_rows.size() <= right_rows.size();
    const bool need_built = scan_left ? needs.left : needs.right;
    const bool need_derived = scan_left ? needs.right : needs.left;
    // When neither child will read a table, the parent's table goes back to the pool and nothing
    // is scanned.
    if (!need_built && !need_derived) {
        release_table(std::move(derived), pool);
        return children;
    }
    const RowSpan scanned = scan_left ? left_rows : right_rows;
    BinTable built = acquire_table(pool);
    // Built shares the parent's offsets so its slots line up cell for cell with derived for the
    // subtraction.
    built.bin_offsets = derived.bin_offsets;
    fill_table(data, scanned, built, pool.two_class_scratch);
    MIRASK_ASSERT(derived.bin_counts.size() == built.bin_counts.size() &&
                      derived.bin_class_weights.size() == built.bin_class_weights.size(),
                  "slice length mismatch: parent and child bin tables");
    std::optional<BinTable>& built_child = scan_left ? left.bin_table : right.bin_table;
    std::optional<BinTable>& derived_child = scan_left ? right.bin_table : left.bin_table;
    if (need_derived) {
        // The scanned size decides between subtracting over occupied slots only and over the whole
        // table.
        derive_sibling(derived, built, data.n_classes, is_large_build(scanned.size(), data.n_features, built));
        derived_child = std::move(derived);
    } else {
        release_table(std::move(derived), pool);
    }
    if (need_built) {
        built_child = std::move(built);
    } else {
        release_table(std::move(built), pool);
    }
    return children;
}

// A fresh pool per call, with both children's tables always made.
std::pair<NodeHistogram, NodeHistogram> child_histograms(const TrainingData& data, NodeHistogram&& parent,
                                                         RowSpan left_rows, RowSpan right_rows) {
    BinTablePool pool;
    return child_histograms(data, std::move(parent), left_rows, right_rows, pool);
}

}  // namespace mirask
