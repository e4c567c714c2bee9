#pragma once
// Histogram binning of the virtual shadow matrix: one edge list per virtual
// column (exact sort over all rows) and the u8 code of every cell in
// canonical row order, stored per feature as the extremely randomised split
// search reads it. From 32768 cells on, the columns are spread over scoped
// threads; edges and codes never depend on the thread count.
//
// A column is gathered once, in input row order: its edges depend only on the
// multiset of its values, and its codes are computed in input order and then
// gathered into training order, so the random reads hit a small byte array
// instead of the caller's matrix. Real columns and shadow columns whose row
// map is a permutation hold the values of their column of x as a multiset,
// so each such column of x is binned once and its codes are shared.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "engine/model_records.hpp"
#include "engine/support/releasing_allocator.hpp"
#include "engine/support/outcome.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask {

// 1 below the parallel cell threshold, else n_cpus; the region caps it
// further by its columns and the processors.
uint64_t shadow_binning_threads(uint64_t n_rows, uint64_t n_features, uint64_t n_cpus);

// The bytes bin_shadow_matrix holds beside the codes at most while it bins
// the columns of x that virtual columns share, for n_rows rows and
// n_features virtual columns over x_columns columns of x on `threads` threads
// (shadow_binning_threads): their input-order codes, and each worker's
// columns of x gathered together with a column's sort keys and their radix
// scratch. A shadow column whose row map is no permutation is binned on its
// own afterwards, with buffers that bin_shadow_matrix checks against what the
// process can still get once it knows those columns.
uint64_t shadow_binning_bytes(uint64_t n_rows, uint64_t n_features, uint64_t x_columns, uint64_t threads);

// Items cut into `chunks` consecutive pieces of `chunk_size` (the last one
// shorter) for `workers` threads: chunk_size = ceil(items / workers).
struct ChunkPlan {
    uint64_t chunk_size = 0;
    uint64_t chunks = 0;
};

ChunkPlan plan_chunks(uint64_t items, uint64_t workers);

struct CodeScan {
    bool saw_nan = false;
    bool saw_inf = false;
};

// Buffers of one worker, reused from column to column.
struct ShadowColumnScratch {
    // Blocks that give their pages back as binning frees them
    // (releasing_allocator.hpp).
    ReleasingVector<double> source;  // the column of x behind the virtual column, by input row
    ReleasingVector<double> values;  // a shadow column's values, by input row
    ReleasingVector<uint8_t> codes;  // the column's codes, by input row
    EdgeScratch edges;
};

// The values of virtual column `column` by input row: a view of
// scratch.source or scratch.values, valid until the next call.
std::span<const double> gather_shadow_column(const ShadowMatrix& matrix, uint64_t column,
                                             ShadowColumnScratch& scratch);

// The edges of one column from its values (any row order; NaN is ignored),
// or none when a value is infinite. The whole column is scanned before any
// edge is formed, so no edge is ever made from an infinity (the midpoint of
// -inf and +inf is NaN).
std::optional<std::vector<double>> column_bin_edges(std::span<const double> values, uint64_t bins,
                                                    EdgeScratch& scratch);

// out[i] = the code of values[row_order[i]] under `edges`.
CodeScan column_bin_codes(std::span<const double> values, const std::vector<double>& edges,
                          std::span<const uint64_t> row_order, std::span<uint8_t> out,
                          ReleasingVector<uint8_t>& codes);

struct ShadowBinning {
    BinEdges edges;              // list j belongs to virtual column j
    std::vector<uint8_t> codes;  // per feature: cell j * n_rows + i is training position i, column j
    CodeScan scan;
    // A memory failure when the buffers of the columns binned on their own
    // do not fit; nothing else is binned then.
    Status memory = success();
};

// Every virtual column on up to `threads` threads. row_order must be a
// permutation of the rows of x. Memory failures name "the shadow matrix of
// shape (n_rows, n_features)".
ShadowBinning bin_shadow_matrix(const ShadowMatrix& matrix, std::span<const uint64_t> row_order, uint64_t bins,
                                uint64_t threads);

}  // namespace mirask
