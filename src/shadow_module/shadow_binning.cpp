#include "shadow_module/shadow_binning.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "engine/data/binning_drivers.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"

namespace mirask {

uint64_t shadow_binning_threads(uint64_t n_rows, uint64_t n_features, uint64_t n_cpus) {
    const uint64_t cells = saturating_mul(n_rows, n_features);
    if (cells < kParallelBinningCells) return 1;
    return n_cpus == 0 ? 1 : n_cpus;
}

ChunkPlan plan_chunks(uint64_t items, uint64_t workers) {
    MIRASK_ASSERT(items > 0 && workers > 0, "empty chunk plan");
    ChunkPlan plan;
    plan.chunk_size = ceil_div(items, workers);
    plan.chunks = ceil_div(items, plan.chunk_size);
    return plan;
}

std::span<const double> gather_shadow_column(const ShadowMatrix& matrix, uint64_t column,
                                             ShadowColumnScratch& scratch) {
    const ShadowColumn reader = shadow_column(matrix, column);
    const uint64_t n_rows = reader.x_rows;
    // The x column is read front to back first, so the shadow's random
    // reads go to this contiguous copy rather than the caller's matrix.
    scratch.source.resize(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        scratch.source[r] = numpy::StridedView<double, 1>::load(reader.x_column +
                                                                static_cast<int64_t>(r) * reader.x_row_stride);
    }
    if (reader.row_map == nullptr) return scratch.source;
    MIRASK_ASSERT(reader.row_map_length == n_rows, "row map of the wrong length");
    scratch.values.resize(n_rows);
    for (uint64_t r = 0; r < n_rows; ++r) {
        const int64_t mapped =
            numpy::StridedView<int64_t, 1>::load(reader.row_map + static_cast<int64_t>(r) * reader.row_map_stride);
        MIRASK_ASSERT(mapped >= 0 && static_cast<uint64_t>(mapped) < n_rows, "row map entry outside the rows of x");
        scratch.values[r] = scratch.source[static_cast<uint64_t>(mapped)];
    }
    return scratch.values;
}

std::optional<std::vector<double>> column_bin_edges(std::span<const double> values, uint64_t bins,
                                                    EdgeScratch& scratch) {
    std::vector<uint64_t>& keys = scratch.keys;
    keys.clear();
    keys.reserve(values.size());
    bool saw_inf = false;
    for (double value : values) {
        saw_inf |= std::isinf(value);
        if (!std::isnan(value)) keys.push_back(total_order_key(value));
    }
    if (saw_inf) return std::nullopt;
    return bin_edges_from_keys(scratch, 0, bins, BinningStrategy::ExactSort);
}

CodeScan column_bin_codes(std::span<const double> values, const std::vector<double>& edges,
                          std::span<const uint64_t> row_order, std::span<uint8_t> out, std::vector<uint8_t>& codes) {
    MIRASK_ASSERT(out.size() == row_order.size(), "code column of the wrong length");
    const uint64_t n_rows = values.size();
    codes.resize(n_rows);
    bool saw_nan = false;
    bool saw_inf = false;
    const double* edge_list = edges.data();
    const uint64_t edge_count = edges.size();
    for (uint64_t r = 0; r < n_rows; ++r) {
        const double value = values[r];
        saw_nan |= std::isnan(value);
        saw_inf |= std::isinf(value);
        codes[r] = bin_code_branchless(edge_list, edge_count, value);
    }
    for (uint64_t i = 0; i < row_order.size(); ++i) {
        MIRASK_ASSERT(row_order[i] < n_rows, "training row outside the rows of x");
        out[i] = codes[row_order[i]];
    }
    return CodeScan{saw_nan, saw_inf};
}

CodeScan shadow_column_worker_run(uint64_t first, uint64_t end, uint64_t bins, const ShadowMatrix& matrix,
                                  std::span<const uint64_t> row_order, ShadowBinning& binning) {
    const uint64_t n_rows = row_order.size();
    ShadowColumnScratch scratch;
    CodeScan scan;
    for (uint64_t column = first; column < end; ++column) {
        std::span<const double> values = gather_shadow_column(matrix, column, scratch);
        std::optional<std::vector<double>> edges = column_bin_edges(values, bins, scratch.edges);
        if (!edges) {
            // The call fails on it; the worker's later columns are not needed.
            scan.saw_inf = true;
            return scan;
        }
        binning.edges[column] = std::move(*edges);
        std::span<uint8_t> out(binning.codes.data() + column * n_rows, n_rows);
        const CodeScan column_scan = column_bin_codes(values, binning.edges[column], row_order, out, scratch.codes);
        scan.saw_nan |= column_scan.saw_nan;
        scan.saw_inf |= column_scan.saw_inf;
    }
    return scan;
}

ShadowBinning bin_shadow_matrix(const ShadowMatrix& matrix, std::span<const uint64_t> row_order, uint64_t bins,
                                uint64_t threads) {
    const uint64_t n_features = matrix.n_features();
    const uint64_t n_rows = row_order.size();
    MIRASK_ASSERT(n_rows == matrix.x.shape[0], "row order of the wrong length");
    ShadowBinning binning;
    binning.edges.resize(n_features);
    uint64_t cells;
    MIRASK_ASSERT(checked_mul(n_rows, n_features, &cells), "code buffer size overflows");
    binning.codes.resize(cells);
    if (cells == 0) return binning;
    const ChunkPlan plan = plan_chunks(n_features, platform::cap_threads(threads, n_features));
    std::vector<CodeScan> scans(plan.chunks);
    platform::run_parallel_or_inline(plan.chunks, [&](uint64_t t) {
        const uint64_t first = t * plan.chunk_size;
        const uint64_t end = std::min(n_features, first + plan.chunk_size);
        scans[t] = shadow_column_worker_run(first, end, bins, matrix, row_order, binning);
    });
    for (const CodeScan& scan : scans) {
        binning.scan.saw_nan |= scan.saw_nan;
        binning.scan.saw_inf |= scan.saw_inf;
    }
    return binning;
}

}  // namespace mirask
