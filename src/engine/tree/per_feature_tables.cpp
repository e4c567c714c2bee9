#include "engine/tree/per_feature_tables.hpp"

#include <cmath>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

// Entries outer, the new features inner: each entry reads its row of the
// row-major code matrix once for all of them. KS fixes the class stride (0:
// dynamic).
template <uint64_t KS>
void accumulate_held(const TrainingData& data, RowSpan rows, const uint64_t* features, const uint64_t* first_slots,
                     size_t n_new, BinTable& table) {
    const uint64_t n_classes = KS != 0 ? KS : data.n_classes;
    const uint8_t* codes = data.storage.codes->data();
    const uint64_t n_features = data.n_features;
    const uint64_t* labels = data.labels->data();
    const double* weights = data.sample_weight->data();
    double* class_weights = table.bin_class_weights.data();
    uint64_t* counts = table.bin_counts.data();
    uint64_t* occupied = table.occupied_slots.data();
    for (const uint64_t row : rows) {
        const uint64_t k = labels[row];
        const double w = weights[row];
        const uint8_t* row_codes = codes + row * n_features;
        double* weights_k = class_weights + k;
        for (size_t j = 0; j < n_new; ++j) {
            const uint64_t slot = first_slots[j] + row_codes[features[j]];
            weights_k[slot * n_classes] += w;
            counts[slot] += 1;
            mark_slot(occupied, slot);
        }
    }
}

}  // namespace

bool per_feature_tables_exact(const TrainingData& data, RowSpan rows, uint64_t max_features) {
    if (data.complete_bin_tables || !uses_node_histograms(data) || data.storage.kind != StorageKind::Binned ||
        data.column_major || !data.sample_weight) {
        return false;
    }
    if (saturating_mul(2, max_features) > data.n_features) return false;
    // Each partial sum of whole numbers below 2^53 is exact, and a sum that
    // reaches 2^53 rounds to at least 2^53, so a total below it proves every
    // partial sum exact.
    constexpr double kExactLimit = 9007199254740992.0;  // 2^53
    const double* weights = data.sample_weight->data();
    double total = 0.0;
    for (const uint64_t row : rows) {
        const double w = weights[row];
        if (!(w >= 0.0) || w != std::trunc(w)) return false;
        total += w;
    }
    return total < kExactLimit;
}

NodeHistogram per_feature_root_histogram() {
    NodeHistogram histogram;
    histogram.per_feature = true;
    return histogram;
}

void hold_features(const TrainingData& data, RowSpan rows, std::span<const uint64_t> features,
                   NodeHistogram& histogram, BinTablePool& pool) {
    MIRASK_ASSERT(histogram.per_feature, "per-feature tables requested for a complete histogram");
    if (!data.labels || !data.sample_weight) fatal("prediction input cannot be used for training");
    if (!histogram.bin_table) {
        prepare_pool(data, pool);
        histogram.bin_table = acquire_feature_table(pool, data.n_features);
    }
    BinTable& table = *histogram.bin_table;
    const std::vector<uint64_t>& offsets = *table.bin_offsets;
    std::vector<uint64_t>& added = pool.added_features;
    std::vector<uint64_t>& added_first = pool.added_first_slots;
    added.clear();
    added_first.clear();
    uint64_t used = table.used_slots;
    for (const uint64_t f : features) {
        MIRASK_ASSERT(f + 1 < offsets.size(), "index out of range: feature beyond the bin table");
        const uint64_t n_slots = offsets[f + 1] - offsets[f];
        if (n_slots < 2 || table.feature_slots[f] != kFeatureNotHeld) continue;
        table.feature_slots[f] = used;
        table.held_features.push_back(f);
        added.push_back(f);
        added_first.push_back(used);
        used += n_slots;
    }
    if (added.empty()) return;
    if (used > table.bin_counts.size()) {
        uint64_t n_cells;
        if (!checked_mul(used, data.n_classes, &n_cells)) throw std::bad_alloc();
        table.bin_class_weights.resize(n_cells, 0.0);
        table.bin_counts.resize(used, 0);
        table.occupied_slots.resize(occupied_words(used), 0);
    }
    table.used_slots = used;
    switch (data.n_classes) {
        case 2:
            accumulate_held<2>(data, rows, added.data(), added_first.data(), added.size(), table);
            break;
        case 4:
            accumulate_held<4>(data, rows, added.data(), added_first.data(), added.size(), table);
            break;
        default:
            accumulate_held<0>(data, rows, added.data(), added_first.data(), added.size(), table);
            break;
    }
}

}  // namespace mirask
