/*
 * Reads Python objects into native integers, floats, booleans, text and lists of small integers,
 * and wraps each reader so that a failure names the argument it came from. The read_* functions
 * convert one object and leave their own exception set; convert_given adds the argument note and
 * treats a null argument as not passed, leaving out untouched; the optional forms also map None to
 * an empty optional. Every function returns false with the Python error set when it fails.
 */
#include "binding/conversions.hpp"

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"

#include <algorithm>
#include <cstring>

namespace mirask::binding {
namespace {

bool unsigned_from_int(PyObject* integer, uint64_t& out) {
    unsigned long long value = PyLong_AsUnsignedLongLong(integer);
    // All bits set is also a valid result, so only that value together with a set error means
    // failure.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = static_cast<uint64_t>(value);
    return true;
}

// NumPy's boolean scalar type is `numpy.bool_` (named `bool` since NumPy 2);
// it is recognised by name and module so that no NumPy import is needed.
bool is_numpy_bool_scalar(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    std::string name = type_name(object);
    // The name test comes first, so objects with other type names need no attribute lookup.
    if (name != "bool_" && name != "bool") return false;
    PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
    // A type whose __module__ cannot be read is simply not a NumPy boolean; the lookup error is
    // dropped so that read_bool can raise its own TypeError.
    if (!module) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(module.get()) &&
           PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// The largest capacity that a claimed sequence length may reserve up front;
// a bigger sequence simply grows as it is read.
constexpr Py_ssize_t kSequenceReserveLimit = 1 << 16;

}  // namespace

bool read_u64(PyObject* object, uint64_t& out) {
    if (PyLong_Check(object)) return unsigned_from_int(object, out);
    // Objects that are not int go through __index__, so a float fails with the interpreter's
    // TypeError instead of being truncated.
    PyRef index = PyRef::steal(PyNumber_Index(object));
    return index && unsigned_from_int(index.get(), out);
}

bool read_f64(PyObject* object, double& out) {
    double value = PyFloat_AsDouble(object);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool read_bool(PyObject* object, bool& out) {
    // Identity checks against the two singletons, so 1 and 0 are refused even though they compare
    // equal to True and False.
    if (object == Py_True || object == Py_False) {
        out = object == Py_True;
        return true;
    }
    if (!is_numpy_bool_scalar(object)) {
        raise_not_instance(object, "bool");
        return false;
    }
    int truth = PyObject_IsTrue(object);
    if (truth < 0) return false;
    out = truth != 0;
    return true;
}

bool read_text(PyObject* object, std::string& out) {
    if (!PyUnicode_Check(object)) {
        raise_not_instance(object, "str");
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(object, &size);
    if (text == nullptr) return false;
    out.assign(text, static_cast<size_t>(size));
    return true;
}

bool read_i8_sequence(PyObject* object, std::vector<int8_t>& out) {
    // A str is a sequence of one-character strings, so it is turned away before the sequence
    // check, with a message of its own.
    if (PyUnicode_Check(object)) {
        raise(PyExc_TypeError, "'str' object cannot be converted to a list of integers");
        return false;
    }
    if (!PySequence_Check(object)) {
        raise_not_instance(object, "Sequence");
        return false;
    }
    std::vector<int8_t> values;
    Py_ssize_t length = PySequence_Size(object);
    if (length < 0) {
        // The length is only a capacity hint; an object whose length cannot be read is still
        // iterated, so the error from PySequence_Size is dropped.
        PyErr_Clear();
    } else {
        // The reservation is capped, so a claimed length of 10^9 reserves only
        // kSequenceReserveLimit slots and grows past them only as items are actually read.
        values.reserve(static_cast<size_t>(std::min(length, kSequenceReserveLimit)));
    }
    PyRef iterator = PyRef::steal(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
        // Each item must first convert to a C long; the range test then narrows it to -128..127,
        // so 200 raises OverflowError "too large" and -129 "too small".
        long value = PyLong_AsLong(item.get());
        if (value == -1 && PyErr_Occurred()) return false;
        if (value < -128) {
            raise(PyExc_OverflowError, "number too small to fit in target type");
            return false;
        }
        if (value > 127) {
            raise(PyExc_OverflowError, "number too large to fit in target type");
            return false;
        }
        values.push_back(static_cast<int8_t>(value));
    }
    // PyIter_Next returns null both at the end and on error, so an error set here means the
    // iteration itself failed.
    if (PyErr_Occurred()) return false;
    // out is replaced only after every item has converted, so a failure leaves the caller's vector
    // as it was.
    out = std::move(values);
    return true;
}

namespace {

// Runs `read` on a given argument and names the argument in a failure.
template <class Read>
bool convert_given(PyObject* argument, const char* name, Read&& read) {
    // A parameter that was not passed is no failure and leaves the caller's default in out.
    if (argument == nullptr) return true;
    if (read(argument)) return true;
    note_argument(name);
    return false;
}

}  // namespace

bool convert_u64(PyObject* argument, const char* name, uint64_t& out) {
    return convert_given(argument, name, [&](PyObject* value) { return read_u64(value, out); });
}

bool convert_f64(PyObject* argument, const char* name, double& out) {
    return convert_given(argument, name, [&](PyObject* value) { return read_f64(value, out); });
}

bool convert_bool(PyObject* argument, const char* name, bool& out) {
    return convert_given(argument, name, [&](PyObject* value) { return read_bool(value, out); });
}

bool convert_text(PyObject* argument, const char* name, std::string& out) {
    return convert_given(argument, name, [&](PyObject* value) { return read_text(value, out); });
}

bool convert_optional_u64(PyObject* argument, const char* name, std::optional<uint64_t>& out) {
    // The optional is cleared first, so an absent or None argument yields an empty optional
    // whatever out held before.
    out.reset();
    if (argument == nullptr || argument == Py_None) return true;
    uint64_t value = 0;
    if (!convert_u64(argument, name, value)) return false;
    out = value;
    return true;
}

bool convert_optional_i8_sequence(PyObject* argument, const char* name,
                                  std::optional<std::vector<int8_t>>& out) {
    out.reset();
    if (argument == nullptr || argument == Py_None) return true;
    std::vector<int8_t> values;
    if (!convert_given(argument, name,
                       [&](PyObject* value) { return read_i8_sequence(value, values); })) {
        return false;
    }
    out = std::move(values);
    return true;
}

}  // namespace mirask::binding
