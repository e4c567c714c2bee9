// The module `_tovrel_core`: no state and no method table; its execution slot
// adds the function gain_importances.

#include "binding/errors.hpp"
#include "binding/module_support.hpp"
#include "binding/py_ref.hpp"
#include "shadow_module/gain_importances_entry.hpp"

namespace mirask::shadow_module {
namespace {

PyMethodDef gain_importances_record = {
    "gain_importances",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gain_importances)),
    METH_FASTCALL | METH_KEYWORDS,
    kGainImportancesDoc,
};

int module_exec(PyObject* module) {
    PyObject* result = binding::guarded([&]() -> PyObject* {
        if (!binding::require_module(module)) return nullptr;
        binding::PyRef module_name = binding::PyRef::steal(PyModule_GetNameObject(module));
        if (!module_name) return nullptr;
        binding::PyRef function =
            binding::PyRef::steal(PyCFunction_NewEx(&gain_importances_record, module, module_name.get()));
        if (!function) return nullptr;
        binding::PyRef name = binding::PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
        if (!name) return nullptr;
        if (!PyUnicode_Check(name.get())) return binding::raise_not_instance(name.get(), "str");
        const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
        if (text == nullptr) return nullptr;
        if (!binding::append_to_all(module, text)) return nullptr;
        if (PyObject_SetAttr(module, name.get(), function.get()) < 0) return nullptr;
        return Py_NewRef(Py_None);
    });
    if (result == nullptr) return -1;
    Py_DECREF(result);
    return 0;
}

// Built on the first initialisation, when the running interpreter's version
// is known; a function-local static, so interpreters that import the module
// at the same time build it once.
PyModuleDef* module_definition() {
    static binding::ModuleSlots slots = binding::module_slots_with_exec(module_exec);
    static PyModuleDef definition = binding::module_definition_with_slots("_tovrel_core", slots);
    return &definition;
}

}  // namespace
}  // namespace mirask::shadow_module

PyMODINIT_FUNC PyInit__tovrel_core() { return PyModuleDef_Init(mirask::shadow_module::module_definition()); }
