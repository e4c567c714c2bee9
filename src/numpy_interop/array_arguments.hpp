#pragma once
// NumPy array arguments: an object is accepted when it is a NumPy array (or
// a subtype) with exactly the required dimension count and an element type
// equivalent to the required one in native byte order. Nothing is ever cast
// or copied; any strides, negative ones included, are fine.
//
// An accepted array is held by an ArrayBorrow for the rest of the call: the
// borrow keeps a reference to the array, so the view stays valid even when
// Python code run meanwhile drops every other reference. The library only
// ever borrows arrays read-only, so two borrows never conflict.

#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "binding/py_ref.hpp"
#include "engine/data/matrix_view.hpp"
#include "numpy_interop/numpy_api.hpp"
#include "numpy_interop/strided_view.hpp"

#include <optional>

namespace mirask::numpy {

template <class T, size_t N>
struct ArrayBorrow {
    binding::PyRef array;
    StridedView<T, N> view;
};

// Whether `object` is an array of element type T with N dimensions; false
// with no error set when it is not. Call after ensure_api().
template <class T, size_t N>
bool fits_array(PyObject* object) {
    return is_array(object) && array_layout(object).ndim == static_cast<int>(N) &&
           has_element_type(object, element_type_of<T>());
}

// Borrows an array that fits_array accepted.
template <class T, size_t N>
ArrayBorrow<T, N> borrow_array(PyObject* object) {
    ArrayLayout layout = array_layout(object);
    ArrayBorrow<T, N> borrow{binding::PyRef::borrow(object), {}};
    borrow.view.data = layout.data;
    for (size_t d = 0; d < N; ++d) {
        borrow.view.shape[d] = static_cast<uint64_t>(layout.shape[d]);
        borrow.view.strides[d] = static_cast<int64_t>(layout.strides[d]);
    }
    return borrow;
}

// The array test without raising: `out` is set when `object` fits, left
// empty when it does not. Returns false (error set) only when NumPy cannot be
// loaded.
template <class T, size_t N>
bool try_read_array(PyObject* object, std::optional<ArrayBorrow<T, N>>& out) {
    out.reset();
    if (!ensure_api()) return false;
    if (fits_array<T, N>(object)) out = borrow_array<T, N>(object);
    return true;
}

// TypeError "'{type}' object is not an instance of 'ndarray'", or "'None'
// is not an instance of 'ndarray'" for None.
void raise_not_ndarray(PyObject* object);

// The array test that raises the error above when `object` does not fit.
template <class T, size_t N>
bool read_array(PyObject* object, ArrayBorrow<T, N>& out) {
    if (!ensure_api()) return false;
    if (!fits_array<T, N>(object)) {
        raise_not_ndarray(object);
        return false;
    }
    out = borrow_array<T, N>(object);
    return true;
}

// A named argument; nullptr (not given) leaves `out` empty.
template <class T, size_t N>
bool convert_array(PyObject* argument, const char* name, ArrayBorrow<T, N>& out) {
    if (argument == nullptr) return true;
    if (read_array(argument, out)) return true;
    binding::note_argument(name);
    return false;
}

// An optional named argument: None or not given leaves `out` empty.
template <class T, size_t N>
bool convert_optional_array(PyObject* argument, const char* name,
                            std::optional<ArrayBorrow<T, N>>& out) {
    out.reset();
    if (argument == nullptr || argument == Py_None) return true;
    ArrayBorrow<T, N> borrow;
    if (!convert_array(argument, name, borrow)) return false;
    out = std::move(borrow);
    return true;
}

// A fresh view of a borrowed argument, or nothing when the array no longer
// fits; raises nothing, so a caller that only looks ahead leaves the error to
// the later retake_view.
template <class T, size_t N>
std::optional<StridedView<T, N>> current_view(const ArrayBorrow<T, N>& borrow) {
    PyObject* array = borrow.array.get();
    if (!fits_array<T, N>(array)) return std::nullopt;
    return borrow_array<T, N>(array).view;
}

// Takes the view of a borrowed argument again. Python code that ran since the
// view was taken (an `__index__`, a sequence's iteration, a method of another
// argument) may have reallocated the array (`ndarray.resize`) or reshaped it
// in place, and the old view would then read freed memory. Every view of an
// argument is therefore re-taken after the last such code and before it is
// read. An array that no longer fits raises the conversion's TypeError with
// the note naming the argument.
template <class T, size_t N>
bool retake_view(ArrayBorrow<T, N>& borrow, const char* name) {
    std::optional<StridedView<T, N>> view = current_view(borrow);
    if (!view) {
        raise_not_ndarray(borrow.array.get());
        binding::note_argument(name);
        return false;
    }
    borrow.view = *view;
    return true;
}

// The engine's view of a borrowed two-dimensional array.
template <class T>
MatrixView<T> matrix_view(const StridedView<T, 2>& view) {
    MatrixView<T> matrix;
    matrix.data = view.data;
    matrix.rows = view.shape[0];
    matrix.cols = view.shape[1];
    matrix.row_stride = view.strides[0];
    matrix.col_stride = view.strides[1];
    return matrix;
}

}  // namespace mirask::numpy
