// The module `_core`: no state and no functions of its own; its execution
// slot adds the class NativeForest.

#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "forest_module/native_forest_type.hpp"

namespace mirask::forest_module {
namespace {

int core_module_exec(PyObject* module) {
    PyObject* result = binding::guarded([&]() -> PyObject* {
        if (!binding::require_module(module)) return nullptr;
        PyObject* type = native_forest_type_object();
        if (type == nullptr) return nullptr;
        if (!binding::append_to_all(module, "NativeForest")) return nullptr;
        if (PyObject_SetAttrString(module, "NativeForest", type) < 0) return nullptr;
        return Py_NewRef(Py_None);
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

PyModuleDef_Slot core_module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(core_module_exec)},
    {0, nullptr},
};

PyModuleDef core_module_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    core_module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace mirask::forest_module

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&mirask::forest_module::core_module_def); }
