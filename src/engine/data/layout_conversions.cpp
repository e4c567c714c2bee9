/*
 * Copies a dense row-major matrix, either raw values or u8 bin codes, into column-major order for
 * extra-trees training. plan_feature_chunks splits the features into contiguous chunks, and
 * for_each_feature_chunk runs one scoped thread body per chunk; each body writes only its own
 * slice of the output. The chunk functions work out their first feature as chunk *
 * features_per_chunk, so they need the per-chunk count from the same plan that sized their output.
 * The prepare functions return the data untouched unless a transpose applies, and then they set
 * column_major, so a second call does nothing.
 */
#include "engine/data/layout_conversions.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "engine/support/checked_math.hpp"
#include "engine/support/fatal.hpp"
#include "platform/clock.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

// An output slice holds local * n_rows cells, so the feature count comes back by division: 3000
// cells over 1000 rows gives 3 features.
uint64_t chunk_features(uint64_t out_size, uint64_t n_rows) {
    MIRASK_ASSERT(n_rows != 0 && out_size % n_rows == 0, "transposition chunk of no whole features");
    return out_size / n_rows;
}

// For each block of rows, each local feature, each row of the block:
// out[k * n_rows + r] = read(r, first_feature + k).
template <class Out, class Read>
void transpose_blocked(Out* out, uint64_t first_feature, uint64_t local_features, uint64_t n_rows,
                       const Read& read) {
    // Rows are walked in blocks, so one block's source rows are read again for each feature of the
    // chunk before the next block starts.
    for (uint64_t block = 0; block < n_rows; block += kTransposeRowBlock) {
        const uint64_t block_end = std::min(block + kTransposeRowBlock, n_rows);
        for (uint64_t k = 0; k < local_features; ++k) {
            Out* column = out + k * n_rows;
            const uint64_t f = first_feature + k;
            for (uint64_t r = block; r < block_end; ++r) column[r] = static_cast<Out>(read(r, f));
        }
    }
}

template <class Source, class Out>
void transpose_row_major_chunk(std::span<const Source> source, std::span<Out> out, uint64_t chunk,
                               uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features) {
    // The output span's length, not the plan, decides how many features this chunk writes, so a
    // shorter last chunk needs no special case.
    const uint64_t local = chunk_features(out.size(), n_rows);
    const uint64_t first = chunk * features_per_chunk;
    MIRASK_ASSERT(first + local <= n_features && source.size() >= n_rows * n_features,
                  "transposition chunk outside the matrix");
    const Source* values = source.data();
    transpose_blocked(out.data(), first, local, n_rows,
                      [&](uint64_t r, uint64_t f) { return values[r * n_features + f]; });
}

// Runs one body per chunk of an n_rows x n_features output.
template <class Body>
void for_each_feature_chunk(uint64_t n_features, uint64_t threads, const Body& body) {
    const FeatureChunks plan = plan_feature_chunks(n_features, threads);
    platform::run_scoped_threads(plan.count, [&](uint64_t chunk) {
        const uint64_t first = chunk * plan.features_per_chunk;
        // The last chunk may hold fewer features: with 10 features and 4 per chunk, chunk 2 starts
        // at 8 and holds 2.
        const uint64_t local = std::min(n_features, first + plan.features_per_chunk) - first;
        body(chunk, plan.features_per_chunk, first, local);
    });
}

template <class T, class Transpose>
std::vector<T> transposed_copy(uint64_t n_rows, uint64_t n_features, uint64_t threads, const Transpose& transpose) {
    std::vector<T> out(n_rows * n_features);
    for_each_feature_chunk(n_features, threads, [&](uint64_t chunk, uint64_t per_chunk, uint64_t first,
                                                    uint64_t local) {
        // Chunk slices start at first * n_rows and do not overlap, so threads never write the same
        // cells.
        transpose(std::span<T>(out.data() + first * n_rows, local * n_rows), chunk, per_chunk);
    });
    return out;
}

}  // namespace

FeatureChunks plan_feature_chunks(uint64_t n_features, uint64_t threads) {
    MIRASK_ASSERT(n_features != 0, "transposition of a matrix without features");
    // The worker count is at least 1 and is passed to cap_threads with n_features as the work
    // count.
    const uint64_t workers = platform::cap_threads(std::max<uint64_t>(threads, 1), n_features);
    FeatureChunks plan;
    plan.features_per_chunk = std::max<uint64_t>(ceil_div(n_features, workers), 1);
    // The count is recomputed from the rounded chunk size, because rounding can leave fewer chunks
    // than workers: 10 features on 6 workers gives 2 per chunk and 5 chunks.
    plan.count = ceil_div(n_features, plan.features_per_chunk);
    return plan;
}

void transpose_f64_chunk(std::span<const double> source, std::span<double> out, uint64_t chunk,
                         uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features) {
    transpose_row_major_chunk(source, out, chunk, features_per_chunk, n_rows, n_features);
}

void transpose_f32_chunk(std::span<const float> source, std::span<float> out, uint64_t chunk,
                         uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features) {
    transpose_row_major_chunk(source, out, chunk, features_per_chunk, n_rows, n_features);
}

void transpose_f64_to_f32_chunk(std::span<const double> source, std::span<float> out, uint64_t chunk,
                                uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features) {
    transpose_row_major_chunk(source, out, chunk, features_per_chunk, n_rows, n_features);
}

