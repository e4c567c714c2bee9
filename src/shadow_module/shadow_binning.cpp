#include "shadow_module/shadow_binning.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <unordered_map>

#include "engine/data/binning_drivers.hpp"
#include "engine/forest/training_memory_plan.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/memory_budget.hpp"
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
    KeyBuffer& keys = scratch.keys;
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
                          std::span<const uint64_t> row_order, std::span<uint8_t> out,
                          ReleasingVector<uint8_t>& codes) {
    MIRASK_ASSERT(out.size() == row_order.size(), "code column of the wrong length");
    const uint64_t n_rows = values.size();
    codes.resize(n_rows);
    bool saw_nan = false;
    bool saw_inf = false;
    for (const double value : values) {
        saw_nan |= std::isnan(value);
        saw_inf |= std::isinf(value);
    }
    bin_codes_of_column(edges.data(), edges.size(), values, codes.data());
    for (uint64_t i = 0; i < row_order.size(); ++i) {
        MIRASK_ASSERT(row_order[i] < n_rows, "training row outside the rows of x");
        out[i] = codes[row_order[i]];
    }
    return CodeScan{saw_nan, saw_inf};
}

namespace {

constexpr uint64_t kNoGroup = UINT64_MAX;

// Runs body(first, end) over consecutive chunks of [0, items) on up to
// `threads` threads.
template <class Body>
void for_chunks(uint64_t items, uint64_t threads, Body body) {
    if (items == 0) return;
    const ChunkPlan plan = plan_chunks(items, platform::cap_threads(threads, items));
    platform::run_scoped_threads(plan.chunks, [&](uint64_t t) {
        const uint64_t first = t * plan.chunk_size;
        body(first, std::min(items, first + plan.chunk_size));
    });
}

// Whether every row of x occurs exactly once in the row map of `reader`.
bool row_map_is_permutation(const ShadowColumn& reader, std::vector<uint8_t>& seen) {
    seen.assign(reader.x_rows, 0);
    if (reader.row_map_length != reader.x_rows) return false;
    for (uint64_t r = 0; r < reader.row_map_length; ++r) {
        const int64_t mapped =
            numpy::StridedView<int64_t, 1>::load(reader.row_map + static_cast<int64_t>(r) * reader.row_map_stride);
        MIRASK_ASSERT(mapped >= 0 && static_cast<uint64_t>(mapped) < reader.x_rows,
                      "row map entry outside the rows of x");
        uint8_t& slot = seen[static_cast<uint64_t>(mapped)];
        if (slot != 0) return false;
        slot = 1;
    }
    return true;
}

// Virtual columns that hold the values of one column of x as a multiset (real
// columns, and shadow columns whose row map is a permutation) form a group:
// they share its edges, and their codes are its codes by input row, read
// through the identity or the row map.
struct SourceGroups {
    std::vector<uint64_t> group_of;        // per virtual column: its group or kNoGroup
    std::vector<ShadowColumn> sources;     // per group: the column of x, without a row map
    std::vector<std::vector<double>> edges;
    std::vector<uint8_t> codes;            // per group: n_rows codes by input row
};

SourceGroups source_groups(const std::vector<ShadowColumn>& readers, uint64_t n_active, uint64_t threads) {
    const uint64_t n_features = readers.size();
    std::vector<uint8_t> permutes(n_features, 1);
    for_chunks(n_features - n_active, threads, [&](uint64_t first, uint64_t end) {
        std::vector<uint8_t> seen;
        for (uint64_t k = first; k < end; ++k) {
            permutes[n_active + k] = row_map_is_permutation(readers[n_active + k], seen) ? 1 : 0;
        }
    });
    SourceGroups groups;
    groups.group_of.assign(n_features, kNoGroup);
    std::unordered_map<const char*, uint64_t> group_of_column;
    for (uint64_t j = 0; j < n_features; ++j) {
        if (permutes[j] == 0) continue;
        auto [at, added] = group_of_column.try_emplace(readers[j].x_column, groups.sources.size());
        if (added) {
            ShadowColumn source = readers[j];
            source.row_map = nullptr;
            source.row_map_stride = 0;
            source.row_map_length = 0;
            groups.sources.push_back(source);
        }
        groups.group_of[j] = at->second;
    }
    return groups;
}

// Columns of x gathered together: a row of x holds them side by side, so one
// pass over the rows reads each cache line of x once for all of them rather
// than once per column.
constexpr uint64_t kGatherBatch = 8;

// Sort keys and the radix sort's other buffer, 8 bytes a row each.
constexpr uint64_t kSortBytesPerRow = 16;
// A column binned on its own: its column of x and its shadow values (8 bytes
// a row each) and its input-order codes.
constexpr uint64_t kOwnColumnBytesPerRow = 8 + 8 + 1;

// The buffers of the columns without a group: those of one column for each
// chunk of `plan` that holds such a column, all at once (a plan has no more
// chunks than threads).
uint64_t own_column_bytes(const SourceGroups& groups, const ChunkPlan& plan, uint64_t n_rows) {
    uint64_t chunks = 0;
    for (uint64_t first = 0; first < groups.group_of.size(); first += plan.chunk_size) {
        const uint64_t end = std::min<uint64_t>(groups.group_of.size(), first + plan.chunk_size);
        if (std::find(groups.group_of.begin() + first, groups.group_of.begin() + end, kNoGroup) !=
            groups.group_of.begin() + end) {
            ++chunks;
        }
    }
    return saturating_mul(chunks, saturating_mul(n_rows, kOwnColumnBytesPerRow + kSortBytesPerRow));
}

// Edges and input-order codes of the groups [first, end).
CodeScan group_worker_run(uint64_t first, uint64_t end, uint64_t bins, SourceGroups& groups) {
    ReleasingVector<double> values[kGatherBatch];
    EdgeScratch scratch;
    CodeScan scan;
    for (uint64_t batch_first = first; batch_first < end; batch_first += kGatherBatch) {
        const uint64_t batch = std::min(kGatherBatch, end - batch_first);
        const ShadowColumn* sources = groups.sources.data() + batch_first;
        const uint64_t n_rows = sources[0].x_rows;
        for (uint64_t b = 0; b < batch; ++b) values[b].resize(n_rows);
        for (uint64_t r = 0; r < n_rows; ++r) {
            for (uint64_t b = 0; b < batch; ++b) {
                values[b][r] = numpy::StridedView<double, 1>::load(
                    sources[b].x_column + static_cast<int64_t>(r) * sources[b].x_row_stride);
            }
        }
        for (uint64_t b = 0; b < batch; ++b) {
            const uint64_t g = batch_first + b;
            std::optional<std::vector<double>> edges = column_bin_edges(values[b], bins, scratch);
            if (!edges) {
                // The call fails on it; the worker's later groups are not needed.
                scan.saw_inf = true;
                return scan;
            }
            groups.edges[g] = std::move(*edges);
            // Edges were formed, so no value is infinite.
            for (const double value : values[b]) scan.saw_nan |= std::isnan(value);
            bin_codes_of_column(groups.edges[g].data(), groups.edges[g].size(), values[b],
                                groups.codes.data() + g * n_rows);
        }
    }
    return scan;
}

// out[i] = the group's code of the input row that training position i reads
// in this column.
void gather_group_codes(const ShadowColumn& reader, const uint8_t* group_codes, std::span<const uint64_t> row_order,
                        std::span<uint8_t> out) {
    const uint64_t n_rows = reader.x_rows;
    for (uint64_t i = 0; i < row_order.size(); ++i) {
        uint64_t row = row_order[i];
        MIRASK_ASSERT(row < n_rows, "training row outside the rows of x");
        if (reader.row_map != nullptr) {
            // A permutation of the rows: checked when the group was formed.
            row = static_cast<uint64_t>(numpy::StridedView<int64_t, 1>::load(
                reader.row_map + static_cast<int64_t>(row) * reader.row_map_stride));
        }
        out[i] = group_codes[row];
    }
}

}  // namespace

