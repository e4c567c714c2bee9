#include "forest_module/input_conversion.hpp"

#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "engine/data/training_data.hpp"
#include "engine/support/fatal.hpp"
#include "engine/support/memory_budget.hpp"
#include "numpy_interop/array_arguments.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <string>

namespace mirask::forest_module {
namespace {

using binding::PyRef;

bool raise_not_a_matrix() {
    binding::raise_value_error("X must be a two-dimensional NumPy array or CSR/CSC matrix");
    return false;
}

// Copies one row of `cols` cells, widening float32 exactly.
template <class T>
void copy_row(const char* row, uint64_t cols, int64_t col_stride, double* out) {
    // An empty matrix may come with null data pointers on both sides.
    if (cols == 0) return;
    if (col_stride == static_cast<int64_t>(sizeof(T))) {
        if constexpr (sizeof(T) == sizeof(double)) {
            std::memcpy(out, row, cols * sizeof(double));
        } else {
            for (uint64_t c = 0; c < cols; ++c) {
                out[c] = static_cast<double>(numpy::StridedView<T, 2>::load(row + c * sizeof(T)));
            }
        }
        return;
    }
    for (uint64_t c = 0; c < cols; ++c) {
        out[c] = static_cast<double>(
            numpy::StridedView<T, 2>::load(row + static_cast<int64_t>(c) * col_stride));
    }
}

// The cells of the array in logical row-major order, its rows taken in the
// order of `row_order` when one is given.
template <class T>
bool copy_dense(const numpy::StridedView<T, 2>& view, const std::vector<uint64_t>* row_order,
                ConvertedMatrix& out) {
    const uint64_t rows = view.shape[0];
    const uint64_t cols = view.shape[1];
    // A broadcast view can claim any shape without holding the memory; refuse
    // what the engine could never take before allocating for it.
    Outcome<uint64_t> cells = check_shape_size(rows, cols);
    if (!cells.ok()) {
        binding::raise_value_error(cells.message());
        return false;
    }
    PlannedBytes planned;
    planned.add(cells.value(), sizeof(double));
    const Status memory = check_planned_bytes(
        "X of shape (" + std::to_string(rows) + ", " + std::to_string(cols) + ")", "the converted values", planned);
    if (!memory) {
        binding::raise_outcome(memory);
        return false;
    }
    std::vector<double> values(cells.value());
    const int64_t row_stride = view.strides[0];
    const int64_t col_stride = view.strides[1];
    if (row_order != nullptr) {
        MIRASK_ASSERT(row_order->size() == rows, "row order must list every row of x");
        for (uint64_t i = 0; i < rows; ++i) {
            const uint64_t r = (*row_order)[i];
            MIRASK_ASSERT(r < rows, "row order entry outside the matrix");
            copy_row<T>(view.data + static_cast<int64_t>(r) * row_stride, cols, col_stride,
                        values.data() + i * cols);
        }
    } else if (view.is_contiguous()) {
        copy_row<T>(view.data, rows * cols, static_cast<int64_t>(sizeof(T)), values.data());
    } else {
        for (uint64_t r = 0; r < rows; ++r) {
            copy_row<T>(view.data + static_cast<int64_t>(r) * row_stride, cols, col_stride,
                        values.data() + r * cols);
        }
    }
    out.sparse = false;
    out.n_rows = rows;
    out.n_cols = cols;
    out.row_major_values = std::move(values);
    return true;
}

bool any_infinite(const std::vector<double>& values) {
    bool found = false;
    for (double v : values) found |= std::fabs(v) == INFINITY;
    return found;
}

// 1 when `object` has the attribute, 0 when reading it raised AttributeError
// (cleared), -1 with the error set for any other failure.
int probe_attribute(PyObject* object, const char* name) {
    PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
    if (value) return 1;
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return 0;
    }
    return -1;
}

// `shape` as two unsigned integers.
bool read_sparse_shape(PyObject* matrix, uint64_t& rows, uint64_t& cols) {
    PyRef shape = PyRef::steal(PyObject_GetAttrString(matrix, "shape"));
    if (!shape) return false;
    if (!PyTuple_Check(shape.get())) {
        binding::raise_not_instance(shape.get(), "tuple");
        return false;
    }
    Py_ssize_t length = PyTuple_Size(shape.get());
    if (length != 2) {
        binding::raise_value_error("expected tuple of length 2, but got tuple of length " +
                                   std::to_string(length));
        return false;
    }
    return binding::read_u64(PyTuple_GetItem(shape.get(), 0), rows) &&
           binding::read_u64(PyTuple_GetItem(shape.get(), 1), cols);
}

PyRef call_astype(PyObject* object, const char* type_name) {
    return PyRef::steal(PyObject_CallMethod(object, "astype", "s", type_name));
}

// The attribute `name` of `matrix` converted with astype(type_name), as a
// one-dimensional array of T, copied at once: the next attribute read or
// method call runs caller code, which may reallocate the array just handed
// over.
template <class T>
bool read_sparse_list(PyObject* matrix, const char* name, const char* type_name, std::vector<T>& out) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(matrix, name));
    if (!attribute) return false;
    PyRef converted = call_astype(attribute.get(), type_name);
    numpy::ArrayBorrow<T, 1> list;
    if (!converted || !numpy::read_array(converted.get(), list)) return false;
    out = list.view.to_vector();
    return true;
}

