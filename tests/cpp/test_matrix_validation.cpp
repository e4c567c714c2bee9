// Validation of dense value lists and CSR lists: each message and the order
// in which the checks run.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "engine/data/matrix_validation.hpp"
#include "value_fixtures.hpp"

namespace mirask {
namespace {

using fixtures::kInf;
using fixtures::kNaN;

// One input for validate_dense_matrix together with the message it must give.
struct DenseCase {
    const char* name;
    std::vector<double> values;
    uint64_t rows, cols;
    std::string message;  // empty: valid
};

// Each case has exactly one check that fires first, which pins the order: the shape limits come
// before the buffer length, and the length comes before infinity. NaN passes because it marks a
// missing value. Taking 2^32 × 2^32 in 64-bit arithmetic wraps to 0, the length of the empty
// buffer. That case therefore fails only because the shape is rejected before the length is
// compared.
TEST(ValidateDenseMatrix, ReportsTheFirstFailedCheck) {
    const DenseCase cases[] = {
        {"nan is a missing value", {1.0, kNaN}, 1, 2, ""},
        {"short buffer", {1.0}, 1, 2, "X buffer length does not match its shape"},
        {"infinity", {1.0, -kInf}, 1, 2, "X must not contain infinite values"},
        {"no rows before length", {1.0}, 0, 5, "X must contain at least one row"},
        {"no features", {}, 3, 0, "X must contain at least one feature"},
        {"product overflows", {}, uint64_t{1} << 32, uint64_t{1} << 32, "X shape is too large"},
        {"too many rows", {}, uint64_t{1} << 32, 1, "X shape is too large"},
        {"length before infinity", {kInf}, 1, 2, "X buffer length does not match its shape"},
    };
    for (const DenseCase& c : cases) {
        // A valid status is compared as an empty message.
        Status status = validate_dense_matrix(c.values, c.rows, c.cols);
        EXPECT_EQ(status.ok() ? std::string() : status.message(), c.message) << c.name;
    }
}

// CSR input: row r stores the cells from indptr[r] to indptr[r + 1], so indptr has rows + 1
// entries.
struct SparseInputCase {
    const char* name;
    std::vector<uint64_t> indptr, indices;
    std::vector<double> data;
    uint64_t rows, cols;
    std::string message;
};

// The order of checks is the shape limits, then the structure (indptr length, first pointer 0, no
// decrease, last pointer equal to the cell count, indices as long as data), then the columns of
// each row, then infinity. "Structure before columns" holds out-of-range column 9 but fails first
// on indptr 2 to 1.
TEST(ValidateSparseMatrix, ReportsTheFirstFailedCheck) {
    const std::string structure = "invalid CSR matrix structure";
    const std::string columns = "CSR column indices must be sorted and unique";
    const SparseInputCase cases[] = {
        {"empty second row", {0, 1, 1}, {2}, {4.0}, 2, 3, ""},
        {"no stored cells", {0, 0, 0}, {}, {}, 2, 3, ""},
        {"nan is a missing value", {0, 1, 1}, {0}, {kNaN}, 2, 3, ""},
        {"indptr too short", {0, 1}, {2}, {4.0}, 2, 3, structure},
        {"indptr not from zero", {1, 1, 1}, {}, {}, 2, 3, structure},
        {"last pointer not the cell count", {0, 1, 2}, {0}, {1.0}, 2, 3, structure},
        {"indices and data differ", {0, 1, 1}, {0, 1}, {1.0}, 2, 3, structure},
        {"decreasing pair", {0, 2, 1, 2}, {0, 1}, {1.0, 2.0}, 3, 3, structure},
        {"column out of range", {0, 1, 1}, {3}, {4.0}, 2, 3, columns},
        {"repeated column", {0, 2, 2}, {1, 1}, {1.0, 2.0}, 2, 3, columns},
        {"unsorted columns", {0, 2, 2}, {2, 1}, {1.0, 2.0}, 2, 3, columns},
        {"infinity", {0, 1, 1}, {0}, {kInf}, 2, 3, "X must not contain infinite values"},
        {"structure before columns", {0, 2, 1}, {9, 9}, {1.0, 2.0}, 2, 3, structure},
        {"columns before infinity", {0, 1, 1}, {5}, {kInf}, 2, 3, columns},
        {"no rows", {0}, {}, {}, 0, 3, "X must contain at least one row"},
        {"no features", {0, 0}, {}, {}, 1, 0, "X must contain at least one feature"},
        // Shape limits hold for sparse input too, before the lists are read.
        {"too many rows", {0}, {}, {}, uint64_t{1} << 32, 3, "X shape is too large"},
        {"too many features", {0, 0}, {}, {}, 1, uint64_t{1} << 31, "X shape is too large"},
        {"largest row count", {0}, {}, {}, UINT64_MAX, 1, "X shape is too large"},
    };
    for (const SparseInputCase& c : cases) {
        Outcome<CsrMatrix> matrix = validate_sparse_matrix(c.indptr, c.indices, c.data, c.rows, c.cols);
        EXPECT_EQ(matrix.ok() ? std::string() : matrix.message(), c.message) << c.name;
        // A valid matrix keeps the lists it was given unchanged.
        if (matrix.ok()) {
            EXPECT_EQ(matrix.value().indptr, c.indptr);
            EXPECT_EQ(matrix.value().indices, c.indices);
        }
    }
}

}  // namespace
}  // namespace mirask
