/*
 * Builds the TrainingData record a fit trains on, from a float or double matrix view (binned or
 * exact), a CSR matrix or a row-major double buffer, then applies two later patches to a finished
 * record. Each builder runs its checks first (shape, node settings through check_node_settings,
 * max_bins) and returns a Failure with the first message. Only after all checks pass does it fill
 * the shared fields with training_record and the storage with store_binned, store_dense or the CSR
 * fields. ensure_float32_values turns dense double storage into per-feature float storage.
 */
#include "engine/data/training_data_builders.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "engine/data/layout_conversions.hpp"
#include "engine/data/matrix_validation.hpp"
#include "engine/data/sparse_columns.hpp"
#include "engine/support/fatal.hpp"
#include "platform/threads.hpp"

namespace mirask {

namespace {

// Shared by every builder that takes max_bins; the sparse and dense double builders use the
// optional form because for them an absent max_bins selects unbinned storage.
const char kMaxBinsRequired[] = "max_bins must be an integer in [2, 255]";
const char kMaxBinsOptional[] = "max_bins must be None or an integer in [2, 255]";

// Both bounds are inclusive: 2 and 255 pass, while 1, 0 and 256 fail.
bool max_bins_in_range(uint64_t max_bins) { return max_bins >= 2 && max_bins <= 255; }

// -0.0 passes: it is not below zero.
bool finite_non_negative(double value) { return std::isfinite(value) && !(value < 0.0); }

// Where the label-range check stands among the node-setting checks: last by
// default; the sparse builder runs it right after the weights and has no
// separate class-count check (with no classes every label is out of range).
enum class LabelRangeCheck { Last, AfterWeights };

// The node-setting checks in their fixed order; the weight sum on success.
Outcome<double> check_node_settings(uint64_t n_rows, const std::vector<uint64_t>& labels,
                                    const std::vector<double>& sample_weight, const NodeSettings& node,
                                    LabelRangeCheck label_check) {
    if (labels.size() != n_rows) return Failure{"y must contain one label per row"};
    if (sample_weight.size() != n_rows) return Failure{"sample_weight must contain one value per row"};
    // On success this sum is the value the function returns at the end; on failure its message is
    // passed back as it is.
    Outcome<double> total_weight = validate_sample_weight(sample_weight);
    if (!total_weight) return total_weight;

    // Labels are unsigned, so only the upper bound needs a test: with n_classes 3, the labels 0, 1
    // and 2 pass and 3 fails.
    auto labels_in_range = [&] {
        for (uint64_t label : labels) {
            if (label >= node.n_classes) return false;
        }
        return true;
    };
    const char kLabelRange[] = "labels must be encoded in 0..n_classes";
    // In this mode no separate zero-class test runs: with n_classes 0, any row's label is at least
    // 0 and so fails the range test.
    if (label_check == LabelRangeCheck::AfterWeights) {
        if (!labels_in_range()) return Failure{kLabelRange};
    } else if (node.n_classes == 0) {
        return Failure{"at least one class is required"};
    }
    if (!finite_non_negative(node.min_leaf_weight)) return Failure{"min_leaf_weight must be finite and non-negative"};
    // One message covers both controls: a split needs at least 2 samples and a leaf at least 1.
    if (node.min_samples_split < 2 || node.min_samples_leaf == 0) return Failure{"invalid minimum sample control"};
    if (!finite_non_negative(node.min_impurity_decrease)) {
        return Failure{"min_impurity_decrease must be finite and non-negative"};
    }
    // In Last mode the labels are scanned only after every control has passed, so a bad control is
    // reported ahead of a bad label.
    if (label_check == LabelRangeCheck::Last && !labels_in_range()) return Failure{kLabelRange};
    return total_weight;
}

// The fields every training builder sets the same way; storage, layout,
// edges, candidates and the missing-value flag are the builder's.
TrainingData training_record(uint64_t n_rows, uint64_t n_features, std::vector<uint64_t>&& labels,
                             std::vector<double>&& sample_weight, const NodeSettings& node, double total_weight) {
    // Labels and weights are moved into shared const vectors, so copies of the record share one
    // buffer and nothing can change it.
    TrainingData data;
    data.labels = std::make_shared<const std::vector<uint64_t>>(std::move(labels));
    data.sample_weight = std::make_shared<const std::vector<double>>(std::move(sample_weight));
    data.n_rows = n_rows;
    data.n_features = n_features;
    data.n_classes = node.n_classes;
    data.min_leaf_weight = node.min_leaf_weight;
    data.min_samples_split = node.min_samples_split;
    data.min_samples_leaf = node.min_samples_leaf;
    data.min_impurity_decrease = node.min_impurity_decrease;
    data.total_weight = total_weight;
    data.criterion = node.criterion;
    return data;
}

// The candidate features are computed from the edges before the edges are moved out of `binned`;
// swapping these two lines would read moved-from edges.
void store_binned(TrainingData& data, uint64_t max_bins, BinnedMatrix&& binned) {
    data.max_bins = max_bins;
    data.storage.kind = StorageKind::Binned;
    data.storage.codes = std::make_shared<const std::vector<uint8_t>>(std::move(binned.codes));
    data.candidate_features = features_with_edges(binned.bin_edges);
    data.bin_edges = std::make_shared<const BinEdges>(std::move(binned.bin_edges));
    // The binned codes are stored row by row, so column_major is false.
    data.column_major = false;
}

void store_dense(TrainingData& data, std::shared_ptr<const DenseValues> values, bool column_major) {
    data.storage.kind = StorageKind::Dense;
    data.storage.dense = std::move(values);
    data.column_major = column_major;
}

// A shape or order mismatch fails an assertion instead of returning a Failure; the callers have to
// pass a view that matches the stated shape.
void check_view_matches(uint64_t view_rows, uint64_t view_cols, uint64_t n_rows, uint64_t n_features,
                        std::span<const uint64_t> order) {
    MIRASK_ASSERT(view_rows == n_rows && view_cols == n_features, "X view does not match the stated shape");
    MIRASK_ASSERT(order.size() == n_rows, "training order does not have one entry per row");
}

// Driver is one of the histogramize_view functions. All checks run before it is called, so the
// costly binning never runs on input that would be rejected.
template <class T, class Driver>
Outcome<TrainingData> build_binned_from_view(uint64_t n_rows, uint64_t n_features, std::vector<uint64_t>&& labels,
                                             std::vector<double>&& sample_weight, const NodeSettings& node,
                                             uint64_t max_bins, const BinningSettings& binning,
                                             const MatrixView<T>& x, std::span<const uint64_t> order,
                                             const Driver& driver) {
    if (n_rows == 0) return Failure{"X must contain at least one row"};
    if (n_features == 0) return Failure{"X must contain at least one feature"};
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    // Only the overflow check matters here; the cell count itself goes unused in this builder.
    if (!cells) return Failure{cells.message()};
    if (!max_bins_in_range(max_bins)) return Failure{kMaxBinsRequired};
    Outcome<double> total_weight = check_node_settings(n_rows, labels, sample_weight, node, LabelRangeCheck::Last);
    if (!total_weight) return Failure{total_weight.message()};
    check_view_matches(x.rows, x.cols, n_rows, n_features, order);

    Outcome<BinnedMatrix> binned = driver(n_rows, n_features, max_bins, binning, x, order);
    if (!binned) return Failure{binned.message()};
    // Read before take() moves the matrix out of the Outcome.
    const bool has_nan = binned.value().has_nan;
    TrainingData data =
        training_record(n_rows, n_features, std::move(labels), std::move(sample_weight), node, total_weight.value());
    store_binned(data, max_bins, binned.take());
    data.has_missing = has_nan;
    return data;
}

}  // namespace

// A thin wrapper that fixes the float driver; the validation and record filling are shared with
// the double version.
Outcome<TrainingData> build_binned_training_data_f32(uint64_t n_rows, uint64_t n_features,
                                                     std::vector<uint64_t> labels,
                                                     std::vector<double> sample_weight, const NodeSettings& node,
                                                     uint64_t max_bins, const BinningSettings& binning,
                                                     const MatrixView<float>& x, std::span<const uint64_t> order) {
    return build_binned_from_view(n_rows, n_features, std::move(labels), std::move(sample_weight), node, max_bins,
                                  binning, x, order, histogramize_view_f32);
}

// A thin wrapper for double views with histogramize_view_f64.
Outcome<TrainingData> build_binned_training_data_f64(uint64_t n_rows, uint64_t n_features,
                                                     std::vector<uint64_t> labels,
                                                     std::vector<double> sample_weight, const NodeSettings& node,
                                                     uint64_t max_bins, const BinningSettings& binning,
                                                     const MatrixView<double>& x, std::span<const uint64_t> order) {
    return build_binned_from_view(n_rows, n_features, std::move(labels), std::move(sample_weight), node, max_bins,
                                  binning, x, order, histogramize_view_f64);
}

// Checks run in a different order here: no max_bins, and the infinity and node-setting checks run
// only after the full copy, because infinities are found during the copy.
Outcome<TrainingData> build_exact_training_data_f32(uint64_t n_rows, uint64_t n_features,
                                                    std::vector<uint64_t> labels, std::vector<double> sample_weight,
                                                    const NodeSettings& node, uint64_t threads,
                                                    const MatrixView<float>& x, std::span<const uint64_t> order) {
    if (n_rows == 0 || n_features == 0) return Failure{"X must contain at least one row and feature"};
    Outcome<uint64_t> cells = check_shape_size(n_rows, n_features);
    if (!cells) return Failure{cells.message()};
    check_view_matches(x.rows, x.cols, n_rows, n_features, order);
    // Together with the size check, every output row maps to an existing view row. Repeated
    // entries are not rejected.
    for (uint64_t row : order) MIRASK_ASSERT(row < x.rows, "training order names a row outside X");

    auto copy = std::make_shared<DenseValues>();
    copy->tag = DenseTag::F32;
    // cells.value() is n_rows * n_features, already checked for overflow.
    copy->f32.resize(cells.value());
    // A thread count of 0 is treated as 1; binning_thread_budget then caps the workers by matrix
    // size.
    const FeatureChunks plan =
        plan_feature_chunks(n_features, binning_thread_budget(n_rows, n_features, std::max<uint64_t>(threads, 1)));
    std::vector<CopiedValueFlags> flags(plan.count);
    platform::run_scoped_threads(plan.count, [&](uint64_t chunk) {
        // In the column-major copy, feature f fills [f*n_rows, (f+1)*n_rows). With 10 features and
        // 4 per chunk, chunk 2 has first 8 and local 2, so the last chunk may be short.
        const uint64_t first = chunk * plan.features_per_chunk;
        const uint64_t local = std::min(n_features, first + plan.features_per_chunk) - first;
        // Each chunk writes a disjoint span and its own flags slot, so no lock is needed. The
        // flags are combined after every thread has joined.
        flags[chunk] = transpose_ordered_f32_chunk(
            x, order, std::span<float>(copy->f32.data() + first * n_rows, local * n_rows), chunk,
            plan.features_per_chunk, n_rows);
    });
    bool has_missing = false;
    bool has_infinity = false;
    for (const CopiedValueFlags& f : flags) {
        has_missing |= f.saw_nan;
        has_infinity |= f.saw_infinity;
    }
    // NaN is kept as a missing value, but any infinity fails the whole build.
    if (has_infinity) return Failure{"X must not contain infinite values"};
    Outcome<double> total_weight = check_node_settings(n_rows, labels, sample_weight, node, LabelRangeCheck::Last);
    if (!total_weight) return Failure{total_weight.message()};

    TrainingData data =
        training_record(n_rows, n_features, std::move(labels), std::move(sample_weight), node, total_weight.value());
    store_dense(data, std::move(copy), true);
    data.candidate_features = identity_order(n_features);
    data.has_missing = has_missing;
    return data;
}

Outcome<TrainingData> build_sparse_training_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                 std::vector<double> data_values, uint64_t n_rows,
                                                 uint64_t n_features, std::vector<uint64_t> labels,
                                                 std::vector<double> sample_weight, const NodeSettings& node,
                                                 std::optional<uint64_t> max_bins, const BinningSettings& binning) {
    // The NaN scan runs before the values are moved into the validator.
    const bool has_missing = contains_nan(data_values);
    Outcome<CsrMatrix> matrix =
        validate_sparse_matrix(std::move(indptr), std::move(indices), std::move(data_values), n_rows, n_features);
    if (!matrix) return Failure{matrix.message()};
    // Unlike the other builders, labels are checked right after the weights, and max_bins only
    // after all node settings.
    Outcome<double> total_weight =
        check_node_settings(n_rows, labels, sample_weight, node, LabelRangeCheck::AfterWeights);
    if (!total_weight) return Failure{total_weight.message()};
    if (max_bins && !max_bins_in_range(*max_bins)) return Failure{kMaxBinsOptional};

    TrainingData data =
        training_record(n_rows, n_features, std::move(labels), std::move(sample_weight), node, total_weight.value());
    data.max_bins = max_bins;
    data.storage.kind = StorageKind::Csr;
    data.storage.csr = std::make_shared<const CsrMatrix>(matrix.take());
    // The column index first: the edges read their columns from it, and the
    // codes each cell's place in it.
    std::vector<uint32_t> positions;
    data.storage.csc = build_sparse_columns(*data.storage.csr, n_rows, n_features, binning.threads,
                                            max_bins ? &positions : nullptr);
    std::shared_ptr<const BinEdges> edges;
    if (max_bins) {
        edges = std::make_shared<const BinEdges>(bin_edges_sparse(*data.storage.csr, n_rows, n_features, *max_bins,
                                                                  binning, data.storage.csc.get()));
    }
    // `edges` is non-null exactly when max_bins is set, so per-cell codes exist only for binned
    // sparse records.
    if (edges) {
        data.storage.csr_codes = std::make_shared<const SparseBinCodes>(
            code_sparse_cells(*data.storage.csr, data.storage.csc.get(), *edges, binning.threads, &positions));
    }
    // Without max_bins, a null edge pointer is passed along with the feature count to pick the
    // candidates.
    data.candidate_features = features_with_edges_or_all(edges.get(), n_features);
    data.bin_edges = std::move(edges);
    data.has_missing = has_missing;
    return data;
}

