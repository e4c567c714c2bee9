#pragma once
// Helpers for the execution slots of the extension's modules.

#include "binding/python.hpp"

namespace mirask::binding {

// The slot table of a module whose one slot of its own is its execution slot.
// On CPython 3.12 and newer (told by Py_Version at run time, since this
// build's 3.11 stable ABI has no name for the slot) the table also declares
// that the module may load in several interpreters only while they share one
// interpreter lock: the type objects and the NumPy table it caches are
// process-wide. An interpreter with a lock of its own then refuses the
// import with ImportError, whatever the interpreter assumes of modules that
// declare nothing. 3.11 refuses unknown slot ids, so there the table holds
// the execution slot alone.
struct ModuleSlots {
    PyModuleDef_Slot entries[3];
};
ModuleSlots module_slots_with_exec(int (*exec)(PyObject*));

// The definition of a module with an empty docstring, no state and no
// methods, whose only behaviour is in its slots.
inline PyModuleDef module_definition_with_slots(const char* name, ModuleSlots& slots) {
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, "", 0, nullptr, slots.entries, nullptr, nullptr, nullptr};
}

// Fails with TypeError "'{type}' object is not an instance of 'module'" for
// anything but a module object.
bool require_module(PyObject* object);

// Appends `name` to the module's `__all__`, creating `__all__` as a new empty
// list when the module has none. An `__all__` that is not a list raises
// TypeError "'{type}' object is not an instance of 'list'"; any other failure
// to read it is passed on.
bool append_to_all(PyObject* module, const char* name);

// PyType_FromSpec for a type whose name has no module part. The interpreter
// warns (DeprecationWarning) about such a type when it is created; the
// warning is silenced for that one call, with the caller's warning filters
// restored afterwards. A new reference, or nullptr with the error set.
PyObject* type_from_spec_without_module(PyType_Spec* spec);

}  // namespace mirask::binding
