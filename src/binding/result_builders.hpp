#pragma once
// Building the plain Python results of the methods. Each builder returns a
// new reference, or an empty PyRef with the Python error set.

#include "binding/py_ref.hpp"
#include "engine/support/checked_math.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mirask::binding {

// Pauses the cyclic garbage collector for its scope and then restores the
// state it found. Building many lists would otherwise start a collection
// every few hundred new lists, each one scanning every tracked object.
class GcPause {
public:
    GcPause() : was_enabled_(PyGC_Disable()) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    int was_enabled_;
};

PyRef float_object(double value);
PyRef int_object(uint64_t value);
PyRef bool_object(bool value);

PyRef float_list(const std::vector<double>& values);
PyRef int_list(const std::vector<uint64_t>& values);
// A list of lists of float, one inner list per row.
PyRef nested_float_list(const std::vector<std::vector<double>>& rows);
// A list of `rows` lists of `columns` floats from row-major values.
PyRef nested_float_list(const double* values, size_t rows, size_t columns);

// A list of `rows` lists of `columns` items, item(row, column) giving a new
// reference (an empty PyRef with the Python error set fails the whole list).
// Pauses the cyclic collector while the lists are built.
template <class Item>
PyRef nested_list(size_t rows, size_t columns, Item&& item);

// A tuple of the given items; an empty item means an earlier builder failed,
// and so does the tuple.
PyRef tuple_of(std::initializer_list<PyRef> items);

// A dict of str keys and float values, in the iteration order of `entries`
// (any range of pairs of text and double, such as a map).
template <class Entries>
PyRef float_dict(const Entries& entries);

// Implementation detail of float_dict: one entry.
bool set_float_item(PyObject* dict, const std::string& key, double value);

// Refuses, with MemoryError, a result of `items` Python objects that the
// process could not hold; returns false with the error set.
bool result_fits_in_memory(uint64_t items);

template <class Item>
PyRef nested_list(size_t rows, size_t columns, Item&& item) {
    if (!result_fits_in_memory(saturating_mul(rows, columns + 2))) return PyRef();
    GcPause pause;
    PyRef outer = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(rows)));
    if (!outer) return outer;
    for (size_t row = 0; row < rows; ++row) {
        PyRef inner = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(columns)));
        if (!inner) return PyRef();
        for (size_t column = 0; column < columns; ++column) {
            PyRef element = item(row, column);
            if (!element) return PyRef();
            // PyList_SetItem steals the element, also when it fails.
            if (PyList_SetItem(inner.get(), static_cast<Py_ssize_t>(column), element.release()) < 0) {
                return PyRef();
            }
        }
        if (PyList_SetItem(outer.get(), static_cast<Py_ssize_t>(row), inner.release()) < 0) return PyRef();
    }
    return outer;
}

template <class Entries>
PyRef float_dict(const Entries& entries) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return dict;
    for (const auto& [key, value] : entries) {
        if (!set_float_item(dict.get(), key, value)) return PyRef();
    }
    return dict;
}

}  // namespace mirask::binding
