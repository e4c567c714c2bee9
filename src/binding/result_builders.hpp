#pragma once
// Building the plain Python results of the methods. Each builder returns a
// new reference, or an empty PyRef with the Python error set.

#include "binding/py_ref.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace mirask::binding {

PyRef float_object(double value);
PyRef int_object(uint64_t value);
PyRef bool_object(bool value);

PyRef float_list(const std::vector<double>& values);
PyRef int_list(const std::vector<uint64_t>& values);
// A list of lists of float, one inner list per row.
PyRef nested_float_list(const std::vector<std::vector<double>>& rows);
// A list of `rows` lists of `columns` floats from row-major values.
PyRef nested_float_list(const double* values, size_t rows, size_t columns);

// A tuple of the given items; an empty item means an earlier builder failed,
// and so does the tuple.
PyRef tuple_of(std::initializer_list<PyRef> items);

// A dict of str keys and float values, in the iteration order of `entries`
// (any range of pairs of text and double, such as a map).
template <class Entries>
PyRef float_dict(const Entries& entries);

// Implementation detail of float_dict: one entry.
bool set_float_item(PyObject* dict, const std::string& key, double value);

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
