/*
 * Fills a node's routing mask on one CSR feature from the record's column index: every entry
 * starts on the side of an unstored cell, 0.0, and then only the stored cells the list holds are
 * read. The list and the column are both ascending, so the shorter of the two is walked and each
 * of its items is galloped for in the longer one. When the record is binned, each value is first
 * turned into its code by the feature's edges.
 */
#include "engine/tree/sparse_routing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/data/sparse_columns.hpp"
#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

// A raw value in the trees' threshold space: the number of edges strictly
// below it when the record is binned, NaN kept.
struct TreeSpaceValue {
    const double* edges = nullptr;
    uint64_t n_edges = 0;
    bool binned = false;
    double operator()(double v) const {
        if (!binned || std::isnan(v)) return v;
        // lower_bound gives the count of edges strictly below v: edges {1, 3} and v = 3 give 1.
        return static_cast<double>(std::lower_bound(edges, edges + n_edges, v) - edges);
    }
};

}  // namespace

bool fill_sparse_routing_mask(const TrainingData& data, RowSpan rows, uint64_t feature, double pivot,
                              bool missing_left, bool has_missing, uint8_t* mask) {
    if (data.storage.kind != StorageKind::Csr || data.storage.csc == nullptr) return false;
    const uint64_t n = rows.size();
    // Both merges below only move forward, so a descending step returns false before any of the
    // mask is written.
    for (uint64_t i = 1; i < n; ++i) {
        if (rows[i] < rows[i - 1]) return false;
    }
    MIRASK_ASSERT(feature < data.n_features, "index out of range: split feature beyond the record");
    TreeSpaceValue tree_value;
    if (data.bin_edges) {
        MIRASK_ASSERT(feature < data.bin_edges->size(), "index out of range: feature beyond bin edges");
        const std::vector<double>& edges = (*data.bin_edges)[feature];
        tree_value = TreeSpaceValue{edges.data(), edges.size(), true};
    }
    auto decide = [&](double raw) -> uint8_t {
        const double v = tree_value(raw);
        if (has_missing && std::isnan(v)) return missing_left ? 1 : 0;
        return pivot < v ? 1 : 0;
    };
    // Unstored cells read 0.0, so every entry starts on 0.0's side, and stored cells overwrite it
    // below.
    std::memset(mask, decide(0.0), n);

    const SparseColumns& columns = *data.storage.csc;
    const uint64_t begin = columns.starts[feature];
    const uint64_t n_cells = columns.starts[feature + 1] - begin;
    const uint32_t* column_rows = columns.rows.data() + begin;
    const double* column_values = columns.values.data() + begin;
    const uint64_t* list = rows.data();
    // With 3 cells and 1,000 entries, three gallops over the list cost far less than 1,000 gallops
    // over the column.
    if (n_cells <= n) {
        // Each stored cell of the column is looked up in the list.
        uint64_t i = 0;
        for (uint64_t q = 0; q < n_cells && i < n; ++q) {
            const uint64_t row = column_rows[q];
            i = gallop_lower_bound(list, i, n, row);
            // A cell whose row is not in the list is skipped; i stays at that row's lower bound,
            // which is still valid for the next, greater row.
            if (i == n || list[i] != row) continue;
            const uint8_t side = decide(column_values[q]);
            // A row that the bootstrap repeats stands in adjacent entries, and all of them take
            // the cell's side.
            for (; i < n && list[i] == row; ++i) mask[i] = side;
        }
        return true;
    }
    // Each row of the list is looked up in the column.
    uint64_t q = 0;
    // Once the column runs out, the remaining entries keep 0.0's side.
    for (uint64_t i = 0; i < n && q < n_cells; ++i) {
        // A repeated row copies its previous entry's side, since q already sits past that row's
        // cell.
        if (i > 0 && list[i] == list[i - 1]) {
            mask[i] = mask[i - 1];
            continue;
        }
        q = gallop_lower_bound(column_rows, q, n_cells, list[i]);
        if (q < n_cells && column_rows[q] == list[i]) mask[i] = decide(column_values[q]);
    }
    return true;
}

}  // namespace mirask
