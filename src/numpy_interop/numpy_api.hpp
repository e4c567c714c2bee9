#pragma once
// The few entries of NumPy's C API that this library uses, taken from the
// `_ARRAY_API` capsule of NumPy's multiarray module on first use and kept for
// the process.
//
// NumPy's own headers are not used: several of their macros and inline
// functions depend on the NumPy version found at run time, which their import
// routine records, and the library needs only a handful of table entries.
// The entries used have kept their indices since NumPy 1.7, and the leading
// fields of the array object (data, nd, dimensions, strides, descr) are the
// same in NumPy 1.x and 2.x, so one build serves both; the first use checks
// NumPy's C ABI and feature versions and refuses any other NumPy.

#include "binding/python.hpp"

#include <cstdint>

namespace mirask::numpy {

enum class ElementType { float64, float32, int64, uint64 };

template <class T>
constexpr ElementType element_type_of();
template <>
constexpr ElementType element_type_of<double>() { return ElementType::float64; }
template <>
constexpr ElementType element_type_of<float>() { return ElementType::float32; }
template <>
constexpr ElementType element_type_of<int64_t>() { return ElementType::int64; }
template <>
constexpr ElementType element_type_of<uint64_t>() { return ElementType::uint64; }

// Loads the API table on first use. Returns false with ImportError (or the
// error of the import) set when NumPy cannot be loaded or its C ABI or
// feature version is not one this layer reads. Runs on the calling
// thread, which holds the interpreter lock; no lock of ours is held while the
// import runs Python code.
bool ensure_api();

// The calls below require a successful ensure_api().

// Whether `object` is a NumPy array (or an instance of a subtype of it).
bool is_array(PyObject* object);

// The shape and layout fields of an array object.
struct ArrayLayout {
    char* data;
    int ndim;
    const Py_intptr_t* shape;
    const Py_intptr_t* strides;
};
ArrayLayout array_layout(PyObject* array);

// Whether the array's element type is equivalent, in NumPy's sense, to
// `type` in native byte order. Never converts anything.
bool has_element_type(PyObject* array, ElementType type);

// A new one-dimensional array of `length` elements over `data`, stride one
// element, writeable, with `owner` as its base object. The reference to
// `owner` is always consumed, also on failure.
PyObject* new_array_over(ElementType type, Py_intptr_t length, void* data, PyObject* owner);

}  // namespace mirask::numpy
