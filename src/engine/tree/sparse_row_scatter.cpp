#include "engine/tree/sparse_row_scatter.hpp"

#include "engine/support/fatal.hpp"

namespace mirask {

SparseTreeCells sparse_tree_cells(const TrainingData& data, bool rebin_stored) {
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
    for (uint64_t f = 0; f < data.n_features; ++f) cells.absent[f] = sparse_value_in_tree_space(edges[f], 0.0);
    if (!rebin_stored) {
        cells.edges = &edges;
        return cells;
    }
    cells.rebinned.resize(csr.data.size());
    for (uint64_t row = 0; row < data.n_rows; ++row) {
        for (uint64_t p = csr.indptr[row]; p < csr.indptr[row + 1]; ++p) {
            cells.rebinned[p] = sparse_value_in_tree_space(edges[csr.indices[p]], csr.data[p]);
        }
    }
    cells.stored = cells.rebinned.data();
    return cells;
}

}  // namespace mirask