// An index list: read as read_sparse_list reads with astype("int64"), each
// value copied at once into the unsigned list; `negative` tells whether one
// was below zero (the caller refuses the matrix once every list is read).
bool read_sparse_index_list(PyObject* matrix, const char* name, std::vector<uint64_t>& out, bool& negative) {
    PyRef attribute = PyRef::steal(PyObject_GetAttrString(matrix, name));
    if (!attribute) return false;
    PyRef converted = call_astype(attribute.get(), "int64");
    numpy::ArrayBorrow<int64_t, 1> list;
    if (!converted || !numpy::read_array(converted.get(), list)) return false;
    const uint64_t n = list.view.shape[0];
    std::vector<uint64_t> values(n);
    int64_t lowest = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t value = list.view[i];
        lowest = std::min(lowest, value);
        values[i] = static_cast<uint64_t>(value);
    }
    negative = lowest < 0;
    out = std::move(values);
    return true;
}

// The sparse path; `found` becomes false (no error set) when `x` lacks one of
// the four attributes.
bool convert_sparse(PyObject* x, bool& found, ConvertedMatrix& out) {
    found = false;
    for (const char* name : {"indptr", "indices", "data", "shape"}) {
        int present = probe_attribute(x, name);
        if (present <= 0) return present == 0;
    }
    found = true;
    PyRef matrix = PyRef::steal(PyObject_CallMethod(x, "tocsr", nullptr));
    if (!matrix) return false;
    PyRef ignored = PyRef::steal(PyObject_CallMethod(matrix.get(), "sum_duplicates", nullptr));
    if (!ignored) return false;
    ignored = PyRef::steal(PyObject_CallMethod(matrix.get(), "sort_indices", nullptr));
    if (!ignored) return false;

    uint64_t rows = 0;
    uint64_t cols = 0;
    if (!read_sparse_shape(matrix.get(), rows, cols)) return false;
    bool negative_pointer = false;
    bool negative_index = false;
    if (!read_sparse_index_list(matrix.get(), "indptr", out.indptr, negative_pointer) ||
        !read_sparse_index_list(matrix.get(), "indices", out.indices, negative_index) ||
        !read_sparse_list(matrix.get(), "data", "float64", out.data)) {
        return false;
    }
    if (negative_pointer || negative_index) {
        binding::raise_value_error(negative_pointer ? "invalid CSR row pointer" : "invalid CSR column index");
        return false;
    }
    out.sparse = true;
    out.n_rows = rows;
    out.n_cols = cols;
    return true;
}

}  // namespace

bool convert_input_matrix(PyObject* x, const std::vector<uint64_t>* row_order, ConvertedMatrix& out) {
    if (!numpy::ensure_api()) return false;
    out = ConvertedMatrix{};
    bool converted = false;
    if (numpy::fits_array<double, 2>(x)) {
        numpy::ArrayBorrow<double, 2> array = numpy::borrow_array<double, 2>(x);
        converted = copy_dense(array.view, row_order, out);
    } else if (numpy::fits_array<float, 2>(x)) {
        numpy::ArrayBorrow<float, 2> array = numpy::borrow_array<float, 2>(x);
        converted = copy_dense(array.view, row_order, out);
    } else {
        bool sparse = false;
        converted = convert_sparse(x, sparse, out);
        if (converted && !sparse) return raise_not_a_matrix();
    }
    if (!converted) return false;
    if (any_infinite(out.sparse ? out.data : out.row_major_values)) {
        binding::raise_value_error("X must not contain infinite values");
        return false;
    }
    return true;
}

}  // namespace mirask::forest_module
