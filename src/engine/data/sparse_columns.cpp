#include "engine/data/sparse_columns.hpp"

#include <algorithm>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

// Stored cells from which the index is built by several row blocks: below
// it one counting pass costs less than starting the region.
constexpr uint64_t kParallelCells = uint64_t{1} << 20;
// Each block keeps one count per column, so blocks stay few on wide input.
constexpr uint64_t kMinCellsPerBlock = uint64_t{1} << 18;

// The index of `csr` from row blocks of rows_per_block rows, positions held
// as Count.
template <class Count>
void fill_columns(const CsrMatrix& csr, uint64_t n_rows, uint64_t n_features, uint64_t blocks,
                  uint64_t rows_per_block, SparseColumns& columns, uint32_t* positions) {
    // counts[b * n_features + f]: cells of column f in row block b, turned
    // into the block's first position in column f.
    std::vector<Count> counts(blocks * n_features, 0);
    const uint64_t* indptr = csr.indptr.data();
    const uint64_t* indices = csr.indices.data();
    auto block_rows = [&](uint64_t b, uint64_t& first, uint64_t& last) {
        first = std::min(b * rows_per_block, n_rows);
        last = std::min(first + rows_per_block, n_rows);
    };
    platform::run_scoped_threads(blocks, [&](uint64_t b) {
        uint64_t first, last;
        block_rows(b, first, last);
        Count* block_counts = counts.data() + b * n_features;
        for (uint64_t p = indptr[first]; p < indptr[last]; ++p) block_counts[indices[p]] += 1;
    });
    uint64_t position = 0;
    for (uint64_t f = 0; f < n_features; ++f) {
        columns.starts[f] = position;
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t count = counts[b * n_features + f];
            counts[b * n_features + f] = static_cast<Count>(position);
            position += count;
        }
    }
    columns.starts[n_features] = position;
    uint32_t* out_rows = columns.rows.data();
    double* out_values = columns.values.data();
    const double* values = csr.data.data();
    // Blocks cover increasing rows and each writes its rows in order, so
    // every column lists its rows ascending.
    platform::run_scoped_threads(blocks, [&](uint64_t b) {
        uint64_t first, last;
        block_rows(b, first, last);
        Count* next = counts.data() + b * n_features;
        for (uint64_t r = first; r < last; ++r) {
            for (uint64_t p = indptr[r]; p < indptr[r + 1]; ++p) {
                const uint64_t slot = next[indices[p]]++;
                out_rows[slot] = static_cast<uint32_t>(r);
                out_values[slot] = values[p];
                if (positions != nullptr) positions[p] = static_cast<uint32_t>(slot);
            }
        }
    });
}

}  // namespace

std::shared_ptr<const SparseColumns> build_sparse_columns(const CsrMatrix& csr, uint64_t n_rows,
                                                          uint64_t n_features, uint64_t threads,
                                                          std::vector<uint32_t>* positions) {
    MIRASK_ASSERT(n_rows <= UINT32_MAX, "sparse column index needs rows below 2^32");
    MIRASK_ASSERT(csr.indptr.size() == n_rows + 1, "sparse column index: row pointers do not match the rows");
    auto columns = std::make_shared<SparseColumns>();
    const uint64_t cells = csr.indices.size();
    columns->starts.assign(n_features + 1, 0);
    columns->rows.resize(cells);
    columns->values.resize(cells);

    uint64_t blocks = 1;
    if (cells >= kParallelCells && n_rows > 1) {
        blocks = std::min({platform::cap_threads(threads, n_rows), cells / kMinCellsPerBlock, n_rows});
        blocks = std::max<uint64_t>(blocks, 1);
    }
    const uint64_t rows_per_block = ceil_div(n_rows, blocks);
    // Column positions in 32 bits while they fit: a block's counts then
    // take half the cache, and on wide input every cell updates a random one.
    if (positions != nullptr) positions->clear();
    if (cells <= UINT32_MAX) {
        if (positions != nullptr) positions->resize(cells);
        fill_columns<uint32_t>(csr, n_rows, n_features, blocks, rows_per_block, *columns,
                               positions != nullptr ? positions->data() : nullptr);
    } else {
        fill_columns<uint64_t>(csr, n_rows, n_features, blocks, rows_per_block, *columns, nullptr);
    }
    return columns;
}

}  // namespace mirask