uint64_t shadow_binning_bytes(uint64_t n_rows, uint64_t n_features, uint64_t x_columns, uint64_t threads) {
    if (n_rows == 0 || n_features == 0) return 0;
    const uint64_t groups = std::min(n_features, x_columns);
    uint64_t group_phase = 0;
    if (groups > 0) {
        const ChunkPlan plan = plan_chunks(groups, platform::cap_threads(threads, groups));
        const uint64_t gathered = std::min(kGatherBatch, plan.chunk_size);
        group_phase = saturating_mul(plan.chunks, saturating_mul(n_rows, gathered * 8 + kSortBytesPerRow));
    }
    PlannedBytes bytes;
    bytes.add(groups, n_rows).add(group_phase);
    return bytes.bytes;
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

    std::vector<ShadowColumn> readers(n_features);
    for (uint64_t j = 0; j < n_features; ++j) readers[j] = shadow_column(matrix, j);
    SourceGroups groups = source_groups(readers, matrix.n_active(), threads);
    const uint64_t n_groups = groups.sources.size();
    groups.edges.resize(n_groups);
    groups.codes.resize(n_groups * n_rows);  // at most the code buffer's size

    std::vector<CodeScan> scans(n_groups + n_features);
    for_chunks(n_groups, threads, [&](uint64_t first, uint64_t end) {
        scans[first] = group_worker_run(first, end, bins, groups);
    });
    // A group with an infinite value fails the call; no column takes its edges.
    for (uint64_t g = 0; g < n_groups; ++g) {
        if (scans[g].saw_inf) {
            binning.scan.saw_inf = true;
            return binning;
        }
    }
    PlannedBytes own_columns;
    own_columns.add(own_column_bytes(groups, plan_chunks(n_features, platform::cap_threads(threads, n_features)),
                                     n_rows));
    binning.memory =
        check_planned_bytes(shape_subject("the shadow matrix", n_rows, n_features), "binning", own_columns);
    if (!binning.memory) return binning;
    for_chunks(n_features, threads, [&](uint64_t first, uint64_t end) {
        ShadowColumnScratch scratch;
        CodeScan scan;
        for (uint64_t column = first; column < end; ++column) {
            std::span<uint8_t> out(binning.codes.data() + column * n_rows, n_rows);
            const uint64_t g = groups.group_of[column];
            if (g != kNoGroup) {
                binning.edges[column] = groups.edges[g];
                gather_group_codes(readers[column], groups.codes.data() + g * n_rows, row_order, out);
                continue;
            }
            std::span<const double> values = gather_shadow_column(matrix, column, scratch);
            std::optional<std::vector<double>> edges = column_bin_edges(values, bins, scratch.edges);
            if (!edges) {
                scan.saw_inf = true;
                break;
            }
            binning.edges[column] = std::move(*edges);
            const CodeScan column_scan =
                column_bin_codes(values, binning.edges[column], row_order, out, scratch.codes);
            scan.saw_nan |= column_scan.saw_nan;
            scan.saw_inf |= column_scan.saw_inf;
        }
        scans[n_groups + first] = scan;
    });
    for (const CodeScan& scan : scans) {
        binning.scan.saw_nan |= scan.saw_nan;
        binning.scan.saw_inf |= scan.saw_inf;
    }
    return binning;
}

}  // namespace mirask
