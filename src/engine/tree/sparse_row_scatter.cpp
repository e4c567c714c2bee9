/*
 * Builds the tree-space view of a CSR record's cells and hands out scratch rows in which every
 * cell holds its feature's unstored value.
 */
#include "engine/tree/sparse_row_scatter.hpp"

#include "engine/support/fatal.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

SparseTreeCells sparse_tree_cells(const TrainingData& data) {
    MIRASK_ASSERT(data.storage.kind == StorageKind::Csr, "sparse tree cells of a record without CSR storage");
    const CsrMatrix& csr = *data.storage.csr;
    SparseTreeCells cells;
    cells.indptr = csr.indptr.data();
    cells.indices = csr.indices.data();
    cells.stored = csr.data.data();
    cells.absent.assign(data.n_features, 0.0);
    if (!data.bin_edges) return cells;

    const BinEdges& edges = *data.bin_edges;
    MIRASK_ASSERT(edges.size() == data.n_features, "bin edges do not cover the record's features");
    // With edges, an unstored cell reads the code of 0.0, which is not always 0.
    for (uint64_t f = 0; f < data.n_features; ++f) cells.absent[f] = sparse_value_in_tree_space(edges[f], 0.0);
    cells.edges = &edges;
    return cells;
}

double* sparse_scratch_row(const SparseTreeCells& cells, std::vector<double>& own) {
    std::vector<double>* spare = platform::worker_value_buffer();
    std::vector<double>& scratch = spare != nullptr ? *spare : own;
    // Filling the row with the absent values here means it starts clean even if the pool buffer
    // was last used for something else.
    scratch.assign(cells.absent.begin(), cells.absent.end());
    return scratch.data();
}

}  // namespace mirask
