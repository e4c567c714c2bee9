// The importance accessors and the out-of-bag probabilities, all read from
// the stored forest.

#include "binding/borrow_counter.hpp"
#include "binding/errors.hpp"
#include "forest_module/native_forest_methods.hpp"
#include "forest_module/native_forest_state.hpp"

namespace mirask::forest_module {
namespace {

// The common start of these methods: a shared borrow and a fitted forest.
template <class Body>
PyObject* with_fitted_forest(PyObject* self, Body&& body) {
    return binding::guarded([&]() -> PyObject* {
        NativeForestState& state = forest_state(self);
        binding::SharedBorrow borrow(state.borrow);
        if (!borrow.held()) return nullptr;
        if (!state.forest) return raise_not_fitted();
        return body(state);
    });
}

}  // namespace

PyObject* native_forest_feature_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState&) {
        return raise_not_implemented("NativeForest.feature_importances()");
    });
}

PyObject* native_forest_gain_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState&) {
        return raise_not_implemented("NativeForest.gain_importances()");
    });
}

PyObject* native_forest_tree_normalized_gain_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState&) {
        return raise_not_implemented("NativeForest.tree_normalized_gain_importances()");
    });
}

PyObject* native_forest_permutation_importances(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState&) {
        return raise_not_implemented("NativeForest.permutation_importances()");
    });
}

PyObject* native_forest_oob_predict_proba(PyObject* self, PyObject*) {
    return with_fitted_forest(self, [](NativeForestState&) {
        return raise_not_implemented("NativeForest.oob_predict_proba()");
    });
}

}  // namespace mirask::forest_module
