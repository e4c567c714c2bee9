// Extremely randomised mode: one threshold drawn uniformly between the node's
// smallest and largest non-missing value, tested and scored alone. Features
// whose non-missing values are all equal (or absent) are marked constant and
// never searched again below the node. Three paths: general (any class
// count, any storage), dense two-class (values gathered into the worker's
// feature buffer) and bin-code two-class (a 256-slot code histogram).

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/support/headroom_growth.hpp"
#include "engine/tree/feature_readers.hpp"
#include "engine/tree/split_evaluation.hpp"

namespace mirask::split_evaluation {

namespace {

// Multiplier applied to the record's extra_seed before it is XORed into each raw draw, so the seed
// enters every threshold the rng produces.
constexpr uint64_t kExtraSeedMix = 0x9E3779B97F4A7C15ULL;

// Rows ahead whose cells are prefetched while gathering: row lists are in no
// particular order.
constexpr uint64_t kPrefetchDistance = 16;

// One 64-bit draw, mixed with the record's extra_seed, mapped into [lo, hi].
inline double draw_threshold(double lo, double hi, uint64_t extra_seed, TreeRng& rng) {
    // Each call takes one value from rng, so a search that reaches a draw advances the worker's
    // stream by exactly one next_u64 call. A path that returns before drawing leaves the stream
    // untouched.
    const uint64_t r = next_u64(rng);
    const double u = unit_f64(r ^ (extra_seed * kExtraSeedMix));
    // The two ends are blended linearly: with lo = 2, hi = 6 and u = 0.25, t = 6·0.25 + 2·0.75 =
    // 3.
    return hi * u + lo * (1.0 - u);
}

inline void count_rejected(ProfileCounters* counters) {
    // Null counters mean profiling is off. Every rejection count in this file goes through here.
    if (counters != nullptr) profile_add(counters->rejected_candidates, 1);
}

// Both placements of a two-class candidate (missing-greater first). The
// greater side is always the node's class weights minus the placed lesser
// side; the score takes the nested association.
Candidate two_class_placements(const NodeContext& ctx, const double* class_weights, double pivot, uint64_t n,
                               uint64_t count_lesser, double lesser0, double lesser1, double weight_lesser,
                               uint64_t missing_count, double missing0, double missing1, double missing_weight) {
    // best starts unfound, and offer_candidate only sees placements that placement_allowed
    // accepted. An unfound result therefore means neither placement passed.
    Candidate best;
    const double W = ctx.node_weight;
    // Non-missing entries above the pivot. Callers have already returned on count_lesser == 0 and
    // on count_lesser + missing_count == n, so this is at least 1.
    const uint64_t count_greater = n - count_lesser - missing_count;
    {
        const double lesser[2] = {lesser0, lesser1};
        // class_weights still includes the missing entries, so in this first placement they stay
        // on the greater side.
        const double greater[2] = {class_weights[0] - lesser[0], class_weights[1] - lesser[1]};
        // Adding +0.0 turns a -0.0 sum into +0.0 and leaves every other value unchanged.
        const double weight_placed = weight_lesser + 0.0;
        const double weight_greater = W - weight_placed;
        if (placement_allowed<true>(ctx, count_lesser, count_greater + missing_count, weight_placed, weight_greater,
                                    lesser, greater)) {
            offer_candidate(best, ctx, nested_score<2>(ctx, weight_placed, weight_greater, lesser, greater), pivot,
                            kSplitMissingGreater);
        }
    }
    {
        // The second placement moves the missing class weights onto the lesser side. The greater
        // side is the node minus that, so it loses them.
        const double lesser[2] = {missing0 + lesser0, missing1 + lesser1};
        const double greater[2] = {class_weights[0] - lesser[0], class_weights[1] - lesser[1]};
        const double weight_placed = missing_weight + weight_lesser;
        const double weight_greater = W - weight_placed;
        // The counts follow the same move: missing entries join the lesser count and leave the
        // greater one.
        if (placement_allowed<true>(ctx, count_lesser + missing_count, count_greater, weight_placed, weight_greater,
                                    lesser, greater)) {
            offer_candidate(best, ctx, nested_score<2>(ctx, weight_placed, weight_greater, lesser, greater), pivot,
                            kSplitMissingLesser);
        }
    }
    return best;
}

// Declared ahead so general_path can end in it; its definition follows general_path.
Candidate general_placements(const NodeContext& ctx, const double* class_weights, double t, uint64_t n,
                             uint64_t count_lesser, double weight_lesser, uint64_t missing_count,
                             double missing_weight, SplitScratch& scratch);

// Reader is any callable taking a row index and returning the cell as a double. A NaN it returns
// counts as missing. search_randomised supplies it through with_feature_reader.
template <class Reader>
Candidate general_path(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                       NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng, SplitScratch& scratch,
                       Reader read) {
    const uint64_t n = rows.size();
    // Positions are scanned only up to the length of row_classes, which is indexed by position in
    // rows, not by row.
    const uint64_t m = n < stats.row_classes.size() ? n : stats.row_classes.size();
    const uint64_t n_classes = ctx.n_classes;
    const uint64_t* row_classes = stats.row_classes.data();
    const double* weights = data.sample_weight->data();

    // assign zeroes every slot on each call, because scratch is reused across features and nodes.
    scratch.missing_weights.assign(n_classes, 0.0);
    double* missing = scratch.missing_weights.data();
    uint64_t missing_count = 0;
    double missing_weight = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // The first pass keeps every value it reads, so the second pass can compare them with t
    // without calling read again. The buffer only grows.
    if (scratch.node_values.size() < m) resize_with_headroom(scratch.node_values, m);
    double* values = scratch.node_values.data();
    // First pass: missing entries are summed per class, and lo and hi track the smallest and
    // largest non-missing value.
    for (uint64_t i = 0; i < m; ++i) {
        const double v = read(rows[i]);
        values[i] = v;
        if (std::isnan(v)) {
            const double w = weights[rows[i]];
            missing_weight += w;
            missing_count += 1;
            missing[row_classes[i]] += w;
        } else {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }
    // This also catches a node with no non-missing value, where lo stays +inf and hi stays -inf.
    // Marking the feature constant keeps it out of searches below this node.
    if (lo >= hi) {
        mark_constant_feature(histogram, feature);
        return Candidate{};
    }
    const double t = draw_threshold(lo, hi, data.extra_seed, rng);

    scratch.lesser_weights.assign(n_classes, 0.0);
    double* lesser = scratch.lesser_weights.data();
    double weight_lesser = 0.0;
    uint64_t count_lesser = 0;
    // Second pass: an entry is lesser when it is non-missing and at most t. For example, with t =
    // 3 the values 1, 3, NaN and 5 give two lesser entries, one missing and one greater.
    for (uint64_t i = 0; i < m; ++i) {
        const double v = values[i];
        if (!std::isnan(v) && v <= t) {
            const double w = weights[rows[i]];
            count_lesser += 1;
            lesser[row_classes[i]] += w;
            weight_lesser += w;
        }
    }
    return general_placements(ctx, stats.class_weights.data(), t, n, count_lesser, weight_lesser, missing_count,
                              missing_weight, scratch);
}

// The placements of the general path once the lesser side (count, class
// weights in scratch.lesser_weights, weight) and the missing entries (class
// weights in scratch.missing_weights) are summed.
Candidate general_placements(const NodeContext& ctx, const double* class_weights, double t, uint64_t n,
                             uint64_t count_lesser, double weight_lesser, uint64_t missing_count,
                             double missing_weight, SplitScratch& scratch) {
    // Both placements would leave one side without any non-missing entry, so no candidate is
    // offered.
    if (count_lesser == 0 || count_lesser + missing_count == n) return Candidate{};
    const uint64_t count_greater = n - count_lesser - missing_count;
    const uint64_t n_classes = ctx.n_classes;
    const double* lesser = scratch.lesser_weights.data();
    const double* missing = scratch.missing_weights.data();

    // resize keeps old contents, which is harmless: every slot below n_classes is written before
    // it is read.
    scratch.greater_weights.resize(n_classes);
    scratch.placed_lesser.resize(n_classes);
    scratch.placed_greater.resize(n_classes);
    double* greater = scratch.greater_weights.data();
    double* placed_lesser = scratch.placed_lesser.data();
    double* placed_greater = scratch.placed_greater.data();
    // greater is the node's class weight minus the lesser side, so it still contains the missing
    // weights.
    for (uint64_t k = 0; k < n_classes; ++k) greater[k] = class_weights[k] - lesser[k];

    const double W = ctx.node_weight;
    Candidate best;
    {
        // Placement one keeps the missing entries on the greater side. The leading +0.0 maps a
        // -0.0 sum to +0.0.
        const double weight_placed = 0.0 + weight_lesser;
        const double weight_greater = W - weight_placed;
        if (placement_allowed<true>(ctx, count_lesser, count_greater + missing_count, weight_placed, weight_greater,
                                    lesser, greater)) {
            offer_candidate(best, ctx, sequential_score(ctx, weight_placed, weight_greater, lesser, greater), t,
                            kSplitMissingGreater);
        }
    }
    {
        // Placement two moves the missing weight from greater to lesser for each class. For
        // example, a class weight of 10, lesser 4 and missing 1 give lesser 5 and greater 5.
        for (uint64_t k = 0; k < n_classes; ++k) {
            placed_lesser[k] = missing[k] + lesser[k];
            placed_greater[k] = greater[k] - missing[k];
        }
        const double weight_placed = missing_weight + weight_lesser;
        const double weight_greater = W - weight_placed;
        if (placement_allowed<true>(ctx, count_lesser + missing_count, count_greater, weight_placed, weight_greater,
                                    placed_lesser, placed_greater)) {
            offer_candidate(best, ctx,
                            sequential_score(ctx, weight_placed, weight_greater, placed_lesser, placed_greater), t,
                            kSplitMissingLesser);
        }
    }
    return best;
}

// The general path over the stored cells of a CSR feature; unstored cells
// read +0.0. The row-wise path's sums run in entry order, and the cells come
// in entry order, so the missing sums and a lesser side of negative values
// are summed from the cells alone. A lesser side that holds the zeros is the
// node less the greater side when the node's sums are exact, and is summed
// entry by entry otherwise.
Candidate sparse_general_path(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                              NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng, SplitScratch& scratch) {
    // gather_sparse_cells fills node with this feature's cells for the given rows. A cell covers
    // count consecutive positions from first, all reading cell.value. Positions no cell covers are
    // unstored.
    SparseNodeScratch& node = scratch.sparse;
    const std::span<const SparseNodeCell> node_cells = gather_sparse_cells(data, rows, feature, node);
    const SparseNodeCell* cells = node_cells.data();
    const uint64_t n_cells = node_cells.size();
    // With no stored cell, every entry reads the same value.
    if (n_cells == 0) {
        // Every entry reads +0.0.
        mark_constant_feature(histogram, feature);
        return Candidate{};
    }
    const uint64_t n = rows.size();
    const uint64_t n_classes = ctx.n_classes;
    const uint64_t* row_classes = stats.row_classes.data();
    const double* weights = data.sample_weight->data();

    scratch.missing_weights.assign(n_classes, 0.0);
    double* missing = scratch.missing_weights.data();
    uint64_t missing_count = 0;
    double missing_weight = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    // The row-wise scan keeps the first of equal extremes: among zeros, the
    // first zero-valued entry, stored or not, gives the sign.
    uint64_t first_unstored = n;
    // Position of the first stored cell whose value compares equal to zero, and that value, which
    // may be -0.0.
    uint64_t first_stored_zero = n;
    double stored_zero = 0.0;
    uint64_t covered = 0;
    // One pass over the cells sums the missing entries and finds the non-zero extremes and where
    // the first zeros lie. Zeros are folded into lo and hi after the loop.
    for (uint64_t c = 0; c < n_cells; ++c) {
        const SparseNodeCell& cell = cells[c];
        // A gap between the end of the previous cell and this one holds unstored entries. Only the
        // first such position is recorded.
        if (first_unstored == n && cell.first > covered) first_unstored = covered;
        covered = cell.first + cell.count;
        const double v = cell.value;
        if (std::isnan(v)) {
            // Every entry of a cell takes the weight and class of the cell's first position.
            // Adding w count times, rather than w·count once, keeps the entry-by-entry order of
            // the row-wise sums.
            const double w = weights[rows[cell.first]];
            const uint64_t k = row_classes[cell.first];
            for (uint64_t j = 0; j < cell.count; ++j) {
                missing_weight += w;
                missing_count += 1;
                missing[k] += w;
            }
        } else if (v == 0.0) {
            if (first_stored_zero == n) {
                first_stored_zero = cell.first;
                stored_zero = v;
            }
        } else {
            if (v < lo) lo = v;
            if (v > hi) hi = v;
        }
    }
    // Positions after the last cell are unstored too.
    if (first_unstored == n && covered < n) first_unstored = covered;
    // Whichever comes first, the first unstored entry or the first stored zero, decides which zero
    // enters lo and hi. For example, a stored -0.0 at position 2 before a gap at 5 makes the zero
    // -0.0.
    if (first_unstored < n || first_stored_zero < n) {
        const double zero = first_unstored < first_stored_zero ? 0.0 : stored_zero;
        if (zero < lo) lo = zero;
        if (zero > hi) hi = zero;
    }
    // lo >= hi when only zeros and missing entries are present, or when every non-missing value is
    // equal.
    if (lo >= hi) {
        mark_constant_feature(histogram, feature);
        return Candidate{};
    }
    const double t = draw_threshold(lo, hi, data.extra_seed, rng);

    scratch.lesser_weights.assign(n_classes, 0.0);
    double* lesser = scratch.lesser_weights.data();
    double weight_lesser = 0.0;
    uint64_t count_lesser = 0;
    auto add_lesser = [&](uint64_t k, double w, uint64_t count) {
        for (uint64_t j = 0; j < count; ++j) {
            count_lesser += 1;
            lesser[k] += w;
            weight_lesser += w;
        }
    };
    // A negative t puts every zero, stored or unstored, on the greater side, so only stored cells
    // can be lesser. NaN cells fail the comparison and stay out.
    if (!(0.0 <= t)) {
        for (uint64_t c = 0; c < n_cells; ++c) {
            const SparseNodeCell& cell = cells[c];
            if (cell.value <= t) add_lesser(row_classes[cell.first], weights[rows[cell.first]], cell.count);
        }
    } else if (node.whole_weights) {
        // lesser = node - missing - stored cells above t, exactly.
        const double* class_weights = stats.class_weights.data();
        // With t >= 0 and exact node sums, the sums start from everything non-missing and subtract
        // the stored cells above t. NaN cells fail value > t, so they are not subtracted a second
        // time.
        for (uint64_t k = 0; k < n_classes; ++k) lesser[k] = class_weights[k] - missing[k];
        weight_lesser = ctx.node_weight - missing_weight;
        count_lesser = n - missing_count;
        for (uint64_t c = 0; c < n_cells; ++c) {
            const SparseNodeCell& cell = cells[c];
            if (!(cell.value > t)) continue;
            const double w = weights[rows[cell.first]];
            // A single-entry cell subtracts w itself; a longer run subtracts w times its count in
            // one step.
            const double moved = cell.count == 1 ? w : w * static_cast<double>(cell.count);
            lesser[row_classes[cell.first]] -= moved;
            weight_lesser -= moved;
            count_lesser -= cell.count;
        }
    } else {
        // Otherwise every position is visited in order. Unstored positions read +0.0 <= t and are
        // added one by one, and a stored cell is added when its value is at most t. This keeps the
        // sums in entry order.
        uint64_t position = 0;
        for (uint64_t c = 0; c < n_cells; ++c) {
            const SparseNodeCell& cell = cells[c];
            for (; position < cell.first; ++position) add_lesser(row_classes[position], weights[rows[position]], 1);
            if (cell.value <= t) add_lesser(row_classes[cell.first], weights[rows[cell.first]], cell.count);
            position = cell.first + cell.count;
        }
        // Unstored positions after the last cell.
        for (; position < n; ++position) add_lesser(row_classes[position], weights[rows[position]], 1);
    }
    return general_placements(ctx, stats.class_weights.data(), t, n, count_lesser, weight_lesser, missing_count,
                              missing_weight, scratch);
}

// `w` when `keep` holds, else +0.0, without a branch: the bits are masked.
inline double weight_if(bool keep, double w) {
    // Subtracting the bool from 0 gives all ones for true and zero for false, so the AND keeps
    // every bit of w or none. A false keep gives bits 0, which is +0.0. memcpy moves the bits
    // without type punning.
    uint64_t bits;
    std::memcpy(&bits, &w, sizeof bits);
    bits &= 0 - static_cast<uint64_t>(keep);
    double kept;
    std::memcpy(&kept, &bits, sizeof kept);
    return kept;
}

// Sums of the lesser side are formed without branching on the entry: an
// entry on the greater side adds +0.0, which leaves every sum unchanged
// because the sums start at +0.0 and never hold -0.0.
template <class T>
Candidate dense_two_class_path(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                               NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng,
                               std::vector<T>& buffer, const T* values) {
    // This path reads per-position weights from stats.row_weights and stops the program if they
    // are not cached.
    if (!stats.has_row_weights) fatal("exact binary node caches its weights");
    ProfileCounters* counters = data.profile_counters.get();
    const uint64_t n = rows.size();
    // Clearing before reserve means growing need not copy old values. The new capacity comes from
    // grown_feature_buffer_capacity.
    if (buffer.capacity() < n) {
        buffer.clear();
        buffer.reserve(grown_feature_buffer_capacity(buffer.capacity(), n));
    }
    const uint64_t* row_classes = stats.row_classes.data();
    const double* row_weights = stats.row_weights.data();
    const T* base = values + feature_start(data, feature);
    const uint64_t stride = feature_stride(data);

    // Without missing values every position of rows is gathered. With them, the scan is capped by
    // the lengths of row_classes and row_weights.
    uint64_t gathered = n;
    if (data.has_missing) {
        gathered = n < stats.row_classes.size() ? n : stats.row_classes.size();
        if (stats.row_weights.size() < gathered) gathered = stats.row_weights.size();
    }
    // The buffer's first `gathered` entries are this node's values; entries
    // past them are left over from larger nodes.
    if (buffer.size() < gathered) buffer.resize(gathered);
    T* gathered_values = buffer.data();

    double lo = std::numeric_limits<double>::infinity();
    double hi = -std::numeric_limits<double>::infinity();
    uint64_t missing_count = 0;
    double missing_weight = 0.0;
    double missing0 = 0.0, missing1 = 0.0;
    if (!data.has_missing) {
        for (uint64_t i = 0; i < gathered; ++i) {
            // The cell kPrefetchDistance rows ahead is prefetched, and lo and hi are updated with
            // selects rather than branches.
            if (i + kPrefetchDistance < gathered) __builtin_prefetch(base + rows[i + kPrefetchDistance] * stride);
            const T raw = base[rows[i] * stride];
            gathered_values[i] = raw;
            const double v = static_cast<double>(raw);
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
        }
    } else {
        // With missing values, a NaN entry adds its weight to the class-0 or class-1 missing sum.
        // Any non-zero class counts as class 1.
        for (uint64_t i = 0; i < gathered; ++i) {
            const T raw = base[rows[i] * stride];
            gathered_values[i] = raw;
            const double v = static_cast<double>(raw);
            if (std::isnan(v)) {
                const double w = row_weights[i];
                missing_count += 1;
                missing_weight += w;
                if (row_classes[i] != 0) missing1 += w;
                else missing0 += w;
            } else {
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
        }
    }
    if (counters != nullptr) {
        // One visit per row for the gather pass; a second n is added after the lesser scan.
        profile_add(counters->sample_visits, n);
        profile_raise_to(counters->feature_buffer_peak_bytes, buffer.capacity() * sizeof(T));
    }
    // Covers a node with every entry missing (lo +inf, hi -inf) as well as a single-valued one.
    if (lo >= hi) {
        mark_constant_feature(histogram, feature);
        count_rejected(counters);
        return Candidate{};
    }
    const double t = draw_threshold(lo, hi, data.extra_seed, rng);

    // The lesser scan stops at the shortest of row_weights, row_classes and the gathered count.
    uint64_t scanned = stats.row_weights.size() < stats.row_classes.size() ? stats.row_weights.size()
                                                                           : stats.row_classes.size();
    if (gathered < scanned) scanned = gathered;
    uint64_t count_lesser = 0;
    double weight_lesser = 0.0, lesser0 = 0.0, lesser1 = 0.0;
    for (uint64_t i = 0; i < scanned; ++i) {
        // A NaN compares false with t, so missing entries fall on the greater side here and the
        // lesser sums need no missing check.
        const bool on_lesser = static_cast<double>(gathered_values[i]) <= t;
        const bool class1 = row_classes[i] != 0;
        const double w = weight_if(on_lesser, row_weights[i]);
        count_lesser += on_lesser ? 1 : 0;
        weight_lesser += w;
        // The kept weight is split by class with two more masks, and exactly one of them keeps w.
        lesser1 += weight_if(class1, w);
        lesser0 += weight_if(!class1, w);
    }
    if (counters != nullptr) profile_add(counters->sample_visits, n);
    // Same rejection as the general path: one side would have no non-missing entry.
    if (count_lesser == 0 || count_lesser + missing_count == n) return Candidate{};

    Candidate best = two_class_placements(ctx, stats.class_weights.data(), t, n, count_lesser, lesser0, lesser1,
                                          weight_lesser, missing_count, missing0, missing1, missing_weight);
    // A two-class result that no placement passed counts as a rejected candidate.
    if (!best.found) count_rejected(counters);
    return best;
}

// floor(t) as an unsigned integer, negative and NaN saturating to 0.
inline uint64_t floor_to_code(double t) {
    // !(t >= 0.0) holds for negative values and for NaN.
    if (!(t >= 0.0)) return 0;
    // 18446744073709551616.0 is 2^64, the first value uint64_t cannot hold, so converting it would
    // not be defined.
    if (t >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64_t>(std::floor(t));
}

// The code histogram is all zero at the start of every search: a search
// clears exactly the slots it filled (those between its smallest and largest
// code) before it returns.
Candidate code_two_class_path(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                              NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng,
                              SplitScratch& scratch) {
    MIRASK_ASSERT(data.bin_edges && feature < data.bin_edges->size(),
                  "index out of range: bin-code search without bin edges");
    ProfileCounters* counters = data.profile_counters.get();
    const uint64_t n = rows.size();
    // Positions are scanned only up to the length of row_classes.
    const uint64_t m = n < stats.row_classes.size() ? n : stats.row_classes.size();
    // With missing values, the code one past the number of edges marks a missing cell. Without
    // them 256 is used, which no uint8_t code equals, so nothing counts as missing.
    const uint64_t missing_code = data.has_missing ? (*data.bin_edges)[feature].size() + 1 : 256;
    const uint8_t* base = data.storage.codes->data() + feature_start(data, feature);
    const uint64_t stride = feature_stride(data);
    const uint64_t* row_classes = stats.row_classes.data();
    const double* weights = data.sample_weight->data();

    // Sized once, with 256 counts and 512 weights, two per code. Later calls find them sized and
    // rely on the previous search having zeroed what it filled.
    if (scratch.code_counts.size() != 256) {
        scratch.code_counts.assign(256, 0);
        scratch.code_weights.assign(512, 0.0);
    }
    uint64_t* code_counts = scratch.code_counts.data();
    double* code_weights = scratch.code_weights.data();

    uint64_t lo = UINT64_MAX, hi = 0;
    uint64_t missing_count = 0;
    double missing_weight = 0.0;
    double missing_by_class[2] = {0.0, 0.0};
    // The class-0 weight of code c sits at slot 2c and the class-1 weight at 2c+1; for example,
    // code 7 of class 1 goes to slot 15. Both the code cell and the weight of the row ahead are
    // prefetched.
    for (uint64_t i = 0; i < m; ++i) {
        if (i + kPrefetchDistance < m) {
            const uint64_t ahead = rows[i + kPrefetchDistance];
            __builtin_prefetch(base + ahead * stride);
            __builtin_prefetch(weights + ahead);
        }
        const uint64_t code = base[rows[i] * stride];
        const double w = weights[rows[i]];
        const uint64_t k = row_classes[i];
        if (code == missing_code) {
            missing_count += 1;
            missing_weight += w;
            missing_by_class[k] += w;
        } else {
            code_counts[code] += 1;
            code_weights[2 * code + k] += w;
            lo = code < lo ? code : lo;
            hi = code > hi ? code : hi;
        }
    }
    // Clears slots lo to hi. When no non-missing entry was seen, lo is UINT64_MAX and hi is 0, so
    // the loop body never runs.
    auto clear_codes = [&] {
        for (uint64_t code = lo; code <= hi; ++code) {
            code_counts[code] = 0;
            code_weights[2 * code] = 0.0;
            code_weights[2 * code + 1] = 0.0;
        }
    };
    if (counters != nullptr) profile_add(counters->sample_visits, n);
    // Also reached when every entry is missing, since lo then stays above hi.
    if (static_cast<double>(lo) >= static_cast<double>(hi)) {
        clear_codes();
        mark_constant_feature(histogram, feature);
        count_rejected(counters);
        return Candidate{};
    }
    const double t = draw_threshold(static_cast<double>(lo), static_cast<double>(hi), data.extra_seed, rng);
    // b is the largest code that can be lesser. For example, with lo = 3, hi = 9 and t = 5.7, b =
    // 5 and codes 3 to 5 are summed.
    const uint64_t b = floor_to_code(t);
    // When b is below lo no code is lesser. The histogram is still cleared so the next search
    // starts from zero.
    if (b < lo) {
        clear_codes();
        return Candidate{};
    }
    // Slots above hi are empty: stopping there changes no sum.
    const uint64_t last = b < hi ? b : hi;
    uint64_t count_lesser = 0;
    double lesser0 = 0.0, lesser1 = 0.0;
    for (uint64_t code = lo; code <= last; ++code) {
        count_lesser += code_counts[code];
        lesser0 += code_weights[2 * code];
        lesser1 += code_weights[2 * code + 1];
    }
    // Cleared after the prefix sum and before either return below, which keeps the all-zero rule
    // for the next search.
    clear_codes();
    const double weight_lesser = lesser0 + lesser1;
    if (count_lesser == 0 || count_lesser + missing_count == n) return Candidate{};

    Candidate best = two_class_placements(ctx, stats.class_weights.data(), t, n, count_lesser, lesser0, lesser1,
                                          weight_lesser, missing_count, missing_by_class[0], missing_by_class[1],
                                          missing_weight);
    if (!best.found) count_rejected(counters);
    return best;
}

// The bin-code path over a node whose entries carry lanes. The codes are
// gathered once while lo and hi are found; once the threshold is drawn, the
// lesser side is one integer sum of the lanes whose code is at most floor(t)
// (the missing code is above every code floor(t) can reach). The sums are
// whole numbers below 2^21 that the f64 path forms exactly too, so the
// candidate is the one of code_two_class_path to the bit.
template <bool HasMissing>
Candidate code_two_class_lanes(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                               NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng,
                               SplitScratch& scratch) {
    ProfileCounters* counters = data.profile_counters.get();
    const uint64_t n = rows.size();
    // Positions are scanned only up to the length of row_lanes, which holds one packed value per
    // position.
    const uint64_t m = n < stats.row_lanes.size() ? n : stats.row_lanes.size();
    const uint64_t missing_code = HasMissing ? (*data.bin_edges)[feature].size() + 1 : 256;
    const uint8_t* base = data.storage.codes->data() + feature_start(data, feature);
    const uint64_t stride = feature_stride(data);
    const uint64_t* row_lanes = stats.row_lanes.data();

    // Codes are cached per node so the second pass reads a contiguous array instead of strided
    // storage.
    if (scratch.node_codes.size() < m) resize_with_headroom(scratch.node_codes, m);
    uint8_t* codes = scratch.node_codes.data();
    uint64_t lo = UINT64_MAX, hi = 0;
    uint64_t missing = 0;
    for (uint64_t i = 0; i < m; ++i) {
        if (i + kPrefetchDistance < m) __builtin_prefetch(base + rows[i + kPrefetchDistance] * stride);
        const uint8_t code = base[rows[i] * stride];
        codes[i] = code;
        // A missing entry adds its lanes to missing and feeds UINT64_MAX to the minimum and 0 to
        // the maximum, which changes neither, so no branch is needed.
        if constexpr (HasMissing) {
            const bool is_missing = code == missing_code;
            missing += is_missing ? row_lanes[i] : 0;
            const uint64_t low = is_missing ? UINT64_MAX : code;
            const uint64_t high = is_missing ? 0 : code;
            lo = low < lo ? low : lo;
            hi = high > hi ? high : hi;
        } else {
            lo = code < lo ? code : lo;
            hi = code > hi ? code : hi;
        }
    }
    if (counters != nullptr) profile_add(counters->sample_visits, n);
    // Covers a node with every entry missing, where lo stays UINT64_MAX and hi 0, as well as a
    // single-code one.
    if (lo >= hi) {
        mark_constant_feature(histogram, feature);
        count_rejected(counters);
        return Candidate{};
    }
    const double t = draw_threshold(static_cast<double>(lo), static_cast<double>(hi), data.extra_seed, rng);
    const uint64_t b = floor_to_code(t);
    // There is no code histogram here, so an early return needs no clearing.
    if (b < lo) return Candidate{};
    // b < hi + 1 <= 256 here: t rounds to within far less than 1 of [lo, hi].
    const uint8_t last = static_cast<uint8_t>(b < hi ? b : hi);
    uint64_t lesser = 0;
    for (uint64_t i = 0; i < m; ++i) {
        // A mask rather than a branch: the side of an entry is unpredictable.
        const uint64_t keep = 0 - static_cast<uint64_t>(codes[i] <= last);
        // The lanes of each kept entry are added as one integer, so the count and both class
        // weights accumulate together.
        lesser += row_lanes[i] & keep;
    }
    // The count and the class weights are read back from the summed lanes through lane_count and
    // lane_weight.
    const uint64_t count_lesser = lane_count(lesser);
    const uint64_t missing_count = lane_count(missing);
    // Same rejection as the other two-class paths.
    if (count_lesser == 0 || count_lesser + missing_count == n) return Candidate{};

    const double lesser0 = static_cast<double>(lane_weight(lesser, 0));
    const double lesser1 = static_cast<double>(lane_weight(lesser, 1));
    const double missing0 = static_cast<double>(lane_weight(missing, 0));
    const double missing1 = static_cast<double>(lane_weight(missing, 1));
    // The two missing class weights are added as integers before the conversion.
    const double missing_weight = static_cast<double>(lane_weight(missing, 0) + lane_weight(missing, 1));
    Candidate best = two_class_placements(ctx, stats.class_weights.data(), t, n, count_lesser, lesser0, lesser1,
                                          lesser0 + lesser1, missing_count, missing0, missing1, missing_weight);
    if (!best.found) count_rejected(counters);
    return best;
}

}  // namespace

// Two-class data goes to a dedicated path: dense storage by element type, or binned codes with or
// without per-position lanes. Any other class count or storage kind uses the sparse cells when
// sparse_node_ready accepts the node, and a per-cell reader otherwise.
Candidate search_randomised(const TrainingData& data, RowSpan rows, uint64_t feature, const NodeStats& stats,
                            NodeHistogram& histogram, const NodeContext& ctx, TreeRng& rng, SplitScratch& scratch) {
    if (ctx.n_classes == 2) {
        if (data.storage.kind == StorageKind::Dense) {
            const DenseValues& values = *data.storage.dense;
            if (values.tag == DenseTag::F32) {
                return dense_two_class_path<float>(data, rows, feature, stats, histogram, ctx, rng,
                                                   scratch.feature_buffer_f32, values.f32.data());
            }
            return dense_two_class_path<double>(data, rows, feature, stats, histogram, ctx, rng,
                                                scratch.feature_buffer_f64, values.f64.data());
        }
        if (data.storage.kind == StorageKind::Binned) {
            // With lanes cached, binned nodes take the integer lane path, specialised on whether
            // the data has missing values.
            if (stats.has_row_lanes) {
                MIRASK_ASSERT(data.bin_edges && feature < data.bin_edges->size(),
                              "index out of range: bin-code search without bin edges");
                if (data.has_missing) {
                    return code_two_class_lanes<true>(data, rows, feature, stats, histogram, ctx, rng, scratch);
                }
                return code_two_class_lanes<false>(data, rows, feature, stats, histogram, ctx, rng, scratch);
            }
            // Binned nodes without lanes use the code histogram.
            return code_two_class_path(data, rows, feature, stats, histogram, ctx, rng, scratch);
        }
    }
    // The CSR cell path is used only when sparse_node_ready reports the scratch ready for these
    // rows.
    if (sparse_node_ready(scratch.sparse, rows)) {
        return sparse_general_path(data, rows, feature, stats, histogram, ctx, rng, scratch);
    }
    // with_feature_reader picks a reader for the storage and calls the lambda with it. Its result
    // is this search's candidate.
    return with_feature_reader(data, feature, [&](auto reader) {
        return general_path(data, rows, feature, stats, histogram, ctx, rng, scratch, reader);
    });
}

}  // namespace mirask::split_evaluation
