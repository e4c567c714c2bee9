/*
 * Builds the Python objects that the methods return: scalars, flat and nested lists, tuples and
 * dict entries. Each is an owned PyRef that is empty, with the Python error set, on failure. Lists
 * are first checked against the memory budget and then filled slot by slot. A failed element drops
 * the partial container through its PyRef.
 */
#include "binding/result_builders.hpp"

#include <string>

#include "binding/errors.hpp"
#include "engine/support/memory_budget.hpp"

namespace mirask::binding {
namespace {

// A Python float or int and the list slot that holds it.
constexpr uint64_t kResultItemBytes = 32;

// item(i) must give a new reference. On failure the partly filled list is released when `list`
// goes out of scope.
template <class Item>
PyRef list_of(size_t count, Item&& item) {
    // The check has already set MemoryError, so the empty result keeps the error convention.
    if (!result_fits_in_memory(count)) return PyRef();
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(count)));
    if (!list) return list;
    for (size_t i = 0; i < count; ++i) {
        PyRef element = item(i);
        if (!element) return PyRef();
        // PyList_SetItem steals the element, also when it fails.
        if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), element.release()) < 0) {
            return PyRef();
        }
    }
    return list;
}

}  // namespace

bool result_fits_in_memory(uint64_t items) {
    PlannedBytes planned;
    planned.add(items, kResultItemBytes);
    const Status fits = check_planned_bytes("a result of " + std::to_string(items) + " items", "its Python objects",
                                            planned);
    // A refusal becomes the Python error, so callers only test the bool.
    if (fits) return true;
    raise_outcome(fits);
    return false;
}

PyRef float_object(double value) { return PyRef::steal(PyFloat_FromDouble(value)); }

PyRef int_object(uint64_t value) {
    return PyRef::steal(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

PyRef bool_object(bool value) { return PyRef::steal(PyBool_FromLong(value ? 1 : 0)); }

PyRef float_list(const std::vector<double>& values) {
    return list_of(values.size(), [&](size_t i) { return float_object(values[i]); });
}

PyRef int_list(const std::vector<uint64_t>& values) {
    return list_of(values.size(), [&](size_t i) { return int_object(values[i]); });
}

PyRef nested_float_list(const std::vector<std::vector<double>>& rows) {
    // Every row builds an inner list, so the collector stays paused across all the float_list
    // calls.
    GcPause pause;
    return list_of(rows.size(), [&](size_t i) { return float_list(rows[i]); });
}

PyRef nested_float_list(const double* values, size_t rows, size_t columns) {
    // nested_list plans rows * (columns + 2) objects; for example, 3 rows of 4 columns plans 18.
    return nested_list(rows, columns, [&](size_t row, size_t column) { return float_object(values[row * columns + column]); });
}

PyRef tuple_of(std::initializer_list<PyRef> items) {
    // All items are checked before the tuple exists, so no half-filled tuple is ever built.
    for (const PyRef& item : items) {
        if (!item) return PyRef();
    }
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!tuple) return tuple;
    Py_ssize_t index = 0;
    for (const PyRef& item : items) {
        // PyTuple_SetItem steals a reference; `items` keeps its own.
        if (PyTuple_SetItem(tuple.get(), index++, PyRef(item).release()) < 0) return PyRef();
    }
    return tuple;
}

bool set_float_item(PyObject* dict, const std::string& key, double value) {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    PyRef number = float_object(value);
    // PyDict_SetItem does not steal, so both PyRefs still drop their own references; a failed
    // creation short-circuits with its error already set.
    return text && number && PyDict_SetItem(dict, text.get(), number.get()) == 0;
}

}  // namespace mirask::binding