Outcome<TrainingData> build_dense_training_data_f64(std::vector<double> values, uint64_t n_rows,
                                                    uint64_t n_features, std::vector<uint64_t> labels,
                                                    std::vector<double> sample_weight, const NodeSettings& node,
                                                    std::optional<uint64_t> max_bins,
                                                    const BinningSettings& binning) {
    // Scanned before `values` may be moved into the dense storage.
    const bool has_missing = contains_nan(values);
    Status valid = validate_dense_matrix(values, n_rows, n_features);
    if (!valid) return Failure{valid.message()};
    Outcome<double> total_weight = check_node_settings(n_rows, labels, sample_weight, node, LabelRangeCheck::Last);
    if (!total_weight) return Failure{total_weight.message()};
    if (max_bins && !max_bins_in_range(*max_bins)) return Failure{kMaxBinsOptional};

    TrainingData data =
        training_record(n_rows, n_features, std::move(labels), std::move(sample_weight), node, total_weight.value());
    if (max_bins) {
        BinnedMatrix binned = histogramize_contiguous_f64(values, n_rows, n_features, *max_bins, binning);
        // Frees the double buffer as soon as the codes exist, so only the codes remain for the
        // rest of the build.
        values = std::vector<double>();
        store_binned(data, *max_bins, std::move(binned));
    } else {
        auto dense = std::make_shared<DenseValues>();
        dense->tag = DenseTag::F64;
        dense->f64 = std::move(values);
        store_dense(data, std::move(dense), false);
        // Unbinned storage keeps every feature as a candidate, in index order.
        data.candidate_features = identity_order(n_features);
    }
    data.has_missing = has_missing;
    return data;
}

