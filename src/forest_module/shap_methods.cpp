// TreeSHAP: the exported tree arrays, the per-row values and the global
// importances of the stored forest.

#include "binding/argument_matcher.hpp"
#include "binding/borrow_counter.hpp"
#include "binding/conversions.hpp"
#include "binding/errors.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"

#include <cstdint>

namespace mirask::forest_module {
namespace {

constexpr binding::Signature<1> kTreeShapSignature{"NativeForest.tree_shap()", {{{"x", true}}}};
constexpr binding::Signature<2> kShapImportancesSignature{
    "NativeForest.shap_importances()", {{{"x", true}, {"n_jobs", false}}}};

}  // namespace

PyObject* native_forest_shap_tree_arrays(PyObject* self, PyObject*) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return raise_not_implemented("NativeForest.shap_tree_arrays()");
    });
}

PyObject* native_forest_tree_shap(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<1> arguments;
        if (!binding::match_arguments(kTreeShapSignature, args, nargs, kwnames, arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return raise_not_implemented(kTreeShapSignature.label);
    });
}

PyObject* native_forest_shap_importances(PyObject* self, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames) {
    return binding::guarded([&]() -> PyObject* {
        binding::MatchedArguments<2> arguments;
        if (!binding::match_arguments(kShapImportancesSignature, args, nargs, kwnames,
                                      arguments)) {
            return nullptr;
        }
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        // n_jobs is converted before the fitted check; 0 counts as 1.
        uint64_t n_jobs = 1;
        if (!binding::convert_u64(arguments[1], "n_jobs", n_jobs)) return nullptr;
        if (n_jobs == 0) n_jobs = 1;
        if (!state.forest) return raise_not_fitted();
        return raise_not_implemented(kShapImportancesSignature.label);
    });
}

}  // namespace mirask::forest_module
