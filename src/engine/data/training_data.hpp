#pragma once
// The engine's record of one prepared matrix with every setting that tree
// growth reads at node level. Rows are in training order: row i of a record
// is row order[i] of the caller's matrix.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/forest/profile_counters.hpp"
#include "engine/model_records.hpp"
#include "engine/support/outcome.hpp"

namespace mirask {

class MemoryBudget;

// Compressed sparse rows: row r owns positions indptr[r] .. indptr[r + 1];
// column indices strictly increase within a row; absent cells read 0.0.
struct CsrMatrix {
    std::vector<uint64_t> indptr;
    std::vector<uint64_t> indices;
    std::vector<double> data;
};

// The bin code of every stored cell of a binned CSR matrix (one byte per
// stored cell, position for position with `indices`) and the code of an
// absent cell, 0.0, per feature: histogram accumulation reads these instead
// of re-binning a cell at every node. `column_codes` holds the same codes
// position for position with the record's column index (`csc`, when it has
// one), so a node can take one feature's cells from its column when that is
// shorter than the node's rows.
struct SparseBinCodes {
    std::vector<uint8_t> cell_codes;
    std::vector<uint8_t> zero_codes;
    std::vector<uint8_t> column_codes;
};

enum class DenseTag : uint8_t { F64 = 0, F32 = 1 };

// Exactly one of the two lists is used, as the tag says.
struct DenseValues {
    DenseTag tag = DenseTag::F64;
    std::vector<double> f64;
    std::vector<float> f32;
};

enum class StorageKind : uint8_t { Dense = 0, Binned = 1, Csr = 2 };

struct SparseColumns;

// One shared, read-only block; the pointer of the record's kind is set.
// Training records of CSR storage also carry the column index of the same
// cells (sparse_columns.hpp); records without it are read row by row.
struct MatrixStorage {
    StorageKind kind = StorageKind::Dense;
    std::shared_ptr<const DenseValues> dense;
    std::shared_ptr<const std::vector<uint8_t>> codes;
    std::shared_ptr<const CsrMatrix> csr;
    std::shared_ptr<const SparseBinCodes> csr_codes;  // CSR with bin edges only
    std::shared_ptr<const SparseColumns> csc;
};

struct TrainingData {
    std::optional<uint64_t> max_bins;
    MatrixStorage storage;
    std::vector<uint64_t> candidate_features;
    std::shared_ptr<const std::vector<uint64_t>> labels;
    std::shared_ptr<const std::vector<double>> sample_weight;
    uint64_t n_rows = 0;
    uint64_t n_features = 0;
    uint64_t n_classes = 0;
    double min_leaf_weight = 0.0;
    uint64_t min_samples_split = 2;
    uint64_t min_samples_leaf = 1;
    double min_impurity_decrease = 0.0;
    double total_weight = 0.0;
    std::shared_ptr<const BinEdges> bin_edges;
    double ccp_alpha = 0.0;
    std::shared_ptr<const std::vector<int8_t>> monotonic_cst;
    uint64_t tree_threads = 1;
    uint64_t extra_seed = 6;
    std::shared_ptr<ProfileCounters> profile_counters;
    // The budget of the call that trains on the record (see
    // memory_budget.hpp), which growth charges as it takes node tables,
    // waiting-node lists and node records; none: growth charges nothing.
    MemoryBudget* memory_budget = nullptr;
    uint8_t criterion = 0;  // 0 gini, 1 entropy
    bool balanced_subsample = false;
    bool has_missing = false;
    bool extra_trees = false;
    bool column_major = false;
    // Every node table holds every feature, even where per-feature tables
    // would give the same bits (tests compare the two schemes with it).
    bool complete_bin_tables = false;
};

// Position of cell (row, feature) in dense values or bin codes.
inline uint64_t cell_index(const TrainingData& data, uint64_t feature, uint64_t row) {
    return data.column_major ? feature * data.n_rows + row : row * data.n_features + feature;
}

double sparse_cell_value(const CsrMatrix& csr, uint64_t row, uint64_t column);

// The cell as split search sees it: the raw value for dense and CSR storage
// (f32 widened), the bin code for binned storage (NaN for the missing code
// when the record has missing values).
inline double feature_value(const TrainingData& data, uint64_t feature, uint64_t row) {
    switch (data.storage.kind) {
        case StorageKind::Dense: {
            const DenseValues& values = *data.storage.dense;
            uint64_t i = cell_index(data, feature, row);
            return values.tag == DenseTag::F64 ? values.f64[i] : static_cast<double>(values.f32[i]);
        }
        case StorageKind::Binned: {
            uint8_t code = (*data.storage.codes)[cell_index(data, feature, row)];
            if (data.has_missing && data.bin_edges &&
                code == (*data.bin_edges)[feature].size() + 1) {
                return NAN;
            }
            return static_cast<double>(code);
        }
        case StorageKind::Csr:
            return sparse_cell_value(*data.storage.csr, row, feature);
    }
    return 0.0;
}

TrainingData clone_training_data(const TrainingData& data);

std::vector<uint64_t> identity_order(uint64_t n);

std::string x_shape_too_large_error();

// Rows must stay below 2^32 and features below 2^31 (random draws and the
// TreeSHAP export rely on it), and rows x features must fit in 64 bits.
// Returns rows x features or "X shape is too large".
Outcome<uint64_t> check_shape_size(uint64_t n_rows, uint64_t n_features);

// The left-to-right sum of the weights, or the first failed check.
Outcome<double> validate_sample_weight(const std::vector<double>& weights);

}  // namespace mirask