// Takes the record by value and returns it with the constraint list replaced; the other fields are
// untouched.
TrainingData set_monotonic_constraints(TrainingData data, std::vector<int8_t> constraints) {
    data.monotonic_cst = std::make_shared<const std::vector<int8_t>>(std::move(constraints));
    return data;
}

TrainingData ensure_float32_values(TrainingData data, uint64_t threads) {
    // Binned, CSR and float dense records come back as they are.
    if (data.storage.kind != StorageKind::Dense || data.storage.dense->tag != DenseTag::F64) return data;

    // This refers to the storage still held by `data`; it stays valid because store_dense replaces
    // that storage only after every conversion thread has joined.
    const std::vector<double>& source = data.storage.dense->f64;
    const uint64_t n_rows = data.n_rows;
    const uint64_t n_features = data.n_features;
    auto converted = std::make_shared<DenseValues>();
    converted->tag = DenseTag::F32;
    converted->f32.resize(source.size());
    // Values already laid out per feature are narrowed one by one, keeping their positions.
    if (data.column_major) {
        // Already per feature: convert in place of a second transposition.
        for (size_t i = 0; i < source.size(); ++i) converted->f32[i] = static_cast<float>(source[i]);
    } else {
        // Unlike the exact builder, the thread count here is max(threads, 1) with no budget based
        // on matrix size.
        const FeatureChunks plan = plan_feature_chunks(n_features, std::max<uint64_t>(threads, 1));
        platform::run_scoped_threads(plan.count, [&](uint64_t chunk) {
            const uint64_t first = chunk * plan.features_per_chunk;
            const uint64_t local = std::min(n_features, first + plan.features_per_chunk) - first;
            transpose_f64_to_f32_chunk(source,
                                       std::span<float>(converted->f32.data() + first * n_rows, local * n_rows),
                                       chunk, plan.features_per_chunk, n_rows, n_features);
        });
    }
    // Every path to this point ends with per-feature float values, so column_major is set to true.
    store_dense(data, std::move(converted), true);
    return data;
}

}  // namespace mirask
