/*
 * Helpers used while a module executes: building its slot table, checking for a module object,
 * extending __all__, and creating a type from a spec while a DeprecationWarning is silenced. Each
 * one reports failure through its result with the Python error set.
 */
#include "binding/module_support.hpp"

#include <cstddef>
#include <cstdint>

#include "binding/errors.hpp"
#include "binding/py_ref.hpp"

namespace mirask::binding {

namespace {

// Slot id and value as CPython 3.12 defines them (Py_mod_multiple_interpreters,
// Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED).
constexpr int kMultipleInterpretersSlot = 3;
constexpr uintptr_t kSupportedWithSharedLock = 1;
constexpr unsigned long kFirstVersionWithTheSlot = 0x030C0000;

}  // namespace

ModuleSlots module_slots_with_exec(int (*exec)(PyObject*)) {
    // Value-initialised so that unused entries are zero; next tracks the write position, so the
    // {0, nullptr} terminator lands right after the last slot added.
    ModuleSlots slots{};
    size_t next = 0;
    slots.entries[next++] = {Py_mod_exec, reinterpret_cast<void*>(exec)};
    // Py_Version is the running interpreter's version, not the one the extension was built
    // against, so one binary adds the slot only where the interpreter accepts it.
    if (Py_Version >= kFirstVersionWithTheSlot) {
        slots.entries[next++] = {kMultipleInterpretersSlot, reinterpret_cast<void*>(kSupportedWithSharedLock)};
    }
    slots.entries[next] = {0, nullptr};
    return slots;
}

bool require_module(PyObject* object) {
    if (PyModule_Check(object)) return true;
    raise_not_instance(object, "module");
    return false;
}

bool append_to_all(PyObject* module, const char* name) {
    PyRef names = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
    if (!names) {
        // Only a missing __all__ is recovered from; any other error from the lookup is passed on.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        // The new list is set on the module before the append, and names holds its own reference,
        // so the appended name shows through the module's __all__.
        names = PyRef::steal(PyList_New(0));
        if (!names || PyObject_SetAttrString(module, "__all__", names.get()) < 0) return false;
    }
    if (!PyList_Check(names.get())) {
        raise_not_instance(names.get(), "list");
        return false;
    }
    PyRef text = PyRef::steal(PyUnicode_FromString(name));
    return text && PyList_Append(names.get(), text.get()) == 0;
}

PyObject* type_from_spec_without_module(PyType_Spec* spec) {
    PyRef warnings = PyRef::steal(PyImport_ImportModule("warnings"));
    if (!warnings) return nullptr;
    // The context manager is entered by hand through __enter__ and __exit__, so the filter that
    // simplefilter adds is undone when the context is exited.
    PyRef guard = PyRef::steal(PyObject_CallMethod(warnings.get(), "catch_warnings", nullptr));
    if (!guard) return nullptr;
    PyRef entered = PyRef::steal(PyObject_CallMethod(guard.get(), "__enter__", nullptr));
    if (!entered) return nullptr;
    PyRef filtered = PyRef::steal(PyObject_CallMethod(warnings.get(), "simplefilter", "sO",
                                                      "ignore", PyExc_DeprecationWarning));
    PyObject* type = filtered ? PyType_FromSpec(spec) : nullptr;
    // Leave the context also on failure, keeping the error that is set.
    PyObject* error_type = nullptr;
    PyObject* error_value = nullptr;
    PyObject* error_traceback = nullptr;
    // The pending error is fetched so that __exit__ runs with no exception set; the three Nones
    // tell it that the block ended normally.
    PyErr_Fetch(&error_type, &error_value, &error_traceback);
    PyRef exited = PyRef::steal(
        PyObject_CallMethod(guard.get(), "__exit__", "OOO", Py_None, Py_None, Py_None));
    // An error from creating the type wins over one from __exit__; only when the type was created
    // and exiting failed is the new type released and nullptr returned.
    if (error_type != nullptr) {
        PyErr_Restore(error_type, error_value, error_traceback);
    } else if (!exited) {
        Py_XDECREF(type);
        return nullptr;
    }
    return type;
}

}  // namespace mirask::binding