void transpose_bin_codes_chunk(std::span<const uint8_t> source, std::span<uint8_t> out, uint64_t chunk,
                               uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features) {
    const uint64_t local = chunk_features(out.size(), n_rows);
    const uint64_t first = chunk * features_per_chunk;
    MIRASK_ASSERT(first + local <= n_features && source.size() >= n_rows * n_features,
                  "transposition chunk outside the matrix");
    const uint8_t* codes = source.data();
    for (uint64_t k = 0; k < local; ++k) {
        uint8_t* column = out.data() + k * n_rows;
        const uint8_t* cell = codes + first + k;
        // Reads down one feature of the row-major codes with a stride of n_features.
        for (uint64_t r = 0; r < n_rows; ++r) column[r] = cell[r * n_features];
    }
}

CopiedValueFlags transpose_ordered_f32_chunk(const MatrixView<float>& view, std::span<const uint64_t> order,
                                             std::span<float> out, uint64_t chunk, uint64_t features_per_chunk,
                                             uint64_t n_rows) {
    const uint64_t local = chunk_features(out.size(), n_rows);
    const uint64_t first = chunk * features_per_chunk;
    MIRASK_ASSERT(first + local <= view.cols && order.size() >= n_rows, "transposition chunk outside the matrix");
    bool saw_nan = false;
    bool saw_infinity = false;
    // Resolving each block's row addresses once, through order, avoids repeating the lookup for
    // every feature of the chunk.
    const char* rows[kTransposeRowBlock];
    for (uint64_t block = 0; block < n_rows; block += kTransposeRowBlock) {
        const uint64_t block_end = std::min(block + kTransposeRowBlock, n_rows);
        for (uint64_t r = block; r < block_end; ++r) rows[r - block] = view.row_address(order[r]);
        for (uint64_t k = 0; k < local; ++k) {
            float* column = out.data() + k * n_rows;
            // The feature's offset is added to each row's byte address; col_stride is multiplied
            // as a signed value.
            const int64_t offset = static_cast<int64_t>(first + k) * view.col_stride;
            for (uint64_t r = block; r < block_end; ++r) {
                const float v = MatrixView<float>::load(rows[r - block] + offset);
                column[r] = v;
                // NaN and infinity of either sign are only recorded here; the caller decides what
                // to do with the returned flags.
                saw_nan |= v != v;
                saw_infinity |= std::fabs(v) == INFINITY;
            }
        }
    }
    return CopiedValueFlags{saw_nan, saw_infinity};
}

TrainingData prepare_extra_trees_values(TrainingData data, bool extra_trees, uint64_t extra_seed) {
    data.extra_trees = extra_trees;
    data.extra_seed = extra_seed;
    // extra_trees and extra_seed are stored even when no transpose happens, for example for binned
    // storage or data that is already column-major.
    if (!extra_trees || data.column_major || data.storage.kind != StorageKind::Dense) return data;

    const DenseValues& source = *data.storage.dense;
    const uint64_t n_rows = data.n_rows;
    const uint64_t n_features = data.n_features;
    // A tree_threads value of 0 is treated as 1.
    const uint64_t threads = std::max<uint64_t>(data.tree_threads, 1);
    auto transposed = std::make_shared<DenseValues>();
    // Only the vector that matches the tag is filled; any tag other than F64 takes the f32 path.
    transposed->tag = source.tag;
    if (source.tag == DenseTag::F64) {
        transposed->f64 = transposed_copy<double>(
            n_rows, n_features, threads, [&](std::span<double> out, uint64_t chunk, uint64_t per_chunk) {
                transpose_f64_chunk(source.f64, out, chunk, per_chunk, n_rows, n_features);
            });
    } else {
        transposed->f32 = transposed_copy<float>(
            n_rows, n_features, threads, [&](std::span<float> out, uint64_t chunk, uint64_t per_chunk) {
                transpose_f32_chunk(source.f32, out, chunk, per_chunk, n_rows, n_features);
            });
    }
    // A new shared DenseValues replaces the old pointer instead of overwriting it, so other
    // holders of the row-major values keep them.
    data.storage.dense = std::move(transposed);
    data.column_major = true;
    return data;
}

TrainingData prepare_extra_trees_bins(TrainingData data, uint64_t threads) {
    // This function reads the extra_trees flag from data, so prepare_extra_trees_values must run
    // first to set it.
    if (!data.extra_trees || data.storage.kind != StorageKind::Binned || data.column_major) return data;

    std::optional<platform::MonotonicInstant> started;
    // The clock is read only when profile counters exist, and the elapsed time goes into
    // bin_layout_conversion_ns.
    if (data.profile_counters) started = platform::monotonic_now();

    const std::vector<uint8_t>& source = *data.storage.codes;
    const uint64_t n_rows = data.n_rows;
    const uint64_t n_features = data.n_features;
    auto transposed = std::make_shared<std::vector<uint8_t>>(transposed_copy<uint8_t>(
        n_rows, n_features, std::max<uint64_t>(threads, 1),
        [&](std::span<uint8_t> out, uint64_t chunk, uint64_t per_chunk) {
            transpose_bin_codes_chunk(source, out, chunk, per_chunk, n_rows, n_features);
        }));
    data.storage.codes = std::move(transposed);
    data.column_major = true;

    if (started) profile_add(data.profile_counters->bin_layout_conversion_ns, platform::elapsed_ns(*started));
    return data;
}

}  // namespace mirask
