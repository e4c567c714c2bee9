#pragma once
// The methods of NativeForest, one free function each, in the calling forms
// of the type's method table: the methods without arguments are METH_NOARGS
// functions, the others METH_FASTCALL | METH_KEYWORDS functions that match
// their arguments with the binding layer's matcher.
//
// Every method runs its whole body inside binding::guarded, checks its call
// shape first, then takes the object's borrow (exclusive for `fit`, shared
// otherwise), then converts its arguments in parameter order.

#include "binding/python.hpp"

namespace mirask::forest_module {

// accessor_methods.cpp
PyObject* native_forest_fit_profile(PyObject* self, PyObject* unused);
PyObject* native_forest_is_fitted(PyObject* self, PyObject* unused);
PyObject* native_forest_training_order(PyObject* self, PyObject* unused);

// fit_method.cpp
PyObject* native_forest_fit(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames);

// predict_methods.cpp
PyObject* native_forest_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);
PyObject* native_forest_predict_proba(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames);

// importance_methods.cpp
PyObject* native_forest_feature_importances(PyObject* self, PyObject* unused);
PyObject* native_forest_gain_importances(PyObject* self, PyObject* unused);
PyObject* native_forest_tree_normalized_gain_importances(PyObject* self, PyObject* unused);
PyObject* native_forest_permutation_importances(PyObject* self, PyObject* unused);
PyObject* native_forest_oob_predict_proba(PyObject* self, PyObject* unused);

// shap_methods.cpp
PyObject* native_forest_shap_tree_arrays(PyObject* self, PyObject* unused);
PyObject* native_forest_tree_shap(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);
PyObject* native_forest_shap_importances(PyObject* self, PyObject* const* args,
                                         Py_ssize_t nargs, PyObject* kwnames);

// RuntimeError "forest is not fitted"; returns nullptr.
PyObject* raise_not_fitted();

}  // namespace mirask::forest_module
