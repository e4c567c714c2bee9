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

// Built on the first initialisation, when the running interpreter's version
// is known; a function-local static, so interpreters that import the module
// at the same time build it once.
PyModuleDef* core_module_definition() {
    static binding::ModuleSlots slots = binding::module_slots_with_exec(core_module_exec);
    static PyModuleDef definition = binding::module_definition_with_slots("_core", slots);
    return &definition;
}

}  // namespace
}  // namespace mirask::forest_module

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(mirask::forest_module::core_module_definition()); }
