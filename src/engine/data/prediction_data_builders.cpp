/*
 * Builds label-less records for prediction from dense or CSR lists. Each builder first notes
 * whether any value is NaN, then validates the matrix, the class count and the edge count, and
 * fills a record with only the shape, classes, identity candidate features, edges and the missing
 * flag. With edges, a dense matrix is replaced by its row-major bin codes; without them it is kept
 * as f64 values, and CSR input is always kept raw. The overloads taking a raw pointer copy the
 * edges into a new shared block before delegating.
 */
#include "engine/data/prediction_data_builders.hpp"

#include <memory>
#include <utility>

#include "engine/data/binning_drivers.hpp"
#include "engine/data/matrix_validation.hpp"
#include "engine/support/fatal.hpp"

namespace mirask {

namespace {

const char kEdgeCountMismatch[] = "histogram edges do not match the fitted feature count";

// Fixed node settings that prediction never reads; no labels, no weights.
TrainingData prediction_record(uint64_t n_rows, uint64_t n_features, uint64_t n_classes,
                               std::shared_ptr<const BinEdges> edges, bool has_missing) {
    // Node settings keep their defaults, and labels and sample_weight stay null.
    TrainingData data;
    data.n_rows = n_rows;
    data.n_features = n_features;
    data.n_classes = n_classes;
    data.candidate_features = identity_order(n_features);
    data.bin_edges = std::move(edges);
    data.has_missing = has_missing;
    return data;
}

std::vector<uint8_t> code_rows(const std::vector<double>& values, uint64_t n_rows, uint64_t n_features,
                               const BinEdges& edges) {
    // At most 254 edges per feature keeps every code in one byte: with 254 edges the missing code
    // that feature_value tests for is 254 + 1 = 255.
    for (const auto& list : edges) MIRASK_ASSERT(list.size() <= 254, "a fitted feature holds more than 254 edges");
    // Rows x features already passed validate_dense_matrix, so this size cannot wrap.
    std::vector<uint8_t> codes(n_rows * n_features);
    bin_codes_row_major(values, n_rows, n_features, flatten_bin_edges(edges), codes);
    return codes;
}

}  // namespace

Outcome<TrainingData> build_dense_prediction_data(std::vector<double> values, uint64_t n_rows, uint64_t n_features,
                                                  uint64_t n_classes, std::shared_ptr<const BinEdges> edges) {
    // Scanned before validation, which accepts NaN as a missing value.
    const bool has_missing = contains_nan(values);
    Status valid = validate_dense_matrix(values, n_rows, n_features);
    if (!valid) return Failure{valid.message()};
    if (n_classes == 0) return Failure{"at least one class is required"};
    // Null edges skip this test and lead to an f64 record.
    if (edges && edges->size() != n_features) return Failure{kEdgeCountMismatch};

    TrainingData data = prediction_record(n_rows, n_features, n_classes, edges, has_missing);
    if (edges) {
        data.storage.kind = StorageKind::Binned;
        // Codes come from the record's shared edges; the raw values are not stored and are freed
        // when the builder returns.
        data.storage.codes =
            std::make_shared<const std::vector<uint8_t>>(code_rows(values, n_rows, n_features, *data.bin_edges));
    } else {
        auto dense = std::make_shared<DenseValues>();
        dense->tag = DenseTag::F64;
        dense->f64 = std::move(values);
        data.storage.kind = StorageKind::Dense;
        data.storage.dense = std::move(dense);
    }
    return data;
}

Outcome<TrainingData> build_sparse_prediction_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                   std::vector<double> data_values, uint64_t n_rows,
                                                   uint64_t n_features, uint64_t n_classes,
                                                   std::shared_ptr<const BinEdges> edges) {
    // Read before the lists are moved into validate_sparse_matrix, after which data_values no
    // longer holds them.
    const bool has_missing = contains_nan(data_values);
    Outcome<CsrMatrix> matrix =
        validate_sparse_matrix(std::move(indptr), std::move(indices), std::move(data_values), n_rows, n_features);
    if (!matrix) return Failure{matrix.message()};
    if (n_classes == 0) return Failure{"at least one class is required"};
    if (edges && edges->size() != n_features) return Failure{kEdgeCountMismatch};

    TrainingData data = prediction_record(n_rows, n_features, n_classes, std::move(edges), has_missing);
    data.storage.kind = StorageKind::Csr;
    // take() moves the validated matrix out of the outcome into one shared, read-only block.
    data.storage.csr = std::make_shared<const CsrMatrix>(matrix.take());
    return data;
}

namespace {

std::shared_ptr<const BinEdges> copied_edges(const BinEdges* edges) {
    // Null stays null, giving the exact-fit path; otherwise the record owns a copy that later
    // changes to the caller's edges do not reach.
    return edges ? std::make_shared<const BinEdges>(*edges) : nullptr;
}

}  // namespace

Outcome<TrainingData> build_dense_prediction_data(std::vector<double> values, uint64_t n_rows, uint64_t n_features,
                                                  uint64_t n_classes, const BinEdges* edges) {
    return build_dense_prediction_data(std::move(values), n_rows, n_features, n_classes, copied_edges(edges));
}

Outcome<TrainingData> build_sparse_prediction_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                   std::vector<double> data, uint64_t n_rows, uint64_t n_features,
                                                   uint64_t n_classes, const BinEdges* edges) {
    return build_sparse_prediction_data(std::move(indptr), std::move(indices), std::move(data), n_rows, n_features,
                                        n_classes, copied_edges(edges));
}

}  // namespace mirask
