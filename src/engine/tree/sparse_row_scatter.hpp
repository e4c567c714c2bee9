#pragma once
// CSR rows spread into dense rows of the trees' threshold space. A walk that
// routes one row through many splits then reads each split's feature with
// one load instead of a search in the row: a row is scattered once into a
// scratch row whose every cell holds the value of a cell that is not stored,
// walked, and its stored cells are reset afterwards, so the scratch is clean
// for the next row at the cost of the row's stored cells.

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/data/training_data.hpp"

namespace mirask {

// The value in tree space of a stored CSR cell: the raw value without edges;
// with them the number of the feature's `n_edges` edges strictly below it
// (NaN stays NaN, and a feature without edges reads 0.0), as routing re-bins
// a sparse cell.
inline double sparse_value_in_tree_space(const double* edges, uint64_t n_edges, double v) {
    if (std::isnan(v)) return v;
    if (n_edges == 0) return 0.0;
    uint64_t count = n_edges, base = 0;
    while (count > 1) {
        const uint64_t half = count / 2;
        if (v > edges[base + half]) {
            base += half;
            count -= half;
        } else {
            count = half;
        }
    }
    return static_cast<double>(v > edges[base] ? base + 1 : base);
}

inline double sparse_value_in_tree_space(const std::vector<double>& edges, double v) {
    return sparse_value_in_tree_space(edges.data(), edges.size(), v);
}

// The tree-space cells of one CSR record: `absent` per feature (0.0, or the
// code of 0.0 when the record carries edges) and the stored cells, which a
// scatter re-bins by `edges` when the record carries them.
struct SparseTreeCells {
    const uint64_t* indptr = nullptr;
    const uint64_t* indices = nullptr;
    const double* stored = nullptr;
    const BinEdges* edges = nullptr;
    std::vector<double> absent;
};

SparseTreeCells sparse_tree_cells(const TrainingData& data);

// A clean scratch row for `cells` (every cell its absent value): the pool
// thread's spare value buffer, or `own` outside a pool.
double* sparse_scratch_row(const SparseTreeCells& cells, std::vector<double>& own);

inline void scatter_sparse_row(const SparseTreeCells& cells, uint64_t row, double* out) {
    const uint64_t end = cells.indptr[row + 1];
    if (cells.edges == nullptr) {
        for (uint64_t p = cells.indptr[row]; p < end; ++p) out[cells.indices[p]] = cells.stored[p];
    } else {
        const BinEdges& edges = *cells.edges;
        for (uint64_t p = cells.indptr[row]; p < end; ++p) {
            const uint64_t f = cells.indices[p];
            out[f] = sparse_value_in_tree_space(edges[f], cells.stored[p]);
        }
    }
}

inline void clear_sparse_row(const SparseTreeCells& cells, uint64_t row, double* out) {
    const uint64_t end = cells.indptr[row + 1];
    for (uint64_t p = cells.indptr[row]; p < end; ++p) {
        const uint64_t f = cells.indices[p];
        out[f] = cells.absent[f];
    }
}

}  // namespace mirask
