/*
 * Computes a node's class composition from its row list: the class of each entry, the weight per
 * class and the total weight. It also keeps per-entry weights or packed lanes when the two-class
 * extremely randomised search can use them. compute_node_stats picks one of four instantiations of
 * a single accumulation loop. build_row_lane_table precomputes one lane per row of a tree, so that
 * compute_node_stats_from_lanes can fill the same stats from one integer read per entry. The lane
 * path depends on every weight sum being a whole number below 2^21, which has_row_lanes and
 * build_row_lane_table check before lanes are used.
 */
#include "engine/tree/node_stats.hpp"

#include "engine/support/fatal.hpp"
#include "engine/support/headroom_growth.hpp"

namespace mirask {

namespace {

// Every sum starts at +0.0 and adds one entry at a time in row-list order;
// the two-class form keeps the class sums in registers with the same order.
// Returns whether every weight fits a lane (KeepLanes only).
template <bool TwoClasses, bool KeepRowWeights, bool KeepLanes>
bool accumulate_stats(const uint64_t* labels, const double* weights, uint64_t n_labels, RowSpan rows,
                      NodeStats& stats) {
    // The class count is read from class_weights, so the caller must have sized it first.
    const uint64_t n_classes = stats.class_weights.size();
    uint64_t* row_classes = stats.row_classes.data();
    double* row_weights = KeepRowWeights ? stats.row_weights.data() : nullptr;
    uint64_t* row_lanes = KeepLanes ? stats.row_lanes.data() : nullptr;
    double* class_weights = stats.class_weights.data();
    double node_weight = 0.0;
    // The two-class form sums into locals and writes them once at the end; only the general form
    // adds into class_weights, which is why the caller zeroes it.
    double w0 = 0.0, w1 = 0.0;
    bool lanes_fit = true;
    for (size_t i = 0; i < rows.size(); ++i) {
        const uint64_t row = rows[i];
        MIRASK_ASSERT(row < n_labels, "index out of range: row beyond the labels");
        const uint64_t k = labels[row];
        const double w = weights[row];
        MIRASK_ASSERT(k < n_classes, "index out of range: class label not below n_classes");
        if constexpr (KeepRowWeights) row_weights[i] = w;
        if constexpr (KeepLanes) {
            // NaN fails the range test; -0.0 passes as 0 units, which adds
            // nothing to a sum that starts at +0.0, as the f64 sum does.
            const bool in_range = w >= 0.0 && w < static_cast<double>(kLaneFieldLimit);
            // An out-of-range weight becomes 0 units so that the shift in lane_of cannot spill
            // into another field, and lanes_fit records the failure.
            const uint64_t units = in_range ? static_cast<uint64_t>(w) : 0;
            // For example, w = 3.5 gives 3 units, and 3.0 != 3.5 turns lanes_fit false, while w =
            // 4.0 keeps it true.
            lanes_fit &= in_range && static_cast<double>(units) == w;
            row_lanes[i] = lane_of(k, units);
        }
        if constexpr (TwoClasses) {
            // Any label other than 0 counts as class 1 here, and the assert above limits labels to
            // below 2.
            if (k == 0) w0 += w;
            else w1 += w;
        } else {
            class_weights[k] += w;
        }
        row_classes[i] = k;
        node_weight += w;
    }
    if constexpr (TwoClasses) {
        class_weights[0] = w0;
        class_weights[1] = w1;
    }
    stats.node_weight = node_weight;
    return lanes_fit;
}

}  // namespace

void compute_node_stats(const TrainingData& data, RowSpan rows, NodeStats& stats) {
    // Training needs both labels and sample weights.
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");
    const std::vector<uint64_t>& labels = *data.labels;
    const std::vector<double>& weights = *data.sample_weight;
    MIRASK_ASSERT(weights.size() >= labels.size(), "index out of range: row beyond the weights");

    const uint64_t n_classes = data.n_classes;
    stats.class_weights.assign(n_classes, 0.0);
    resize_with_headroom(stats.row_classes, rows.size());
    stats.has_row_weights = n_classes == 2 && data.extra_trees && data.storage.kind == StorageKind::Dense;
    stats.row_weights.clear();
    if (stats.has_row_weights) resize_with_headroom(stats.row_weights, rows.size());
    stats.criterion = data.criterion;

    // Fewer than 2^21 entries keeps the count field of a lane sum from carrying.
    const bool keep_lanes = n_classes == 2 && data.extra_trees && data.storage.kind == StorageKind::Binned &&
                            rows.size() < kLaneFieldLimit;
    stats.has_row_lanes = false;
    if (keep_lanes) resize_with_headroom(stats.row_lanes, rows.size());

    const bool two = n_classes == 2;
    // has_row_weights needs dense storage and keep_lanes needs bin codes, so at most one of the
    // first two branches can apply.
    if (two && stats.has_row_weights) {
        accumulate_stats<true, true, false>(labels.data(), weights.data(), labels.size(), rows, stats);
    } else if (keep_lanes) {
        const bool lanes_fit =
            accumulate_stats<true, false, true>(labels.data(), weights.data(), labels.size(), rows, stats);
        // Whole weights sum exactly, so the node weight is their true total.
        stats.has_row_lanes = lanes_fit && stats.node_weight < static_cast<double>(kLaneFieldLimit);
    } else if (two) {
        accumulate_stats<true, false, false>(labels.data(), weights.data(), labels.size(), rows, stats);
    } else {
        accumulate_stats<false, false, false>(labels.data(), weights.data(), labels.size(), rows, stats);
    }
}

bool build_row_lane_table(const TrainingData& data, RowSpan rows, std::vector<uint64_t>& table) {
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");
    if (data.n_classes != 2 || !data.extra_trees || data.storage.kind != StorageKind::Binned) return false;
    if (rows.size() >= kLaneFieldLimit) return false;
    const std::vector<uint64_t>& labels = *data.labels;
    const std::vector<double>& weights = *data.sample_weight;
    if (weights.size() < labels.size()) return false;
    // The table is indexed by row and only grown, so rows outside this list keep their old
    // entries.
    if (table.size() < labels.size()) table.resize(labels.size());
    uint64_t total = 0;
    for (uint64_t row : rows) {
        if (row >= labels.size()) return false;
        const uint64_t k = labels[row];
        const double w = weights[row];
        // Requiring weights of at least 1 makes a class-1 lane's class-1 field nonzero, which is
        // how compute_node_stats_from_lanes recovers the class.
        if (k > 1 || !(w >= 1.0 && w < static_cast<double>(kLaneFieldLimit))) return false;
        const uint64_t units = static_cast<uint64_t>(w);
        if (static_cast<double>(units) != w) return false;
        total += units;
        // The running total is checked on every row, so any node's subset of these rows also sums
        // below 2^21.
        if (total >= kLaneFieldLimit) return false;
        table[row] = lane_of(k, units);
    }
    return true;
}

// The f64 sums of compute_node_stats add whole numbers below 2^21 and are
// exact, so the integer sum of the lanes gives their bits.
void compute_node_stats_from_lanes(const TrainingData& data, RowSpan rows, const std::vector<uint64_t>& table,
                                   NodeStats& stats) {
    const uint64_t n = rows.size();
    stats.class_weights.assign(2, 0.0);
    resize_with_headroom(stats.row_classes, n);
    resize_with_headroom(stats.row_lanes, n);
    stats.has_row_weights = false;
    stats.row_weights.clear();
    stats.criterion = data.criterion;
    uint64_t* row_classes = stats.row_classes.data();
    uint64_t* row_lanes = stats.row_lanes.data();
    const uint64_t* lanes = table.data();
    uint64_t sum = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const uint64_t lane = lanes[rows[i]];
        row_lanes[i] = lane;
        row_classes[i] = lane_weight(lane, 1) != 0 ? 1 : 0;
        // One integer add sums the count and both weight fields; for example, (class 0, 2 units)
        // plus (class 1, 3 units) gives count 2 and weights 2 and 3.
        sum += lane;
    }
    const uint64_t w0 = lane_weight(sum, 0);
    const uint64_t w1 = lane_weight(sum, 1);
    stats.class_weights[0] = static_cast<double>(w0);
    stats.class_weights[1] = static_cast<double>(w1);
    // The integer total converts exactly because it is below 2^21.
    stats.node_weight = static_cast<double>(w0 + w1);
    stats.has_row_lanes = true;
}

}  // namespace mirask
