#include "engine/data/binning_drivers.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "engine/data/sparse_columns.hpp"
#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/memory_budget.hpp"
#include "platform/threads.hpp"
#include "platform/worker_pool.hpp"

namespace mirask {

namespace {

const char kInfiniteValues[] = "X must not contain infinite values";
const char kContiguousInfinity[] =
    "training values were validated before histogramization, yet an infinite value was found";

inline bool is_infinite(double x) { return std::fabs(x) == INFINITY; }

struct CodeFlags {
    bool saw_nan = false;
    bool saw_infinity = false;
};

// Keys of the non-NaN values read(0) .. read(count - 1), in that order;
// whether one was infinite. Branch-free compaction: NaN values are written
// and then overwritten.
template <class Read>
bool gather_keys(uint64_t count, const Read& read, KeyBuffer& keys) {
    keys.resize(count);
    uint64_t kept = 0;
    bool saw_infinity = false;
    for (uint64_t i = 0; i < count; ++i) {
        const double x = read(i);
        saw_infinity |= is_infinite(x);
        keys[kept] = total_order_key(x);
        kept += x == x ? 1 : 0;
    }
    keys.resize(kept);
    return saw_infinity;
}

struct EdgePhase {
    BinEdges edges;
    bool saw_infinity = false;
};

// Tasks per thread of a parallel binning phase: several short tasks, claimed
// in order, let threads that run faster take more of them, so one slow thread
// does not hold up the phase.
constexpr uint64_t kTasksPerWorker = 4;

// Features gathered in one pass over the feeding rows, so that the cache
// lines and pages of a row serve several columns; bounded so the gather
// buffers of one worker stay within a few tens of MiB.
constexpr uint64_t kGatherFeatures = 8;
constexpr uint64_t kGatherBytes = uint64_t{32} << 20;

// Fewest rows of one coding piece.
constexpr uint64_t kMinPieceRows = 2048;

// Edges of features 0 .. n_features - 1 over consecutive feature ranges, one
// task per range, joined in range order. range_edges(first, end, out)
// appends the edge lists of features first .. end - 1 to out and returns
// whether it met an infinite value.
template <class RangeEdges>
EdgePhase run_edge_phase(uint64_t n_features, uint64_t budget, const RangeEdges& range_edges) {
    const uint64_t workers = platform::cap_threads(budget, n_features);
    const uint64_t chunk =
        workers == 1 ? n_features
                     : std::clamp<uint64_t>(ceil_div(n_features, kTasksPerWorker * workers), 1, kGatherFeatures);
    const uint64_t ranges = ceil_div(n_features, chunk);
    std::vector<BinEdges> parts(ranges);
    std::vector<uint8_t> infinity_in_part(ranges, 0);
    platform::run_scoped_threads(ranges, [&](uint64_t part) {
        const uint64_t first = part * chunk;
        const uint64_t end = std::min(n_features, first + chunk);
        parts[part].reserve(end - first);
        infinity_in_part[part] = range_edges(first, end, parts[part]) ? 1 : 0;
    });
    EdgePhase result;
    result.edges.reserve(n_features);
    for (uint64_t part = 0; part < ranges; ++part) {
        for (auto& list : parts[part]) result.edges.push_back(std::move(list));
        result.saw_infinity |= infinity_in_part[part] != 0;
    }
    return result;
}

// Codes of every cell, row-major by position, over consecutive row pieces.
// code_rows(first, count, out) codes positions first .. first + count - 1.
template <class CodeRows>
CodeFlags run_code_phase(uint64_t n_rows, uint64_t n_features, uint64_t budget, std::vector<uint8_t>& codes,
                         const CodeRows& code_rows) {
    codes.resize(n_rows * n_features);
    const uint64_t workers = platform::cap_threads(budget, n_rows);
    if (workers == 1) return code_rows(0, n_rows, codes.data());
    const uint64_t rows_per_piece = std::max(ceil_div(n_rows, kTasksPerWorker * workers), kMinPieceRows);
    const uint64_t pieces = ceil_div(n_rows, rows_per_piece);
    std::vector<CodeFlags> flags(pieces);
    platform::run_scoped_threads(pieces, [&](uint64_t piece) {
        const uint64_t first = piece * rows_per_piece;
        const uint64_t count = std::min(n_rows, first + rows_per_piece) - first;
        flags[piece] = code_rows(first, count, codes.data() + first * n_features);
    });
    CodeFlags all;
    for (const CodeFlags& f : flags) {
        all.saw_nan |= f.saw_nan;
        all.saw_infinity |= f.saw_infinity;
    }
    return all;
}

std::optional<std::vector<uint64_t>> draw_sample(uint64_t n_rows, const BinningSettings& settings) {
    if (samples_rows(settings.strategy) && settings.bin_sample_size < n_rows) {
        return sample_bin_rows(n_rows, settings.bin_sample_size, settings.binning_seed);
    }
    return std::nullopt;
}

void check_binning_preconditions(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                 const BinningSettings& settings) {
    MIRASK_ASSERT(n_rows >= 1 && n_features >= 1, "binning an empty matrix");
    uint64_t cells;
    MIRASK_ASSERT(checked_mul(n_rows, n_features, &cells), "binning a matrix whose size overflows");
    MIRASK_ASSERT(max_bins >= 2 && max_bins <= 255, "max_bins outside [2, 255] reached binning");
    MIRASK_ASSERT(settings.threads >= 1, "binning with zero threads");
    MIRASK_ASSERT(static_cast<uint8_t>(settings.strategy) <= 3, "unknown binning strategy");
    MIRASK_ASSERT(settings.bin_sample_size >= 1, "binning with an empty row sample");
}

// Whether the first n_rows entries of order are a permutation of the view's
// rows; fatal when one names no row of the view.
bool order_covers_rows(std::span<const uint64_t> order, uint64_t view_rows) {
    std::vector<uint64_t> seen(ceil_div(view_rows, 64), 0);
    bool permutation = order.size() == view_rows;
    for (uint64_t row : order) {
        MIRASK_ASSERT(row < view_rows, "training order names a row outside X");
        const uint64_t bit = uint64_t{1} << (row % 64);
        permutation &= (seen[row / 64] & bit) == 0;
        seen[row / 64] |= bit;
    }
    return permutation;
}


// A dense matrix read by storage row: training position r is storage row
// order[r] (the identity when order is null).
template <class T>
struct DenseRows {
    MatrixView<T> view;
    const uint64_t* order = nullptr;

