#pragma once
// The NativeForest type object, created once per process.

#include "binding/python.hpp"

namespace mirask::forest_module {

// A new type object made from its slot table, or nullptr with the error set.
PyObject* create_native_forest_type();

// The process's type object (a borrowed reference), created on first use;
// nullptr with the error set when creating it fails.
PyObject* native_forest_type_object();

}  // namespace mirask::forest_module
