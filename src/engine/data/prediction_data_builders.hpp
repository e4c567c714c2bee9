#pragma once
// Label-less records that new rows are routed from. After a binned fit the
// caller passes the fitted edges: a dense matrix is then stored as bin codes
// (the trees' thresholds of a binned fit live in code space), while a sparse
// matrix keeps its raw values and is re-binned value by value when routed.

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/data/training_data.hpp"
#include "engine/model_records.hpp"
#include "engine/support/outcome.hpp"

namespace mirask {

// values: row-major f64, taken over. edges: the fitted edges, which the
// record shares, or null after an exact fit.
Outcome<TrainingData> build_dense_prediction_data(std::vector<double> values, uint64_t n_rows, uint64_t n_features,
                                                  uint64_t n_classes, std::shared_ptr<const BinEdges> edges);

// The three lists are taken over; values stay raw whether or not edges are
// given.
Outcome<TrainingData> build_sparse_prediction_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                   std::vector<double> data, uint64_t n_rows, uint64_t n_features,
                                                   uint64_t n_classes, std::shared_ptr<const BinEdges> edges);

// The same with edges that the record copies.
Outcome<TrainingData> build_dense_prediction_data(std::vector<double> values, uint64_t n_rows, uint64_t n_features,
                                                  uint64_t n_classes, const BinEdges* edges);
Outcome<TrainingData> build_sparse_prediction_data(std::vector<uint64_t> indptr, std::vector<uint64_t> indices,
                                                   std::vector<double> data, uint64_t n_rows, uint64_t n_features,
                                                   uint64_t n_classes, const BinEdges* edges);

}  // namespace mirask