    uint64_t storage_row(uint64_t position) const { return order ? order[position] : position; }
    double value(const char* row, uint64_t feature) const {
        return static_cast<double>(MatrixView<T>::load(row + static_cast<int64_t>(feature) * view.col_stride));
    }
};

// The storage rows whose values feed the edges, ascending (reads sweep the
// matrix once in address order), or none for "every storage row". The edges
// of a column depend only on the multiset of its fed values, so the order of
// the reads is free.
template <class T>
std::optional<std::vector<uint64_t>> feeding_storage_rows(const DenseRows<T>& rows, uint64_t n_rows,
                                                          const std::optional<std::vector<uint64_t>>& sample,
                                                          bool order_is_permutation) {
    std::vector<uint64_t> feeding;
    if (sample) {
        feeding.reserve(sample->size());
        for (uint64_t position : *sample) feeding.push_back(rows.storage_row(position));
    } else if (rows.order && !order_is_permutation) {
        feeding.assign(rows.order, rows.order + n_rows);
    } else {
        return std::nullopt;
    }
    std::sort(feeding.begin(), feeding.end());
    return feeding;
}

// Rows gathered between two interruption points of an edge pass.
constexpr uint64_t kEdgeInterruptRows = uint64_t{1} << 16;

// Edges of features first .. end - 1, gathered kGatherFeatures at a time.
template <class T>
bool dense_range_edges(const DenseRows<T>& rows, const std::optional<std::vector<uint64_t>>& feeding,
                       uint64_t n_rows, uint64_t max_bins, BinningStrategy strategy, uint64_t first, uint64_t end,
                       BinEdges& out) {
    const uint64_t count = feeding ? feeding->size() : n_rows;
    const uint64_t per_pass = std::clamp<uint64_t>(kGatherBytes / (count * sizeof(uint64_t)), 1, kGatherFeatures);
    EdgeScratch scratch;
    KeyBuffer columns[kGatherFeatures];
    bool saw_infinity = false;
    for (uint64_t f0 = first; f0 < end; f0 += per_pass) {
        platform::interruption_point();
        const uint64_t group = std::min(per_pass, end - f0);
        uint64_t kept[kGatherFeatures] = {};
        bool infinite[kGatherFeatures] = {};
        for (uint64_t g = 0; g < group; ++g) columns[g].resize(count);
        // A pass over a million rows takes tens of milliseconds (far more
        // under sanitizers): the calling thread polls for interrupts within it.
        for (uint64_t i0 = 0; i0 < count; i0 += kEdgeInterruptRows) {
            if (i0 != 0) platform::interruption_point();
            const uint64_t i_end = std::min(count, i0 + kEdgeInterruptRows);
            for (uint64_t i = i0; i < i_end; ++i) {
                const char* row = rows.view.row_address(feeding ? (*feeding)[i] : i);
                for (uint64_t g = 0; g < group; ++g) {
                    const double x = rows.value(row, f0 + g);
                    infinite[g] |= is_infinite(x);
                    columns[g][kept[g]] = total_order_key(x);
                    kept[g] += x == x ? 1 : 0;
                }
            }
        }
        for (uint64_t g = 0; g < group; ++g) {
            if (g != 0) platform::interruption_point();
            if (infinite[g]) {
                saw_infinity = true;
                out.emplace_back();
                continue;
            }
            columns[g].resize(kept[g]);
            std::swap(scratch.keys, columns[g]);
            out.push_back(bin_edges_from_keys(scratch, 0, max_bins, strategy));
            std::swap(scratch.keys, columns[g]);
        }
    }
    return saw_infinity;
}

// Positions coded together per feature, so their searches overlap.
constexpr uint64_t kCodeGroup = 8;
// Positions coded between two interruption points; a multiple of kCodeGroup.
constexpr uint64_t kInterruptRows = 1024;

template <class T>
CodeFlags code_dense_rows(const DenseRows<T>& rows, const FlatBinEdges& flat, uint64_t n_features, uint64_t first,
                          uint64_t count, uint8_t* out) {
    const double* edges = flat.edges.data();
    const uint64_t* offsets = flat.offsets.data();
    bool saw_nan = false;
    bool saw_infinity = false;
    uint64_t done = 0;
    for (; done + kCodeGroup <= count; done += kCodeGroup) {
        if (done % kInterruptRows == 0) platform::interruption_point();
        const char* row[kCodeGroup];
        for (uint64_t k = 0; k < kCodeGroup; ++k) row[k] = rows.view.row_address(rows.storage_row(first + done + k));
        uint8_t* block = out + done * n_features;
        for (uint64_t f = 0; f < n_features; ++f) {
            double x[kCodeGroup];
            uint8_t codes[kCodeGroup];
            for (uint64_t k = 0; k < kCodeGroup; ++k) {
                x[k] = rows.value(row[k], f);
                saw_nan |= x[k] != x[k];
                saw_infinity |= is_infinite(x[k]);
            }
            bin_code_group<kCodeGroup>(edges + offsets[f], offsets[f + 1] - offsets[f], x, codes);
            for (uint64_t k = 0; k < kCodeGroup; ++k) block[k * n_features + f] = codes[k];
        }
    }
    for (; done < count; ++done) {
        const char* row = rows.view.row_address(rows.storage_row(first + done));
        uint8_t* cells = out + done * n_features;
        for (uint64_t f = 0; f < n_features; ++f) {
            const double x = rows.value(row, f);
            cells[f] = bin_code_branchless(edges + offsets[f], offsets[f + 1] - offsets[f], x);
            saw_nan |= x != x;
            saw_infinity |= is_infinite(x);
        }
    }
    return CodeFlags{saw_nan, saw_infinity};
}

struct DenseBinning {
    BinnedMatrix matrix;
    bool saw_infinity = false;
};

// Both phases of a dense driver. Stops after the edge phase when a fed value
// is infinite, so no edge is ever formed from one.
template <class T>
DenseBinning histogramize_dense(const DenseRows<T>& rows, uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                const BinningSettings& settings, bool order_is_permutation) {
    const uint64_t budget = binning_thread_budget(n_rows, n_features, settings.threads);
    const std::optional<std::vector<uint64_t>> feeding =
        feeding_storage_rows(rows, n_rows, draw_sample(n_rows, settings), order_is_permutation);
    EdgePhase edge_phase = run_edge_phase(n_features, budget, [&](uint64_t first, uint64_t end, BinEdges& out) {
        return dense_range_edges(rows, feeding, n_rows, max_bins, settings.strategy, first, end, out);
    });
    DenseBinning result;
    if (edge_phase.saw_infinity) {
        result.saw_infinity = true;
        return result;
    }
    const FlatBinEdges flat = flatten_bin_edges(edge_phase.edges);
    const CodeFlags flags = run_code_phase(n_rows, n_features, budget, result.matrix.codes,
                                           [&](uint64_t first, uint64_t count, uint8_t* out) {
                                               return code_dense_rows(rows, flat, n_features, first, count, out);
                                           });
    result.saw_infinity = flags.saw_infinity;
    result.matrix.bin_edges = std::move(edge_phase.edges);
    result.matrix.has_nan = flags.saw_nan;
    return result;
}

template <class T>
Outcome<BinnedMatrix> histogramize_view(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                        const BinningSettings& settings, const MatrixView<T>& view,
                                        std::span<const uint64_t> order) {
    check_binning_preconditions(n_rows, n_features, max_bins, settings);
    MIRASK_ASSERT(order.size() >= n_rows, "training order shorter than the row count");
    MIRASK_ASSERT(n_features <= view.cols, "binning more features than X has columns");
    const bool permutation = order_covers_rows(order.first(n_rows), view.rows);
    DenseBinning binned =
        histogramize_dense(DenseRows<T>{view, order.data()}, n_rows, n_features, max_bins, settings, permutation);
    if (binned.saw_infinity) return Failure{kInfiniteValues};
    return std::move(binned.matrix);
}

}  // namespace

uint64_t dense_binning_bytes(uint64_t n_rows, uint64_t n_features, const BinningSettings& settings) {
    if (n_rows == 0 || n_features == 0) return 0;
    const bool sampled = samples_rows(settings.strategy) && settings.bin_sample_size < n_rows;
    const uint64_t count = sampled ? settings.bin_sample_size : n_rows;
    // The edge phase's ranges, as run_edge_phase cuts them.
    const uint64_t workers = platform::cap_threads(binning_thread_budget(n_rows, n_features, settings.threads),
                                                   n_features);
    const uint64_t chunk =
        workers == 1 ? n_features
                     : std::clamp<uint64_t>(ceil_div(n_features, kTasksPerWorker * workers), 1, kGatherFeatures);
    const uint64_t per_pass =
        std::clamp<uint64_t>(kGatherBytes / saturating_mul(count, sizeof(uint64_t)), 1, kGatherFeatures);
    // A worker's gathered columns, and the radix sort's other buffer.
    const uint64_t per_worker = saturating_mul(count, sizeof(uint64_t) * (std::min(per_pass, chunk) + 1));
    PlannedBytes bytes;
    // A sample, and the storage rows it feeds.
    if (sampled) bytes.add(count, 2 * sizeof(uint64_t));
    bytes.add(std::min(workers, ceil_div(n_features, chunk)), per_worker);
    return bytes.bytes;
}

uint64_t binning_thread_budget(uint64_t n_rows, uint64_t n_features, uint64_t threads) {
    uint64_t cells;
    if (checked_mul(n_rows, n_features, &cells) && cells < kParallelBinningCells) return 1;
    return threads;
}

BinnedMatrix histogramize_contiguous_f64(std::span<const double> values, uint64_t n_rows, uint64_t n_features,
                                         uint64_t max_bins, const BinningSettings& settings) {
    check_binning_preconditions(n_rows, n_features, max_bins, settings);
    MIRASK_ASSERT(values.size() >= n_rows * n_features, "value list shorter than its shape");
    DenseBinning binned = histogramize_dense(DenseRows<double>{row_major_view(values.data(), n_rows, n_features)},
                                             n_rows, n_features, max_bins, settings, true);
    if (binned.saw_infinity) fatal(kContiguousInfinity);
    return std::move(binned.matrix);
}

Outcome<BinnedMatrix> histogramize_view_f64(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                            const BinningSettings& settings, const MatrixView<double>& view,
                                            std::span<const uint64_t> order) {
    return histogramize_view(n_rows, n_features, max_bins, settings, view, order);
}

Outcome<BinnedMatrix> histogramize_view_f32(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                            const BinningSettings& settings, const MatrixView<float>& view,
                                            std::span<const uint64_t> order) {
    return histogramize_view(n_rows, n_features, max_bins, settings, view, order);
}

BinEdges bin_edges_sparse(const CsrMatrix& matrix, uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                          const BinningSettings& settings, const SparseColumns* columns) {
    check_binning_preconditions(n_rows, n_features, max_bins, settings);
    MIRASK_ASSERT(matrix.indptr.size() == n_rows + 1, "CSR row pointers do not match the row count");
    const uint64_t budget = binning_thread_budget(n_rows, n_features, settings.threads);
    const std::optional<std::vector<uint64_t>> sample = draw_sample(n_rows, settings);

    // The stored cells of the feeding rows, regrouped by column (ascending
    // row within a column). A column's multiset is its stored values plus one
    // +0.0 per feeding row without a stored cell; the edges depend on nothing
    // else, so the absent cells are only counted.
    const uint64_t feeding_rows = sample ? sample->size() : n_rows;
    auto for_each_feeding_row = [&](auto&& visit) {
        if (sample) {
            for (uint64_t row : *sample) visit(row);
        } else {
            for (uint64_t row = 0; row < n_rows; ++row) visit(row);
        }
    };
    std::vector<uint64_t> column_start;
    std::vector<double> by_column;
    const uint64_t* starts = nullptr;
    const double* grouped = nullptr;
    if (!sample && columns != nullptr) {
        // Every row feeds: the column index already lists each column's
        // stored values, in ascending rows as the regrouping below would.
        MIRASK_ASSERT(columns->starts.size() == n_features + 1, "column index of another matrix");
        starts = columns->starts.data();
        grouped = columns->values.data();
    } else {
        column_start.assign(n_features + 1, 0);
        for_each_feeding_row([&](uint64_t row) {
        for (uint64_t p = matrix.indptr[row]; p < matrix.indptr[row + 1]; ++p) {
            MIRASK_ASSERT(matrix.indices[p] < n_features, "CSR column outside the matrix");
                ++column_start[matrix.indices[p] + 1];
            }
        });
        for (uint64_t f = 0; f < n_features; ++f) column_start[f + 1] += column_start[f];
        by_column.resize(column_start[n_features]);
        std::vector<uint64_t> fill(column_start.begin(), column_start.end() - 1);
        for_each_feeding_row([&](uint64_t row) {
            for (uint64_t p = matrix.indptr[row]; p < matrix.indptr[row + 1]; ++p) {
                by_column[fill[matrix.indices[p]]++] = matrix.data[p];
            }
        });
        starts = column_start.data();
        grouped = by_column.data();
    }

    EdgePhase edge_phase = run_edge_phase(n_features, budget, [&](uint64_t first, uint64_t end, BinEdges& out) {
        EdgeScratch scratch;
        bool saw_infinity = false;
        for (uint64_t f = first; f < end; ++f) {
            platform::interruption_point();
            const double* column = grouped + starts[f];
            const uint64_t stored = starts[f + 1] - starts[f];
            saw_infinity |= gather_keys(stored, [&](uint64_t i) { return column[i]; }, scratch.keys);
            out.push_back(bin_edges_from_keys(scratch, feeding_rows - stored, max_bins, settings.strategy));
        }
        return saw_infinity;
    });
    MIRASK_ASSERT(!edge_phase.saw_infinity, "sparse values were validated before binning, yet one is infinite");
    return std::move(edge_phase.edges);
}

SparseBinCodes code_sparse_cells(const CsrMatrix& matrix, const SparseColumns* columns, const BinEdges& edges,
                                 uint64_t threads, const std::vector<uint32_t>* positions) {
    SparseBinCodes codes;
    const uint64_t n_features = edges.size();
    const uint64_t n_rows = matrix.indptr.size() - 1;
    const uint64_t n_stored = matrix.indices.size();
    codes.zero_codes.resize(n_features);
    for (uint64_t f = 0; f < n_features; ++f) codes.zero_codes[f] = bin_code(edges[f], 0.0);

    // Tasks of about kCellsPerTask cells: row ranges for the codes in row
    // order, column ranges (each column coded with its own edges at hand)
    // for the codes in column order.
    constexpr uint64_t kCellsPerTask = uint64_t{1} << 16;
    auto run_tasks = [&](uint64_t n_tasks, const std::function<void(uint64_t)>& task) {
        if (threads <= 1 || n_tasks <= 1) {
            for (uint64_t t = 0; t < n_tasks; ++t) task(t);
        } else {
            platform::run_scoped_threads(n_tasks, task);
        }
    };
    auto ranges = [](uint64_t n, const uint64_t* starts) {
        std::vector<uint64_t> range_start{0};
        for (uint64_t i = 0; i < n; ++i) {
            if (starts[i + 1] - starts[range_start.back()] >= kCellsPerTask) range_start.push_back(i + 1);
        }
        if (range_start.back() != n) range_start.push_back(n);
        return range_start;
    };

    // One flat copy of the edges; the searches take a fixed number of steps,
    // so those of neighbouring cells overlap.
    const FlatBinEdges flat = flatten_bin_edges(edges);
    codes.cell_codes.resize(n_stored);
    if (columns != nullptr) {
        MIRASK_ASSERT(columns->starts.size() == n_features + 1, "column index of another matrix");
        codes.column_codes.resize(n_stored);
        const std::vector<uint64_t> column_ranges = ranges(n_features, columns->starts.data());
        run_tasks(column_ranges.size() - 1, [&](uint64_t r) {
            for (uint64_t f = column_ranges[r]; f < column_ranges[r + 1]; ++f) {
                const uint64_t begin = columns->starts[f], end = columns->starts[f + 1];
                bin_codes_of_column(flat.edges.data() + flat.offsets[f], flat.offsets[f + 1] - flat.offsets[f],
                                    std::span<const double>(columns->values.data() + begin, end - begin),
                                    codes.column_codes.data() + begin);
            }
        });
        if (positions != nullptr && positions->size() == n_stored) {
            // Each cell's code is that of its place in the index.
            const std::vector<uint64_t> row_ranges = ranges(n_rows, matrix.indptr.data());
            run_tasks(row_ranges.size() - 1, [&](uint64_t r) {
                const uint64_t end = matrix.indptr[row_ranges[r + 1]];
                for (uint64_t p = matrix.indptr[row_ranges[r]]; p < end; ++p) {
                    codes.cell_codes[p] = codes.column_codes[(*positions)[p]];
                }
            });
            return codes;
        }
    }

    // Columns in row order are random: the offsets of the cell kEdgesAhead * 2
    // on and the edges of the cell kEdgesAhead on are fetched early, so the
    // misses of many cells overlap instead of each search waiting for its own.
    constexpr uint64_t kEdgesAhead = 8;
    const std::vector<uint64_t> row_ranges = ranges(n_rows, matrix.indptr.data());
    run_tasks(row_ranges.size() - 1, [&](uint64_t r) {
        const uint64_t begin = matrix.indptr[row_ranges[r]], end = matrix.indptr[row_ranges[r + 1]];
        const uint64_t* indices = matrix.indices.data();
        for (uint64_t p = begin; p < end; ++p) {
            if (p + 2 * kEdgesAhead < end) __builtin_prefetch(flat.offsets.data() + indices[p + 2 * kEdgesAhead]);
            if (p + kEdgesAhead < end) {
                const uint64_t ahead = indices[p + kEdgesAhead];
                if (ahead < n_features) __builtin_prefetch(flat.edges.data() + flat.offsets[ahead]);
            }
            MIRASK_ASSERT(indices[p] < n_features, "CSR column outside the matrix");
            codes.cell_codes[p] = flat_bin_code(flat, indices[p], matrix.data[p]);
        }
    });
    return codes;
}

std::vector<uint64_t> features_with_edges(const BinEdges& edges) {
    std::vector<uint64_t> features;
    for (uint64_t f = 0; f < edges.size(); ++f) {
        if (!edges[f].empty()) features.push_back(f);
    }
    return features;
}

std::vector<uint64_t> features_with_edges_or_all(const BinEdges* edges, uint64_t n_features) {
    return edges ? features_with_edges(*edges) : identity_order(n_features);
}

void bin_codes_row_major(std::span<const double> values, uint64_t n_rows, uint64_t n_features,
                         const FlatBinEdges& flat, std::span<uint8_t> codes) {
    MIRASK_ASSERT(values.size() >= n_rows * n_features && codes.size() >= n_rows * n_features &&
                      flat.offsets.size() == n_features + 1,
                  "row-major coding outside its buffers");
    code_dense_rows(DenseRows<double>{row_major_view(values.data(), n_rows, n_features)}, flat, n_features, 0, n_rows,
                    codes.data());
}

FlatBinEdges flatten_bin_edges(const BinEdges& edges) {
    FlatBinEdges flat;
    flat.offsets.reserve(edges.size() + 1);
    flat.offsets.push_back(0);
    uint64_t total = 0;
    for (const auto& list : edges) total += list.size();
    flat.edges.reserve(total);
    for (const auto& list : edges) {
        flat.edges.insert(flat.edges.end(), list.begin(), list.end());
        flat.offsets.push_back(flat.edges.size());
    }
    return flat;
}

}  // namespace mirask
