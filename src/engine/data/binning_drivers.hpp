#pragma once
// Histogram binning of whole matrices: the bin edges of every feature and, for
// dense inputs, the u8 bin code of every cell in training order. Matrices of
// 32768 cells or more spread the edge phase over feature ranges and the code
// phase over row pieces on scoped threads; the results never depend on the
// thread count.

#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/data/bin_edges.hpp"
#include "engine/data/matrix_view.hpp"
#include "engine/data/training_data.hpp"
#include "engine/model_records.hpp"
#include "engine/support/outcome.hpp"

namespace mirask {

struct SparseColumns;

// Matrices with fewer cells are binned on the calling thread.
inline constexpr uint64_t kParallelBinningCells = 32768;

struct BinningSettings {
    uint64_t threads = 1;  // the caller's thread count, at least 1
    BinningStrategy strategy = BinningStrategy::ExactSort;
    uint64_t bin_sample_size = 200000;
    uint64_t binning_seed = 6;
};

struct BinnedMatrix {
    std::vector<uint8_t> codes;  // row-major by training position: r * n_features + f
    BinEdges bin_edges;          // one list per feature
    bool has_nan = false;        // some cell (of any row, sampled or not) is NaN
};

// The thread budget of a binning call before capping by processors and work
// items: 1 below kParallelBinningCells cells, else `threads`.
uint64_t binning_thread_budget(uint64_t n_rows, uint64_t n_features, uint64_t threads);

// The bytes the dense drivers below hold beside the codes at their peak, for
// a matrix of n_rows x n_features in a training order that is a permutation
// of its rows: the sampled rows that feed the edges, if any, and each edge
// worker's gathered columns with a column's radix scratch.
uint64_t dense_binning_bytes(uint64_t n_rows, uint64_t n_features, const BinningSettings& settings);

// values: row-major, already in training order, without infinities (the
// caller validated them; an infinity here is fatal).
BinnedMatrix histogramize_contiguous_f64(std::span<const double> values, uint64_t n_rows, uint64_t n_features,
                                         uint64_t max_bins, const BinningSettings& settings);

// Position r reads view[order[r], f]. Fails with "X must not contain infinite
// values" when any cell of the view is infinite; no edge is formed from an
// infinite value.
Outcome<BinnedMatrix> histogramize_view_f64(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                            const BinningSettings& settings, const MatrixView<double>& view,
                                            std::span<const uint64_t> order);

// As histogramize_view_f64; each value is widened exactly to f64 first.
Outcome<BinnedMatrix> histogramize_view_f32(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                            const BinningSettings& settings, const MatrixView<float>& view,
                                            std::span<const uint64_t> order);

// Edges only; an absent cell counts as a +0.0 value. The matrix is validated
// and holds no infinity. `columns`, the matrix's column index when given,
// serves as the cells grouped by column when every row feeds the edges.
BinEdges bin_edges_sparse(const CsrMatrix& matrix, uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                          const BinningSettings& settings, const SparseColumns* columns = nullptr);

// The code of every stored cell under its column's edges and the code of 0.0
// per feature, and, given the matrix's column index, the same codes in its
// column order; coded over row and column ranges on up to `threads` threads.
// `positions` (each cell's position in the column index, as
// build_sparse_columns gives them) lets the row-order codes be read straight
// from the column-order ones.
SparseBinCodes code_sparse_cells(const CsrMatrix& matrix, const SparseColumns* columns, const BinEdges& edges,
                                 uint64_t threads, const std::vector<uint32_t>* positions = nullptr);

// Ascending indices of the features with at least one edge.
std::vector<uint64_t> features_with_edges(const BinEdges& edges);

// features_with_edges, or every feature when there are no edges (nullptr).
std::vector<uint64_t> features_with_edges_or_all(const BinEdges* edges, uint64_t n_features);

// Every feature's edges in one list, for the code loops.
struct FlatBinEdges {
    std::vector<double> edges;
    std::vector<uint64_t> offsets;  // feature f owns edges[offsets[f] .. offsets[f + 1]]
};

FlatBinEdges flatten_bin_edges(const BinEdges& edges);

// bin_code over `count` increasing edges: the number of edges below x, count
// + 1 for NaN. A fixed number of steps per edge count and no data-dependent
// branch, so the searches of neighbouring cells overlap in the pipeline.
inline uint8_t bin_code_branchless(const double* edges, uint64_t count, double x) {
    uint64_t code = 0;
    if (count != 0) {
        const double* base = edges;
        uint64_t n = count;
        while (n > 1) {
            const uint64_t half = n / 2;
            base = base[half] < x ? base + half : base;
            n -= half;
        }
        code = static_cast<uint64_t>(base - edges) + (base[0] < x ? 1 : 0);
    }
    return static_cast<uint8_t>(x != x ? count + 1 : code);
}

// K searches over the same edges, interleaved so that their load chains
// overlap; codes[k] equals bin_code_branchless(edges, count, x[k]).
template <int K>
inline void bin_code_group(const double* edges, uint64_t count, const double* x, uint8_t* codes) {
    if (count == 0) {
        for (int k = 0; k < K; ++k) codes[k] = x[k] != x[k] ? 1 : 0;
        return;
    }
    const double* base[K];
    for (int k = 0; k < K; ++k) base[k] = edges;
    for (uint64_t n = count; n > 1;) {
        const uint64_t half = n / 2;
        for (int k = 0; k < K; ++k) base[k] = base[k][half] < x[k] ? base[k] + half : base[k];
        n -= half;
    }
    for (int k = 0; k < K; ++k) {
        const uint64_t code = static_cast<uint64_t>(base[k] - edges) + (base[k][0] < x[k] ? 1 : 0);
        codes[k] = static_cast<uint8_t>(x[k] != x[k] ? count + 1 : code);
    }
}

// Codes of a column of values over one edge list, eight searches at a time:
// codes[i] equals bin_code_branchless(edges, count, values[i]).
inline void bin_codes_of_column(const double* edges, uint64_t count, std::span<const double> values,
                                uint8_t* codes) {
    constexpr uint64_t kGroup = 8;
    const double* x = values.data();
    const uint64_t grouped = values.size() / kGroup * kGroup;
    for (uint64_t i = 0; i < grouped; i += kGroup) bin_code_group<kGroup>(edges, count, x + i, codes + i);
    for (uint64_t i = grouped; i < values.size(); ++i) codes[i] = bin_code_branchless(edges, count, x[i]);
}

// Codes of n_rows rows of row-major values (n_features per row) into `codes`,
// which holds n_rows * n_features entries; on the calling thread.
void bin_codes_row_major(std::span<const double> values, uint64_t n_rows, uint64_t n_features,
                         const FlatBinEdges& flat, std::span<uint8_t> codes);

inline uint8_t flat_bin_code(const FlatBinEdges& flat, uint64_t feature, double x) {
    const uint64_t first = flat.offsets[feature];
    return bin_code_branchless(flat.edges.data() + first, flat.offsets[feature + 1] - first, x);
}

}  // namespace mirask
