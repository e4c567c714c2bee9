#pragma once
// Conversions of Python argument values to native values.
//
// Two layers: `read_*` converts one object and on failure leaves the
// converter's own exception set; `convert_*` does the same for a named
// argument of a call and adds the note "while processing '{name}'". A
// `convert_*` given nullptr (the argument was not passed) leaves `out` as it
// was, so callers initialise `out` with the parameter's default. The
// `optional` variants also treat None as "not given" and produce an empty
// optional. Every function returns false with the Python error set on
// failure.

#include "binding/python.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirask::binding {

// An unsigned 64-bit integer: a Python int (bool included) or any object with
// `__index__`. Negative or too large values raise the interpreter's
// OverflowError, objects without `__index__` its TypeError.
bool read_u64(PyObject* object, uint64_t& out);
// The interpreter's float conversion (int, float, `__float__`, `__index__`).
bool read_f64(PyObject* object, double& out);
// Exactly True or False, or a NumPy boolean scalar read through its truth
// value; anything else (integers included) raises TypeError.
bool read_bool(PyObject* object, bool& out);
// A str (or a subclass) as UTF-8 text.
bool read_text(PyObject* object, std::string& out);
// A sequence of integers, each converted to a signed 8-bit value. A str is
// refused, and so is any object without the sequence protocol.
bool read_i8_sequence(PyObject* object, std::vector<int8_t>& out);

bool convert_u64(PyObject* argument, const char* name, uint64_t& out);
bool convert_f64(PyObject* argument, const char* name, double& out);
bool convert_bool(PyObject* argument, const char* name, bool& out);
bool convert_text(PyObject* argument, const char* name, std::string& out);
bool convert_optional_u64(PyObject* argument, const char* name, std::optional<uint64_t>& out);
bool convert_optional_i8_sequence(PyObject* argument, const char* name,
                                  std::optional<std::vector<int8_t>>& out);

}  // namespace mirask::binding
