// Histogram mode: every boundary between two neighbouring regular slots of
// the feature's bins is a candidate with pivot b + 0.5 in code space. Only the
// node's bin table is read, never its rows.

#include <bit>
#include <vector>

#include "engine/tree/split_evaluation.hpp"

namespace mirask::split_evaluation {

namespace {

// Calls visit(b) for b in [begin, end) whose slot may hold something: the
// marked slots of a table that tracks them, every slot otherwise. A slot
// that is not visited holds only zeros.
template <class Visit>
inline void for_each_occupied(const BinTable& table, uint64_t first, uint64_t begin, uint64_t end, Visit visit) {
    if (begin >= end) return;
    if (!tracks_occupied_slots(table)) {
        for (uint64_t b = begin; b < end; ++b) visit(b);
        return;
    }
    const uint64_t* occupied = table.occupied_slots.data();
    const uint64_t slot_begin = first + begin;
    const uint64_t slot_end = first + end;
    uint64_t w = slot_begin >> 6;
    const uint64_t last_word = (slot_end - 1) >> 6;
    uint64_t word = occupied[w] & (~uint64_t{0} << (slot_begin & 63));
    for (;;) {
        if (w == last_word && (slot_end & 63) != 0) word &= ~(~uint64_t{0} << (slot_end & 63));
        for (; word != 0; word &= word - 1) {
            visit(w * 64 + static_cast<uint64_t>(std::countr_zero(word)) - first);
        }
        if (w == last_word) return;
        word = occupied[++w];
    }
}

// Adding a slot that holds only zeros leaves every side sum bitwise as it
// was (x + +0.0 and x - +0.0 are x), so its candidate repeats the previous
// one exactly and loses the tie to the lower pivot: only the candidate after
// slot 0, which has no predecessor, and those after slots with content are
// evaluated.
template <uint64_t KS>
Candidate sweep_slots(const NodeContext& ctx, const BinTable& table, uint64_t first, const double* slot_weights,
                      const uint64_t* slot_counts, uint64_t n_regular, const double* class_weights,
                      const MissingSide& missing, SplitScratch& scratch) {
    const uint64_t n_classes = KS != 0 ? KS : ctx.n_classes;
    SweepSides<KS> sides(n_classes, class_weights, missing, scratch);
    double* lesser = sides.lesser;
    double* greater = sides.greater;
    double* placed = sides.placed;

    uint64_t total_count = 0;
    for_each_occupied(table, first, 0, n_regular, [&](uint64_t b) { total_count += slot_counts[b]; });

    Candidate best;
    double weight_lesser = 0.0;
    uint64_t count_lesser = 0;
    auto candidate_after = [&](uint64_t b) {
        const double* w = slot_weights + b * n_classes;
        for (uint64_t k = 0; k < n_classes; ++k) {
            lesser[k] += w[k];
            greater[k] -= w[k];
            weight_lesser += w[k];
        }
        count_lesser += slot_counts[b];
        const double pivot = static_cast<double>(b) + 0.5;
        evaluate_placements<KS>(ctx, best, pivot, count_lesser, total_count - count_lesser, lesser, greater,
                                weight_lesser, missing, placed);
    };
    candidate_after(0);
    for_each_occupied(table, first, 1, n_regular - 1, [&](uint64_t b) {
        if (slot_has_content(slot_weights + b * n_classes, n_classes, slot_counts[b])) candidate_after(b);
    });
    return best;
}

}  // namespace

Candidate search_histogram(const TrainingData& data, uint64_t feature, const NodeStats& stats,
                           const NodeHistogram& histogram, const NodeContext& ctx, SplitScratch& scratch) {
    if (!histogram.bin_table) return Candidate{};
    const BinTable& table = *histogram.bin_table;
    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    MIRASK_ASSERT(feature + 1 < offsets.size(), "index out of range: feature beyond the bin table");
    const uint64_t n_slots = offsets[feature + 1] - offsets[feature];
    if (n_slots < 2) return Candidate{};
    const uint64_t first = first_feature_slot(table, feature);
    MIRASK_ASSERT(first != kFeatureNotHeld, "index out of range: feature not held by the bin table");

    const uint64_t n_classes = ctx.n_classes;
    MIRASK_ASSERT((first + n_slots) * n_classes <= table.bin_class_weights.size() &&
                      first + n_slots <= table.bin_counts.size(),
                  "index out of range: slot beyond the histogram");
    const double* slot_weights = table.bin_class_weights.data() + first * n_classes;
    const uint64_t* slot_counts = table.bin_counts.data() + first;

    MissingSide missing;
    uint64_t n_regular = n_slots;
    if (data.has_missing) {
        n_regular = n_slots - 1;
        missing.class_weights = slot_weights + n_regular * n_classes;
        missing.count = slot_counts[n_regular];
        double weight = -0.0;
        for (uint64_t k = 0; k < n_classes; ++k) weight += missing.class_weights[k];
        missing.weight = weight;
    }
    if (n_regular < 2) return Candidate{};

    const double* class_weights = stats.class_weights.data();
    if (n_classes == 2) {
        return sweep_slots<2>(ctx, table, first, slot_weights, slot_counts, n_regular, class_weights, missing, scratch);
    }
    return sweep_slots<0>(ctx, table, first, slot_weights, slot_counts, n_regular, class_weights, missing, scratch);
}

}  // namespace mirask::split_evaluation
