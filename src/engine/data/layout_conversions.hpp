#pragma once
// Per-feature layouts of dense values and bin codes, in which one feature's
// values over all rows are contiguous, as the extremely randomised split
// search reads them. A transposition cuts its output into chunks of whole
// features, one scoped thread per chunk, each writing only its own chunk.

#include <cstdint>
#include <span>

#include "engine/data/matrix_view.hpp"
#include "engine/data/training_data.hpp"

namespace mirask {

// Rows walked together by the blocked transpositions: the strided reads of a
// block stay within this many consecutive source rows.
inline constexpr uint64_t kTransposeRowBlock = 64;

struct FeatureChunks {
    uint64_t features_per_chunk = 1;
    uint64_t count = 1;  // the last chunk holds the remaining features
};

// ceil(n_features / threads) features per chunk (at least 1), where threads is
// capped by the processors and the feature count; n_features >= 1.
FeatureChunks plan_feature_chunks(uint64_t n_features, uint64_t threads);

// Writes `extra_trees` and `extra_seed`; with the flag set, transposes
// row-major dense values to the per-feature layout (same element type) on
// max(tree_threads, 1) threads. Binned, sparse and already per-feature records
// are not transposed.
TrainingData prepare_extra_trees_values(TrainingData data, bool extra_trees, uint64_t extra_seed);

// With `extra_trees` set, transposes row-major bin codes to the per-feature
// layout on max(threads, 1) threads and adds the time to
// `bin_layout_conversion_ns` when profiling. Anything else, including codes
// already per feature, passes unchanged.
TrainingData prepare_extra_trees_bins(TrainingData data, uint64_t threads);

// Chunk bodies. Chunk `chunk` covers features chunk * features_per_chunk ...
// and `out` is exactly that chunk (a multiple of n_rows entries): entry (r, f)
// goes to out[(f - first feature) * n_rows + r]. Row-major sources hold
// (r, f) at r * n_features + f.
void transpose_f64_chunk(std::span<const double> source, std::span<double> out, uint64_t chunk,
                         uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features);
void transpose_f32_chunk(std::span<const float> source, std::span<float> out, uint64_t chunk,
                         uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features);
// Rounds each value to the nearest f32.
void transpose_f64_to_f32_chunk(std::span<const double> source, std::span<float> out, uint64_t chunk,
                                uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features);
// Whole columns, no row blocks.
void transpose_bin_codes_chunk(std::span<const uint8_t> source, std::span<uint8_t> out, uint64_t chunk,
                               uint64_t features_per_chunk, uint64_t n_rows, uint64_t n_features);

struct CopiedValueFlags {
    bool saw_nan = false;
    bool saw_infinity = false;
};

// (r, f) is view[order[r], f]; reports NaN and infinite values of the chunk.
CopiedValueFlags transpose_ordered_f32_chunk(const MatrixView<float>& view, std::span<const uint64_t> order,
                                             std::span<float> out, uint64_t chunk, uint64_t features_per_chunk,
                                             uint64_t n_rows);

}  // namespace mirask
