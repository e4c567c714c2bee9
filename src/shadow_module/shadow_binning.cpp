#include "shadow_module/shadow_binning.hpp"

#include <cmath>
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

std::vector<double> column_bin_edges(uint64_t n_rows, uint64_t column, uint64_t bins, BinningStrategy strategy,
                                     const std::vector<uint64_t>* row_sample, const ShadowMatrix& matrix,
                                     std::span<const uint64_t> row_order, EdgeScratch& scratch) {
    MIRASK_ASSERT(row_order.size() == n_rows, "row order of the wrong length");
    const ShadowColumn reader = shadow_column(matrix, column);
    std::vector<uint64_t>& keys = scratch.keys;
    keys.clear();
    // NaN never feeds an edge; the keys only hold the other values.
    auto gather = [&](uint64_t position) {
        MIRASK_ASSERT(position < n_rows, "sampled position outside the rows");
        const double value = reader.value(row_order[position]);
        if (!std::isnan(value)) keys.push_back(total_order_key(value));
    };
    if (row_sample == nullptr) {
        keys.reserve(n_rows);
        for (uint64_t i = 0; i < n_rows; ++i) gather(i);
    } else {
        keys.reserve(row_sample->size());
        for (uint64_t position : *row_sample) gather(position);
    }
    return bin_edges_from_keys(scratch, 0, bins, strategy);
}

BinEdges edge_worker_run(uint64_t first, uint64_t end, uint64_t n_rows, uint64_t bins, BinningStrategy strategy,
                         const std::vector<uint64_t>* row_sample, const ShadowMatrix& matrix,
                         std::span<const uint64_t> row_order) {
    BinEdges lists;
    lists.reserve(end - first);
    EdgeScratch scratch;
    for (uint64_t column = first; column < end; ++column) {
        lists.push_back(column_bin_edges(n_rows, column, bins, strategy, row_sample, matrix, row_order, scratch));
    }
    return lists;
}

BinEdges shadow_bin_edges(const ShadowMatrix& matrix, std::span<const uint64_t> row_order, uint64_t bins,
                          uint64_t threads) {
    const uint64_t n_features = matrix.n_features();
    const uint64_t n_rows = row_order.size();
    BinEdges edges(n_features);
    if (n_features == 0) return edges;
    const ChunkPlan plan = plan_chunks(n_features, platform::cap_threads(threads, n_features));
    std::vector<BinEdges> parts(plan.chunks);
    platform::run_parallel_or_inline(plan.chunks, [&](uint64_t t) {
        const uint64_t first = t * plan.chunk_size;
        const uint64_t end = std::min(n_features, first + plan.chunk_size);
        parts[t] = edge_worker_run(first, end, n_rows, bins, BinningStrategy::ExactSort, nullptr, matrix, row_order);
    });
    uint64_t column = 0;
    for (BinEdges& part : parts) {
        for (std::vector<double>& list : part) edges[column++] = std::move(list);
    }
    MIRASK_ASSERT(column == n_features, "edge workers left columns out");
    return edges;
}

CodeScan bin_code_worker_run(std::span<uint8_t> chunk, uint64_t first_position, uint64_t n_features,
                             const BinEdges& edges, const ShadowMatrix& matrix, std::span<const uint64_t> row_order) {
    MIRASK_ASSERT(n_features == matrix.n_features() && edges.size() == n_features, "code chunk of the wrong width");
    MIRASK_ASSERT(chunk.size() % n_features == 0, "code chunk of partial rows");
    const uint64_t rows = chunk.size() / n_features;
    MIRASK_ASSERT(first_position + rows <= row_order.size(), "code chunk beyond the rows");

    // Resolved once per chunk, so the cell loop does no column look-ups.
    std::vector<ShadowColumn> columns(n_features);
    for (uint64_t j = 0; j < n_features; ++j) columns[j] = shadow_column(matrix, j);

    bool saw_nan = false;
    bool saw_inf = false;
    uint8_t* out = chunk.data();
    for (uint64_t i = 0; i < rows; ++i, out += n_features) {
        const uint64_t row = row_order[first_position + i];
        for (uint64_t j = 0; j < n_features; ++j) {
            const double value = columns[j].value(row);
            saw_nan |= std::isnan(value);
            saw_inf |= std::isinf(value);
            const std::vector<double>& list = edges[j];
            out[j] = bin_code_branchless(list.data(), list.size(), value);
        }
    }
    return CodeScan{saw_nan, saw_inf};
}

ShadowCodes shadow_bin_codes(const ShadowMatrix& matrix, std::span<const uint64_t> row_order,
                             const BinEdges& edges, uint64_t threads) {
    const uint64_t n_features = matrix.n_features();
    const uint64_t n_rows = row_order.size();
    ShadowCodes result;
    uint64_t cells;
    MIRASK_ASSERT(checked_mul(n_rows, n_features, &cells), "code buffer size overflows");
    result.codes.assign(cells, 0);
    if (cells == 0) return result;
    const ChunkPlan plan = plan_chunks(n_rows, platform::cap_threads(threads, n_rows));
    std::vector<CodeScan> scans(plan.chunks);
    platform::run_parallel_or_inline(plan.chunks, [&](uint64_t t) {
        const uint64_t first = t * plan.chunk_size;
        const uint64_t rows = std::min(n_rows, first + plan.chunk_size) - first;
        std::span<uint8_t> chunk(result.codes.data() + first * n_features, rows * n_features);
        scans[t] = bin_code_worker_run(chunk, first, n_features, edges, matrix, row_order);
    });
    for (const CodeScan& scan : scans) {
        result.scan.saw_nan |= scan.saw_nan;
        result.scan.saw_inf |= scan.saw_inf;
    }
    return result;
}

}  // namespace mirask
