#include "engine/data/binning_drivers.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

const char kInfiniteValues[] = "X must not contain infinite values";
const char kContiguousInfinity[] =
    "training values were validated before histogramization, yet an infinite value was found";

inline bool is_infinite(double x) { return std::fabs(x) == INFINITY; }

// What a column gather found: whether a value was infinite, and how many
// absent (+0.0) cells of a sparse column are not among the keys.
struct ColumnGather {
    bool saw_infinity = false;
    uint64_t zero_count = 0;
};

struct CodeFlags {
    bool saw_nan = false;
    bool saw_infinity = false;
};

// Keys of the non-NaN values read(0) .. read(count - 1), in that order.
// Branch-free compaction: NaN values are written and then overwritten.
template <class Read>
ColumnGather gather_keys(uint64_t count, const Read& read, std::vector<uint64_t>& keys) {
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
    return ColumnGather{saw_infinity, 0};
}

struct EdgePhase {
    BinEdges edges;
    bool saw_infinity = false;
};

// Edges of features 0 .. n_features - 1 over consecutive feature ranges, one
// worker per range. gather(f, keys) fills the keys of feature f. A column that
// holds an infinity gets no edges: the caller fails or ends the process.
template <class Gather>
EdgePhase run_edge_phase(uint64_t n_features, uint64_t budget, uint64_t max_bins, BinningStrategy strategy,
                         const Gather& gather) {
    const uint64_t workers = platform::cap_threads(budget, n_features);
    const uint64_t chunk = ceil_div(n_features, workers);
    const uint64_t ranges = ceil_div(n_features, chunk);
    std::vector<BinEdges> parts(ranges);
    std::vector<uint8_t> infinity_in_part(ranges, 0);
    platform::run_parallel_or_inline(ranges, [&](uint64_t part) {
        const uint64_t first = part * chunk;
        const uint64_t end = std::min(n_features, first + chunk);
        EdgeScratch scratch;
        BinEdges& out = parts[part];
        out.reserve(end - first);
        for (uint64_t f = first; f < end; ++f) {
            const ColumnGather column = gather(f, scratch.keys);
            if (column.saw_infinity) {
                infinity_in_part[part] = 1;
                out.emplace_back();
                continue;
            }
            out.push_back(bin_edges_from_keys(scratch, column.zero_count, max_bins, strategy));
        }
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
    const uint64_t rows_per_piece = ceil_div(n_rows, workers);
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

// Codes one row of n_features values; value(f) reads feature f of the row.
template <class Value>
inline void code_row(const FlatBinEdges& flat, uint64_t n_features, const Value& value, uint8_t* out,
                     CodeFlags& flags) {
    const double* edges = flat.edges.data();
    const uint64_t* offsets = flat.offsets.data();
    bool saw_nan = false;
    bool saw_infinity = false;
    for (uint64_t f = 0; f < n_features; ++f) {
        const double x = value(f);
        out[f] = bin_code_branchless(edges + offsets[f], offsets[f + 1] - offsets[f], x);
        saw_nan |= x != x;
        saw_infinity |= is_infinite(x);
    }
    flags.saw_nan |= saw_nan;
    flags.saw_infinity |= saw_infinity;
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
// rows. Then a column's multiset of values, which alone fixes its edges, can
// be read in storage order, which is far cheaper than gathering through order.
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

template <class T>
Outcome<BinnedMatrix> histogramize_view(uint64_t n_rows, uint64_t n_features, uint64_t max_bins,
                                        const BinningSettings& settings, const MatrixView<T>& view,
                                        std::span<const uint64_t> order) {
    check_binning_preconditions(n_rows, n_features, max_bins, settings);
    MIRASK_ASSERT(order.size() >= n_rows, "training order shorter than the row count");
    MIRASK_ASSERT(n_features <= view.cols, "binning more features than X has columns");
    order = order.first(n_rows);
    const bool storage_order = order_covers_rows(order, view.rows);
    const uint64_t budget = binning_thread_budget(n_rows, n_features, settings.threads);
    const std::optional<std::vector<uint64_t>> sample = draw_sample(n_rows, settings);

    auto gather = [&](uint64_t f, std::vector<uint64_t>& keys) {
        const int64_t column = static_cast<int64_t>(f) * view.col_stride;
        if (sample) {
            const uint64_t* positions = sample->data();
            return gather_keys(
                sample->size(),
                [&](uint64_t i) {
                    return static_cast<double>(MatrixView<T>::load(view.row_address(order[positions[i]]) + column));
                },
                keys);
        }
        if (storage_order) {
            return gather_keys(
                n_rows, [&](uint64_t i) { return static_cast<double>(MatrixView<T>::load(view.row_address(i) + column)); },
                keys);
        }
        return gather_keys(
            n_rows,
            [&](uint64_t i) { return static_cast<double>(MatrixView<T>::load(view.row_address(order[i]) + column)); },
            keys);
    };
    EdgePhase edge_phase = run_edge_phase(n_features, budget, max_bins, settings.strategy, gather);
    // Infinities are reported before codes exist; the edges of such a column
    // were never formed.
    if (edge_phase.saw_infinity) return Failure{kInfiniteValues};

    const FlatBinEdges flat = flatten_bin_edges(edge_phase.edges);
    BinnedMatrix result;
    const int64_t col_stride = view.col_stride;
    const CodeFlags flags = run_code_phase(
        n_rows, n_features, budget, result.codes, [&](uint64_t first, uint64_t count, uint8_t* out) {
            CodeFlags piece;
            for (uint64_t r = first; r < first + count; ++r, out += n_features) {
                const char* row = view.row_address(order[r]);
                code_row(
                    flat, n_features,
                    [&](uint64_t f) {
                        return static_cast<double>(MatrixView<T>::load(row + static_cast<int64_t>(f) * col_stride));
                    },
                    out, piece);
            }
            return piece;
        });
    if (flags.saw_infinity) return Failure{kInfiniteValues};
    result.bin_edges = std::move(edge_phase.edges);
    result.has_nan = flags.saw_nan;
    return result;
}

}  // namespace

uint64_t binning_thread_budget(uint64_t n_rows, uint64_t n_features, uint64_t threads) {
    uint64_t cells;
    if (checked_mul(n_rows, n_features, &cells) && cells < kParallelBinningCells) return 1;
    return threads;
}

BinnedMatrix histogramize_contiguous_f64(std::span<const double> values, uint64_t n_rows, uint64_t n_features,
                                         uint64_t max_bins, const BinningSettings& settings) {
    check_binning_preconditions(n_rows, n_features, max_bins, settings);
    MIRASK_ASSERT(values.size() >= n_rows * n_features, "value list shorter than its shape");
    const uint64_t budget = binning_thread_budget(n_rows, n_features, settings.threads);
    const std::optional<std::vector<uint64_t>> sample = draw_sample(n_rows, settings);
    const double* data = values.data();

    auto gather = [&](uint64_t f, std::vector<uint64_t>& keys) {
        const double* column = data + f;
        if (sample) {
            const uint64_t* positions = sample->data();
            return gather_keys(
                sample->size(), [&](uint64_t i) { return column[positions[i] * n_features]; }, keys);
        }
        return gather_keys(n_rows, [&](uint64_t i) { return column[i * n_features]; }, keys);
    };
    EdgePhase edge_phase = run_edge_phase(n_features, budget, max_bins, settings.strategy, gather);
    if (edge_phase.saw_infinity) fatal(kContiguousInfinity);

    const FlatBinEdges flat = flatten_bin_edges(edge_phase.edges);
    BinnedMatrix result;
    const CodeFlags flags = run_code_phase(
        n_rows, n_features, budget, result.codes, [&](uint64_t first, uint64_t count, uint8_t* out) {
            CodeFlags piece;
            for (uint64_t r = first; r < first + count; ++r, out += n_features) {
                const double* row = data + r * n_features;
                code_row(flat, n_features, [&](uint64_t f) { return row[f]; }, out, piece);
            }
            return piece;
        });
    if (flags.saw_infinity) fatal(kContiguousInfinity);
    result.bin_edges = std::move(edge_phase.edges);
    result.has_nan = flags.saw_nan;
    return result;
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
                          const BinningSettings& settings) {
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
    std::vector<uint64_t> column_start(n_features + 1, 0);
    for_each_feeding_row([&](uint64_t row) {
        for (uint64_t p = matrix.indptr[row]; p < matrix.indptr[row + 1]; ++p) {
            MIRASK_ASSERT(matrix.indices[p] < n_features, "CSR column outside the matrix");
            ++column_start[matrix.indices[p] + 1];
        }
    });
    for (uint64_t f = 0; f < n_features; ++f) column_start[f + 1] += column_start[f];
    std::vector<double> by_column(column_start[n_features]);
    {
        std::vector<uint64_t> fill(column_start.begin(), column_start.end() - 1);
        for_each_feeding_row([&](uint64_t row) {
            for (uint64_t p = matrix.indptr[row]; p < matrix.indptr[row + 1]; ++p) {
                by_column[fill[matrix.indices[p]]++] = matrix.data[p];
            }
        });
    }

    auto gather = [&](uint64_t f, std::vector<uint64_t>& keys) {
        const double* column = by_column.data() + column_start[f];
        const uint64_t stored = column_start[f + 1] - column_start[f];
        ColumnGather gathered = gather_keys(stored, [&](uint64_t i) { return column[i]; }, keys);
        gathered.zero_count = feeding_rows - stored;
        return gathered;
    };
    EdgePhase edge_phase = run_edge_phase(n_features, budget, max_bins, settings.strategy, gather);
    MIRASK_ASSERT(!edge_phase.saw_infinity, "sparse values were validated before binning, yet one is infinite");
    return std::move(edge_phase.edges);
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

FlatBinEdges flatten_bin_edges(const BinEdges& edges) {
    FlatBinEdges flat;
    flat.offsets.reserve(edges.size() + 1);
    flat.offsets.push_back(0);
    for (const auto& list : edges) {
        flat.edges.insert(flat.edges.end(), list.begin(), list.end());
        flat.offsets.push_back(flat.edges.size());
    }
    return flat;
}

}  // namespace mirask
