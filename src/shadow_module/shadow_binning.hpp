#pragma once
// Histogram binning of the virtual shadow matrix, always in canonical row
// order: one edge list per virtual column (exact sort over all rows) and the
// u8 code of every cell, row-major by training position. From 32768 cells on,
// the edges are spread over column ranges and the codes over row chunks on
// scoped threads; edges and codes never depend on the thread count.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "engine/model_records.hpp"
#include "shadow_module/shadow_matrix.hpp"

namespace mirask {

// 1 below the parallel cell threshold, else n_cpus; every region caps it
// further by its work items and the processors.
uint64_t shadow_binning_threads(uint64_t n_rows, uint64_t n_features, uint64_t n_cpus);

// Items cut into `chunks` consecutive pieces of `chunk_size` (the last one
// shorter) for `workers` threads: chunk_size = ceil(items / workers).
struct ChunkPlan {
    uint64_t chunk_size = 0;
    uint64_t chunks = 0;
};

ChunkPlan plan_chunks(uint64_t items, uint64_t workers);

// The edges of virtual column `column` over the rows of the training
// positions in `row_sample` (all n_rows positions when it is nullptr), read
// through row_order. scratch is reused from column to column.
std::vector<double> column_bin_edges(uint64_t n_rows, uint64_t column, uint64_t bins, BinningStrategy strategy,
                                     const std::vector<uint64_t>* row_sample, const ShadowMatrix& matrix,
                                     std::span<const uint64_t> row_order, EdgeScratch& scratch);

// The edge lists of columns [first, end), in ascending order.
BinEdges edge_worker_run(uint64_t first, uint64_t end, uint64_t n_rows, uint64_t bins, BinningStrategy strategy,
                         const std::vector<uint64_t>* row_sample, const ShadowMatrix& matrix,
                         std::span<const uint64_t> row_order);

// Every virtual column's edges (exact sort, all rows) on up to `threads`
// threads; list j belongs to column j.
BinEdges shadow_bin_edges(const ShadowMatrix& matrix, std::span<const uint64_t> row_order, uint64_t bins,
                          uint64_t threads);

struct CodeScan {
    bool saw_nan = false;
    bool saw_inf = false;
};

// Fills `chunk` (whole rows of n_features codes) for the training positions
// from first_position on.
CodeScan bin_code_worker_run(std::span<uint8_t> chunk, uint64_t first_position, uint64_t n_features,
                             const BinEdges& edges, const ShadowMatrix& matrix, std::span<const uint64_t> row_order);

struct ShadowCodes {
    std::vector<uint8_t> codes;  // cell i * n_features + j: training position i, virtual column j
    CodeScan scan;
};

// The codes of every cell on up to `threads` threads.
ShadowCodes shadow_bin_codes(const ShadowMatrix& matrix, std::span<const uint64_t> row_order,
                             const BinEdges& edges, uint64_t threads);

}  // namespace mirask
